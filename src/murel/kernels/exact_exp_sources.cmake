# Exact exponential: the level choice in baseline code, one translation unit per vector level.
set(_exp_dir ${CMAKE_CURRENT_LIST_DIR})
list(APPEND MUREL_KERNEL_SOURCES ${_exp_dir}/exact_exp.cc ${_exp_dir}/exact_exp_avx2.cc ${_exp_dir}/exact_exp_avx512.cc)
set_source_files_properties(${_exp_dir}/exact_exp_avx2.cc PROPERTIES COMPILE_OPTIONS "${VEQ_FLAGS_AVX2}")
set_source_files_properties(${_exp_dir}/exact_exp_avx512.cc PROPERTIES COMPILE_OPTIONS "${VEQ_FLAGS_AVX512}")
unset(_exp_dir)
