#!/usr/bin/env bash
# Builds lumorix and runs every test: the CTest suite (GoogleTest), the Python
# tests, then the suite again under AddressSanitizer + UndefinedBehaviorSanitizer
# and the threaded components under ThreadSanitizer.
#
#   scripts/test.sh          everything
#   scripts/test.sh --fast   the plain build only (no sanitizer builds)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

FAST=0
[ "${1:-}" = "--fast" ] && FAST=1

scripts/install-deps.sh

# ccache: share results between clones in different folders.
export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=time_macros,include_file_mtime,include_file_ctime
JOBS=${JOBS:-$(nproc)}
PY=/usr/bin/python3

configure_and_build() {  # dir, extra cmake args..., [-- targets]
  local dir=$1; shift
  local args=() targets=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do args+=("$1"); shift; done
  [ "${1:-}" = "--" ] && { shift; targets=("$@"); }
  cmake -S . -B "$dir" -G Ninja -DLUMORIX_PYTHON=$PY "${args[@]}" >/dev/null
  if [ ${#targets[@]} -gt 0 ]; then
    cmake --build "$dir" -j "$JOBS" --target "${targets[@]}"
  else
    cmake --build "$dir" -j "$JOBS"
  fi
}

run_ctest() {  # dir, extra ctest args...
  local dir=$1; shift
  ctest --test-dir "$dir" -j "$JOBS" --timeout 600 --output-on-failure "$@"
}

echo "== build (RelWithDebInfo)"
configure_and_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== ctest"
run_ctest build

echo "== pytest"
if compgen -G "wrappers/oak/python/tests/*.py" >/dev/null || compgen -G "*/tests/test_*.py" >/dev/null; then
  set +e
  LUMORIX_BUILD_DIR="$ROOT/build" $PY -m pytest -q -p no:cacheprovider "$ROOT"
  rc=$?
  set -e
  if [ $rc -ne 0 ] && [ $rc -ne 5 ]; then exit $rc; fi
else
  echo "no Python tests yet"
fi

[ $FAST -eq 1 ] && exit 0

echo "== build and ctest under AddressSanitizer + UndefinedBehaviorSanitizer"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
configure_and_build build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMORIX_ASAN=ON
run_ctest build-asan

echo "== threaded utilities and output delivery under ThreadSanitizer"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/scripts/tsan.supp"
configure_and_build build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMORIX_TSAN=ON -- util_tests util_ext_tests api_tests recorder_tests
run_ctest build-tsan -L "util|api|recorder"
