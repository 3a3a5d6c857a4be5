#!/usr/bin/env bash
# Sets lumorix up on a fresh Debian 12 machine: installs the Debian packages it
# needs, builds the SDK, its tools and benchmarks into build/ (with the test
# programs scripts/test.sh runs there: those that hold long tests), and ends with the
# demo (scripts/demo.sh): a short synthetic run written to build/demo/, its
# error against ground truth, a trajectory plot and a video frame to open.
set -euo pipefail
source "$(dirname "$0")/common.sh"
cd "$ROOT"
scripts/install-deps.sh
# Whole cold builds: sources compiled in batches, test programs at -O1 (see
# scripts/common.sh).
export LUMORIX_UNITY=${LUMORIX_UNITY:-ON} LUMORIX_TESTS_O1=${LUMORIX_TESTS_O1:-ON}
configure_and_build build -DLUMORIX_LONG_TEST_PROGRAMS_ONLY=ON
echo "lumorix is built in build/. Run scripts/test.sh to run every test" \
     "(scripts/test.sh --fast: every test in this tree alone)."
scripts/demo.sh "$ROOT/build" "$ROOT/build/demo"
