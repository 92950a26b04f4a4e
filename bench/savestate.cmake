# Savestates: file save and load against memcpy and a plain write and read of the same bytes;
# snapshot capture and speculative restore against memcpy, and a run-ahead tick of the two after a
# picture read back into VRAM; the rewind keyframe step per frame.
add_executable(savestate_bench ${CMAKE_CURRENT_LIST_DIR}/savestate_bench.cpp)
target_link_libraries(savestate_bench PRIVATE td_runtime)
