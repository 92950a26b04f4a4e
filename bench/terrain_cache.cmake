# terrain_cache_bench: the claims and state entries of a cached 64-sector frame against the CPU
# walk of the same frame, and the draw state's upload against memcpy of its bytes.
if(TARGET td_native_paths)
  add_executable(terrain_cache_bench ${CMAKE_CURRENT_LIST_DIR}/terrain_cache_bench.cpp)
  target_link_libraries(terrain_cache_bench PRIVATE td_guest_fixture td_runtime refcore td_host_base)
  target_include_directories(terrain_cache_bench PRIVATE ${CMAKE_SOURCE_DIR})
endif()
