# Depthwise convolution and GRU cell kernels: one translation unit per level. The portable
# builds and the checked entry points get no extra flags (baseline x86-64 only).
set(_dw_gru_dir ${CMAKE_CURRENT_LIST_DIR})
set(MUREL_DW_GRU_SOURCES
  ${_dw_gru_dir}/depthwise_conv.cc
  ${_dw_gru_dir}/depthwise_conv_portable.cc
  ${_dw_gru_dir}/depthwise_conv_sse42.cc
  ${_dw_gru_dir}/depthwise_conv_avx2.cc
  ${_dw_gru_dir}/depthwise_conv_avx512.cc
  ${_dw_gru_dir}/gru_cell.cc
  ${_dw_gru_dir}/gru_cell_portable.cc
  ${_dw_gru_dir}/gru_cell_sse42.cc
  ${_dw_gru_dir}/gru_cell_avx2.cc
  ${_dw_gru_dir}/gru_cell_avx512.cc
)
set_source_files_properties(
  ${_dw_gru_dir}/depthwise_conv_sse42.cc ${_dw_gru_dir}/gru_cell_sse42.cc
  PROPERTIES COMPILE_OPTIONS "${VEQ_FLAGS_SSE42}")
set_source_files_properties(
  ${_dw_gru_dir}/depthwise_conv_avx2.cc ${_dw_gru_dir}/gru_cell_avx2.cc
  PROPERTIES COMPILE_OPTIONS "${VEQ_FLAGS_AVX2}")
set_source_files_properties(
  ${_dw_gru_dir}/depthwise_conv_avx512.cc ${_dw_gru_dir}/gru_cell_avx512.cc
  PROPERTIES COMPILE_OPTIONS "${VEQ_FLAGS_AVX512}")
unset(_dw_gru_dir)
