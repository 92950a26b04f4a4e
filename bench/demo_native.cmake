# The demo's level 10 drawn by the native renderer against the reference renderer, unpaced in
# the native window under Xvfb, and the paths' share of the native frames (profiler zones).
if(TARGET tindrel AND TARGET demo_disc)
  add_executable(demo_native_bench ${CMAKE_CURRENT_LIST_DIR}/demo_native_bench.cpp)
  target_compile_definitions(demo_native_bench PRIVATE
    TD_DIST_DIR="${CMAKE_BINARY_DIR}/dist" TD_DEMO_DIR="${CMAKE_BINARY_DIR}/demo"
    TD_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_dependencies(demo_native_bench tindrel demo_disc)
endif()
