# The mod build: the build key of a 4 MiB source set against sha256sum of the same files, and
# the build decision for 32 up-to-date mods.
add_executable(mods_build_bench ${CMAKE_CURRENT_LIST_DIR}/mods_build_bench.cpp)
target_link_libraries(mods_build_bench PRIVATE td_mods td_host_base benchmark::benchmark)
target_compile_definitions(mods_build_bench PRIVATE TD_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
# The override dispatch: with no enabled link against an empty call, and a call through two
# links against call_by_address of the same function, each side alternating with its reference.
add_executable(mods_dispatch_bench ${CMAKE_CURRENT_LIST_DIR}/mods_dispatch_bench.cpp)
target_link_libraries(mods_dispatch_bench PRIVATE td_mods td_runtime benchmark::benchmark)
# The guest arena's savestate section at its fullest, written and applied, against memcpy.
add_executable(mods_arena_bench ${CMAKE_CURRENT_LIST_DIR}/mods_arena_bench.cpp)
target_link_libraries(mods_arena_bench PRIVATE td_mods)
# The ImGui table: a million guarded calls in a section against the same calls made directly.
add_executable(mod_imgui_bench ${CMAKE_CURRENT_LIST_DIR}/mod_imgui_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/mod_imgui_bench_table.cpp)
target_link_libraries(mod_imgui_bench PRIVATE td_mods)
# The material resolver over 255 live materials against a plain loop of the same tests, and a
# cache-hit shader registration against fread of the same .spv.
add_executable(mod_materials_bench ${CMAKE_CURRENT_LIST_DIR}/mod_materials_bench.cpp)
target_link_libraries(mod_materials_bench PRIVATE td_mods)
target_include_directories(mod_materials_bench PRIVATE ${CMAKE_SOURCE_DIR}/recomp/src)
target_compile_definitions(mod_materials_bench PRIVATE TD_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
