# Narrow-weight (bf16, 8-bit block) row-times-matrix builds: one translation unit per level and per
# integer dot-product extension; the portable builds and the dispatch get no extra flags.
set(_mv_dir ${CMAKE_CURRENT_LIST_DIR})
set(MUREL_MATVEC_NARROW_SOURCES
  ${_mv_dir}/matvec_narrow.cc
  ${_mv_dir}/matvec_bf16_portable.cc
  ${_mv_dir}/matvec_bf16_sse42.cc
  ${_mv_dir}/matvec_bf16_avx2.cc
  ${_mv_dir}/matvec_bf16_avx512.cc
  ${_mv_dir}/matvec_q8_portable.cc
  ${_mv_dir}/matvec_q8_sse42.cc
  ${_mv_dir}/matvec_q8_avx2.cc
  ${_mv_dir}/matvec_q8_avx512.cc
  ${_mv_dir}/matvec_q8_avx_vnni.cc
  ${_mv_dir}/matvec_q8_avx512_vnni.cc
)
set_source_files_properties(${_mv_dir}/matvec_bf16_sse42.cc ${_mv_dir}/matvec_q8_sse42.cc
  PROPERTIES COMPILE_OPTIONS "${VEQ_FLAGS_SSE42}")
set_source_files_properties(${_mv_dir}/matvec_bf16_avx2.cc ${_mv_dir}/matvec_q8_avx2.cc
  PROPERTIES COMPILE_OPTIONS "${VEQ_FLAGS_AVX2}")
set_source_files_properties(${_mv_dir}/matvec_bf16_avx512.cc ${_mv_dir}/matvec_q8_avx512.cc
  PROPERTIES COMPILE_OPTIONS "${VEQ_FLAGS_AVX512}")
set_source_files_properties(${_mv_dir}/matvec_q8_avx_vnni.cc PROPERTIES COMPILE_OPTIONS "${VEQ_FLAGS_AVXVNNI}")
set_source_files_properties(${_mv_dir}/matvec_q8_avx512_vnni.cc PROPERTIES COMPILE_OPTIONS "${VEQ_FLAGS_AVX512VNNI}")
unset(_mv_dir)
