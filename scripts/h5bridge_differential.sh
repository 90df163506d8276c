#!/usr/bin/env bash
# Runs the HDF5 module's differential test (the module against libhdf5's C
# API on seeded random call sequences) over many seeds, by hand:
#   scripts/h5bridge_differential.sh [first-last] [preset] [setting]
# Every seed whose run differs is printed with the first differing call and
# the sequence up to it. Default: seeds 1-300 on the default preset, the
# file opened through the POSIX driver. A setting (h5_sequence_oracle.h:
# core, core_unbacked, stdio, family, split, multi, latest, small_blocks,
# userblock, or all of them with sec2) has both sides make and open the
# file through that driver or with those file settings.
#   scripts/h5bridge_differential.sh FILE [preset] [setting]
# runs the sequence in FILE (one call a line, as a report prints it) and
# shows what each side said of each call, to narrow a difference by hand.
# With KORVEL_H5_KEEP=FOLDER set, the files of each run that differs (the
# start file as made, each side's as its run left it) are kept in FOLDER.
set -euo pipefail
cd "$(dirname "$0")/.."
seeds="${1:-1-300}"
preset="${2:-default}"
export KORVEL_H5_SETTING="${3:-sec2}"
test_program="build/$preset/tests/modules/hdf5/h5bridge_differential_test"
[[ -x "$test_program" ]] || { echo "build the $preset preset first ($test_program)" >&2; exit 2; }
if [[ -f "$seeds" ]]; then
    KORVEL_H5_SEQUENCE="$(realpath "$seeds")" exec "$test_program" --gtest_filter='H5bridgeDifferential.SeededSequencesAgreeWithTheCApiCallByCall'
fi
KORVEL_H5_SEEDS="$seeds" exec "$test_program" --gtest_filter='H5bridgeDifferential.SeededSequencesAgreeWithTheCApiCallByCall'
