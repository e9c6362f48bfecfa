# Precompiled headers: the standard headers (and, for the tests, gtest/gmock) that nearly every
# translation unit parses, compiled once per build and shared through REUSE_FROM. Only headers
# that never change with the project go in, so that editing a project header rebuilds no PCH.
# Included by the top-level CMakeLists.txt before the subsystems.
set(VEQ_PCH_STD
  <algorithm> <array> <atomic> <cinttypes> <cmath> <cstdarg> <cstddef> <cstdint> <cstdio>
  <cstdlib> <cstring> <functional> <limits> <memory> <new> <optional> <span> <string>
  <string_view> <tuple> <type_traits> <utility> <variant> <vector>)

# The libraries' PCH; each library target that uses it calls veq_use_library_pch.
add_library(veq_library_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch/anchor.cc)
target_precompile_headers(veq_library_pch PRIVATE ${VEQ_PCH_STD})

# Sources compiled with instruction-set flags of their own keep to plain parsing: a PCH is only
# valid under the target flags it was built with.
function(veq_use_library_pch target)
  target_precompile_headers(${target} REUSE_FROM veq_library_pch)
  get_target_property(sources ${target} SOURCES)
  foreach(s ${sources})
    get_source_file_property(opts ${s} COMPILE_OPTIONS)
    if(opts)
      set_source_files_properties(${s} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()

if(VEQ_BUILD_TESTS)
  # The tests' PCH, shared by every gtest executable (veq_add_gtest).
  add_library(veq_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch/anchor.cc)
  target_link_libraries(veq_test_pch PRIVATE GTest::gtest GTest::gmock)
  target_compile_definitions(veq_test_pch PRIVATE VEQ_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # Compiled as the test executables are: position-independent for an executable, not a library.
  set_target_properties(veq_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(veq_test_pch PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE} ${VEQ_TEST_OPT})
  target_precompile_headers(veq_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> ${VEQ_PCH_STD} <chrono> <complex> <filesystem> <fstream>
    <iterator> <numeric> <random> <sstream> <thread>)
endif()

if(VEQ_BUILD_BENCH)
  # The benchmarks' PCH: Google Benchmark and the standard headers, shared by every benchmark
  # executable (veq_add_bench). Without it each benchmark parsed them for seconds at -O3.
  add_library(veq_bench_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch/anchor.cc)
  target_link_libraries(veq_bench_pch PRIVATE benchmark::benchmark)
  set_target_properties(veq_bench_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(veq_bench_pch PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
  target_precompile_headers(veq_bench_pch PRIVATE
    <benchmark/benchmark.h> ${VEQ_PCH_STD} <chrono> <fstream> <iterator> <map> <random>)
endif()
