# Disc cache load throughput against `cat image > /dev/null` on the same image.
add_executable(disc_cache_bench ${CMAKE_CURRENT_LIST_DIR}/disc_cache_bench.cpp
  $<TARGET_OBJECTS:refcore_standalone>)
target_link_libraries(disc_cache_bench PRIVATE td_disc refcore_cd)
