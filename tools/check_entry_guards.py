#!/usr/bin/python3
"""Holds every exported entry of every deliverable to the entry guard.

A C++ exception that leaves a library through an exported entry ends its
caller, so an entry is defined only through common/entry_guard.h: each
definition made there leaves its name in the library's non-loaded section
.korvel_entries ("guarded NAME" or "forwards NAME").  This check reads, for
every program and library of a build tree's runtime installation, the
functions it exports (the dynamic symbol table, as a loader sees them) and
that section, and fails on an exported function with no mark and no
allowance in tools/entry_guards.allow (the format is described at the top
of that file), on a mark for a name the library does not export, and on an
allowance that no export uses.

    tools/check_entry_guards.py [--source DIR] [BUILD_DIR]

BUILD_DIR is a configured, built and installed tree (default:
DIR/build/default); its runtime installation is BUILD_DIR/root.  Exit
status 0 when every export is marked or allowed and every allowance is
used, 1 otherwise.
"""

import argparse
import fnmatch
import os
import struct
import subprocess
import sys

ALLOW_FILE = "tools/entry_guards.allow"
SECTION = ".korvel_entries"
SUFFIXES = (".dll", ".exe")


def exported_functions(path):
    """The functions the file defines in its dynamic symbol table."""
    out = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True, check=True).stdout
    names = set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[1] in ("T", "W", "i"):
            names.add(fields[2].split("@")[0])
    return names


def marks(path):
    """The entries the file's own definitions marked, by name: their kind."""
    found = {}
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return found
    section = elf_section(data, SECTION)
    for text in section.split(b"\0"):
        if not text:
            continue
        kind, _, name = text.decode().partition(" ")
        found[name] = kind
    return found


def elf_section(data, wanted):
    """The bytes of the 64-bit little-endian ELF section called `wanted`."""
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        return b""
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    def header(i):
        return struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize)
    names = header(shstrndx)
    for i in range(shnum):
        h = header(i)
        start = names[4] + h[0]
        name = data[start:data.index(b"\0", start)].decode()
        if name == wanted:
            return data[h[4]:h[4] + h[5]]
    return b""


def read_allowances(path):
    """(library pattern, symbol pattern, reason, line) for each allowance."""
    allowances = []
    with open(path) as f:
        for number, line in enumerate(f, 1):
            text, _, reason = line.partition("#")
            fields = text.split()
            if not fields:
                continue
            if len(fields) != 2 or not reason.strip():
                raise SystemExit(f"{path}:{number}: expected 'library symbol # reason'")
            allowances.append((fields[0], fields[1], reason.strip(), number))
    return allowances


def deliverables(root):
    for folder, _, files in os.walk(root):
        for name in sorted(files):
            path = os.path.join(folder, name)
            if name.endswith(SUFFIXES) and not os.path.islink(path):
                yield path


def check(root, allowances):
    failures = []
    used = set()
    seen = 0
    for path in deliverables(root):
        seen += 1
        library = os.path.basename(path)
        exported = exported_functions(path)
        marked = marks(path)
        for name in sorted(set(marked) - exported):
            failures.append(f"{library}: {name} is marked as an entry ({marked[name]}) but not exported")
        for name in sorted(exported - set(marked)):
            allowed = [a for a in allowances if fnmatch.fnmatchcase(library, a[0]) and fnmatch.fnmatchcase(name, a[1])]
            if allowed:
                used.update(a[3] for a in allowed)
            else:
                failures.append(f"{library}: {name} is exported but not defined through the entry guard")
    if seen == 0:
        failures.append(f"no program or library under {root}: build and install the tree first")
    for library, symbol, _, number in allowances:
        if number not in used:
            failures.append(f"{ALLOW_FILE}:{number}: '{library} {symbol}' allows no export of this build")
    return failures


def main():
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--source", default=here)
    parser.add_argument("build", nargs="?")
    args = parser.parse_args()
    build = args.build or os.path.join(args.source, "build", "default")
    failures = check(os.path.join(build, "root"), read_allowances(os.path.join(args.source, ALLOW_FILE)))
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
