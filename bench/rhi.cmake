# rhi_bench: the RHI on lavapipe against memcpy of the same bytes.
if(TARGET td_rhi)
  add_executable(rhi_bench ${CMAKE_CURRENT_LIST_DIR}/rhi_bench.cpp)
  target_link_libraries(rhi_bench PRIVATE td_rhi)
endif()
