# native_occlusion_bench: the occlusion test against a plain loop over the same cells, the grid
# update on lavapipe against a blit of the pre-pass, and hdfold's placing and uploading of tiles
# against memcpy of their bytes.
if(TARGET td_native)
  add_executable(native_occlusion_bench ${CMAKE_CURRENT_LIST_DIR}/native_occlusion_bench.cpp)
  target_link_libraries(native_occlusion_bench PRIVATE td_native)
endif()
