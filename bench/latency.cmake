# Pad-to-photon latency on the demo disc in VBLs: the reference renderer's picture and the native
# window, without and with run-ahead, against the reference renderer without run-ahead.
if(TARGET tindrel AND TARGET demo_disc)
  add_executable(latency_bench ${CMAKE_CURRENT_LIST_DIR}/latency_bench.cpp)
  target_link_libraries(latency_bench PRIVATE td_host_app td_disc)
  target_compile_definitions(latency_bench PRIVATE
    TD_DIST_DIR="${CMAKE_BINARY_DIR}/dist" TD_DEMO_DIR="${CMAKE_BINARY_DIR}/demo"
    TD_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_dependencies(latency_bench tindrel demo_disc)
endif()
