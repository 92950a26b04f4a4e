# moby_pull_bench: the moby vertex pull of 32,768 blended vertices against a plain loop applying
# the same matrix to the same vertices from a host array, and a face-set hit against four guest
# reads through the context's callbacks.
if(TARGET td_native_paths)
  add_executable(moby_pull_bench ${CMAKE_CURRENT_LIST_DIR}/moby_pull_bench.cpp)
  target_link_libraries(moby_pull_bench PRIVATE td_native_paths td_native td_runtime)
endif()
