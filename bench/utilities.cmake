# Shared utilities: SHA-256 against sha256sum, fiber round trips.
add_executable(sha256_bench ${CMAKE_CURRENT_LIST_DIR}/sha256_bench.cpp)
target_link_libraries(sha256_bench PRIVATE td_host_base benchmark::benchmark)
add_executable(fiber_bench ${CMAKE_CURRENT_LIST_DIR}/fiber_bench.cpp)
target_link_libraries(fiber_bench PRIVATE td_host_base benchmark::benchmark)
