# native_passes_bench: the depth pre-pass, the key passes and the scene draw of one
# 131,072-triangle scene, a whole frame on lavapipe and the vertex building alone, each against
# memcpy of the vertices the three passes write.
if(TARGET td_native)
  add_executable(native_passes_bench ${CMAKE_CURRENT_LIST_DIR}/native_passes_bench.cpp)
  target_link_libraries(native_passes_bench PRIVATE td_native)
endif()
