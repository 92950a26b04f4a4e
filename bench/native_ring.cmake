# native_ring_bench: publishing a big scene into the scene ring against memcpy of its bytes, and
# a ring pick, render and release on lavapipe against the inline render of the same scene.
if(TARGET td_native)
  add_executable(native_ring_bench ${CMAKE_CURRENT_LIST_DIR}/native_ring_bench.cpp)
  target_link_libraries(native_ring_bench PRIVATE td_native)
endif()
