# Library ingest (copy plus SHA-256, overlapped) against `cp` and the program's own SHA-256 of the
# same image.
add_executable(library_bench ${CMAKE_CURRENT_LIST_DIR}/library_bench.cpp)
target_link_libraries(library_bench PRIVATE td_disc td_host_base)
