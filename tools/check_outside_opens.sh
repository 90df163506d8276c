#!/usr/bin/env bash
# Keeps one door for files named from outside: fails when C or C++ code
# anywhere but the platform helper (platform/file.cpp) opens a file for
# reading by its name, so that no reader can block on a pipe, read a device
# without end or take a folder for a file. Each offending line is printed as
# file:line: text. Exceptions (writers, the process's own system files, the
# helper itself, tests) are listed with their reasons in
# tools/outside_opens.allow, one `path:text  # reason` a line: `path` is a
# glob over the file's path in the repository, `text` a piece of the line
# (empty or `*` for any line of the file).
#
#   tools/check_outside_opens.sh [repository]   check (default: this one)
#   tools/check_outside_opens.sh --self-test    check the check
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# Calls that open a file by name for reading, whatever else they do.
readonly kByName='(^|[^[:alnum:]_.>])(fopen|fopen64|freopen|TIFFOpen|H5Fopen|H5Fis_hdf5|opj_stream_create_default_file_stream|opj_stream_create_file_stream)[[:space:]]*\('
# Streams that read.
readonly kStream='(^|[^[:alnum:]_])(std::)?(ifstream|fstream|basic_ifstream|basic_fstream)([^[:alnum:]_]|$)'
# The system calls; a plain `open(` counts only with its flags on the line,
# so that methods and declarations named open do not.
readonly kSystemCall='(^|[^[:alnum:]_.>:])(::)?(open|open64|openat|openat64)[[:space:]]*\('

# The code of a line: string literals blanked and a trailing // comment
# dropped; nothing for a line that is all comment.
code_of() {
    local line=$1 trimmed
    trimmed=${line#"${line%%[![:space:]]*}"}
    case $trimmed in
        //* | '*'* | /\**) return 0 ;;
    esac
    awk '{
        out = ""; quoted = 0
        for (i = 1; i <= length($0); ++i) {
            c = substr($0, i, 1)
            if (quoted) {
                if (c == "\\") { ++i; out = out "  "; continue }
                if (c == "\"") quoted = 0
                out = out (quoted ? " " : c)
                continue
            }
            if (c == "\"") { quoted = 1; out = out c; continue }
            if (substr($0, i, 2) == "//") break
            out = out c
        }
        print out
    }' <<<"$line"
}

# Whether the code of a line opens a file for reading by name.
opens_for_reading() {
    local code=$1
    [[ -z $code ]] && return 1
    [[ $code =~ \#[[:space:]]*include ]] && return 1
    if [[ $code =~ $kByName || $code =~ $kStream ]]; then
        return 0
    fi
    if [[ $code =~ $kSystemCall ]]; then
        local call=${BASH_REMATCH[3]} qualified=${BASH_REMATCH[2]}
        # Write-only opens are writers; everything else reads.
        if [[ $code == *O_WRONLY* && $code != *O_RDWR* && $code != *O_RDONLY* ]]; then
            return 1
        fi
        [[ $call == openat* || -n $qualified || $code =~ O_[A-Z]+ ]] && return 0
    fi
    return 1
}

check() {
    local root=$1
    local allow_file=$root/tools/outside_opens.allow
    local -a allow_paths=() allow_texts=() allow_used=()
    local status=0
    if [[ -f $allow_file ]]; then
        local entry number=0
        while IFS= read -r entry || [[ -n $entry ]]; do
            number=$((number + 1))
            local body=${entry%%#*}
            body=${body%"${body##*[![:space:]]}"}
            [[ -z ${body//[[:space:]]/} ]] && continue
            if [[ $entry != *'#'* || -z ${entry#*#} ]]; then
                echo "tools/outside_opens.allow:$number: an entry needs its reason after #: $entry"
                status=1
            fi
            allow_paths+=("${body%%:*}")
            if [[ $body == *:* ]]; then allow_texts+=("${body#*:}"); else allow_texts+=(""); fi
            allow_used+=(0)
        done <"$allow_file"
    fi

    local -a found=()
    local file number line
    # Only lines that name one of the calls are looked at closely.
    while IFS=: read -r file number line; do
        [[ $file == platform/file.cpp ]] && continue
        opens_for_reading "$(code_of "$line")" || continue
        local i allowed=0
        for i in "${!allow_paths[@]}"; do
            # shellcheck disable=SC2053  # the path is a glob on purpose
            [[ $file == ${allow_paths[i]} ]] || continue
            local text=${allow_texts[i]}
            if [[ -z $text || $text == '*' || $line == *"$text"* ]]; then
                allowed=1
                allow_used[i]=1
                break
            fi
        done
        ((allowed)) || found+=("$file:$number: ${line#"${line%%[![:space:]]*}"}")
    done < <(git -C "$root" grep -n -I -E \
                 -e 'fopen|freopen|TIFFOpen|H5Fopen|H5Fis_hdf5|opj_stream_create_|fstream' \
                 -e 'open(at)?(64)?[[:space:]]*\(' \
                 -- '*.c' '*.cc' '*.cpp' '*.cxx' '*.h' '*.hh' '*.hpp' '*.inc' || true)

    local i
    for i in "${!allow_paths[@]}"; do
        if [[ ${allow_used[i]} == 0 ]]; then
            echo "note: tools/outside_opens.allow: ${allow_paths[i]}:${allow_texts[i]} matches nothing any more"
        fi
    done
    if ((${#found[@]})); then
        echo "Files opened for reading by name outside platform/file.h (use openOutsideFile," \
             "readOutsideFile or checkOutsideFile, or list a writer or system file with its reason" \
             "in tools/outside_opens.allow):"
        printf '%s\n' "${found[@]}"
        echo "${#found[@]} site(s) found."
        return 1
    fi
    ((status == 0)) && echo "No file is opened for reading by name outside platform/file.h."
    return $status
}

self_test() {
    local scratch
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' RETURN
    local repo=$scratch/repo
    mkdir -p "$repo/tools" "$repo/platform" "$repo/src" "$repo/tests"
    git -C "$repo" init -q
    cp "${BASH_SOURCE[0]}" "$repo/tools/check_outside_opens.sh"
    cat >"$repo/platform/file.cpp" <<'EOF'
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
EOF
    cat >"$repo/src/reader.cpp" <<'EOF'
#include <fstream>
// std::ifstream in a comment is no open
void read(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    FILE* f = fopen(name.c_str(), "rb");  // reads
    int fd = ::open(name.c_str(),
                    O_RDONLY);
    int g = open(name.c_str(), O_RDWR | O_CLOEXEC);
    int h = openat(dir, name.c_str(), O_RDONLY);
    int w = ::open(name.c_str(), O_WRONLY | O_CREAT, 0666);
    family.open(name.c_str(), true);
    box->open(&family);
    std::ofstream out(name);
    const char* text = "fopen(x) // in a string";
    TIFF* t = TIFFOpen(name.c_str(), "r");
}
bool Source::open(const char* name) { return false; }
EOF
    cat >"$repo/src/writer.cpp" <<'EOF'
    FILE* out = std::fopen(path, "wb");
    FILE* in = std::fopen(path, "rb");
EOF
    cat >"$repo/tests/fixture.cpp" <<'EOF'
    std::ifstream in(path);
EOF
    cat >"$repo/tools/outside_opens.allow" <<'EOF'
# comment lines and blank lines are skipped

src/writer.cpp:fopen(path, "wb")  # a writer
tests/*:  # tests make their own files
EOF
    git -C "$repo" add -A

    local out expected failed=0
    expected='Files opened for reading by name outside platform/file.h (use openOutsideFile, readOutsideFile or checkOutsideFile, or list a writer or system file with its reason in tools/outside_opens.allow):
src/reader.cpp:4: std::ifstream in(name, std::ios::binary);
src/reader.cpp:5: FILE* f = fopen(name.c_str(), "rb");  // reads
src/reader.cpp:6: int fd = ::open(name.c_str(),
src/reader.cpp:8: int g = open(name.c_str(), O_RDWR | O_CLOEXEC);
src/reader.cpp:9: int h = openat(dir, name.c_str(), O_RDONLY);
src/reader.cpp:15: TIFF* t = TIFFOpen(name.c_str(), "r");
src/writer.cpp:2: FILE* in = std::fopen(path, "rb");
7 site(s) found.'
    if out=$(bash "$repo/tools/check_outside_opens.sh" "$repo"); then
        echo "self-test: the check passed a tree with readers outside the helper"
        failed=1
    elif [[ $out != "$expected" ]]; then
        echo "self-test: unexpected report:"
        diff <(echo "$expected") <(echo "$out") || true
        failed=1
    fi

    # Without the readers the same tree passes.
    git -C "$repo" rm -qf src/reader.cpp
    printf '    FILE* out = std::fopen(path, "wb");\n' >"$repo/src/writer.cpp"
    if ! out=$(bash "$repo/tools/check_outside_opens.sh" "$repo"); then
        echo "self-test: the check failed a clean tree:"
        echo "$out"
        failed=1
    fi

    # An allowance without its reason is refused.
    printf 'src/writer.cpp:fopen\n' >"$repo/tools/outside_opens.allow"
    if out=$(bash "$repo/tools/check_outside_opens.sh" "$repo") || [[ $out != *"needs its reason"* ]]; then
        echo "self-test: an allowance without a reason was taken: $out"
        failed=1
    fi

    if ((failed)); then
        echo "1 failed: outside-opens guard self-test"
        return 1
    fi
    echo "outside-opens guard self-test passed"
}

case ${1:-} in
    --self-test) self_test ;;
    -h | --help) sed -n '2,13p' "${BASH_SOURCE[0]}" ;;
    "") check "$(git -C "$here" rev-parse --show-toplevel)" ;;
    *) check "$(git -C "$1" rev-parse --show-toplevel)" ;;
esac
