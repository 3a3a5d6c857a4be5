include(GoogleTest)
include(LumorixBuildSpeed)

# Heavy third-party headers precompiled once per target (target_precompile_headers):
# Eigen for every target, OpenCV's core and yaml-cpp for a target that links
# them (directly or through our libraries), GoogleTest for test programs and
# Google Benchmark for benchmarks. Off by default: with g++ 12 at -O2 -g, loading
# the 140-190 MB precompiled header costs each translation unit more than the
# parsing it saves (measured 71 s against 63 s of compiler time over ten of our
# sources, before counting the header compiles themselves); ccache is what
# makes repeated builds fast. -DLUMORIX_PCH=ON turns it on, e.g. for a
# toolchain where it pays.
option(LUMORIX_PCH "Precompile the heavy third-party headers of each target" OFF)
set(LUMORIX_PCH_HEADERS <Eigen/Core> <Eigen/Geometry>)
set(LUMORIX_OPENCV_PCH_HEADERS <opencv2/core.hpp>)
set(LUMORIX_YAML_PCH_HEADERS <yaml-cpp/yaml.h>)
set(LUMORIX_TEST_PCH_HEADERS <gmock/gmock.h> <gtest/gtest.h>)
set(LUMORIX_BENCHMARK_PCH_HEADERS <benchmark/benchmark.h>)
# The benchmark programs (one source each) share one precompiled header instead:
# Google Benchmark, Eigen, OpenCV's core and the standard headers most of them
# include, compiled once by lumorix_bench_pch (bench/CMakeLists.txt) and loaded
# by every program made with lumorix_benchmark. With g++ 12 that header takes
# about 7 s to build and saves each benchmark source 0.5 to 5 s, about a
# quarter of their compiler CPU time in all. The header embeds the paths of
# its build tree, so ccache reuses the benchmarks' objects within one tree
# only, not across clones: -DLUMORIX_BENCHMARK_PCH=OFF for a build that
# counts on a cache filled by another clone. g++ only: the sanitizer trees
# (clang) build no benchmarks.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  option(LUMORIX_BENCHMARK_PCH "One precompiled header shared by every benchmark program" ON)
else()
  set(LUMORIX_BENCHMARK_PCH OFF)
endif()
set(LUMORIX_BENCHMARK_SHARED_PCH_HEADERS ${LUMORIX_BENCHMARK_PCH_HEADERS} ${LUMORIX_PCH_HEADERS}
    ${LUMORIX_OPENCV_PCH_HEADERS}
    <algorithm> <atomic> <chrono> <cmath> <filesystem> <fstream> <functional> <map> <memory>
    <mutex> <random> <sstream> <string> <thread> <unordered_map> <vector>)

# The working directory of every test and benchmark run: an empty folder of the
# build tree, so that a run does not depend on the folder CTest is started
# from. The parameter reader's options file "../data/cmd.json" then resolves
# to test-work/data/cmd.json, which nothing creates, and a test that wrote into
# its working directory would leave its files in test-work/run (tests write
# into their temporary folder or LUMORIX_TEST_CACHE_DIR instead).
set(LUMORIX_TEST_WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/test-work/run)
file(MAKE_DIRECTORY ${LUMORIX_TEST_WORKING_DIRECTORY})
# GoogleTest's TempDir() (TEST_TMPDIR) is a folder of the build tree: tests
# that write a fixed name there never meet another tree or clone running the
# same test at the same time (in /tmp one run's map file was read by another).
set(LUMORIX_TEST_TMPDIR ${PROJECT_BINARY_DIR}/test-tmp)
file(MAKE_DIRECTORY ${LUMORIX_TEST_TMPDIR})

# Sets <out> to the given libraries and, for targets, everything they link
# publicly, recursively.
function(_lumorix_linked_closure out)
  set(pending ${ARGN})
  set(seen)
  while(pending)
    list(POP_FRONT pending lib)
    if(lib IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${lib})
    if(TARGET ${lib})
      get_target_property(next ${lib} INTERFACE_LINK_LIBRARIES)
      if(next)
        list(APPEND pending ${next})
      endif()
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# lumorix_target_defaults(<target> [NO_PCH] [HEADERS <header>...] [LIBS <lib>...])
# The settings every target of ours shares: warnings (as errors), code
# generation (x86-64-v3 or not, the same for every target), include roots
# and precompiled headers. LIBS are the libraries the target links; they select
# the headers to precompile besides HEADERS. NO_PCH: no precompiled header of
# its own (a benchmark program reusing the shared one).
function(lumorix_target_defaults target)
  cmake_parse_arguments(ARG "NO_PCH" "" "HEADERS;LIBS" ${ARGN})
  target_compile_options(${target} PRIVATE ${LUMORIX_WARNINGS} ${LUMORIX_ARCH_OPTIONS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
  if(LUMORIX_PCH AND NOT ARG_NO_PCH)
    _lumorix_linked_closure(linked ${ARG_LIBS})
    set(headers ${ARG_HEADERS})
    if(Eigen3::Eigen IN_LIST linked)
      list(APPEND headers ${LUMORIX_PCH_HEADERS})
    endif()
    if(lumorix_opencv IN_LIST linked)
      list(APPEND headers ${LUMORIX_OPENCV_PCH_HEADERS})
    endif()
    if(yaml-cpp IN_LIST linked)
      list(APPEND headers ${LUMORIX_YAML_PCH_HEADERS})
    endif()
    target_precompile_headers(${target} PRIVATE ${headers})
  endif()
endfunction()

# lumorix_library(<target> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A static library of one subsystem. Headers are included from the project
# root ("util/bitmap.hpp") and from include/ ("lumorix/vio.hpp").
function(lumorix_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  if(NOT ARG_SOURCES)
    message(STATUS "${target}: no sources yet, not built")
    return()
  endif()
  add_library(${target} STATIC ${ARG_SOURCES})
  lumorix_target_defaults(${target} LIBS ${ARG_PUBLIC_LIBS} ${ARG_PRIVATE_LIBS})
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# lumorix_tests(<executable> LABEL <label> [NO_THREADS] [THREADS <pattern>...]
#               [THREADS_COVERED <pattern>...] [LONG <pattern>...] SOURCES ... LIBS ...)
# One GoogleTest executable; every test becomes a CTest test carrying the label
# of its top-level folder, so `ctest -L util` runs one subsystem and
# `cmake --build build --target tests-util` builds its test programs.
# Patterns are regular expressions (CMake's) matched against the CTest name
# of each test, "Suite.Test" ("Suite/Instance.Test/Param" when parameterised),
# so that a test added to a matching suite is covered without further edits.
# THREADS: the tests that start a thread (their own, the SDK's, or a library's
# pool) carry the label "threads": ThreadSanitizer builds the programs that
# declare any and runs only those tests. Outside the ThreadSanitizer trees
# the program links a pthread_create that lets only those tests start a thread
# and stops any other test that does with a message
# (util/thread_declaration_guard.cpp), so the declaration cannot go stale: the
# plain phase of scripts/test.sh checks the long tests, the AddressSanitizer
# phase the others. Every test program links util/opencv_sequential.cpp:
# OpenCV's own pool, uninstrumented, does not make a test a thread test.
# NO_THREADS: no test of the program starts a thread. It is not built under
# ThreadSanitizer; everywhere a thread started in it stops the program with a
# message (util/no_threads_guard.cpp).
# THREADS_COVERED: thread tests (they must match THREADS too) whose threads
# are those of other thread tests of the folder: the same session, replay or
# runner threads, driven through another input road, folder layout or file,
# or checked for allocations. They carry the label "threads-covered": the
# AddressSanitizer phase runs them, scripts/test.sh's ThreadSanitizer phase
# leaves them to the other thread tests (`scripts/test.sh --full` runs them
# there too). Each pattern names what checks its threads under
# ThreadSanitizer.
# LONG: long end-to-end runs (many seconds) that exercise no code the shorter
# tests of the folder miss. They carry the label "long": the plain build runs
# them, the sanitizer phases only with `scripts/test.sh --full`. They also carry a
# COST, so that CTest starts them first and no core idles at the end of a
# suite while one of them runs (a fresh build folder has no measured costs).
# Every other test carries the label "short": scripts/test.sh runs those under
# AddressSanitizer (and the thread tests among them under ThreadSanitizer),
# not in its plain phase, whose tree (LUMORIX_LONG_TEST_PROGRAMS_ONLY) builds
# only the programs with long tests.
function(lumorix_tests exe)
  cmake_parse_arguments(ARG "NO_THREADS" "LABEL" "SOURCES;LIBS;THREADS;THREADS_COVERED;LONG" ${ARGN})
  if(ARG_NO_THREADS AND ARG_THREADS)
    message(FATAL_ERROR "${exe}: NO_THREADS and THREADS exclude each other")
  endif()
  if(NOT ARG_SOURCES OR exe IN_LIST LUMORIX_SKIP_TEST_PROGRAMS OR (LUMORIX_TSAN AND NOT ARG_THREADS))
    return()
  endif()
  if(NOT ARG_LONG AND NOT LUMORIX_SHORT_TEST_PROGRAMS)
    return()
  endif()
  lumorix_test_sources(ARG_SOURCES ${exe} SOURCES ${ARG_SOURCES} THREADS ${ARG_THREADS} LONG ${ARG_LONG})
  if(NOT ARG_SOURCES)
    # No test of the program matches what this tree runs.
    return()
  endif()
  add_executable(${exe} ${ARG_SOURCES})
  lumorix_target_defaults(${exe} HEADERS ${LUMORIX_TEST_PCH_HEADERS} LIBS ${ARG_LIBS})
  lumorix_build_speed(${exe} tests)
  target_link_libraries(${exe} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads
                                       lumorix_opencv_sequential)
  if(ARG_NO_THREADS)
    # Exported, so that the shared libraries' calls reach the guard as well.
    target_link_libraries(${exe} PRIVATE lumorix_no_threads_guard)
    target_link_options(${exe} PRIVATE LINKER:--export-dynamic-symbol=pthread_create)
  endif()
  # The target tests-<label> builds every test program of the label (see the
  # end of the top-level CMakeLists.txt); the sanitizer runs build only those.
  set_property(GLOBAL APPEND PROPERTY LUMORIX_TEST_LABELS ${ARG_LABEL})
  set_property(GLOBAL APPEND PROPERTY LUMORIX_TESTS_${ARG_LABEL} ${exe})
  set(environment "LUMORIX_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${exe}
    EXTRA_ARGS --gtest_death_test_style=threadsafe
    WORKING_DIRECTORY ${LUMORIX_TEST_WORKING_DIRECTORY}
    PROPERTIES LABELS ${ARG_LABEL} ENVIRONMENT "${environment}"
      ENVIRONMENT_MODIFICATION "LUMORIX_TEST_CACHE_DIR=set:${PROJECT_BINARY_DIR}/test-cache"
    TEST_LIST ${exe}_TESTS
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120)
  set(no_threads)
  if(ARG_NO_THREADS)
    set(no_threads NO_THREADS)
  endif()
  lumorix_test_marks(${exe} LABEL ${ARG_LABEL} ENVIRONMENT ${environment} "TEST_TMPDIR=${LUMORIX_TEST_TMPDIR}/"
                     THREADS ${ARG_THREADS} THREADS_COVERED ${ARG_THREADS_COVERED} LONG ${ARG_LONG} ${no_threads})
endfunction()

# lumorix_test_sources(<out-var> <executable> SOURCES ... [THREADS <pattern>...] [LONG <pattern>...])
# The sources a tree compiles into a test program: a tree that runs only some
# of its tests compiles only the sources that define them. The
# ThreadSanitizer tree runs only the THREADS tests, the plain tree of
# LUMORIX_LONG_TEST_PROGRAMS_ONLY only the LONG ones; every other tree, all.
# A source is kept when it defines a test that may match a pattern (the
# pattern matches "Suite.Name" of a TEST or TEST_F, or names the suite of a
# parameterised or typed test), defines no test (shared fixtures, headers),
# is generated while building, or holds a definition this reading cannot
# follow (split over lines). Sets <out-var> to
# the sources kept and records the choice for both kinds in
# <build>/lumorix_test_sources.txt, which the check TestSources.Check (in the
# trees that build every program) holds against the tests each program lists:
# a test left out of the tree that should run it fails there.
function(lumorix_test_sources out exe)
  cmake_parse_arguments(ARG "" "" "SOURCES;THREADS;LONG" ${ARGN})
  set(definition "^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\(")
  set(complete "${definition}[ \t]*([A-Za-z0-9_]+)[ \t]*,[ \t]*([A-Za-z0-9_]+)[ \t]*\\)")
  set(kept_threads)
  set(kept_long)
  foreach(source IN LISTS ARG_SOURCES)
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    set(lines)
    if(EXISTS ${path})
      file(STRINGS ${path} lines REGEX "${definition}")
    endif()
    foreach(kind THREADS LONG)
      set(keep OFF)
      if(NOT lines)
        set(keep ON)
      endif()
      foreach(line IN LISTS lines)
        if(keep)
          break()
        endif()
        if(NOT line MATCHES "${complete}")
          set(keep ON)
          break()
        endif()
        set(macro ${CMAKE_MATCH_1})
        set(suite ${CMAKE_MATCH_2})
        set(name ${CMAKE_MATCH_3})
        foreach(pattern IN LISTS ARG_${kind})
          if(macro STREQUAL "TEST" OR macro STREQUAL "TEST_F")
            if("${suite}.${name}" MATCHES "^(${pattern})$")
              set(keep ON)
              break()
            endif()
          else()
            string(FIND "${pattern}" "${suite}" at)
            if(at GREATER -1)
              set(keep ON)
              break()
            endif()
          endif()
        endforeach()
      endforeach()
      if(keep)
        string(TOLOWER ${kind} lower)
        list(APPEND kept_${lower} ${path})
        set_property(GLOBAL APPEND PROPERTY LUMORIX_TEST_SOURCE_LINES "${exe}\t${lower}\t${path}")
      endif()
    endforeach()
  endforeach()
  if(LUMORIX_TSAN)
    set(${out} ${kept_threads} PARENT_SCOPE)
  elseif(NOT LUMORIX_SHORT_TEST_PROGRAMS)
    set(${out} ${kept_long} PARENT_SCOPE)
  else()
    set(${out} ${ARG_SOURCES} PARENT_SCOPE)
  endif()
endfunction()

# Writes <build>/lumorix_test_sources.txt (see lumorix_test_sources).
function(lumorix_write_test_sources)
  get_property(lines GLOBAL PROPERTY LUMORIX_TEST_SOURCE_LINES)
  list(JOIN lines "\n" text)
  file(WRITE ${PROJECT_BINARY_DIR}/lumorix_test_sources.txt.tmp "${text}\n")
  file(COPY_FILE ${PROJECT_BINARY_DIR}/lumorix_test_sources.txt.tmp ${PROJECT_BINARY_DIR}/lumorix_test_sources.txt
       ONLY_IF_DIFFERENT)
endfunction()

# The CTest cost of a long test: CTest starts the tests of highest cost first
# (in a build folder that has run the suite, the measured times instead).
set(LUMORIX_LONG_TEST_COST 1000)

# lumorix_test_marks(<executable> LABEL <label> [NO_THREADS] [THREADS <pattern>...]
#                    [THREADS_COVERED <pattern>...] [LONG <pattern>...] [ENVIRONMENT <var=value>...])
# The per-test labels and declarations of lumorix_tests (see there) for the
# tests of a GoogleTest program discovered with gtest_discover_tests(...
# TEST_LIST <executable>_TESTS); ENVIRONMENT is the ENVIRONMENT the discovery
# gave every test. Every test is given LUMORIX_TEST_THREADS=declared or
# =undeclared, which the guard reads; outside the ThreadSanitizer trees a
# program not declared NO_THREADS links the guard.
function(lumorix_test_marks exe)
  cmake_parse_arguments(ARG "NO_THREADS" "LABEL" "THREADS;THREADS_COVERED;LONG;ENVIRONMENT" ${ARGN})
  if(NOT ARG_NO_THREADS AND NOT LUMORIX_TSAN)
    target_link_libraries(${exe} PRIVATE lumorix_thread_declaration_guard)
    target_link_options(${exe} PRIVATE LINKER:--export-dynamic-symbol=pthread_create)
    target_compile_definitions(${exe} PRIVATE LUMORIX_THREAD_DECLARATION_GUARD=1)
  endif()
  if(ARG_THREADS)
    # tests-threads builds them: the ThreadSanitizer tree.
    set_property(GLOBAL APPEND PROPERTY LUMORIX_TESTS_threads ${exe})
  endif()
  list(APPEND ARG_ENVIRONMENT "LUMORIX_TEST_THREADS=")
  list(JOIN ARG_ENVIRONMENT ";" environment)
  # One pattern at a time: CMake's regular expressions hold ten groups at most.
  string(CONCAT script "# The labels, cost and thread declaration of each test of ${exe} (lumorix_tests).\n"
    "set(environment [==[${environment}]==])\n")
  foreach(kind THREADS THREADS_COVERED LONG)
    string(APPEND script "set(${kind}")
    foreach(pattern IN LISTS ARG_${kind})
      string(APPEND script "\n  [==[^(${pattern})$]==]")
    endforeach()
    string(APPEND script ")\n")
  endforeach()
  string(APPEND script "foreach(test IN LISTS ${exe}_TESTS)\n"
    "  set(labels ${ARG_LABEL})\n  set(threads undeclared)\n  set(cost 0)\n  set(length short)\n"
    "  foreach(pattern IN LISTS THREADS)\n"
    "    if(test MATCHES \"\${pattern}\")\n"
    "      list(APPEND labels threads)\n      set(threads declared)\n      break()\n    endif()\n"
    "  endforeach()\n"
    "  foreach(pattern IN LISTS THREADS_COVERED)\n"
    "    if(test MATCHES \"\${pattern}\")\n"
    "      if(NOT threads STREQUAL \"declared\")\n"
    "        message(FATAL_ERROR \"${exe}: \${test} is THREADS_COVERED but not THREADS\")\n"
    "      endif()\n"
    "      list(APPEND labels threads-covered)\n      break()\n    endif()\n"
    "  endforeach()\n"
    "  foreach(pattern IN LISTS LONG)\n"
    "    if(test MATCHES \"\${pattern}\")\n"
    "      set(length long)\n      set(cost ${LUMORIX_LONG_TEST_COST})\n      break()\n    endif()\n"
    "  endforeach()\n"
    "  list(APPEND labels \${length})\n"
    "  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"\${labels}\" COST \${cost}\n"
    "    ENVIRONMENT \"\${environment}\${threads}\")\n"
    "endforeach()\n")
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${exe}_marks.cmake)
  file(WRITE ${file} "${script}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# lumorix_benchmark(<executable> SOURCES ... LIBS ...)
# One Google Benchmark program (bench/<area>/). It is also a CTest test
# "<executable>.Smoke" (label "bench") that runs every benchmark once with the
# smallest iteration count, so that a benchmark that crashes fails the suite.
function(lumorix_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(LUMORIX_BENCHMARK_PCH)
    lumorix_target_defaults(${name} NO_PCH LIBS ${ARG_LIBS})
    target_precompile_headers(${name} REUSE_FROM lumorix_bench_pch)
  else()
    lumorix_target_defaults(${name} HEADERS ${LUMORIX_BENCHMARK_PCH_HEADERS} LIBS ${ARG_LIBS})
  endif()
  lumorix_build_speed(${name} benchmark)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
  add_test(NAME ${name}.Smoke COMMAND ${name} --benchmark_min_time=0
           WORKING_DIRECTORY ${LUMORIX_TEST_WORKING_DIRECTORY})
  set_tests_properties(${name}.Smoke PROPERTIES LABELS bench ENVIRONMENT LUMORIX_BENCHMARK_SMOKE=1)
endfunction()

# Collects <dir>/*_test.cpp.
function(lumorix_glob_tests outvar)
  file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(${outvar} ${found} PARENT_SCOPE)
endfunction()

# Collects <dir>/*.cpp that are not tests.
function(lumorix_glob_sources outvar)
  file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER found EXCLUDE REGEX "_test\\.cpp$")
  set(${outvar} ${found} PARENT_SCOPE)
endfunction()

# Adds tests-<label> for every label given to lumorix_tests, and tests-threads
# for the programs with tests declared THREADS (and what those tests run).
# Called once, after every folder has been added.
function(lumorix_label_targets)
  get_property(labels GLOBAL PROPERTY LUMORIX_TEST_LABELS)
  list(APPEND labels threads)
  list(REMOVE_DUPLICATES labels)
  foreach(label ${labels})
    get_property(programs GLOBAL PROPERTY LUMORIX_TESTS_${label})
    add_custom_target(tests-${label} DEPENDS ${programs})
  endforeach()
endfunction()

# Writes <build>/lumorix_targets.txt: one line per target of ours (type, the
# folder of its CMakeLists.txt, its sources, its direct and interface link
# libraries, tab-separated, lists separated by ';'), for the layer check
# (cmake/check_include_layers.py). Called once, after every folder has been added.
function(_lumorix_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _lumorix_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(lumorix_write_target_graph)
  _lumorix_collect_targets(${PROJECT_SOURCE_DIR} targets)
  set(lines)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|INTERFACE_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(dir ${target} SOURCE_DIR)
    set(sources)
    set(links)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(sources ${target} SOURCES)
      get_target_property(links ${target} LINK_LIBRARIES)
    endif()
    get_target_property(interface_links ${target} INTERFACE_LINK_LIBRARIES)
    foreach(var sources links interface_links)
      if(NOT ${var})
        set(${var} "")
      endif()
    endforeach()
    string(APPEND lines "${target}\t${type}\t${dir}\t${sources}\t${links}\t${interface_links}\n")
  endforeach()
  file(WRITE ${PROJECT_BINARY_DIR}/lumorix_targets.txt.tmp "${lines}")
  file(COPY_FILE ${PROJECT_BINARY_DIR}/lumorix_targets.txt.tmp ${PROJECT_BINARY_DIR}/lumorix_targets.txt ONLY_IF_DIFFERENT)
endfunction()
