#!/usr/bin/env python3
"""Checks the include rule between the layers of the tree.

The rule table is the one in docs/architecture.md, between the markers
<!-- include-rules --> and <!-- /include-rules -->, so the page a newcomer
reads and the check CI runs cannot disagree. Each row names a layer, the
folders it is made of, the layers it may include and whether it is portable.

Two checks per source file of a listed folder:
  - every quoted include ("engine/transport.h") lands in the file's own layer
    or in one the row allows;
  - a portable layer includes only the C++ standard library and the
    third-party headers the table names, except in files whose name says
    which platform they are for (_posix, _linux, _win32).

Exit 0 when the tree keeps the rule, 1 with one line per crossing otherwise.
Usage: scripts/check-includes.py [ROOT]
"""
import pathlib
import re
import subprocess
import sys

STANDARD_HEADERS = set("""
algorithm any array atomic bit bitset cassert cctype cerrno cfloat charconv chrono cinttypes
climits clocale cmath compare complex condition_variable csetjmp csignal cstdarg cstddef cstdint
cstdio cstdlib cstring ctime cuchar cwchar cwctype deque exception execution filesystem
forward_list fstream functional future initializer_list iomanip ios iosfwd iostream istream
iterator limits list locale map memory memory_resource mutex new numeric optional ostream queue
random ratio regex scoped_allocator set shared_mutex sstream stack stdexcept streambuf string
string_view system_error thread tuple type_traits typeindex typeinfo unordered_map unordered_set
utility valarray variant vector version
""".split())
PLATFORM_FILE = re.compile(r"_(posix|linux|win32)(_test)?\.(h|hpp|c|cc|cpp)$")
SOURCE = re.compile(r"\.(h|hpp|c|cc|cpp)$")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def read_rules(page):
    text = page.read_text(encoding="utf-8")
    m = re.search(r"<!-- include-rules -->(.*?)<!-- /include-rules -->", text, re.S)
    if not m:
        sys.exit(f"{page}: no include-rules table")
    rules = {}
    for line in m.group(1).splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != 5 or cells[0] in ("layer", "") or set(cells[0]) <= set("-: "):
            continue
        name, folders, allowed, portable, third_party = cells
        ticks = lambda s: re.findall(r"`([^`]+)`", s)
        rules[name] = {
            "folders": [f.rstrip("/") for f in ticks(folders)],
            "allowed": set(ticks(allowed)) | {name},
            "portable": portable.lower().startswith("yes"),
            "third_party": ticks(third_party),
        }
    for name, rule in rules.items():
        unknown = rule["allowed"] - set(rules) - {"*"}
        if unknown:
            sys.exit(f"{page}: layer {name} names unknown layers {sorted(unknown)}")
    return rules


def layer_of(path, rules):
    """The layer whose folder is the longest prefix of `path`, or None."""
    best, best_len = None, -1
    for name, rule in rules.items():
        for folder in rule["folders"]:
            if (path == folder or path.startswith(folder + "/")) and len(folder) > best_len:
                best, best_len = name, len(folder)
    return best


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    rules = read_rules(root / "docs" / "architecture.md")
    files = subprocess.run(["git", "-C", str(root), "ls-files"], check=True,
                           capture_output=True, text=True).stdout.split()
    tracked = set(files)
    problems = []
    for path in files:
        if not SOURCE.search(path):
            continue
        layer = layer_of(path, rules)
        if layer is None:
            continue
        rule = rules[layer]
        text = (root / path).read_text(encoding="utf-8", errors="replace")
        for m in INCLUDE.finditer(text):
            kind, target = m.group(1), m.group(2)
            line = text.count("\n", 0, m.start(2)) + 1
            where = f"{path}:{line}"
            if kind == '"':
                # Includes are written from the root; one beside the file is
                # its own layer.
                resolved = target if target in tracked else str(pathlib.PurePosixPath(path).parent / target)
                to = layer_of(resolved, rules)
                if to is None or "*" in rule["allowed"] or to in rule["allowed"]:
                    continue
                problems.append(f"{where}: {layer} may not include {to} (\"{target}\")")
            elif rule["portable"] and not PLATFORM_FILE.search(path):
                if target in STANDARD_HEADERS:
                    continue
                if any(target == t or target.startswith(t.rstrip("*")) for t in rule["third_party"]):
                    continue
                problems.append(f"{where}: portable {layer} includes <{target}>; "
                                "platform code goes in a _posix, _linux or _win32 file or a backend folder")
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} includes cross the layer rule of docs/architecture.md", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
