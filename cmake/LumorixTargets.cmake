include(GoogleTest)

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
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
  target_compile_options(${target} PRIVATE ${LUMORIX_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# lumorix_tests(<executable> LABEL <label> SOURCES ... LIBS ...)
# One GoogleTest executable; every test becomes a CTest test carrying the label
# of its top-level folder, so `ctest -L util` runs one subsystem.
function(lumorix_tests exe)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SOURCES)
    return()
  endif()
  add_executable(${exe} ${ARG_SOURCES})
  target_compile_options(${exe} PRIVATE ${LUMORIX_WARNINGS})
  target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(${exe} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${exe}
    EXTRA_ARGS --gtest_death_test_style=threadsafe
    PROPERTIES LABELS ${ARG_LABEL} ENVIRONMENT "LUMORIX_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120)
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
