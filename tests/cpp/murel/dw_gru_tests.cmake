veq_add_gtest(murel_depthwise_conv_test ${CMAKE_CURRENT_LIST_DIR}/depthwise_conv_test.cc LIBS murel)
veq_add_gtest(murel_gru_cell_test ${CMAKE_CURRENT_LIST_DIR}/gru_cell_test.cc LIBS murel murel_reference)
