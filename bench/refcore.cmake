# RefCore's graphics: parse and batch an ordering table, and scene rate on llvmpipe.
if(TARGET refcore)
  add_executable(bench_refcore_graphics refcore_graphics_bench.cpp)
  target_link_libraries(bench_refcore_graphics PRIVATE refcore refcore_standalone benchmark::benchmark)
endif()
