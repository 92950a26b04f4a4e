# path_geom_bench: the render paths' clamped projection against the runtime's RTPS, and the
# primitive-buffer walk against a copy of its bytes.
if(TARGET td_native_paths)
  add_executable(path_geom_bench ${CMAKE_CURRENT_LIST_DIR}/path_geom_bench.cpp)
  target_link_libraries(path_geom_bench PRIVATE td_native_paths td_runtime refcore td_host_base)
  target_include_directories(path_geom_bench PRIVATE ${CMAKE_SOURCE_DIR})
endif()
