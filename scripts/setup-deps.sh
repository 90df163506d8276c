#!/usr/bin/env bash
# Installs what the package builds, runs and tests with, on Debian 12.
set -euo pipefail
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config lld
  libgtest-dev libgmock-dev libbenchmark-dev
  liblapack-dev libblas-dev libopenblas-dev
  libboost-dev libboost-thread-dev
  python3-numpy python3-scipy
  default-jdk-headless
  util-linux bsdutils binutils
  libsuitesparse-dev libeigen3-dev
  libhdf5-dev hdf5-tools python3-h5py
  libtiff-dev libtiff-tools geotiff-bin python3-tifffile
  pngcheck python3-pil
  libgs-dev ghostscript
  libopenjp2-7-dev libopenjp2-tools ffmpeg
  libjcdf-java zlib1g-dev libssl-dev
  libopenmpi-dev openmpi-bin
  tmux
  strace
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
