#!/usr/bin/env bash
# Installs the Debian packages lumorix builds and tests with.
# Idempotent: runs apt-get only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git lld
  libeigen3-dev libopencv-dev libopencv-contrib-dev libceres-dev libyaml-cpp-dev
  nlohmann-json3-dev libabsl-dev libboost-dev liblodepng-dev libapriltag-dev
  libnanoflann-dev libgtest-dev libgmock-dev libbenchmark-dev ffmpeg
  python3-dev libpython3.11-dev python3-numpy python3-pytest pybind11-dev libssl-dev
  zlib1g-dev  # the mesh texture PNG writer (also pulled in by OpenCV)
  libtinyobjloader-dev  # tests only: a standard reader for the OBJ files the mesh export writes
  clang-14 libclang-rt-14-dev  # scripts/test.sh builds the sanitizer trees with clang
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#PACKAGES[@]} packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
echo "install-deps: done"
