# native_fbsnap_bench: the framebuffer snapshots' capture step against memcpy of the capture's
# bytes, and the quad match over eight filled slots against a plain loop over their rectangles.
if(TARGET td_native)
  add_executable(native_fbsnap_bench ${CMAKE_CURRENT_LIST_DIR}/native_fbsnap_bench.cpp)
  target_link_libraries(native_fbsnap_bench PRIVATE td_native)
endif()
