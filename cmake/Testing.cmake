# Test helpers shared by every folder.
#
# host_test(NAME SOURCES ... [LINK libs ...] [LABELS ...])
#   a GoogleTest executable; each test case becomes a CTest test labelled "host" (the sanitizer
#   run of tools/test.sh selects that label), with a time limit of its own (HOST_TEST_TIMEOUT
#   seconds), so that a case that loops fails instead of holding the run.
# fuzz_target(NAME SOURCES ... [LINK libs ...])
#   a libFuzzer executable named fuzz_NAME, built only with BOOT_FUZZ=ON (clang, ASan, UBSan).
# benchmark_target(NAME SOURCES ... [LINK libs ...])
#   a Google Benchmark executable (not a test; run by hand or by tools/bench.sh, which finds every
#   one in build/benchmarks.txt); bench_spread.h (boot/lib/tests) gives the median and range it prints.
# Each of them sees the simulation's headers (sim/...), which the boot libraries themselves do not.

set(BOOT_SIM_INCLUDE_DIR ${CMAKE_SOURCE_DIR}/boot/sim/include)

if(BOOT_FUZZ)
  set(BOOT_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${BOOT_FUZZ_FLAGS})
endif()

# The slowest case takes well under a second, a few under the sanitizers.
set(HOST_TEST_TIMEOUT 30)

function(host_test name)
  if(BOOT_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${BOOT_SIM_INCLUDE_DIR})
  gtest_discover_tests(${name} PROPERTIES LABELS "host;${ARG_LABELS}" TIMEOUT ${HOST_TEST_TIMEOUT}
                       DISCOVERY_TIMEOUT 60)
endfunction()

function(fuzz_target name)
  if(NOT BOOT_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  add_executable(fuzz_${name} ${ARG_SOURCES})
  target_link_libraries(fuzz_${name} PRIVATE ${ARG_LINK})
  target_include_directories(fuzz_${name} PRIVATE ${BOOT_SIM_INCLUDE_DIR})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
endfunction()

function(benchmark_target name)
  if(BOOT_FUZZ OR BOOT_SANITIZE)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} benchmark::benchmark boot_test_support)  # bench_spread.h
  target_include_directories(${name} PRIVATE ${BOOT_SIM_INCLUDE_DIR})
  set_property(GLOBAL APPEND PROPERTY BOOT_BENCHMARKS ${name})
endfunction()

# build/benchmarks.txt: one benchmark executable per line (written only when the list changes).
function(write_benchmark_list)
  get_property(names GLOBAL PROPERTY BOOT_BENCHMARKS)
  set(content "")
  foreach(name IN LISTS names)
    string(APPEND content "$<TARGET_FILE:${name}>\n")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/benchmarks.txt CONTENT "${content}")
endfunction()
