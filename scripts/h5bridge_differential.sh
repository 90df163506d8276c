#!/usr/bin/env bash
# Runs the HDF5 module's differential test (the module against libhdf5's C
# API on seeded random call sequences) over many seeds, by hand:
#   scripts/h5bridge_differential.sh [first-last] [preset]
# Every seed whose run differs is printed with the first differing call and
# the sequence up to it. Default: seeds 1-300 on the default preset.
#   scripts/h5bridge_differential.sh FILE [preset]
# runs the sequence in FILE (one call a line, as a report prints it) and
# shows what each side said of each call, to narrow a difference by hand.
set -euo pipefail
cd "$(dirname "$0")/.."
seeds="${1:-1-300}"
preset="${2:-default}"
test_program="build/$preset/tests/modules/hdf5/h5bridge_differential_test"
[[ -x "$test_program" ]] || { echo "build the $preset preset first ($test_program)" >&2; exit 2; }
if [[ -f "$seeds" ]]; then
    KORVEL_H5_SEQUENCE="$(realpath "$seeds")" exec "$test_program" --gtest_filter='H5bridgeDifferential.SeededSequencesAgreeWithTheCApiCallByCall'
fi
KORVEL_H5_SEEDS="$seeds" exec "$test_program" --gtest_filter='H5bridgeDifferential.SeededSequencesAgreeWithTheCApiCallByCall'
