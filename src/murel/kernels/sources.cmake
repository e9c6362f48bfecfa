# The sgemm kernel builds; included by src/murel/CMakeLists.txt.
set(MUREL_KERNEL_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/sgemm.cc
  ${CMAKE_CURRENT_LIST_DIR}/sgemm_kernel_portable.cc
  ${CMAKE_CURRENT_LIST_DIR}/sgemm_kernel_avx2.cc
  ${CMAKE_CURRENT_LIST_DIR}/sgemm_kernel_avx512.cc
  ${CMAKE_CURRENT_LIST_DIR}/sgemm_narrow_avx512.cc
)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/sgemm_kernel_avx2.cc
  PROPERTIES COMPILE_OPTIONS "${VEQ_FLAGS_AVX2}")
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/sgemm_kernel_avx512.cc
  ${CMAKE_CURRENT_LIST_DIR}/sgemm_narrow_avx512.cc PROPERTIES COMPILE_OPTIONS "${VEQ_FLAGS_AVX512}")
