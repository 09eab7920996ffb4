# Shared build rules: warnings, sanitizers, precompiled headers and helpers
# that declare a module library or a test binary in one line.

add_library(zelmio_flags INTERFACE)
target_compile_options(zelmio_flags INTERFACE -Wall -Wextra -Wpedantic
  # GCC 12 misreads the operator new/delete pairs of Asio coroutine frames.
  -Wno-mismatched-new-delete
  # and reports optional values inside coroutine frames as uninitialised.
  -Wno-maybe-uninitialized)
target_compile_definitions(zelmio_flags INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE
  BOOST_JSON_NO_LIB BOOST_URL_NO_LIB)
if(ZELMIO_WERROR)
  target_compile_options(zelmio_flags INTERFACE -Werror)
endif()
if(ZELMIO_SANITIZE)
  target_compile_options(zelmio_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(zelmio_flags INTERFACE -fsanitize=address,undefined)
endif()
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  # Unoptimised code with line tables only: half the compile time of -O1 -g,
  # and still enough for the sanitizers' stack traces.
  set(CMAKE_CXX_FLAGS_DEBUG "")
  set(CMAKE_C_FLAGS_DEBUG "")
  if(WIN32)
    # Unoptimised coroutine code overflows even a big COFF object (the
    # assembler's "file too big"); there are no sanitizers to serve there.
    target_compile_options(zelmio_flags INTERFACE -O1 -g0)
  else()
    target_compile_options(zelmio_flags INTERFACE -O0 -g1)
  endif()
endif()
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT WIN32)
  # One section per function and object, so that the linker drops what
  # nothing calls and can place the service's start-up code together. The
  # optimisation stays CMake's -O3: -O2 made the program a fifth smaller but
  # the SOCKS relay and the engine's own ciphers slower.
  string(APPEND CMAKE_CXX_FLAGS_RELEASE " -ffunction-sections -fdata-sections")
  string(APPEND CMAKE_C_FLAGS_RELEASE " -ffunction-sections -fdata-sections")
  target_link_options(zelmio_flags INTERFACE -Wl,--gc-sections)
endif()
# lld links the many test binaries several times faster than ld.bfd.
find_program(LLD_PROGRAM ld.lld)
if(LLD_PROGRAM AND NOT WIN32)
  target_link_options(zelmio_flags INTERFACE -fuse-ld=lld)
endif()

# One object library carries the precompiled header of Asio and friends; every
# module reuses it, so the heavy headers are parsed once per build.
add_library(zelmio_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/pch_anchor.cpp)
target_link_libraries(zelmio_pch PUBLIC zelmio_flags Boost::headers Threads::Threads)
target_precompile_headers(zelmio_pch PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch.h)

function(zelmio_use_pch target)
  target_precompile_headers(${target} REUSE_FROM zelmio_pch)
endfunction()

# zelmio_module(<name> SOURCES ... DEPS ...): a static library of one folder.
function(zelmio_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC zelmio_flags ${M_DEPS})
  zelmio_use_pch(${name})
endfunction()

# zelmio_test(<name> SOURCES ... DEPS ... LABELS ... [FIXTURE f]): a GoogleTest
# binary whose cases ctest discovers one by one; with FIXTURE, every case needs
# the ctest fixture f (set up once for all of them).
function(zelmio_test name)
  if(NOT ZELMIO_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT;FIXTURE" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(WIN32 AND NOT name IN_LIST ZELMIO_WINDOWS_TESTS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE zelmio_flags ${T_DEPS} GTest::gmock GTest::gtest_main)
  zelmio_use_pch(${name})
  if(WIN32)
    # One Wine process per binary: starting Wine for every case would cost
    # more than the cases themselves.
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS};windows" TIMEOUT 600)
    return()
  endif()
  set(fixture_properties)
  if(T_FIXTURE)
    set(fixture_properties FIXTURES_REQUIRED ${T_FIXTURE})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} ${fixture_properties}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
endfunction()

# zelmio_fuzz_target(<name> SOURCES ... DEPS ...): a fuzz target with the
# libFuzzer entry point. In ordinary builds it is linked with a small driver
# that replays its corpus (fuzz/corpus/<name>/) as a test; with
# ZELMIO_FUZZ_DRIVER set (AFL++'s libAFLDriver.a, compiler afl-g++-fast) it
# becomes a fuzzing binary instead.
set(ZELMIO_FUZZ_DRIVER "" CACHE FILEPATH "libFuzzer-compatible driver library for fuzzing builds")
function(zelmio_fuzz_target name)
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  if(WIN32)
    return()
  endif()
  if(ZELMIO_FUZZ_DRIVER)
    add_executable(fuzz_${name} ${F_SOURCES})
    target_link_libraries(fuzz_${name} PRIVATE zelmio_flags ${F_DEPS} ${ZELMIO_FUZZ_DRIVER})
  else()
    if(NOT ZELMIO_TESTS)
      return()
    endif()
    add_executable(fuzz_${name} ${F_SOURCES} ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_link_libraries(fuzz_${name} PRIVATE zelmio_flags ${F_DEPS})
    add_test(NAME fuzz_${name}_corpus COMMAND fuzz_${name} ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
    set_tests_properties(fuzz_${name}_corpus PROPERTIES LABELS unit TIMEOUT 300)
  endif()
  target_include_directories(fuzz_${name} PRIVATE ${CMAKE_SOURCE_DIR})
  zelmio_use_pch(fuzz_${name})
endfunction()
