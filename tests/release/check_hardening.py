#!/usr/bin/env python3
"""Checks that built programs carry the hardening of cmake/Hardening.cmake.

    check_hardening.py [--fortify] [--stripped] PROGRAM...

ELF (Linux): position independent (ET_DYN with DF_1_PIE), BIND_NOW, a
PT_GNU_RELRO segment, the stack protector (__stack_chk_fail imported) and,
with --fortify, checked functions (__*_chk imported); with --stripped, no
.comment section. PE (Windows): ASLR with the 64-bit range and DEP
(DllCharacteristics DYNAMIC_BASE, HIGH_ENTROPY_VA, NX_COMPAT) and the base
relocations ASLR needs; unless --stripped, the stack protector's
__stack_chk_fail and, with --fortify, __*_chk functions in the symbols.
Prints one line per failed check and exits 1 when there is one.
"""
import re
import struct
import subprocess
import sys

failures = []


def check(ok, program, what):
    if not ok:
        failures.append(f"{program}: {what}")


def run(*command):
    return subprocess.run(command, capture_output=True, text=True, check=True).stdout


def check_elf(path, fortify, stripped):
    dynamic = run("readelf", "-d", "-W", path)
    header = run("readelf", "-h", "-W", path)
    segments = run("readelf", "-l", "-W", path)
    symbols = run("readelf", "--dyn-syms", "-W", path)
    sections = run("readelf", "-S", "-W", path)
    check(re.search(r"Type:\s+DYN", header) and re.search(r"FLAGS_1.*\bPIE\b", dynamic), path,
          "not a position-independent executable")
    check(re.search(r"\(FLAGS\).*\bBIND_NOW\b", dynamic) or re.search(r"FLAGS_1.*\bNOW\b", dynamic),
          path, "no BIND_NOW (-z now)")
    check("GNU_RELRO" in segments, path, "no GNU_RELRO segment (-z relro)")
    check("__stack_chk_fail" in symbols, path, "no stack protector (__stack_chk_fail not imported)")
    if fortify:
        check(re.search(r"\b__\w+_chk\b", symbols.replace("__stack_chk_fail", "")), path,
              "no fortified functions (_FORTIFY_SOURCE)")
    if stripped:
        check(" .comment " not in sections, path, "has a .comment section")


def check_pe(path, fortify, stripped):
    with open(path, "rb") as f:
        data = f.read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    check(magic == 0x20B, path, "not a PE32+ program")
    characteristics = struct.unpack_from("<H", data, optional + 70)[0]
    for bit, name in ((0x20, "HIGH_ENTROPY_VA"), (0x40, "DYNAMIC_BASE"), (0x100, "NX_COMPAT")):
        check(characteristics & bit, path, f"DllCharacteristics lacks {name}")
    # Data directory 5: the base relocations, without which DYNAMIC_BASE cannot move it.
    relocations_size = struct.unpack_from("<I", data, optional + 112 + 5 * 8 + 4)[0]
    check(relocations_size > 0, path, "no base relocations")
    if not stripped:
        symbols = run("x86_64-w64-mingw32-nm", path)
        check(re.search(r"\b__stack_chk_fail\b", symbols), path, "no stack protector (__stack_chk_fail)")
        if fortify:
            check(re.search(r"\b__(?!stack)\w+_chk\b", symbols), path, "no fortified functions (_FORTIFY_SOURCE)")


def main():
    args = sys.argv[1:]
    fortify = "--fortify" in args
    stripped = "--stripped" in args
    programs = [a for a in args if not a.startswith("--")]
    if not programs:
        sys.exit("usage: check_hardening.py [--fortify] [--stripped] PROGRAM...")
    for program in programs:
        with open(program, "rb") as f:
            magic = f.read(2)
        (check_pe if magic == b"MZ" else check_elf)(program, fortify, stripped)
    for failure in failures:
        print(failure)
    if not failures:
        print("hardened: " + ", ".join(programs))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
