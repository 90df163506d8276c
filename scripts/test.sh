#!/usr/bin/env bash
# Installs dependencies, then builds and runs every test in both presets.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
scripts/setup-deps.sh

status=0
for preset in ${KORVEL_PRESETS:-default asan}; do
  echo "=== preset $preset ==="
  scripts/build.sh "$preset"
  # Every file named from outside is read through the platform helper; the
  # guard reads the objects just built and stops the run, before any test,
  # when a reader slipped past it.
  bash tools/check_outside_opens.sh "build/$preset"
  ctest --preset "$preset" -j "${KORVEL_JOBS:-$(nproc)}" || status=1
done
echo "test run took $(( $(date +%s) - start )) s"
exit $status
