#!/usr/bin/env bash
# Builds lumorix and runs every test, in three phases; every test runs in at
# least one of them on every run:
# - plain: the long tests (LONG in lumorix_tests: long end-to-end runs over
#   code the shorter tests of their folder exercise) and every test that is not
#   a GoogleTest one (one run of every benchmark, the Python tests, the
#   generator checks); its tree builds only the test programs that hold long
#   tests (LUMORIX_LONG_TEST_PROGRAMS_ONLY);
# - AddressSanitizer + UndefinedBehaviorSanitizer: every test program and every
#   test but the long ones (the GoogleTest ones are labelled "short");
# - ThreadSanitizer: the tests labelled "threads" (THREADS in lumorix_tests:
#   every test that starts a thread) but the long ones and those whose threads
#   other thread tests run (THREADS_COVERED, label "threads-covered"), built
#   from their programs only.
#
# At the end, the phases' JUnit reports are checked: a test that skipped in
# every phase that started it (a long run skipped under the sanitizers but
# not labelled long) fails the run (scripts/check_every_test_ran.py).
#
#   scripts/test.sh          everything
#   scripts/test.sh --full   also the long tests under both sanitizers
#   scripts/test.sh --fast   the plain build only, every test program in it and
#                            every test run there (no sanitizer builds)
set -euo pipefail
source "$(dirname "$0")/common.sh"
cd "$ROOT"

# Whole cold builds: sources compiled in batches, test programs at -O1 (see
# scripts/common.sh).
export LUMORIX_UNITY=${LUMORIX_UNITY:-ON} LUMORIX_TESTS_O1=${LUMORIX_TESTS_O1:-ON}

FAST=0 FULL=0
case "${1:-}" in
  --fast) FAST=1 ;;
  --full) FULL=1 ;;
  "") ;;
  *) echo "usage: scripts/test.sh [--fast|--full]" >&2; exit 2 ;;
esac

scripts/install-deps.sh

count_tests() {  # dir, ctest selection args...: the number of tests selected
  local dir=$1; shift
  ctest --test-dir "$dir" -N "$@" | sed -n 's/^Total Tests: //p'
}
# Each phase's results also go to a JUnit report in its tree, which the check
# at the end reads: every test must have run in at least one phase.
REPORTS=()
run_ctest() {  # dir, ctest selection args...
  local dir=$1; shift
  REPORTS+=("$dir/ctest-phase.xml")
  ctest --test-dir "$dir" -j "$JOBS" --timeout 600 --output-on-failure --output-junit ctest-phase.xml "$@"
}
every_test_ran() {
  echo "== every test ran in a phase"
  "$PY" scripts/check_every_test_ran.py "${REPORTS[@]}"
}
# Each step's wall time, for the summary at the end.
STEPS=() STEP_START=$SECONDS
step_done() {  # name
  STEPS+=("$(printf '%-40s %5d s' "$1" $((SECONDS - STEP_START)))")
  STEP_START=$SECONDS
}
summary() {
  echo "== wall time per step ($JOBS jobs)"
  printf '  %s\n' "${STEPS[@]}"
  echo "  total $SECONDS s"
}
# CTest starts the tests of highest cost first, so that no core idles at the
# end while a long test runs alone: the times it measured in that tree
# (Testing/Temporary/CTestCostData.txt), else each test's COST (the long tests
# carry one). The ThreadSanitizer tree, without times of its own, starts from
# the AddressSanitizer tree's, just measured: the same tests, in about the same
# proportions.
seed_costs() {  # from dir, to dir
  local costs=Testing/Temporary/CTestCostData.txt
  if [ ! -e "$2/$costs" ] && [ -e "$1/$costs" ]; then
    mkdir -p "$2/Testing/Temporary"
    cp "$1/$costs" "$2/$costs"
  fi
}

# The plain phase: with --fast every test program and every test, else the
# programs with long tests and every test but the short ones.
if [ $FAST -eq 1 ]; then
  LONG_ONLY=OFF PLAIN_SELECTION=() PLAIN_PROGRAMS="every test program" PLAIN_TESTS="(all)"
else
  LONG_ONLY=ON PLAIN_SELECTION=(-LE '^short$') PLAIN_PROGRAMS="the test programs with long tests"
  PLAIN_TESTS="the long ones and those of no GoogleTest program (the short ones run under AddressSanitizer)"
fi
echo "== build (RelWithDebInfo), $PLAIN_PROGRAMS"
configure_and_build build -DLUMORIX_LONG_TEST_PROGRAMS_ONLY=$LONG_ONLY
step_done "plain build"
echo "== ctest: $(count_tests build "${PLAIN_SELECTION[@]}") tests: $PLAIN_TESTS"
run_ctest build "${PLAIN_SELECTION[@]}"
step_done "plain tests"
if [ $FAST -eq 1 ]; then
  every_test_ran
  summary
  exit 0
fi

# The sanitizer trees are compiled by clang (the ThreadSanitizer programs run
# on GCC's runtime, see CMakeLists.txt): measured on the AddressSanitizer tree,
# cold, 30 % less compile time than GCC (2,244 s of CPU against 3,184 s) at half
# the memory per compile, and its tests a fifth less CPU time. The plain tree
# keeps the system's compiler, GCC, which users build with (--fast runs every
# test there).
# Their sources are compiled in batches of sixteen instead of eight: each
# batch compiles its headers' templates and their sanitizer instrumentation
# once (measured on the filter's tests, 7 % less CPU time), and these trees are
# only ever built whole.
SANITIZER_TREE=(-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DLUMORIX_UNITY_BATCH_SIZE=16)

echo "== build and ctest under AddressSanitizer + UndefinedBehaviorSanitizer"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
configure_and_build build-asan "${SANITIZER_TREE[@]}" -DLUMORIX_ASAN=ON
step_done "AddressSanitizer build"
if [ $FULL -eq 1 ]; then
  echo "== ctest under AddressSanitizer: $(count_tests build-asan) tests (all, --full)"
  run_ctest build-asan
else
  echo "== ctest under AddressSanitizer: $(count_tests build-asan -LE '^long$') tests" \
       "($(count_tests build-asan -L '^long$') long ones run in the plain phase only; --full runs them here)"
  run_ctest build-asan -LE '^long$'
fi
step_done "AddressSanitizer tests"

echo "== build and ctest under ThreadSanitizer: the tests that start threads"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/scripts/tsan.supp"
configure_and_build build-tsan "${SANITIZER_TREE[@]}" -DLUMORIX_TSAN=ON -- tests-threads
step_done "ThreadSanitizer build"
seed_costs build-asan build-tsan
if [ $FULL -eq 1 ]; then
  echo "== ctest under ThreadSanitizer: $(count_tests build-tsan -L '^threads$') tests (the long ones too, --full)"
  run_ctest build-tsan -L '^threads$'
else
  echo "== ctest under ThreadSanitizer: $(count_tests build-tsan -L '^threads$' -LE '^(long|threads-covered)$') tests" \
       "($(count_tests build-tsan -L '^threads$' -L '^long$') long ones run in the plain phase only," \
       "$(count_tests build-tsan -L '^threads-covered$' -LE '^long$') threads-covered ones, whose threads other tests check here, under AddressSanitizer only;" \
       "--full runs them here)"
  run_ctest build-tsan -L '^threads$' -LE '^(long|threads-covered)$'
fi
step_done "ThreadSanitizer tests"
every_test_ran
summary
