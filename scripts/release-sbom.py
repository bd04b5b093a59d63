#!/usr/bin/env python3
"""Writes the release's software bill of materials (SPDX 2.3, JSON) from what
the build really put into each program:

  - the linker's map of the program (CMakeLists.txt writes link-maps/NAME.map):
    the archive members and objects it took, and the shared libraries it
    loaded, of which those in the program's DT_NEEDED are its dynamic links;
  - the compiler's dependency file of each of our objects in it: the headers
    it was compiled with, so header-only libraries count where they were used;
  - the flashloader firmware, when the program carries its container, with the
    members of the Arm compiler's libgcc its own link map names.

Every file outside our sources and build folders is traced to the Debian
package that installed it (dpkg -S); the package's version and its source
package's license (the table below) describe the component. A file of no
package, or a source package the table does not know, stops the release:
the SBOM lists everything or nothing.

    release-sbom.py OUT.json --name N --version V --homepage URL --commit HASH
                    --flashloader-map MAP
                    (--artefact FILE (--program MEMBER BUILD-DIR LINK-MAP)...)...

MEMBER is the program's path inside the artefact (a zip or a .deb). The
output's bytes depend only on its inputs (the time is SOURCE_DATE_EPOCH).
"""
import argparse
import collections
import glob
import hashlib
import io
import json
import os
import re
import subprocess
import sys
import tarfile
import tempfile
import time
import zipfile

# Debian source package -> (component, SPDX license expression), from the
# copyright files of Debian 12's packages.
GCC_RUNTIME = "GPL-3.0-or-later WITH GCC-exception-3.1"
KNOWN = {
    "cli11": ("CLI11", "BSD-3-Clause"),
    "nlohmann-json3": ("nlohmann-json", "MIT"),
    "zlib": ("zlib", "Zlib"),
    "libz-mingw-w64": ("zlib", "Zlib"),
    "gcc-12": ("GCC runtime libraries", GCC_RUNTIME),
    "gcc-mingw-w64": ("GCC runtime libraries", GCC_RUNTIME),
    "gcc-arm-none-eabi": ("GCC runtime library libgcc", GCC_RUNTIME),
    "mingw-w64": ("mingw-w64 runtime and winpthreads", "ZPL-2.1 AND MIT AND BSD-3-Clause"),
    "glibc": ("GNU C Library", "LGPL-2.1-or-later"),
    "openssl": ("OpenSSL", "Apache-2.0"),
    "systemd": ("systemd libraries", "LGPL-2.1-or-later"),
    "libusb-1.0": ("libusb", "LGPL-2.1-or-later"),
    "unicorn-engine": ("Unicorn", "LGPL-2.0-or-later"),
    "usbredir": ("usbredir", "LGPL-2.1-or-later"),
    "linux": ("Linux kernel API headers", "GPL-2.0-only WITH Linux-syscall-note"),
}
OURS = "Apache-2.0"


def all_of(*expressions):
    """The SPDX conjunction of license expressions, each term once."""
    terms = {term for e in expressions for term in e.split(" AND ")}
    return " AND ".join([OURS] + sorted(terms - {OURS}))


def fail(message):
    sys.exit(f"release-sbom.py: {message}")


def spdx_id(text):
    return "SPDXRef-" + re.sub(r"[^A-Za-z0-9.-]+", "-", text).strip("-")


def upstream_version(debian_version):
    version = re.sub(r"^\d+:", "", debian_version)
    version = re.sub(r"-[^-]*$", "", version)
    return re.sub(r"[+~.](dfsg|ds).*$", "", version)


class Packages:
    """Paths to Debian packages, and packages to versions and source packages."""

    def __init__(self):
        self.owner = {}
        self.info = {}

    def owners(self, paths):
        wanted = sorted({p for p in paths if p not in self.owner})
        for chunk in (wanted[i:i + 500] for i in range(0, len(wanted), 500)):
            self._ask(chunk)
        missing = [p for p in paths if p not in self.owner]
        # Merged /usr: a file may be registered under /lib rather than /usr/lib.
        aliases = {}
        for p in missing:
            alias = p[4:] if p.startswith("/usr/") else "/usr" + p
            aliases[alias] = p
        if aliases:
            found = self._ask(sorted(aliases))
            for alias, package in found.items():
                self.owner[aliases[alias]] = package
        missing = sorted(p for p in paths if p not in self.owner)
        if missing:
            fail("not from a Debian package, so not describable: " + ", ".join(missing[:5]))
        return {p: self.owner[p] for p in paths}

    def _ask(self, paths):
        result = subprocess.run(["dpkg", "-S", *paths], capture_output=True, text=True)
        found = {}
        for line in result.stdout.splitlines():
            if line.startswith("diversion "):
                continue
            packages, _, path = line.partition(": ")
            if path in paths:
                found[path] = packages.split(",")[0].strip().split(":")[0]
        self.owner.update(found)
        return found

    def describe(self, package):
        if package not in self.info:
            out = subprocess.run(
                ["dpkg-query", "-W", "-f", "${Version}\t${source:Package}\t${Architecture}", package],
                capture_output=True, text=True, check=True).stdout
            version, source, arch = out.split("\t")
            if source not in KNOWN:
                fail(f"{package} (source {source}) has no license in the table of release-sbom.py")
            self.info[package] = (version, source, arch)
        return self.info[package]


def read_map(path):
    """The inputs a GNU ld map names: archive members, loaded files."""
    members, loaded = [], []
    with open(path, encoding="utf-8", errors="replace") as f:
        section = None
        for line in f:
            if line.startswith("Archive member included"):
                section = "members"
                continue
            if line.startswith(("Discarded input sections", "Memory Configuration", "Allocating common")):
                section = None
            if line.startswith("LOAD "):
                loaded.append(line[5:].strip())
            elif section == "members" and line[:1] not in ("", " ", "\n"):
                match = re.match(r"(\S+?\.a)\((.+?)\)", line)
                if match:
                    members.append((match.group(1), match.group(2)))
    return members, loaded


def depfile_headers(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read().replace("\\\n", " ")
    _, _, deps = text.partition(": ")
    return [d.replace("\\ ", " ") for d in re.split(r"(?<!\\)\s+", deps) if d]


def tool_output(command, data):
    """What a binutils tool prints about a program given as bytes."""
    with tempfile.NamedTemporaryFile() as f:
        f.write(data)
        f.flush()
        return subprocess.run([*command, f.name], capture_output=True, check=True).stdout


def elf_needed(data):
    """DT_NEEDED of an ELF program."""
    return set(re.findall(rb"\(NEEDED\)\s+Shared library: \[(.+?)\]", tool_output(["readelf", "-d"], data)))


def elf_soname(path):
    result = subprocess.run(["readelf", "-d", path], capture_output=True)
    found = re.search(rb"\(SONAME\)\s+Library soname: \[(.+?)\]", result.stdout)
    return found.group(1) if found else None


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def pe_imports(data):
    """The DLL names a PE program imports, lower-case, from objdump."""
    output = tool_output(["x86_64-w64-mingw32-objdump", "-p"], data)
    return {name.lower() for name in re.findall(rb"DLL Name: (\S+)", output)}


def program_inputs(build, link_map, data):
    """The files outside our trees that went into a program: (archives and
    objects linked in, shared libraries linked to, headers compiled in)."""
    build = os.path.realpath(build)
    source = None
    cache = os.path.join(build, "CMakeCache.txt")
    with open(cache, encoding="utf-8") as f:
        for line in f:
            if line.startswith("CMAKE_HOME_DIRECTORY:INTERNAL="):
                source = os.path.realpath(line.split("=", 1)[1].strip())
    ours = tuple(p + os.sep for p in (build, source) if p)
    members, loaded = read_map(link_map)
    pe = data[:2] == b"MZ"
    imports = pe_imports(data) if pe else set()
    needed = set() if pe else elf_needed(data)

    # The linker ran in the folder of the program's target, which holds its
    # CMakeFiles/NAME.dir; the map's relative paths start there.
    target = os.path.basename(link_map)[:-len(".map")]
    link_dir = os.path.dirname(os.path.dirname(
        (glob.glob(os.path.join(build, "**", "CMakeFiles", target + ".dir"), recursive=True) or
         [os.path.join(build, "CMakeFiles", target + ".dir")])[0]))

    def resolve(path):
        return os.path.realpath(path if os.path.isabs(path) else os.path.join(link_dir, path))

    static, dynamic, headers, depfiles = set(), set(), set(), []
    for archive, member in members:
        real = resolve(archive)
        name = os.path.basename(real)
        if real.startswith(ours):
            # CMake keeps a target's objects in CMakeFiles/TARGET.dir, each
            # with its dependency file beside it.
            if name == "objects.a":
                folder = os.path.dirname(real)
            else:
                folder = os.path.join(build, "CMakeFiles", name[3:-2] + ".dir")
            depfiles += glob.glob(os.path.join(folder, "**", member + ".d"), recursive=True)
            continue
        # An import library only names a DLL of the system.
        if pe and name.startswith("lib") and (name[3:-2] + ".dll").encode() in imports:
            continue
        static.add(real)
    for path in loaded:
        real = resolve(path)
        if not os.path.isfile(real) or real.endswith(".a"):
            continue  # archives count by their members above
        if real.startswith(ours):
            if real.endswith((".o", ".obj")):
                depfiles.append(real + ".d")
        elif not pe and ".so" in os.path.basename(real) and is_elf(real):
            if elf_soname(real) in needed:
                dynamic.add(real)
        elif real.endswith((".o", ".obj")):
            static.add(real)
    for depfile in depfiles:
        if not os.path.isfile(depfile):
            continue
        for header in depfile_headers(depfile):
            real = os.path.realpath(header)
            if not real.startswith(ours) and os.path.isfile(real):
                headers.add(real)
    return static, dynamic, headers


def artefact_member(artefact, member):
    if artefact.endswith(".zip"):
        with zipfile.ZipFile(artefact) as z:
            return z.read(member)
    if artefact.endswith(".deb"):
        tar = subprocess.run(["dpkg-deb", "--fsys-tarfile", artefact], capture_output=True, check=True).stdout
        with tarfile.open(fileobj=io.BytesIO(tar)) as t:
            return t.extractfile("./" + member).read()
    fail(f"cannot read {member} from {artefact}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    for option in ("--name", "--version", "--homepage", "--commit", "--flashloader-map"):
        parser.add_argument(option, required=True)
    # One list in the order given: [FILE] for an artefact, [MEMBER, BUILD, MAP] for a program.
    parser.add_argument("--artefact", action="append", nargs=1, dest="items")
    parser.add_argument("--program", action="append", nargs=3, dest="items")
    args = parser.parse_args()

    packages = Packages()
    spdx_packages, relationships = [], []
    components = {}  # SPDXID -> package entry

    def component(package):
        version, source, arch = packages.describe(package)
        name, license = KNOWN[source]
        ident = spdx_id(f"deb-{package}")
        if ident not in components:
            components[ident] = {
                "SPDXID": ident, "name": name, "versionInfo": upstream_version(version),
                "supplier": "Organization: Debian", "downloadLocation": "NOASSERTION",
                "filesAnalyzed": False, "licenseConcluded": license, "licenseDeclared": license,
                "copyrightText": "NOASSERTION",
                "comment": f"Debian package {package} {version} (source {source})",
                "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                                  "referenceLocator": f"pkg:deb/debian/{package}@{version}?arch={arch}"}],
            }
        return ident, license

    def components_of(files):
        found = {}
        for path, package in packages.owners(sorted(files)).items():
            ident, license = component(package)
            found[ident] = (license, packages.describe(package)[1])
        return found

    # The flashloader firmware: our code and what its link took from libgcc.
    fl_members, _ = read_map(args.flashloader_map)
    fl_static = {os.path.realpath(a) for a, _ in fl_members}
    fl_components = components_of(fl_static)
    czip_path = os.path.join(os.path.dirname(os.path.dirname(args.flashloader_map)), "generated", "flashloader.czip")
    with open(czip_path, "rb") as f:
        czip = f.read()
    flashloader = {
        "SPDXID": "SPDXRef-flashloader", "name": f"{args.name} flashloader firmware",
        "versionInfo": args.version, "supplier": "Organization: Kestrova",
        "downloadLocation": "NOASSERTION", "filesAnalyzed": False,
        "checksums": [{"algorithm": "SHA256", "checksumValue": hashlib.sha256(czip).hexdigest()}],
        "licenseConcluded": all_of(*(l for l, _ in fl_components.values())),
        "licenseDeclared": OURS, "copyrightText": "NOASSERTION", "primaryPackagePurpose": "FIRMWARE",
        "comment": "Cortex-M7 program that talvox downloads to a card's RAM (checksum of its CZip container)",
    }

    artefact = None
    carries_flashloader = False
    for item in args.items or []:
        if len(item) == 1:
            path = item[0]
            with open(path, "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
            name = os.path.basename(path)
            artefact = (spdx_id(name), path)
            spdx_packages.append({
                "SPDXID": artefact[0], "name": name, "versionInfo": args.version,
                "supplier": "Organization: Kestrova",
                "downloadLocation": f"{args.homepage}releases/{args.version}/{name}",
                "filesAnalyzed": False, "checksums": [{"algorithm": "SHA256", "checksumValue": digest}],
                "licenseConcluded": "NOASSERTION", "licenseDeclared": OURS, "copyrightText": "NOASSERTION",
                "primaryPackagePurpose": "INSTALL" if name.endswith(".deb") else "ARCHIVE",
            })
            relationships.append(("SPDXRef-DOCUMENT", "DESCRIBES", artefact[0]))
            continue
        if artefact is None:
            fail("--program must follow the --artefact that holds it")
        member, build, link_map = item
        data = artefact_member(artefact[1], member)
        static, dynamic, headers = program_inputs(build, link_map, data)
        ident = spdx_id(f"{artefact[0][8:]}-{member}")
        linked, shared = components_of(static), components_of(dynamic)
        # Headers count as code of their own where no library of the same
        # source package is linked (CLI11, nlohmann-json): the C library's or
        # OpenSSL's headers only declare what the library itself brings.
        library_sources = {source for _, source in (*linked.values(), *shared.values())}
        for header_ident, (license, source) in components_of(headers).items():
            if source not in library_sources:
                linked[header_ident] = (license, source)
        embeds = bool(czip) and czip in data
        carries_flashloader |= embeds
        licenses = {l for l, _ in linked.values()} | ({l for l, _ in fl_components.values()} if embeds else set())
        spdx_packages.append({
            "SPDXID": ident, "name": os.path.basename(member), "versionInfo": args.version,
            "supplier": "Organization: Kestrova", "downloadLocation": "NOASSERTION", "filesAnalyzed": False,
            "checksums": [{"algorithm": "SHA256", "checksumValue": hashlib.sha256(data).hexdigest()}],
            "licenseConcluded": all_of(*licenses), "licenseDeclared": OURS,
            "copyrightText": "Copyright 2026 Kestrova", "primaryPackagePurpose": "APPLICATION",
            "comment": f"{member} in {os.path.basename(artefact[1])}",
        })
        relationships.append((artefact[0], "CONTAINS", ident))
        for target in sorted(linked):
            relationships.append((ident, "STATIC_LINK", target))
        for target in sorted(shared):
            relationships.append((ident, "DYNAMIC_LINK", target))
        if embeds:
            relationships.append((ident, "CONTAINS", "SPDXRef-flashloader"))

    if carries_flashloader:
        spdx_packages.append(flashloader)
        for target in sorted(fl_components):
            relationships.append(("SPDXRef-flashloader", "STATIC_LINK", target))
    spdx_packages += [components[k] for k in sorted(components)]
    used = {b for _, _, b in relationships}
    spdx_packages = [p for p in spdx_packages if p["SPDXID"] in used]

    created = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(int(os.environ["SOURCE_DATE_EPOCH"])))
    document = {
        "spdxVersion": "SPDX-2.3", "dataLicense": "CC0-1.0", "SPDXID": "SPDXRef-DOCUMENT",
        "name": f"{args.name}-{args.version}",
        "documentNamespace": f"{args.homepage}spdx/{args.name}-{args.version}-{args.commit}",
        "creationInfo": {"created": created,
                         "creators": ["Organization: Kestrova", "Tool: scripts/release-sbom.py"],
                         "comment": f"Built from commit {args.commit}"},
        "packages": spdx_packages,
        "relationships": [{"spdxElementId": a, "relationshipType": t, "relatedSpdxElement": b}
                          for a, t, b in relationships],
    }
    with open(args.out, "w", encoding="utf-8") as f:
        json.dump(document, f, indent=2, ensure_ascii=False)
        f.write("\n")


if __name__ == "__main__":
    main()
