# sky_bench: the sky path's build and feed through the memory callbacks against a plain loop over
# a host copy of the records (the fixture kit writes the records).
if(TARGET td_native_paths)
  add_executable(sky_bench ${CMAKE_CURRENT_LIST_DIR}/sky_bench.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/guest_fixture.cpp)
  target_link_libraries(sky_bench PRIVATE td_native_paths_verify td_native_paths td_native td_runtime refcore td_host_base)
  target_include_directories(sky_bench PRIVATE ${CMAKE_SOURCE_DIR})
endif()
