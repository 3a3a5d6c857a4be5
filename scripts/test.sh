#!/usr/bin/env bash
# Builds lumorix and runs every test: the CTest suite (GoogleTest programs, the
# generator checks, one run of every benchmark and the Python tests), then the
# suite again under AddressSanitizer + UndefinedBehaviorSanitizer and the
# folders that own threads under ThreadSanitizer.
#
#   scripts/test.sh          everything
#   scripts/test.sh --fast   the plain build only (no sanitizer builds)
set -euo pipefail
source "$(dirname "$0")/common.sh"
cd "$ROOT"

# Folders whose code owns threads: their tests also run under ThreadSanitizer.
# A folder joins with its CTest label (its top-level folder name). Test
# programs declared NO_THREADS (lumorix_tests) are not built there: no test of
# theirs starts a thread, so ThreadSanitizer has nothing to check.
TSAN_LABELS="util api recorder odometry replay slam reconstruction tools"
# Tests of those folders that ThreadSanitizer would run for minutes with no
# thread to check, or on threads that shorter tests under it check already:
# - no thread: the dense reconstruction's single-threaded layers (only its
#   worker starts a thread), the SLAM map's search over random maps, the back
#   end rebuilt a thousand times, the table of input roads (every session on
#   the caller's thread);
# - the same threads for minutes: the runner's whole-session runs (its own
#   thread, the image decoder, is checked by a short run; the sessions are the
#   SDK's threads, which the api and replay labels check), the steady-state
#   allocation counts of the input roads and of the session, the SLAM
#   session's loop-closure run and the ICP pipeline's figure eight (the other
#   SLAM session and ICP pipeline tests start the same threads), the filter's
#   long runs and end-to-end runs (the vio thread of the session tests and of
#   the one end-to-end run kept, the low-latency trigger).
TSAN_EXCLUDE='^((VioFilter|AnalyticSdfs/IsoOctreeShapes|Cell(Codes|OctreeBuild)|DenseSampling|Iso(OctreeCaseIndices|OctreeExtract|OctreeRefine|OctreeTraversal)|Mesh(Finishing|Obj|ObjDeath|Png|Record)|PolygonTriangulation|Room(Mesh|Octree|Texture)|TextureRenderer(DeathTest)?|UVMapper|Demo|Motions/EndToEnd|DatasetRunner/FolderLayouts|Roads/InputRoads)\.|DatasetRunner\.(ReadsTheAslLayoutAndPairsCameras|AFolderWithoutASecondCameraRunsMonocular|WritesEveryPublishedPointCloud|ARecordedRunReplaysToTheSameOutputs|OutputPosesAreTheOdometryPosesInTheOutputFrame)$|SlamSession\.LoopClosureOnTheFigureEight$|IcpPipeline\.FigureEightRevisitsCloseByProximity$|SlamMapSearch\.RandomMapsAgreeWithADirectEvaluation$|SessionTest\.RebuildsKeepResourcesAndHooks$|SteadyState\.StereoFramesDoNotAllocate$|VioSession\.SteadyStateFramesAllocateNoBitmapsOrFrameSets$|VioEndToEndTest\.(StillFromTheStartWithARealisticImu|HandheldWithARealisticImu|HandheldStereoInTheRoom|VibratingRestWithRealSizedBiases|AtRestEveryStillFrameIsVisuallyUpdated|MovingWithRealSizedBiasesAndVibration|NoTrackingOutputASecondAfterTheLastCorrection)$|DatasetRunner\.(OneCameraWithDepthWithinFiveTimesTheStereoError|ASavedMapLocalizesTheNextRunAndItsKeyFramesAreReported)$)'

# Whole cold builds: sources compiled in batches, test programs at -O1 (see
# scripts/common.sh).
export LUMORIX_UNITY=${LUMORIX_UNITY:-ON} LUMORIX_TESTS_O1=${LUMORIX_TESTS_O1:-ON}

FAST=0
[ "${1:-}" = "--fast" ] && FAST=1

scripts/install-deps.sh

run_ctest() {  # dir, extra ctest args...
  local dir=$1; shift
  ctest --test-dir "$dir" -j "$JOBS" --timeout 600 --output-on-failure "$@"
}

echo "== build (RelWithDebInfo)"
configure_and_build build
echo "== ctest"
run_ctest build

[ $FAST -eq 1 ] && exit 0

echo "== build and ctest under AddressSanitizer + UndefinedBehaviorSanitizer"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The odometry session's test programs are long runs of the filter on its
# thread: ThreadSanitizer runs them, and under AddressSanitizer the session
# runs inside the SDK, replay and runner tests. The filter's own tests (no
# thread) run here.
configure_and_build build-asan -DLUMORIX_ASAN=ON -DLUMORIX_SKIP_TEST_PROGRAMS=odometry_session_tests
run_ctest build-asan

echo "== ${TSAN_LABELS} under ThreadSanitizer"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/scripts/tsan.supp"
tsan_targets=() tsan_labels=()
for label in $TSAN_LABELS; do
  tsan_targets+=("tests-$label")
  tsan_labels+=("$label")
done
configure_and_build build-tsan -DLUMORIX_TSAN=ON -- "${tsan_targets[@]}"
run_ctest build-tsan -L "^($(IFS='|'; echo "${tsan_labels[*]}"))\$" -E "$TSAN_EXCLUDE"
