# render_paths_bench: the render paths' DrawOTag filter against std::lower_bound over a sorted copy.
if(TARGET td_native_paths)
  add_executable(render_paths_bench ${CMAKE_CURRENT_LIST_DIR}/render_paths_bench.cpp)
  target_link_libraries(render_paths_bench PRIVATE td_native_paths refcore td_host_base)
endif()
