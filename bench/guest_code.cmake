# guest_code_bench: a CPU-bound guest routine recompiled by PSXRecomp and run in the runtime,
# against the same C compiled natively at -O2 and run by qemu-mipsel.
if(TARGET psxrecomp AND COMMAND td_export_runtime_symbols)
  add_executable(guest_code_bench ${CMAKE_CURRENT_LIST_DIR}/guest_code_bench.cpp
    ${CMAKE_CURRENT_LIST_DIR}/guest_code_routine.c)
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/guest_code_routine.c PROPERTIES COMPILE_OPTIONS "-O2")
  target_compile_definitions(guest_code_bench PRIVATE
    PSXRECOMP_BIN="$<TARGET_FILE:psxrecomp>" RECOMP_SRC_DIR="${CMAKE_SOURCE_DIR}/recomp/src"
    ROUTINE_SOURCE="${CMAKE_CURRENT_LIST_DIR}/guest_code_routine.c")
  target_link_libraries(guest_code_bench PRIVATE td_platform)
  td_export_runtime_symbols(guest_code_bench)
  add_dependencies(guest_code_bench psxrecomp)
endif()
