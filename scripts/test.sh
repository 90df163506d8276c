#!/usr/bin/env bash
# Installs dependencies, then builds and runs every test in both presets.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
scripts/setup-deps.sh

# The leak checker stops the process with ptrace at exit; now and then its
# tracer thread faults on its own ("LeakSanitizer has encountered a fatal
# error") after the test itself passed, and checks nothing. Such tests run
# once more; a leak report, any other sanitizer error or a failed assertion
# never does.
only_tracer_faults() {
  local dir=$1
  local failed=$dir/Testing/Temporary/LastTestsFailed.log
  [ -s "$failed" ] || return 1
  local name
  while IFS=: read -r _ name; do
    awk -v t="$name" '
      index($0, "\"" t "\" start time:") == 1 { inside = 1; next }
      inside && $0 == "<end of output>" { exit }
      inside && /LeakSanitizer has encountered a fatal error/ { tracer = 1 }
      inside && /\[  PASSED  \]/ { passed = 1 }
      inside && /ERROR: (Address|Leak|UndefinedBehavior)Sanitizer|runtime error:|\[  FAILED  \]/ { other = 1 }
      END { exit !(tracer && passed && !other) }' "$dir/Testing/Temporary/LastTest.log" || return 1
  done < "$failed"
}

status=0
for preset in ${KORVEL_PRESETS:-default asan}; do
  echo "=== preset $preset ==="
  scripts/build.sh "$preset"
  if ! ctest --preset "$preset" -j "${KORVEL_JOBS:-$(nproc)}"; then
    if only_tracer_faults "build/$preset"; then
      echo "=== the leak checker's tracer faulted after passing tests; running them once more ==="
      ctest --preset "$preset" --rerun-failed || status=1
    else
      status=1
    fi
  fi
done
echo "test run took $(( $(date +%s) - start )) s"
exit $status
