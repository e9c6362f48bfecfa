veq_add_gtest(murel_sgemm_test ${CMAKE_CURRENT_LIST_DIR}/sgemm_test.cc LIBS murel)
veq_add_gtest(murel_matvec_narrow_test ${CMAKE_CURRENT_LIST_DIR}/matvec_narrow_test.cc LIBS murel)
veq_add_gtest(murel_column_runs_test ${CMAKE_CURRENT_LIST_DIR}/column_runs_test.cc LIBS murel)
