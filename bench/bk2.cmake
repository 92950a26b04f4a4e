# Movies: loading an hour-long two-player movie against unzip -p of its log, and writing it
# against zip -6 of the same two texts.
add_executable(bk2_bench ${CMAKE_CURRENT_LIST_DIR}/bk2_bench.cpp)
target_link_libraries(bk2_bench PRIVATE td_host_app td_disc)
