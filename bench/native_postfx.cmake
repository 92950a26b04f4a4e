# native_postfx_bench: each built-in post-effect alone on a render target at 640 x 448 and at
# 1920 x 1080 on lavapipe, against a target-to-target blit of the same size.
if(TARGET td_native)
  add_executable(native_postfx_bench ${CMAKE_CURRENT_LIST_DIR}/native_postfx_bench.cpp)
  target_link_libraries(native_postfx_bench PRIVATE td_native)
endif()
