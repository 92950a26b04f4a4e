# The pace log: one VBL note against a mutex round and a record copy.
add_executable(pace_bench ${CMAKE_CURRENT_LIST_DIR}/pace_bench.cpp)
target_link_libraries(pace_bench PRIVATE td_host_base SDL2::SDL2)
