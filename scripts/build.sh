#!/usr/bin/env bash
# Configures and builds one preset (default or asan) and installs its runtime tree.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
jobs="${KORVEL_JOBS:-$(nproc)}"
# Paths relative to the checkout, so a clone in another folder (CI's, a
# worktree) finds what an earlier build compiled in the cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
cmake --install "build/$preset" >/dev/null
