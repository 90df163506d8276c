#!/usr/bin/env bash
# Configures and builds one preset (default or asan) and installs its runtime tree.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
jobs="${KORVEL_JOBS:-$(nproc)}"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
cmake --install "build/$preset" >/dev/null
