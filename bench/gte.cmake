# gte_bench: gte_execute commands per second against the console's rate.
add_executable(gte_bench ${CMAKE_CURRENT_LIST_DIR}/gte_bench.cpp)
target_link_libraries(gte_bench PRIVATE td_gte benchmark::benchmark)
