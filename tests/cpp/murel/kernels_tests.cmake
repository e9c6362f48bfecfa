veq_add_gtest(murel_simd_test ${CMAKE_CURRENT_LIST_DIR}/simd_test.cc LIBS murel)
veq_add_gtest(murel_sgemm_test ${CMAKE_CURRENT_LIST_DIR}/sgemm_test.cc LIBS murel)
