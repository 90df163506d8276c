#!/usr/bin/env bash
# The package's main job on a fresh machine: install dependencies, build,
# install the runtime tree and show it at work.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps.sh
scripts/build.sh default
root="build/default-install"
echo "Installed runtime tree under $root:"
find "$root" -maxdepth 3 \( -name '*.dll' -o -name '*.exe' \) | sort
if [ -x scripts/demo-archive.sh ]; then scripts/demo-archive.sh "$root"; fi
