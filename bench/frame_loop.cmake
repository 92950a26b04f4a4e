# The frame loop: host overhead of one VBL against its 5 us goal.
add_executable(frame_loop_bench ${CMAKE_CURRENT_LIST_DIR}/frame_loop_bench.cpp)
target_link_libraries(frame_loop_bench PRIVATE td_host_app td_disc)
