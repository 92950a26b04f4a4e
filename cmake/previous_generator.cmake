# The previous code generator is PSXRecomp's sources (and the module headers its output includes)
# as they stood before generated code kept the guest registers in C locals, taken from this
# repository's own history into the build and built as a second generator, psxrecomp_prev.
# Without that history (a shallow clone, a source archive, no git) the benches that compare
# with it skip the comparison and say so; nothing here needs the network.
set(TD_PREV_GENERATOR_COMMIT 8e4b03cde6b26889baeea45d8df24e270546a994)
set(TD_PREV_GENERATOR_DIR ${CMAKE_BINARY_DIR}/bench/psxrecomp_prev_src)
set(TD_PREV_GENERATOR_OK FALSE)
find_package(Git QUIET)
if(TARGET psxrecomp AND GIT_FOUND)
  execute_process(
    COMMAND ${GIT_EXECUTABLE} -C ${CMAKE_SOURCE_DIR} archive --format=tar
            -o ${CMAKE_BINARY_DIR}/bench/psxrecomp_prev.tar ${TD_PREV_GENERATOR_COMMIT}
            tools/psxrecomp recomp/src
    RESULT_VARIABLE td_prev_rc OUTPUT_QUIET ERROR_QUIET)
  if(td_prev_rc EQUAL 0)
    # Extracted beside and copied only when different, so that a new configure rebuilds nothing.
    file(REMOVE_RECURSE ${TD_PREV_GENERATOR_DIR}.new)
    file(ARCHIVE_EXTRACT INPUT ${CMAKE_BINARY_DIR}/bench/psxrecomp_prev.tar
         DESTINATION ${TD_PREV_GENERATOR_DIR}.new)
    file(GLOB_RECURSE td_prev_files RELATIVE ${TD_PREV_GENERATOR_DIR}.new ${TD_PREV_GENERATOR_DIR}.new/*)
    foreach(f IN LISTS td_prev_files)
      configure_file(${TD_PREV_GENERATOR_DIR}.new/${f} ${TD_PREV_GENERATOR_DIR}/${f} COPYONLY)
    endforeach()
    file(REMOVE_RECURSE ${TD_PREV_GENERATOR_DIR}.new)
    set(TD_PREV_GENERATOR_OK TRUE)
  endif()
  file(REMOVE ${CMAKE_BINARY_DIR}/bench/psxrecomp_prev.tar)
endif()
if(TD_PREV_GENERATOR_OK)
  set(td_prev_src ${TD_PREV_GENERATOR_DIR}/tools/psxrecomp)
  add_executable(psxrecomp_prev ${td_prev_src}/analysis.cpp ${td_prev_src}/codegen.cpp
    ${td_prev_src}/inputs.cpp ${td_prev_src}/mips.cpp ${td_prev_src}/main.cpp)
  target_include_directories(psxrecomp_prev BEFORE PRIVATE ${TD_PREV_GENERATOR_DIR})
  set(TD_PREV_GENERATOR_DEFS PSXRECOMP_PREV_BIN="$<TARGET_FILE:psxrecomp_prev>"
      PREV_RECOMP_SRC_DIR="${TD_PREV_GENERATOR_DIR}/recomp/src")
else()
  message(STATUS "psxrecomp_bench, first_boot_bench: the previous code generator (commit "
                 "${TD_PREV_GENERATOR_COMMIT}) is not in this checkout's history: no comparison with it")
  set(TD_PREV_GENERATOR_DEFS PSXRECOMP_PREV_COMMIT="${TD_PREV_GENERATOR_COMMIT}")
endif()
