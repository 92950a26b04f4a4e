# interp_bench: one tick of 4,096 tracked 88-byte objects through the object tracker (capture
# and end of tick) against memcpy of the same bytes.
if(TARGET td_native)
  add_executable(interp_bench ${CMAKE_CURRENT_LIST_DIR}/interp_bench.cpp)
  target_link_libraries(interp_bench PRIVATE td_native)
endif()
