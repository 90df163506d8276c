#!/usr/bin/env bash
# Makes a sample component archive with the archive writer and runs it through
# the installed launcher (and the archive starter, when installed), showing
# the component's output and exit code.
#   scripts/demo-archive.sh <install root> [archive writer]
set -euo pipefail
cd "$(dirname "$0")/.."
root="${1:?usage: demo-archive.sh <install root> [archive writer]}"
pack="${2:-build/default/tools/rpkxpack}"
bin="$root/bin/win32"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# The stand-in runtime core extracts components under this folder.
export KORVEL_COMPONENT_CACHE="$work/cache"

cat > "$work/hello.txt" <<'PAYLOAD'
print Hello from a Korvel component.
print It was given these arguments:
args
exit 3
PAYLOAD
"$pack" -o "$work/hello.rpkx" --payload "$work/hello.txt" --id korvel-demo-hello \
  --start "Starting the hello component" --complete "Hello component loaded"

echo
echo "\$ rpkxrun.exe hello.rpkx first \"second argument\""
status=0
"$bin/rpkxrun.exe" "$work/hello.rpkx" first "second argument" || status=$?
echo "exit code: $status (the component's main returned 3)"
[ "$status" -eq 3 ] || { echo "unexpected exit code" >&2; exit 1; }

if [ -x "$bin/rpkx_opener.exe" ]; then
  echo
  echo "\$ rpkx_opener.exe hello.rpkx first \"second argument\""
  status=0
  "$bin/rpkx_opener.exe" "$work/hello.rpkx" first "second argument" || status=$?
  echo "exit code: $status (the archive starter ends with 0 once it started a launcher)"
fi
