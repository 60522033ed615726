# Project-wide compiler settings and the one-line helpers every module's
# CMakeLists.txt uses: kivo_library, kivo_test, kivo_fuzz, kivo_benchmark,
# kivo_embed_files.

add_compile_options(-Wall -Wextra -Wpedantic -Werror)

if(KIVO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "KIVO_FUZZ needs clang (CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -g -O1)
  add_link_options(-fsanitize=address,undefined)
elseif(KIVO_SANITIZE STREQUAL "address")
  # UBSan links every program with -rdynamic, which would export our
  # instrumented copies of header-defined functions (libstdc++'s shared_ptr
  # release among them) and let them interpose on system libraries' own
  # copies: JavaScriptCore's objects, whose type information is hidden, would
  # then reach our vptr checks as "invalid vptr". Inline functions stay ours.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
                      -fvisibility-inlines-hidden)
  add_link_options(-fsanitize=address,undefined)
elseif(KIVO_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread)
  add_link_options(-fsanitize=thread)
elseif(NOT KIVO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KIVO_SANITIZE must be address, thread or empty")
endif()

# kivo_library(NAME SOURCES... [DEPS libs...]): a module's library target.
function(kivo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# kivo_test(NAME SOURCES... [DEPS libs...] [LABELS labels...] [TIMEOUT s]
#           [DEFINES defs...] [NEEDS_BRIDGE] [NEEDS_DESKTOP] [SERIAL] [PULSE]):
# a GoogleTest binary registered with CTest, built only with BUILD_TESTING.
# Label "threads" marks suites that also run under TSan (the target
# threaded_suites builds just those); "integration" marks
# suites that start real peers. NEEDS_BRIDGE and NEEDS_DESKTOP hand the suite
# the path of kivo-bridge (KIVO_BRIDGE_PATH) or desktop (KIVO_DESKTOP_PATH)
# and build that program first. SERIAL runs the suite alone. PULSE marks a
# suite whose audio runs in real time on a PulseAudio daemon: it runs alone,
# since with other suites loading the machine the devices' 10 ms periods are
# missed and the audio it checks breaks up, and under the sanitizers it gets
# suppressions for libpulse's own frames (races inside its threads, the small
# leaks of its own).
function(kivo_test name)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(ARG "NEEDS_BRIDGE;NEEDS_DESKTOP;SERIAL;PULSE" "TIMEOUT" "SOURCES;DEPS;LABELS;DEFINES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE ${ARG_DEFINES})
  target_compile_options(${name} PRIVATE ${KIVO_SUITE_OPTIONS})
  target_precompile_headers(${name} REUSE_FROM kivo_suite_headers)
  if(ARG_NEEDS_BRIDGE)
    target_compile_definitions(${name} PRIVATE KIVO_BRIDGE_PATH="$<TARGET_FILE:kivo-bridge>")
    add_dependencies(${name} kivo-bridge)
  endif()
  if(ARG_NEEDS_DESKTOP)
    target_compile_definitions(${name} PRIVATE KIVO_DESKTOP_PATH="$<TARGET_FILE:desktop>")
    add_dependencies(${name} desktop)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
  if("threads" IN_LIST ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY KIVO_THREADED_SUITES ${name})
  endif()
  if(ARG_SERIAL OR ARG_PULSE)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
  if(ARG_PULSE)
    set(supp ${PROJECT_SOURCE_DIR}/client/testing)
    if(KIVO_SANITIZE STREQUAL "thread")
      set_tests_properties(${name} PROPERTIES ENVIRONMENT
        "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${supp}/pulse_tsan.supp")
    elseif(KIVO_SANITIZE STREQUAL "address")
      # the full stack of every allocation, so that the leak's library frame
      # is there to match
      set_tests_properties(${name} PROPERTIES ENVIRONMENT
        "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:fast_unwind_on_malloc=0;LSAN_OPTIONS=suppressions=${supp}/pulse_lsan.supp")
    endif()
  endif()
endfunction()

# A suite's own code is compiled without optimisation and against one
# precompiled header of GoogleTest, GoogleMock, nlohmann/json and the standard
# headers the suites use most: most of a suite's compile time went to
# optimising and parsing those templates, and what a suite tests, the
# libraries it links, keeps the build's own flags. The header target has the
# suites' flags, _REENTRANT (which -pthread defines for the suites of the
# threaded libraries) among them: a precompiled header is refused when they
# differ, and -Winvalid-pch makes that an error rather than a slow build.
if(BUILD_TESTING)
  set(KIVO_SUITE_OPTIONS -O0 -D_REENTRANT -Winvalid-pch)
  add_library(kivo_suite_headers STATIC ${PROJECT_SOURCE_DIR}/cmake/suite_headers.cc)
  target_link_libraries(kivo_suite_headers PRIVATE GTest::gmock GTest::gtest nlohmann_json::nlohmann_json)
  target_compile_options(kivo_suite_headers PRIVATE ${KIVO_SUITE_OPTIONS})
  target_precompile_headers(kivo_suite_headers PRIVATE
    <gmock/gmock.h> <gtest/gtest.h> <nlohmann/json.hpp>
    <algorithm> <atomic> <chrono> <cstdint> <cstdio> <cstdlib> <filesystem> <functional> <map> <memory>
    <mutex> <optional> <string> <thread> <vector>)
endif()

# kivo_fuzz(NAME SOURCES... [DEPS libs...]): a libFuzzer target, built only
# with KIVO_FUZZ; scripts/test.sh runs every one of them briefly.
function(kivo_fuzz name)
  if(NOT KIVO_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  set_property(GLOBAL APPEND PROPERTY KIVO_FUZZ_TARGETS ${name})
endfunction()

# kivo_benchmark(NAME SOURCES... [DEPS libs...]): a Google Benchmark binary,
# built with BUILD_TESTING in the plain build only (figures from sanitized
# code mean nothing).
function(kivo_benchmark name)
  if(NOT BUILD_TESTING OR NOT KIVO_SANITIZE STREQUAL "")
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark_main)
endfunction()

# kivo_embed_files(OUT DIR HEADER NAMESPACE FUNCTION [RAW] [DEPENDS ...]):
# generates ${CMAKE_CURRENT_BINARY_DIR}/OUT, a source defining
# NAMESPACE::FUNCTION() over the files of DIR (or, with RAW, over the one
# file DIR), and rebuilds it when DEPENDS change. The generator, embed_tool,
# is built with the web-view host.
function(kivo_embed_files out dir header ns function)
  cmake_parse_arguments(ARG "RAW" "" "DEPENDS" ${ARGN})
  set(raw)
  if(ARG_RAW)
    set(raw --raw)
  endif()
  add_custom_command(
    OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${out}
    COMMAND embed_tool ${raw} ${dir} ${CMAKE_CURRENT_BINARY_DIR}/${out} ${header} ${ns} ${function}
    DEPENDS embed_tool ${ARG_DEPENDS}
    COMMENT "Embedding ${dir}"
    VERBATIM)
endfunction()
