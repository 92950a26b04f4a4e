# terrain_build_bench: the terrain frame build of a 64-sector level, serial and fanned out,
# against a loop that only projects the same vertices.
if(TARGET td_native_paths)
  add_executable(terrain_build_bench ${CMAKE_CURRENT_LIST_DIR}/terrain_build_bench.cpp)
  target_link_libraries(terrain_build_bench PRIVATE td_guest_fixture td_runtime refcore td_host_base)
  target_include_directories(terrain_build_bench PRIVATE ${CMAKE_SOURCE_DIR})
endif()
