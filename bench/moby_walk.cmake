# moby_walk_bench: the moby record walk of 256 records of 64 faces fanned out over four pool
# workers against the serial walk of the same records, and the merge against memcpy of the same
# bytes.
if(TARGET td_native_paths)
  add_executable(moby_walk_bench ${CMAKE_CURRENT_LIST_DIR}/moby_walk_bench.cpp)
  target_link_libraries(moby_walk_bench PRIVATE td_native_paths td_native td_runtime td_host_base)
endif()
