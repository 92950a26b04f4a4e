# First-boot module build of the demo disc, split by step (ingest excluded), the compile step's
# speed-up from 1 to 8 CPUs, and the 20k program's build against the previous code generator
# (psxrecomp.cmake makes it, when this checkout has the history).
if(TARGET tindrel AND TARGET demo_disc)
  add_executable(first_boot_bench ${CMAKE_CURRENT_LIST_DIR}/first_boot_bench.cpp)
  target_compile_definitions(first_boot_bench PRIVATE
    TD_DIST_DIR="${CMAKE_BINARY_DIR}/dist" TD_DEMO_DIR="${CMAKE_BINARY_DIR}/demo"
    TD_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TD_MKDISC="$<TARGET_FILE:mkdisc>" TD_GENERATOR="$<TARGET_FILE:psxrecomp_bench>")
  add_dependencies(first_boot_bench tindrel demo_disc mkdisc psxrecomp_bench)
  if(TARGET psxrecomp_prev)
    target_compile_definitions(first_boot_bench PRIVATE TD_PREV_GENERATOR="$<TARGET_FILE:psxrecomp_prev>")
    add_dependencies(first_boot_bench psxrecomp_prev)
  else()
    target_compile_definitions(first_boot_bench PRIVATE PSXRECOMP_PREV_COMMIT="${TD_PREV_GENERATOR_COMMIT}")
  endif()
endif()
