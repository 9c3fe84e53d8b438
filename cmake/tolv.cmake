# Small helpers so that every target is declared the same way.

# Test units are compiled without heavy optimisation: they are more than half of all compile
# time (GoogleTest's macros expand to a great deal of code that -O2 works hard on), while the
# code under test lives in the libraries, which keep the build type's optimisation. -Og keeps
# debugging sound and compiles nearly as fast as -O0. Applies to every test binary
# (tolv_tests, the program's module tests) and to nothing else.
set(TOLV_TEST_COMPILE_OPTIONS -Og CACHE STRING "Extra compile options of the test units")

# Test units are compiled in batches (unity builds): a short test file spends most of its
# compile time on GoogleTest and the fixture headers it shares with its neighbours, so one
# unit per few files halves the tests' share of the build. Files in a batch share one
# translation unit: names in their anonymous namespaces must not collide. Zero compiles each
# file on its own (to find such a collision, or to see which file a diagnostic is in).
set(TOLV_TEST_UNITY_BATCH 8 CACHE STRING "Test files compiled as one unit (0: one unit per file)")

# tolv_test_unity(<target>): the test binary <target> compiled in batches of TOLV_TEST_UNITY_BATCH.
# Only its test files are batched; a library source compiled into a test binary stays a unit
# of its own, as it is in the library.
function(tolv_test_unity target)
  if(NOT TOLV_TEST_UNITY_BATCH)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TOLV_TEST_UNITY_BATCH})
  get_target_property(_sources ${target} SOURCES)
  foreach(_s IN LISTS _sources)
    if(NOT _s MATCHES "(^|/)tests/")
      set_source_files_properties(${_s} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# tolv_library(NAME <target> [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...] [EXACT_FP])
# A static library with include/ as its public header folder and src/ for the rest; without
# SOURCES, every src/*.cpp (a file added later is picked up by the next build).
# EXACT_FP: floating point must be bit-exact on every machine (no contraction into FMA).
function(tolv_library)
  cmake_parse_arguments(T "EXACT_FP" "NAME" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT T_SOURCES)
    file(GLOB T_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  endif()
  add_library(${T_NAME} STATIC ${T_SOURCES})
  target_include_directories(${T_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_options(${T_NAME} PRIVATE ${TOLV_WARNINGS})
  if(T_EXACT_FP)
    target_compile_options(${T_NAME} PRIVATE -ffp-contract=off -fno-fast-math)
  endif()
  target_link_libraries(${T_NAME} PUBLIC ${T_DEPS} PRIVATE ${T_PRIVATE_DEPS})
endfunction()

# The longest a test named HEAVY (below) may run before ctest stops it: it waits its turn for
# nothing, but shares the machine with every lighter test of a whole parallel run and with
# whatever else runs there.
set(TOLV_HEAVY_TEST_TIMEOUT 1800 CACHE STRING "Seconds a heavy test may run under ctest")

# tolv_discover_tests(<test binary> [HEAVY <name> ...] [PROPERTIES ...])
# Registers the binary's GoogleTest cases with ctest, each with PROPERTIES. The cases named
# HEAVY (GoogleTest names, "Suite.Case", wildcards allowed) run `serve` under memory or load
# that another such case beside them would falsify: they hold the ctest resource lock
# `serve_heavy`, so no two run at once whatever -j is, and have TOLV_HEAVY_TEST_TIMEOUT
# seconds (a `ctest --timeout` gives only the default of the others).
function(tolv_discover_tests exe)
  cmake_parse_arguments(D "" "" "HEAVY;PROPERTIES" ${ARGN})
  if(NOT D_HEAVY)
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST PROPERTIES ${D_PROPERTIES})
    return()
  endif()
  list(JOIN D_HEAVY ":" _heavy)
  gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST TEST_FILTER "-${_heavy}" PROPERTIES ${D_PROPERTIES})
  gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST TEST_FILTER "${_heavy}"
                       PROPERTIES ${D_PROPERTIES} RESOURCE_LOCK serve_heavy TIMEOUT ${TOLV_HEAVY_TEST_TIMEOUT})
endfunction()

# tolv_tests(TARGET <under test> [SUFFIX <s>] [SOURCES ...] [DEPS ...] [HEAVY ...])
# A GoogleTest binary <target>[_<suffix>]_tests, from tests/*.cpp unless SOURCES are given,
# compiled with TOLV_TEST_COMPILE_OPTIONS and in batches of TOLV_TEST_UNITY_BATCH; HEAVY as in
# tolv_discover_tests.
function(tolv_tests)
  cmake_parse_arguments(T "" "TARGET;SUFFIX" "SOURCES;DEPS;HEAVY" ${ARGN})
  if(NOT T_SOURCES)
    file(GLOB T_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  endif()
  if(NOT T_SOURCES)
    return()
  endif()
  if(T_SUFFIX)
    set(_exe ${T_TARGET}_${T_SUFFIX}_tests)
  else()
    set(_exe ${T_TARGET}_tests)
  endif()
  add_executable(${_exe} ${T_SOURCES})
  target_include_directories(${_exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_compile_options(${_exe} PRIVATE ${TOLV_WARNINGS} ${TOLV_TEST_COMPILE_OPTIONS})
  tolv_test_unity(${_exe})
  target_link_libraries(${_exe} PRIVATE ${T_TARGET} ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  tolv_discover_tests(${_exe} HEAVY ${T_HEAVY} PROPERTIES ENVIRONMENT "TOLV_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
