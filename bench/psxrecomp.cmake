# PSXRecomp: translation and generated-code compile time for 1k, 5k and 20k guest functions, and
# against the previous code generator (cmake/previous_generator.cmake).
if(TARGET psxrecomp)
  add_executable(psxrecomp_bench ${CMAKE_CURRENT_LIST_DIR}/psxrecomp_bench.cpp)
  target_compile_definitions(psxrecomp_bench PRIVATE
    PSXRECOMP_BIN="$<TARGET_FILE:psxrecomp>" RECOMP_SRC_DIR="${CMAKE_SOURCE_DIR}/recomp/src"
    MODULE_CC="${TD_MODULE_CLANG}" ${TD_PREV_GENERATOR_DEFS})
  target_link_libraries(psxrecomp_bench PRIVATE Threads::Threads)
  add_dependencies(psxrecomp_bench psxrecomp)
  if(TD_PREV_GENERATOR_OK)
    add_dependencies(psxrecomp_bench psxrecomp_prev)
  endif()
endif()
