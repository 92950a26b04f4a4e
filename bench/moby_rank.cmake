# moby_rank_bench: the moby ranking of a frame of 8,192 guest primitives and 16,384 native
# triangles against a plain loop that finds each triangle's nearest primitive by brute force.
if(TARGET td_native_paths)
  add_executable(moby_rank_bench ${CMAKE_CURRENT_LIST_DIR}/moby_rank_bench.cpp)
  target_link_libraries(moby_rank_bench PRIVATE td_native_paths td_native td_runtime td_host_base)
endif()
