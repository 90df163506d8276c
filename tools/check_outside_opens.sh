#!/usr/bin/env bash
# Keeps one door for files named from outside: fails when a built object
# opens a file, a folder or a library by name anywhere but the platform
# helper (platform/file.cpp) without an allowance in tools/outside_opens.allow.
# The check itself, and what it looks at, is tools/check_outside_opens.py.
#
#   tools/check_outside_opens.sh [build tree]   (default: build/default, built)
set -euo pipefail
exec /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/check_outside_opens.py" "$@"
