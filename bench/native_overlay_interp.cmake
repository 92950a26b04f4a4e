# native_overlay_interp_bench: one present of the carried 2D (the pairing and the appending)
# against memcpy of the carried triangles.
if(TARGET td_native)
  add_executable(native_overlay_interp_bench ${CMAKE_CURRENT_LIST_DIR}/native_overlay_interp_bench.cpp)
  target_link_libraries(native_overlay_interp_bench PRIVATE td_native)
endif()
