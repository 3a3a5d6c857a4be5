#!/usr/bin/env bash
# The demo that ends scripts/setup.sh: writes a 20 s synthetic stereo sequence
# (the test room, fixed seeds) in the EuRoC layout, runs the data-set runner on
# it, prints the error against ground truth and writes two pictures:
# trajectory.png (the estimate in blue over the ground truth in orange, axes in
# metres, and the final IMU bias estimates) and tracking.png (the last stereo
# frame with the tracked features), and a recording of the run (recording/,
# which lumorix.Replay and the runner replay).
#
#   scripts/demo.sh [build folder] [demo folder]
#
# Defaults: build and <build folder>/demo. LUMORIX_DEMO_SECONDS sets another
# length of the sequence.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${1:-$ROOT/build}
DEMO=${2:-$BUILD/demo}

mkdir -p "$DEMO"
rm -rf "$DEMO/recording"
"$BUILD/testing/lumorix_demo_sequence" "$DEMO" --seconds "${LUMORIX_DEMO_SECONDS:-20}"
"$BUILD/tools/lumorix_run_dataset" "$DEMO" "$DEMO/calibration.json" "$DEMO/config.yaml" \
  --output "$DEMO/trajectory.tum" --trajectory-png "$DEMO/trajectory.png" --tracking-png "$DEMO/tracking.png" \
  --record "$DEMO/recording"
echo "Estimated trajectory (TUM format): $DEMO/trajectory.tum"
echo "Recording of the run (replay it with lumorix.Replay or lumorix_run_dataset): $DEMO/recording"
