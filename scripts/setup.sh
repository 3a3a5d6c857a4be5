#!/usr/bin/env bash
# Sets lumorix up on a fresh Debian 12 machine: installs the Debian packages it
# needs and builds the SDK, its tests and benchmarks into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMORIX_PYTHON=/usr/bin/python3
cmake --build build -j "$(nproc)"
echo "lumorix is built in build/. Run scripts/test.sh to run every test."
