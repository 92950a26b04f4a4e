# RefCore's SPU: ADPCM decoding against ffmpeg, the tick with capture and 24 voices, the SPU
# RAM blob save against memcpy, the CD-XA pump against a sector's playing time, the envelope
# tick against the VBL period.
add_executable(spu_bench ${CMAKE_CURRENT_LIST_DIR}/spu_bench.cpp)
target_link_libraries(spu_bench PRIVATE refcore_spu refcore refcore_standalone)
