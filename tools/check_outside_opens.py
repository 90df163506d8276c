#!/usr/bin/python3
"""Keeps one door for files named from outside.

Every file named from outside is opened through platform/file.h, so that no
reader blocks on a pipe, reads a device without end or takes a folder for a
file, and written through its writer, which changes a name only as far as
the kernel lets the user.  This check holds the rest of the code to that by
the compiler's own view rather than by reading the source: each object file
of a build tree is searched for references to the functions that open a
file, a folder or a library by its name, or change a name without opening
it (remove, rename, link, truncate, make, chmod: FAMILIES below), and each
reference is traced through the debug information, out of whatever was
inlined into it, to the source line that makes it.  Comments, line breaks,
macros, flags kept in constants, method calls and inlined library code hide
nothing from this view.

Each such site must be allowed in tools/outside_opens.allow by its file, its
function and the number of sites in that file, with a reason (the format is
described at the top of that file).  A site is a source line: the number
does not change with inlining or with the optimisation level (only two
functions with the very same code, which the optimiser may fold into one,
can count once; write such a function once).

    tools/check_outside_opens.py [--source DIR] [BUILD_DIR]

BUILD_DIR is a configured and built tree (default: DIR/build/default); DIR
is the source tree whose tools/outside_opens.allow applies (default: the
one holding this script).  Exit status 0 when every site is allowed and
every allowance is used whole, 1 otherwise.
"""

import argparse
import bisect
import dataclasses
import json
import os
import re
import shlex
import subprocess
import sys
from collections import defaultdict

ALLOW_FILE = "tools/outside_opens.allow"


@dataclasses.dataclass(frozen=True)
class Family:
    """Functions an allowance names by one word: what opens or changes a name the same way."""
    name: str
    symbols: frozenset = frozenset()  # linker names, exactly
    demangled: re.Pattern = None       # or a pattern over the demangled name


def exact(name, *symbols):
    return Family(name, frozenset(symbols))


def filesystem(name, *others):
    """The C++ file system library's function of that name, and the others
    given, by any overload."""
    names = "|".join((name, *others))
    return Family(f"std::filesystem::{name}",
                  demangled=re.compile(rf"^std::filesystem::(__cxx11::)?({names})\(.*\)$"))


# The ways to open something by its name, as the linker sees them: the 64-bit
# and checked (_FORTIFY_SOURCE) forms of a call count as the call.  Opening a
# descriptor already held (fdopen, TIFFFdOpen, fdopendir) is no open by name.
# A family's forms relative to a folder held open (openat, unlinkat, ...) are
# a family of their own, as the reason they are safe is another.
FAMILIES = (
    exact("open", "open", "open64", "__open_2", "__open64_2", "creat", "creat64"),
    exact("openat", "openat", "openat64", "__openat_2", "__openat64_2"),
    # A new file (or folder) under a name made of a template, as open with
    # O_CREAT | O_EXCL would: it is made in a folder by name.
    exact("mkstemp", "mkstemp", "mkstemp64", "mkostemp", "mkostemp64", "mkstemps", "mkstemps64",
          "mkostemps", "mkostemps64", "mkdtemp"),
    exact("fopen", "fopen", "fopen64"),
    exact("freopen", "freopen", "freopen64"),
    # A system call by number can be any open or change: each use is looked at.
    exact("syscall", "syscall"),
    # Folders listed by name.
    Family("opendir",
           frozenset({"opendir", "scandir", "scandir64", "nftw", "nftw64", "ftw", "ftw64",
                      "fts_open", "fts64_open"}),
           re.compile(r"^std::filesystem::(__cxx11::)?(recursive_)?directory_iterator::"
                      r"(recursive_)?directory_iterator\(std::filesystem::(__cxx11::)?path const&.*\)$")),
    # Files a child process is started with.
    exact("posix_spawn_file_actions_addopen", "posix_spawn_file_actions_addopen"),
    # The loader reads the library it is named.
    exact("dlopen", "dlopen", "dlmopen"),
    # The C++ streams, narrow and wide: a constructor or open() given a name,
    # which the compiler may inline down to the buffer's own open().
    Family("std::fstream", demangled=re.compile(
        r"^std::(basic_(i|o)?fstream|basic_filebuf|__basic_file)<.*>::"
        r"(basic_(i|o)?fstream|open)\((?!\))(?!.*&&).*\)$")),
    # Libraries that open files by the name they are given.
    exact("TIFFOpen", "TIFFOpen", "TIFFOpenW", "TIFFOpenExt", "TIFFOpenWExt"),
    exact("png_image_begin_read_from_file", "png_image_begin_read_from_file"),
    exact("png_image_write_to_file", "png_image_write_to_file"),
    exact("opj_stream_create_file_stream",
          "opj_stream_create_default_file_stream", "opj_stream_create_file_stream"),
    exact("H5Fopen", "H5Fopen"),
    exact("H5Fcreate", "H5Fcreate"),
    exact("H5Fis_hdf5", "H5Fis_hdf5"),
    exact("H5Fis_accessible", "H5Fis_accessible"),
    exact("gsapi_init_with_args", "gsapi_init_with_args"),
    exact("gsapi_run_file", "gsapi_run_file"),
    exact("MPI_File_open", "MPI_File_open"),
    exact("gzopen", "gzopen", "gzopen64"),
    exact("BIO_new_file", "BIO_new_file", "BIO_read_filename"),

    # The ways to change a name without opening it: what it leads to (a
    # name made, removed, renamed over or linked), what the file under it
    # holds (cut to a size, copied over) or who may reach that file (its
    # mode, owner and access lists).  Each of them goes around the writer's
    # checks as an open would: a name from outside may be a link the kernel
    # follows to another's file, a folder, or a file put there meanwhile.
    # Left out are the changes that leave all three as they are: a file's
    # times (utimensat, last_write_time given a time) and a process's own
    # folder (chdir, current_path given a path).
    exact("unlink", "unlink"),
    exact("unlinkat", "unlinkat"),
    exact("remove", "remove"),
    exact("rmdir", "rmdir"),
    exact("rename", "rename"),
    exact("renameat", "renameat", "renameat2"),
    exact("link", "link"),
    exact("linkat", "linkat"),
    exact("symlink", "symlink"),
    exact("symlinkat", "symlinkat"),
    exact("mkdir", "mkdir"),
    exact("mkdirat", "mkdirat"),
    # A FIFO or a device made under a name (mknod was __xmknod in an older
    # C library).
    exact("mknod", "mknod", "mkfifo", "__xmknod"),
    exact("mknodat", "mknodat", "mkfifoat", "__xmknodat"),
    exact("truncate", "truncate", "truncate64"),
    exact("chmod", "chmod", "lchmod"),
    exact("fchmodat", "fchmodat"),
    exact("chown", "chown", "lchown"),
    exact("fchownat", "fchownat"),
    # Access lists live among the extended attributes.
    exact("setxattr", "setxattr", "lsetxattr", "removexattr", "lremovexattr"),
    # Libraries that remove a file by the name they are given.
    exact("H5Fdelete", "H5Fdelete"),
    exact("MPI_File_delete", "MPI_File_delete"),
    # The C++ file system library's changes, by any overload (the ones
    # taking an error_code too); what the header inlines is traced out to
    # the line that calls it, as the streams are.
    filesystem("copy", "copy_file", "copy_symlink"),
    filesystem("remove", "remove_all"),
    filesystem("rename"),
    filesystem("resize_file"),
    filesystem("create_directory", "create_directories"),
    filesystem("create_symlink", "create_directory_symlink"),
    filesystem("create_hard_link"),
    filesystem("permissions"),
)
FAMILY_NAMES = {family.name for family in FAMILIES}


class Failure(Exception):
    pass


def run(argv):
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise Failure(f"{argv[0]} failed ({done.returncode}): {done.stderr.strip()}")
    return done.stdout


# ------------------------------------------------------------------ allowances

@dataclasses.dataclass
class Allowance:
    path: str      # a file, or a folder ending in /**
    family: str    # a family's name, or * for every one
    count: int     # the number of sites, or None for any number
    reason: str
    line: int

    def covers(self, path):
        if self.path.endswith("/**"):
            return path.startswith(self.path[:-2])
        return path == self.path


def read_allowances(text):
    """The allowances of an allow file's text, and the faults found in it."""
    allowances, faults = [], []
    seen = {}
    for number, raw in enumerate(text.splitlines(), 1):
        body, hash_mark, reason = raw.partition("#")
        fields = body.split()
        if not fields:
            continue
        where = f"{ALLOW_FILE}:{number}"
        reason = reason.strip()
        if len(fields) != 3:
            faults.append(f"{where}: an allowance is `path  function  sites  # reason`: {raw.strip()}")
            continue
        path, family, count = fields
        if not hash_mark or not reason:
            faults.append(f"{where}: an allowance needs its reason after #: {raw.strip()}")
        if family != "*" and family not in FAMILY_NAMES:
            faults.append(f"{where}: {family} is none of the functions this check knows "
                          f"({', '.join(sorted(FAMILY_NAMES))})")
        if count == "*":
            count = None
        elif count.isdigit() and int(count) > 0:
            count = int(count)
        else:
            faults.append(f"{where}: the number of sites is a positive number, or * for any: {count}")
            continue
        whole = family == "*" or path.endswith("/**")
        if whole != (count is None):
            faults.append(f"{where}: the sites of one function in one file are counted; every "
                          f"function (*) or a folder takes * for the number: {raw.strip()}")
        if "*" in (path[:-3] if path.endswith("/**") else path):
            faults.append(f"{where}: a path is a file, or a folder followed by /**: {path}")
        key = (path, family)
        if key in seen:
            faults.append(f"{where}: {path} {family} is allowed already on line {seen[key]}")
        seen[key] = number
        allowances.append(Allowance(path, family, count, reason, number))
    return allowances, faults


def allowance_for(allowances, path, family):
    """The allowance that governs a file's sites of a function: one naming
    the file before one for its folder, one naming the function before *."""
    best = None
    for allowance in allowances:
        if not allowance.covers(path) or allowance.family not in (family, "*"):
            continue
        rank = (not allowance.path.endswith("/**"), allowance.family == family)
        if best is None or rank > best[0]:
            best = (rank, allowance)
    return best[1] if best else None


# ---------------------------------------------------------------- the objects

OUTPUT_OPTION = re.compile(r"(?:^|\s)-o\s+(\S+)")


def compiled_objects(build):
    """(source file, object file) of each compilation of the build tree."""
    database = os.path.join(build, "compile_commands.json")
    if not os.path.isfile(database):
        raise Failure(f"{database} is missing: configure and build {build} first")
    with open(database, encoding="utf-8") as handle:
        entries = json.load(handle)
    pairs = []
    for entry in entries:
        directory = entry["directory"]
        output = entry.get("output")
        if output is None and "command" in entry:
            # Quoting only where a path needs it; splitting every command
            # as a shell would takes longer than the rest of the check.
            plain = OUTPUT_OPTION.search(entry["command"])
            if plain and not plain.group(1).startswith(("'", '"')):
                output = plain.group(1)
        if output is None:
            argv = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
            output = next((argv[i + 1] for i, word in enumerate(argv[:-1]) if word == "-o"), None)
        if output is None:
            raise Failure(f"no object file is named for {entry['file']} in {database}")
        if output.endswith(".gch"):
            # A precompiled header is parsed declarations; what its inline
            # code does is compiled into, and searched in, each object using it.
            continue
        source = os.path.normpath(os.path.join(directory, entry["file"]))
        pairs.append((source, os.path.normpath(os.path.join(directory, output))))
    return pairs


def demangle(names):
    names = sorted(names)
    if not names:
        return {}
    text = subprocess.run(["c++filt"], input="\n".join(names) + "\n", stdout=subprocess.PIPE,
                          text=True, check=True).stdout
    return dict(zip(names, text.splitlines()))


class Classifier:
    """Which family, if any, a linker symbol opens by."""

    def __init__(self):
        self.by_symbol = {symbol: family.name for family in FAMILIES for symbol in family.symbols}
        self.patterns = [family for family in FAMILIES if family.demangled]
        self.cache = {}

    def learn(self, symbols):
        # Only names from the standard library's files and streams can match.
        mangled = [s for s in symbols if s.startswith("_ZNSt") and s not in self.cache
                   and any(part in s for part in ("fstream", "filebuf", "__basic_file", "10filesystem"))]
        for symbol, readable in demangle(mangled).items():
            self.cache[symbol] = next(
                (family.name for family in self.patterns if family.demangled.match(readable)), None)

    def family(self, symbol):
        if symbol in self.by_symbol:
            return self.by_symbol[symbol]
        return self.cache.get(symbol)


def batches(items, size=200):
    for start in range(0, len(items), size):
        yield items[start:start + size]


def symbols_of(objects):
    """Every symbol each object defines or refers to."""
    table = defaultdict(set)
    for chunk in batches(objects):
        # -A -P: `object: symbol type [value size]` a line.
        for line in run(["nm", "-A", "-P", "--", *chunk]).splitlines():
            where, _, rest = line.partition(": ")
            fields = rest.split()
            if fields:
                table[where].add(fields[0])
    return table


def link_time_objects(objects):
    """The objects holding code for link-time optimisation: their calls are
    made only when the program is linked, out of this check's sight."""
    found = set()
    for chunk in batches(objects):
        current = chunk[0]
        for line in run(["readelf", "-SW", "--", *chunk]).splitlines():
            if line.startswith("File: "):
                current = line[len("File: "):]
            elif ".gnu.lto_" in line:
                found.add(current)
    return found


RELOCATION_SECTION = re.compile(r"^Relocation section '\.rela?(\S+)'")


def relocations(obj, wanted):
    """What an object's relocations tell: each reference its code (not its
    debug information) makes to a wanted symbol, as (section, offset,
    symbol); and the section each address in its line-number program is
    counted from, by the offset of that address in .debug_line."""
    references, line_sections = [], {}
    section = None
    for line in run(["readelf", "-rW", obj]).splitlines():
        header = line.startswith("Relocation section") and RELOCATION_SECTION.match(line)
        if header:
            section = header.group(1)
            if section != ".debug_line" and section.startswith((".debug", ".eh_frame")):
                section = None
            continue
        if section is None:
            continue
        fields = line.split()
        if len(fields) < 5 or not re.fullmatch(r"[0-9a-f]+", fields[0]):
            continue
        offset, symbol = int(fields[0], 16), fields[4].split("@")[0]
        if section == ".debug_line":
            line_sections[offset] = symbol
        elif symbol in wanted:
            references.append((section, offset, symbol))
    return references, line_sections


class LineTable:
    """An object's line-number program as readelf decodes it: the file and
    line of the code at an offset in a section.

    addr2line would answer too, but binutils' own lookup names the
    compilation unit's source for a DWARF 5 sequence that never sets its
    file, where the program means file entry 1; GCC puts a header there
    whenever the first code it emits came from one (an inline function, a
    template), and that header's lines would be charged to the wrong file."""

    ADDRESS = re.compile(r" to (0x[0-9a-f]+|0)\b")
    SPECIAL = re.compile(r"advance Address by \d+ to (0x[0-9a-f]+|0) and Line by -?\d+ to (\d+)")
    TABLE_ROW = re.compile(r"^\s+(\d+)\t(.*)$")

    def __init__(self, obj, line_sections):
        self.line_sections = line_sections
        self.rows = defaultdict(list)  # section -> [(address, starts, file, line)]
        self.dirs, self.files, part = {}, {}, None
        for text in run(["readelf", "--debug-dump=rawline", obj]).splitlines():
            if "DWARF Version:" in text:
                self.dirs, self.files, part = {}, {}, None
            elif text.startswith(" The Directory Table"):
                part = "dirs"
            elif text.startswith(" The File Name Table"):
                part = "files"
            elif text.startswith(" Line Number Statements:"):
                part = "program"
                self._reset()
            elif part in ("dirs", "files"):
                self._table_row(part, text)
            elif part == "program" and text.lstrip().startswith("[0x"):
                where, _, operation = text.strip().partition("]")
                self._step(int(where[1:], 16), operation.strip())
        for rows in self.rows.values():
            # A sequence's end sorts before another's start at its address.
            rows.sort(key=lambda row: (row[0], row[1]))

    def _table_row(self, part, text):
        row = self.TABLE_ROW.match(text)
        if not row:
            return
        fields = row.group(2).split("\t")
        name = fields[-1].split("): ", 1)[-1]  # after `(indirect line string, offset: 0x..)`
        if part == "dirs":
            self.dirs[int(row.group(1))] = name
            return
        directory = self.dirs.get(int(fields[0]), "") if len(fields) > 1 and fields[0].isdigit() else ""
        if directory and not os.path.isabs(directory):
            directory = os.path.join(self.dirs.get(0, ""), directory)
        self.files[int(row.group(1))] = os.path.join(directory, name)

    def _reset(self):
        self.section, self.address, self.file, self.line = None, 0, 1, 1

    def _emit(self, starts=True):
        self.rows[self.section].append((self.address, starts, self.files.get(self.file, "??"), self.line))

    def _step(self, offset, operation):
        if operation.startswith("Special opcode"):
            special = self.SPECIAL.search(operation)
            self.address, self.line = int(special.group(1), 16), int(special.group(2))
            self._emit()
        elif operation.startswith("Copy"):
            self._emit()
        elif operation.startswith("Advance PC"):
            self.address = int(self.ADDRESS.search(operation).group(1), 16)
        elif operation.startswith("Advance Line"):
            self.line = int(operation.rsplit(" ", 1)[1])
        elif operation.startswith("Set File Name to entry"):
            self.file = int(operation.split()[5])
        elif operation.startswith("Extended opcode 2: set Address"):
            # The address follows the escape byte, its length and the opcode;
            # in an object it is counted from the section it is relocated by.
            self.section = self.line_sections.get(offset + 3, self.section)
            self.address = int(self.ADDRESS.search(operation).group(1), 16)
        elif operation.startswith("Extended opcode 1: End of Sequence"):
            self._emit(starts=False)
            self._reset()

    def locate(self, section, offset):
        """(file, line) of the code at an offset in a section, or None."""
        rows = self.rows.get(section, [])
        at = bisect.bisect_right(rows, (offset, True, "\uffff", 0)) - 1
        if at < 0 or not rows[at][1]:
            return None
        return rows[at][2], rows[at][3]


FRAME = re.compile(r"^(.*):(\d+|\?)(?: \(discriminator \d+\))?$")


def callers(obj, section, offsets):
    """For each offset in a section: the places, innermost first, that
    called each inlined function the code there belongs to."""
    text = run(["addr2line", "-e", obj, "-j", section, "-a", "-i", *[hex(offset) for offset in offsets]])
    chains = []
    for line in text.splitlines():
        if line.startswith("0x"):
            chains.append([])
            continue
        match = FRAME.match(line)
        if match and chains:
            chains[-1].append((match.group(1), int(match.group(2)) if match.group(2).isdigit() else 0))
    if len(chains) != len(offsets):
        raise Failure(f"addr2line gave {len(chains)} answers for {len(offsets)} places in {obj}")
    # The first place addr2line names is the code's own (see LineTable).
    return [chain[1:] for chain in chains]


class SourceTree:
    """Turns the paths in debug information into paths in the source tree.

    Objects may come from a compiler cache filled by another checkout, so a
    path names that checkout's copy: the longest tail of it that names a
    file of this tree (outside the build tree) is the file meant."""

    def __init__(self, root, build):
        self.root = os.path.realpath(root)
        self.build = os.path.relpath(os.path.realpath(build), self.root)
        self.cache = {}

    def relative(self, path):
        if path not in self.cache:
            self.cache[path] = self._relative(path)
        return self.cache[path]

    def _relative(self, path):
        if path in ("??", ""):
            return None
        parts = os.path.normpath(path).split(os.sep)
        for start in range(len(parts)):
            tail = os.path.join(*parts[start:]) if parts[start:] else ""
            if not tail or tail.startswith("..") or os.path.isabs(tail):
                continue
            if not self.build.startswith("..") and (tail == self.build or tail.startswith(self.build + os.sep)):
                continue
            if os.path.isfile(os.path.join(self.root, tail)):
                return tail
        return None


@dataclasses.dataclass(frozen=True)
class Site:
    path: str
    line: int
    family: str


def sites_in(obj, source, wanted, classifier, tree):
    """The sites of an object: each reference traced out through what was
    inlined to the first place written in the source tree.  One made only
    in library code expanded in the object, or kept in its data, belongs to
    the file compiled, at line 0; code with no line at all cannot be
    counted."""
    references, line_sections = relocations(obj, wanted)
    table = LineTable(obj, line_sections)
    by_section = defaultdict(list)
    for section, offset, symbol in references:
        by_section[section].append((offset, symbol))
    sites = set()
    for section, places in by_section.items():
        for (offset, symbol), outer in zip(places, callers(obj, section, [o for o, _ in places])):
            own = table.locate(section, offset)
            chain = ([own] if own else []) + outer
            if not chain and section.startswith(".text"):
                raise Failure(f"{source}: no line is known for the call of {symbol} at {section}+{offset:#x} "
                              f"in {obj}: build with debug information (-g)")
            # Library code expanded here, or an open kept in data (a table
            # of functions): the file compiled answers for it.
            place = next(((tree.relative(path), line) for path, line in chain if tree.relative(path)), (source, 0))
            sites.add(Site(place[0], place[1], classifier.family(symbol)))
    return sites


# ---------------------------------------------------------------------- check

def check(root, build, out):
    allow_path = os.path.join(root, ALLOW_FILE)
    try:
        with open(allow_path, encoding="utf-8") as handle:
            allowances, faults = read_allowances(handle.read())
    except FileNotFoundError:
        allowances, faults = [], [f"{ALLOW_FILE} is missing"]

    tree = SourceTree(root, build)
    compiled = compiled_objects(build)
    missing = [obj for _, obj in compiled if not os.path.isfile(obj)]
    if missing:
        raise Failure(f"{len(missing)} object file(s) of {build} are not built, such as {missing[0]}: "
                      f"build the tree first")

    compiled_sources = set()
    to_trace = []
    symbols = symbols_of([obj for _, obj in compiled])
    link_time = link_time_objects([obj for _, obj in compiled])
    classifier = Classifier()
    classifier.learn(set().union(*symbols.values()) if symbols else set())
    for source, obj in compiled:
        relative = tree.relative(source) or os.path.relpath(source, root)
        compiled_sources.add(relative)
        own = symbols.get(obj, set())
        if obj in link_time:
            faults.append(f"{relative}: its object {obj} holds code for link-time optimisation, "
                          f"whose calls this check cannot see")
            continue
        wanted = {symbol for symbol in own if classifier.family(symbol)}
        if not wanted:
            continue
        whole = allowance_for(allowances, relative, "*")
        if whole is not None and whole.count is None and whole.family == "*":
            # Not looked into: even a header it inlines is its own business.
            continue
        to_trace.append((source, obj, relative, wanted))

    sites = set()
    for source, obj, relative, wanted in to_trace:
        sites |= sites_in(obj, relative, wanted, classifier, tree)

    grouped = defaultdict(list)
    for site in sites:
        grouped[(site.path, site.family)].append(site)

    unallowed = []
    counted = defaultdict(int)
    for (path, family), group in sorted(grouped.items()):
        group.sort(key=lambda site: site.line)
        lines = sorted({site.line for site in group})
        allowance = allowance_for(allowances, path, family)
        if allowance is not None:
            if allowance.count is None:
                continue
            counted[id(allowance)] += len(lines)
            if len(lines) <= allowance.count:
                continue
            header = (f"{path}: {family} at {len(lines)} sites, {allowance.count} allowed "
                      f"({ALLOW_FILE}:{allowance.line})")
        else:
            header = f"{path}: {family} at {len(lines)} site{'s' if len(lines) > 1 else ''}, none allowed"
        unallowed.append(header)
        for site in group:
            unallowed.append(f"  {site.path}:{site.line}: {site.family}")

    for allowance in allowances:
        folder = allowance.path.endswith("/**")
        if not (os.path.isdir if folder else os.path.isfile)(os.path.join(root, allowance.path.rstrip("/*"))):
            faults.append(f"{ALLOW_FILE}:{allowance.line}: {allowance.path} is no "
                          f"{'folder' if folder else 'file'} of the source tree")
            continue
        if allowance.count is None:
            continue
        # An allowance for a file this build does not compile (a skipped
        # area) is not judged here; a header is always compiled by someone.
        if allowance.path.endswith((".c", ".cc", ".cpp", ".cxx")) and allowance.path not in compiled_sources:
            continue
        found = counted.get(id(allowance), 0)
        if found < allowance.count:
            faults.append(f"{ALLOW_FILE}:{allowance.line}: {allowance.path} {allowance.family} allows "
                          f"{allowance.count} site{'s' if allowance.count > 1 else ''}, {found} found: "
                          + ("lower the number" if found else "remove the allowance"))

    for fault in faults:
        print(fault, file=out)
    if unallowed:
        print(f"Opens and changes by name that {ALLOW_FILE} does not allow (read and write files named "
              f"from outside through platform/file.h; list a writer, a system file, a name of our own or a "
              f"checked name handed to a library there, with its reason):", file=out)
        for line in unallowed:
            print(line, file=out)
    if faults or unallowed:
        return 1
    print(f"Every open and change by name in {build} is platform/file.h's or allowed in {ALLOW_FILE}.",
          file=out)
    return 0


def main():
    here = os.path.dirname(os.path.realpath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--source", default=os.path.dirname(here), help="the source tree")
    parser.add_argument("build", nargs="?", help="the build tree (default: SOURCE/build/default)")
    options = parser.parse_args()
    build = options.build or os.path.join(options.source, "build", "default")
    try:
        return check(os.path.abspath(options.source), os.path.abspath(build), sys.stdout)
    except Failure as failure:
        print(failure, file=sys.stdout)
        return 1


if __name__ == "__main__":
    sys.exit(main())
