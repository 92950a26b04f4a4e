# native_draw_bench: the CPU side of the scene draw against memcpy of the vertices it writes, and
# the frames per second of a textured scene on lavapipe.
if(TARGET td_native)
  add_executable(native_draw_bench ${CMAKE_CURRENT_LIST_DIR}/native_draw_bench.cpp)
  target_link_libraries(native_draw_bench PRIVATE td_native)
endif()
