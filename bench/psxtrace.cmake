# A verify run of the demo against its own capture, against the same run without a trace.
if(TARGET tindrel AND TARGET demo_disc)
  add_executable(psxtrace_verify_bench ${CMAKE_CURRENT_LIST_DIR}/psxtrace_verify_bench.cpp)
  target_compile_definitions(psxtrace_verify_bench PRIVATE
    TD_DIST_DIR="${CMAKE_BINARY_DIR}/dist" TD_DEMO_DIR="${CMAKE_BINARY_DIR}/demo")
  add_dependencies(psxtrace_verify_bench tindrel demo_disc)
endif()
