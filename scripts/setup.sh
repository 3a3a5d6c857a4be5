#!/usr/bin/env bash
# Sets lumorix up on a fresh Debian 12 machine: installs the Debian packages it
# needs, builds the SDK, its tests and benchmarks into build/, and ends with the
# demo (scripts/demo.sh): a short synthetic run written to build/demo/, its
# error against ground truth, a trajectory plot and a video frame to open.
set -euo pipefail
source "$(dirname "$0")/common.sh"
cd "$ROOT"
scripts/install-deps.sh
# Whole cold builds: sources compiled in batches, test programs at -O1 (see
# scripts/common.sh).
export LUMORIX_UNITY=${LUMORIX_UNITY:-ON} LUMORIX_TESTS_O1=${LUMORIX_TESTS_O1:-ON}
configure_and_build build
echo "lumorix is built in build/. Run scripts/test.sh to run every test."
scripts/demo.sh "$ROOT/build" "$ROOT/build/demo"
