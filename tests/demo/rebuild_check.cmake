# Builds the demo disc in a fresh tree and compares every output byte for byte with the
# build under test.
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SRC} -B ${WORK} -G ${GENERATOR} -DTD_BUILD_DEMO=ON
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring ${WORK} failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK} --target demo_disc -j 4
                RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building the demo in ${WORK} failed:\n${log}")
endif()
set(outputs demo.bin demo.cue demo.iso PSX.EXE overlays/titlescreen.ovl overlays/level_10.ovl
  overlays/level_11.ovl manifest/manifest.toml manifest/psyq.toml manifest/main_exe.funcs.txt
  manifest/titlescreen.funcs.txt manifest/level_10.funcs.txt manifest/level_11.funcs.txt
  manifest/channel_sites.txt)
foreach(f IN LISTS outputs)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${REF}/${f} ${WORK}/demo/${f}
                  RESULT_VARIABLE same)
  if(NOT same EQUAL 0)
    message(FATAL_ERROR "${f} differs between the two builds")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
