# The texture packs' per-draw lookup (caches warm) against std::unordered_map lookups.
add_executable(texpack_bench ${CMAKE_CURRENT_LIST_DIR}/texpack_bench.cpp)
target_link_libraries(texpack_bench PRIVATE td_packs refcore_spu refcore refcore_standalone)
