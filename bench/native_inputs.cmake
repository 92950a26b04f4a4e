# native_inputs_bench: the scene append, the VRAM sync and the gp0 scene producer against memcpy
# (and the producer against its goal of 10 million primitives per second).
if(TARGET td_native AND TARGET gp0_scene)
  add_executable(native_inputs_bench ${CMAKE_CURRENT_LIST_DIR}/native_inputs_bench.cpp)
  target_link_libraries(native_inputs_bench PRIVATE gp0_scene td_native)
endif()
