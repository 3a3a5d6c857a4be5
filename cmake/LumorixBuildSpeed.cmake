# Compile-time settings: unity builds of our targets (for whole cold builds:
# scripts/test.sh and CI), test programs at -O1, and a log of every compile's
# CPU time.

# Unity builds: the sources of one target are compiled in batches of
# LUMORIX_UNITY_BATCH_SIZE files per translation unit, so that the heavy
# headers (Eigen, OpenCV, GoogleTest) are parsed and their common templates
# instantiated and optimised once per batch instead of once per file: a cold
# build takes half the compiler time. Off by default: a developer's one-file
# change would recompile its whole batch. Sources with compile options of
# their own (generated tables) stay on their own. The sources of one target
# must not define the same name at namespace scope, also inside anonymous
# namespaces.
option(LUMORIX_UNITY "Compile the sources of each target in batches (unity build)" OFF)
set(LUMORIX_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unity translation unit")
if(LUMORIX_UNITY)
  # Every target made from here on (also those a folder adds by hand).
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${LUMORIX_UNITY_BATCH_SIZE})
  # GCC warns when a class defined outside the main file has a member of a
  # type from an anonymous namespace (a check meant for headers); in a batch
  # every source is included by the generated main file, so a source's
  # private Impl holding its own helper types would warn.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-subobject-linkage)
  endif()
endif()

# Test programs at -O1 instead of the build type's -O2: the code under test
# is in the libraries, which keep their optimisation; the test programs' own
# code (fixtures, Eigen expressions building inputs and checking results)
# compiles in about half the time. Benchmarks keep -O2. A build type without
# optimisation (Debug) is left as it is.
option(LUMORIX_TESTS_O1 "Compile the test programs at -O1" OFF)

# -DLUMORIX_COMPILE_TIME_LOG=ON appends "<user+sys seconds>\t<object>" for
# every compile to <build>/compile-times.tsv (scripts/compile-time-launcher.sh);
# scripts/compile-times.py sums it by target.
option(LUMORIX_COMPILE_TIME_LOG "Log the CPU time of every compile in the build folder" OFF)
if(LUMORIX_COMPILE_TIME_LOG)
  set(_launcher ${PROJECT_SOURCE_DIR}/scripts/compile-time-launcher.sh ${PROJECT_BINARY_DIR}/compile-times.tsv)
  set(CMAKE_C_COMPILER_LAUNCHER ${_launcher} ${CMAKE_C_COMPILER_LAUNCHER})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher} ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

# Applies the settings above to one of our targets (kind: library, tests,
# benchmark).
function(lumorix_build_speed target kind)
  if(kind STREQUAL "benchmark")
    # One source each: nothing to batch.
    set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
  endif()
  if(LUMORIX_ASAN AND kind STREQUAL "tests" AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # The test programs' AddressSanitizer checks as calls into the runtime
    # instead of inline shadow-memory code: the same checks and reports, in
    # smaller code, whose generation is most of these programs' compile time
    # (measured side by side on four of the heaviest batches: 0.66 to 0.77 of
    # the CPU time). The libraries, where the tests spend their time, keep the
    # inline checks.
    target_compile_options(${target} PRIVATE -fsanitize-address-outline-instrumentation)
  endif()
  if(LUMORIX_TESTS_O1 AND kind STREQUAL "tests" AND NOT LUMORIX_ASAN AND NOT LUMORIX_TSAN)
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-O1>)
  endif()
endfunction()
