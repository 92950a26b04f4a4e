# native_texsel_bench: the textured runs with an active texture pack against the same call with
# packs inactive, and the HD upload pass against memcpy of the images it uploads.
if(TARGET td_native)
  add_executable(native_texsel_bench ${CMAKE_CURRENT_LIST_DIR}/native_texsel_bench.cpp)
  target_link_libraries(native_texsel_bench PRIVATE td_native)
endif()
