# Sourced by scripts/setup.sh and scripts/test.sh: the one place that sets up
# ccache and configures and builds a tree, so that both scripts build the same
# tree the same way (test.sh reuses what setup.sh built).

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PY=/usr/bin/python3
JOBS=${JOBS:-$(nproc)}

# ccache: results are shared between clones in different folders (paths below
# ROOT are hashed relative to it) and stay valid with precompiled headers
# (pch_defines, time_macros).
export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=time_macros,include_file_mtime,include_file_ctime,pch_defines

# Whole cold builds (scripts/setup.sh, scripts/test.sh and so CI) compile each
# target's sources in batches (unity builds) and the test programs at -O1
# (cmake/LumorixBuildSpeed.cmake): about half the compile time. A batch
# recompiles whole for a one-file change, so configure_and_build alone
# (incremental builds during development) leaves both off.
# LUMORIX_UNITY=ON|OFF and LUMORIX_TESTS_O1=ON|OFF in the environment choose.
#
# configure_and_build <dir> [cmake args...] [-- targets...]
configure_and_build() {
  local dir=$1; shift
  local args=() targets=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do args+=("$1"); shift; done
  [ "${1:-}" = "--" ] && { shift; targets=("$@"); }
  cmake -S "$ROOT" -B "$ROOT/$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMORIX_PYTHON=$PY -DLUMORIX_LINE_TABLES=ON \
    -DLUMORIX_UNITY="${LUMORIX_UNITY:-OFF}" -DLUMORIX_TESTS_O1="${LUMORIX_TESTS_O1:-OFF}" "${args[@]}"
  if [ ${#targets[@]} -gt 0 ]; then
    cmake --build "$ROOT/$dir" -j "$JOBS" --target "${targets[@]}"
  else
    cmake --build "$ROOT/$dir" -j "$JOBS"
  fi
}
