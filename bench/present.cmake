# The presents on the virtual display: eager presenting against inline presents at 60, 144 and
# 240 Hz over 10 simulated minutes.
add_executable(present_bench ${CMAKE_CURRENT_LIST_DIR}/present_bench.cpp)
target_link_libraries(present_bench PRIVATE td_present_support)
