#!/usr/bin/env bash
# Sets lumorix up on a fresh Debian 12 machine: installs the Debian packages it
# needs and builds the SDK, its tests and benchmarks into build/.
set -euo pipefail
source "$(dirname "$0")/common.sh"
cd "$ROOT"
scripts/install-deps.sh
configure_and_build build
echo "lumorix is built in build/. Run scripts/test.sh to run every test."
