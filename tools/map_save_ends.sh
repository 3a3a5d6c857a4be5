#!/usr/bin/env bash
# Repeats the runner's test of ends during the map save (a second signal or
# SIGKILL at several moments after the save began; the map at the path must
# be the previous one or the new one, and load; a second signal leaves no
# temporary file, and the next save removes what SIGKILL left) and counts the
# ends tried and the temporaries left.
# Not run by CI: a stress run, for a count.
#
#   tools/map_save_ends.sh [repeats] [build folder]
#
# Each repeat runs the test's six ends; the default 10 repeats make 60.
set -euo pipefail
repeats=${1:-10}
build=${2:-"$(cd "$(dirname "$0")/.." && pwd)/build"}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
"$build/tools/tools_tests" --gtest_filter='DatasetRunner.AnEndDuringTheMapSaveLeavesThePreviousMapOrTheNewOne' \
  --gtest_repeat="$repeats" >"$log" 2>&1 || status=$?
grep -E 'Failure|after .*bytes' "$log" || true
awk '/^ends during the map save:/ { rows += $6; kept += $13; sub(";", "", $18); replaced += $18;
                                   signals += $21; sub(";", "", $26); left += $26; killed += $31; runs++ }
     END { printf "%d runs, %d ends during the map save: the previous map kept in %d, the new one in %d\n",
                  runs, rows, kept, replaced;
           printf "second signals %d, temporaries they left %d; temporaries SIGKILL left (removed by the next save) %d\n",
                  signals, left, killed }' "$log"
failures=$(grep -c '^\[  FAILED  \] DatasetRunner' "$log" || true)
echo "failed runs: $failures"
exit "$status"
