# Project-wide compiler settings and the one-line helpers every module's
# CMakeLists.txt uses: kivo_library, kivo_test, kivo_fuzz, kivo_benchmark.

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

if(NOT KIVO_FUZZ)
  find_package(GTest REQUIRED)
  if(KIVO_SANITIZE STREQUAL "")
    find_package(benchmark REQUIRED)
  endif()
endif()

# kivo_library(NAME SOURCES... [DEPS libs...]): a module's library target.
function(kivo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# kivo_test(NAME SOURCES... [DEPS libs...] [LABELS labels...]): a GoogleTest
# binary registered with CTest. Label "threads" marks suites that also run
# under TSan; "integration" marks suites that start real peers.
function(kivo_test name)
  if(KIVO_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
endfunction()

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
# built only in the plain build (figures from sanitized code mean nothing).
function(kivo_benchmark name)
  if(KIVO_FUZZ OR NOT KIVO_SANITIZE STREQUAL "")
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark_main)
endfunction()
