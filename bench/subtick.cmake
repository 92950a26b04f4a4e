# subtick_bench: read32 through the sub-tick view with 2,048 spans staged, and of a region no
# span touches with 16 staged elsewhere, against the default read32 on the same addresses, and
# staging 2,048 spans of 128 bytes against memcpy of the bytes.
if(TARGET td_native)
  add_executable(subtick_bench ${CMAKE_CURRENT_LIST_DIR}/subtick_bench.cpp)
  target_link_libraries(subtick_bench PRIVATE td_native)
endif()
