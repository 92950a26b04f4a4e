# The demo's level 10 on the offline capture clock at 1, 2, 4 and 8 presents a tick: the CPU of
# an in-between present against the CPU of a whole tick, measured in the same run.
if(TARGET tindrel AND TARGET demo_disc)
  add_executable(inbetween_bench ${CMAKE_CURRENT_LIST_DIR}/inbetween_bench.cpp)
  target_compile_definitions(inbetween_bench PRIVATE
    TD_DIST_DIR="${CMAKE_BINARY_DIR}/dist" TD_DEMO_DIR="${CMAKE_BINARY_DIR}/demo"
    TD_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_dependencies(inbetween_bench tindrel demo_disc)
endif()
