# guest_code_bench: a CPU-bound guest routine recompiled by PSXRecomp and run in the runtime,
# against the same C compiled natively at -O2 and run by qemu-mipsel.
if(TARGET psxrecomp AND COMMAND td_export_runtime_symbols)
  add_executable(guest_code_bench ${CMAKE_CURRENT_LIST_DIR}/guest_code_bench.cpp
    ${CMAKE_CURRENT_LIST_DIR}/guest_code_routine.c)
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/guest_code_routine.c PROPERTIES COMPILE_OPTIONS "-O2")
  target_compile_definitions(guest_code_bench PRIVATE
    PSXRECOMP_BIN="$<TARGET_FILE:psxrecomp>" RECOMP_SRC_DIR="${CMAKE_SOURCE_DIR}/recomp/src"
    ROUTINE_SOURCE="${CMAKE_CURRENT_LIST_DIR}/guest_code_routine.c" MODULE_CC="${TD_MODULE_CLANG}")
  # The game's override hook comes with the program's own libraries, which link td_runtime
  # plainly: the whole archive goes in through the linker (as td_export_runtime_symbols does
  # for td_gte) and the module's imports are exported the same way.
  target_link_libraries(guest_code_bench PRIVATE td_platform td_host_app td_disc)
  target_link_options(guest_code_bench PRIVATE
    "LINKER:--whole-archive" "$<TARGET_FILE:td_runtime>" "$<TARGET_FILE:td_gte>" "LINKER:--no-whole-archive"
    "LINKER:--dynamic-list=${TD_RUNTIME_EXPORTS_LIST}")
  add_dependencies(guest_code_bench psxrecomp)
endif()
