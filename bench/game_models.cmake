# game_models_bench: the moby face walk over 8,192 records against memcpy of the stream, and the
# object key of 4,096 objects at the class-rank worst case against a plain loop over the same
# class words.
if(TARGET td_native_paths)
  add_executable(game_models_bench ${CMAKE_CURRENT_LIST_DIR}/game_models_bench.cpp)
  target_link_libraries(game_models_bench PRIVATE td_native_paths td_native td_runtime)
endif()
