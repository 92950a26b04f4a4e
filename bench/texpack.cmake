# The texture packs' per-draw lookup (caches warm) against std::unordered_map lookups.
add_executable(texpack_bench ${CMAKE_CURRENT_LIST_DIR}/texpack_bench.cpp)
target_link_libraries(texpack_bench PRIVATE td_packs refcore_spu refcore refcore_standalone)
# The decode thread's prefetch of 256 PNGs against stbi_load in a loop.
add_executable(texpack_decode_bench ${CMAKE_CURRENT_LIST_DIR}/texpack_decode_bench.cpp)
target_link_libraries(texpack_decode_bench PRIVATE td_packs refcore_spu refcore refcore_standalone)
