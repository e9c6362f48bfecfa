# Column runs of sparse one-row products: the matrix layout and level choice in baseline code, one
# translation unit per matrix-product rounding (portable unfused, AVX2 fused).
set(_runs_dir ${CMAKE_CURRENT_LIST_DIR})
list(APPEND MUREL_KERNEL_SOURCES ${_runs_dir}/column_runs.cc ${_runs_dir}/column_runs_portable.cc
     ${_runs_dir}/column_runs_avx2.cc)
set_source_files_properties(${_runs_dir}/column_runs_avx2.cc PROPERTIES COMPILE_OPTIONS "${VEQ_FLAGS_AVX2}")
unset(_runs_dir)
