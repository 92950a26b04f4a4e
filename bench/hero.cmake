# hero_bench: the hero path's transform, face walk and feed of a 2,048-vertex, 4,000-face
# two-part model through the context's read callbacks against the same stream decode and
# projection in a plain loop over host memory (the fixture kit writes the model).
if(TARGET td_native_paths)
  add_executable(hero_bench ${CMAKE_CURRENT_LIST_DIR}/hero_bench.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/guest_fixture.cpp ${CMAKE_SOURCE_DIR}/tests/support/guest_fixture_objects.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/guest_fixture_hero.cpp)
  target_link_libraries(hero_bench PRIVATE td_native_paths_verify td_native_paths td_native td_runtime refcore td_host_base)
  target_include_directories(hero_bench PRIVATE ${CMAKE_SOURCE_DIR})
endif()
