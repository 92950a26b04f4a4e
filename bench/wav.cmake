# The WAV loader against sox, and a voice start with a cached key against hashing its sample.
add_executable(wav_bench ${CMAKE_CURRENT_LIST_DIR}/wav_bench.cpp)
target_link_libraries(wav_bench PRIVATE td_packs refcore_spu refcore refcore_standalone)
