# Shared build helpers: warnings, sanitizers, test and fuzz target helpers.

function(td_common_flags)
  # Warnings are errors in our own code; outside sources compiled here (volk) opt out with -w.
  add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
  if(TD_WERROR)
    add_compile_options(-Werror)
  endif()
  if(TD_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
    add_compile_definitions(TD_SANITIZE=1)
  endif()
  if(TD_TSAN)
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
    add_compile_definitions(TD_TSAN=1)
  endif()
  if(TD_FUZZ)
    # Every library is instrumented for coverage; only the fuzz targets link the fuzzer main.
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
    add_compile_definitions(TD_SANITIZE=1 TD_FUZZ=1)
  endif()
endfunction()

# The leak checker's suppressions: allocations the GL and Vulkan drivers, their LLVM and the
# other outside libraries keep past the end of a run. Our own leaks still fail a test.
set(TD_LSAN_ENV
  "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/lsan.supp:print_suppressions=0")
# The thread checker's options: scripts/test's (a test's own TSAN_OPTIONS replace them) and the
# suppressions of races and lock orders inside lavapipe and the validation layer, which are not
# instrumented. Our own races still fail a test.
set(TD_TSAN_ENV "TSAN_OPTIONS=report_thread_leaks=0:halt_on_error=1:suppressions=${CMAKE_SOURCE_DIR}/tests/support/tsan.supp")

# td_add_gtest(NAME SOURCES a.cpp ... [LIBS lib ...] [ENV K=V ...] [TIMEOUT s] [LABELS l ...]
#              [XVFB] [SHARDS n])
# One test executable per folder or module; it runs inside its own temporary HOME (see
# tests/support/test_env.cpp). XVFB runs it inside its own X server (tests/support/xvfb-exec).
# SHARDS splits a long executable's tests into n CTest tests, NAME_shard0 .. (GoogleTest's own
# sharding), so they run side by side instead of one after another.
function(td_add_gtest name)
  cmake_parse_arguments(T "XVFB" "TIMEOUT;SHARDS" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE td_test_support ${T_LIBS} GTest::gtest Threads::Threads)
  set(command $<TARGET_FILE:${name}>)
  if(T_XVFB)
    set(command ${CMAKE_SOURCE_DIR}/tests/support/xvfb-exec $<TARGET_FILE:${name}>)
  endif()
  if(NOT T_SHARDS OR T_SHARDS LESS 2)
    td_add_gtest_run(${name} "${command}" "")
    return()
  endif()
  math(EXPR last "${T_SHARDS} - 1")
  foreach(i RANGE ${last})
    td_add_gtest_run(${name}_shard${i} "${command}"
      "GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${i}")
  endforeach()
endfunction()

# One CTest test of a td_add_gtest executable, with the caller's T_ variables.
macro(td_add_gtest_run test command shard_env)
  add_test(NAME ${test} COMMAND ${command})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set(demo_env "")
  if(TD_DEMO_DIR)
    set(demo_env "TD_DEMO_DIR=${TD_DEMO_DIR}")
  endif()
  set(leak_env "")
  if(TD_SANITIZE)
    set(leak_env "${TD_LSAN_ENV}")
  elseif(TD_TSAN)
    set(leak_env "${TD_TSAN_ENV}")
  endif()
  # The declared limit says which tests run long: CTest starts the costliest first, so on a
  # fresh build tree (no timings of an earlier run yet) the long ones do not start last.
  set_tests_properties(${test} PROPERTIES TIMEOUT ${T_TIMEOUT} COST ${T_TIMEOUT}
    ENVIRONMENT "TD_SOURCE_DIR=${CMAKE_SOURCE_DIR};TD_BINARY_DIR=${CMAKE_BINARY_DIR};${demo_env};${leak_env};${shard_env};${T_ENV}")
  if(T_LABELS)
    set_tests_properties(${test} PROPERTIES LABELS "${T_LABELS}")
  endif()
endmacro()

# td_add_fuzz(NAME SOURCES a.cpp ... [LIBS lib ...] [CORPUS dir] [SECONDS n])
# Only in the fuzz configuration; the test runs the target briefly over its seed corpus.
function(td_add_fuzz name)
  cmake_parse_arguments(F "" "CORPUS;SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT TD_FUZZ)
    return()
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS 5)
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
      sh -c "mkdir -p '${work}' && exec \"$0\" -max_total_time=${F_SECONDS} -timeout=10 -rss_limit_mb=2048 '${work}' ${F_CORPUS}"
      $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES TIMEOUT 120 LABELS fuzz)
endfunction()
