# Run-ahead's cost on the demo disc: the CPU time of a headless run at each lead against the
# same run without run-ahead, with the pictures drawn and the display read-backs.
if(TARGET tindrel AND TARGET demo_disc)
  add_executable(runahead_bench ${CMAKE_CURRENT_LIST_DIR}/runahead_bench.cpp)
  target_link_libraries(runahead_bench PRIVATE td_host_base)
  target_compile_definitions(runahead_bench PRIVATE
    TD_DIST_DIR="${CMAKE_BINARY_DIR}/dist" TD_DEMO_DIR="${CMAKE_BINARY_DIR}/demo")
  add_dependencies(runahead_bench tindrel demo_disc)
endif()
