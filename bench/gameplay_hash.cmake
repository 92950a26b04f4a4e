# The gameplay hash: a game-shaped table against a plain FNV-1a loop; the per-VBL cost of the
# position and hash lines for the demo's table against a VBL.
add_executable(gameplay_hash_bench ${CMAKE_CURRENT_LIST_DIR}/gameplay_hash_bench.cpp)
target_link_libraries(gameplay_hash_bench PRIVATE td_host_app td_disc benchmark::benchmark)
target_compile_definitions(gameplay_hash_bench PRIVATE
  TD_DEMO_REGIONS="${CMAKE_BINARY_DIR}/dist/recomp/manifest/gameplay_state_regions.toml")
