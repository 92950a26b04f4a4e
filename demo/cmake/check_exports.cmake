# Checks the boot executable's symbol table (mipsel-linux-gnu-nm): the 28 functions the
# program requires by address (and the camera, per-frame and pad-read routines) are there,
# global, at exactly those addresses, and so are the test entry points. Run as: cmake -DNM=... -DELF=... -DSTAMP=... -P check_exports.cmake
set(required
  800168DC 80017FE4 800181AC 80018880 800189F0 800190D4 8001C694 8001ED5C 8001F798 80020F34
  80022A2C 80023AC4 800258F0 80034358 8003DFA4 8004EBA8 8004F000 8004F4BC 8004FEA0 80050240
  80050BE0 800573C8 800580F4 800584C4 80058864 80058D64 80059A48 80059F8C
  # not required: the camera routine the free camera replaces, the per-frame routine the
  # primitive-buffer guard watches, the pad-read routine the pad-read probe times
  80037BD4 80016784 80053C68)
# The level entry and the credits routine, which the content registry and the credits skip hook
# and call.
list(APPEND required 8002D228 8003385C)
# The Tumbro demo's restore and load-and-execute routines, which its cheat sound hooks.
list(APPEND required 8002BAB8 80056B28)
# The slot, level-word and portal-name routines, which the level operations hook.
list(APPEND required 8001364C 8003C358 8005A470)
set(tests memmap alu bios events vsync_callback ot image gte cd overlay pad card spu printf
  plumbing patch_points sky transition terrain_layout terrain_draw hero shadow flame
  moby_stream moby_faces moby_draw
  terrain_anim
  text_moby)
set(fails stub_hit hang cdsync_spin recurse)

execute_process(COMMAND ${NM} --defined-only ${ELF} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${ELF}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(globals "")
foreach(line IN LISTS lines)
  # "ffffffff800168dc T func_800168DC": nm widens the address; its last 8 digits count
  if(line MATCHES "^([0-9a-fA-F]+) T ([A-Za-z0-9_]+)$")
    string(LENGTH "${CMAKE_MATCH_1}" n)
    math(EXPR from "${n} - 8")
    string(SUBSTRING "${CMAKE_MATCH_1}" ${from} 8 addr)
    string(TOUPPER "${addr}" addr)
    set(at_${CMAKE_MATCH_2} ${addr})
  endif()
endforeach()

set(errors "")
foreach(a IN LISTS required)
  if(NOT DEFINED at_func_${a})
    list(APPEND errors "func_${a} is missing or not a global function")
  elseif(NOT at_func_${a} STREQUAL a)
    list(APPEND errors "func_${a} is at 0x${at_func_${a}}")
  endif()
endforeach()
foreach(t IN LISTS tests)
  if(NOT DEFINED at_test_${t})
    list(APPEND errors "test_${t} is missing")
  endif()
endforeach()
foreach(f IN LISTS fails)
  if(NOT DEFINED at_fail_${f})
    list(APPEND errors "fail_${f} is missing")
  endif()
endforeach()
if(errors)
  list(JOIN errors "\n  " text)
  message(FATAL_ERROR "${ELF}:\n  ${text}")
endif()
file(WRITE ${STAMP} "ok\n")
