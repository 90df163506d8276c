#!/usr/bin/env bash
# Installs dependencies, then builds and runs every test in both presets.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
scripts/setup-deps.sh

status=0
failed=""
rerun=""
for preset in ${KORVEL_PRESETS:-default asan}; do
  echo "=== preset $preset ==="
  scripts/build.sh "$preset"
  # Every file named from outside is read through the platform helper; the
  # guard reads the objects just built and stops the run, before any test,
  # when a reader slipped past it.
  bash tools/check_outside_opens.sh "build/$preset"
  if ! ctest --preset "$preset" -j "${KORVEL_JOBS:-$(nproc)}"; then
    status=1
    failed+="$(sed "s/^/  $preset: /" "build/$preset/Testing/Temporary/LastTestsFailed.log" 2>/dev/null)"$'\n'
    rerun+=" $preset"
  fi
done
echo "test run took $(( $(date +%s) - start )) s"
# Only the end of a long run may be kept: what failed is run once more, alone
# (a pass there says the machine's load played a part), and named last.
for preset in $rerun; do
  echo "=== failed tests of $preset, run again one at a time ==="
  ctest --preset "$preset" --rerun-failed --output-on-failure 2>&1 | tail -n 80 || true
done
if [ -n "$failed" ]; then
  echo "failed tests:"
  printf '%s' "$failed"
fi
exit $status
