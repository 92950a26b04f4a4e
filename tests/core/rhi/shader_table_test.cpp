// The embedded shader table: 35 rows in their fixed order, each written program embedded as
// valid Vulkan 1.0 SPIR-V, and exactly the programs not written yet without words.
#include "core/rhi/rhi_vulkan_internal.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>

// Walks the shader table row by row and checks its name, its embedded program and its size against
// the tree on disk. Whether a row should carry words is decided by looking for its GLSL source, so
// adding a shader source without embedding it fails here, as does the reverse. Rows with words are
// written to a scratch directory and handed to the external SPIR-V validator, whose exit code and
// output become the result.
TEST(ShaderTable, RowsInOrderAndValid)
{
    // Paired with the table by index, so a row inserted in the middle needs its name at the same
    // position here.
    static const char *const names[35] = {"quad.vert.spv",
                                          "quad.frag.spv",
                                          "quad_key.frag.spv",
                                          "psx_sample.vert.spv",
                                          "psx_scene.vert.spv",
                                          "psx_sample.frag.spv",
                                          "psx_scene.frag.spv",
                                          "psx_scene_key.frag.spv",
                                          "psx_key_cutout.frag.spv",
                                          "blit.frag.spv",
                                          "freeze_overlay.frag.spv",
                                          "resolve.frag.spv",
                                          "overlay_resolve.frag.spv",
                                          "shadow_decal.frag.spv",
                                          "shadow_decal_tex.vert.spv",
                                          "shadow_decal_tex.frag.spv",
                                          "prepass.vert.spv",
                                          "terrain_key.vert.spv",
                                          "occl_downsample.frag.spv",
                                          "hd_tex.frag.spv",
                                          "hd_tex_cutout.frag.spv",
                                          "postfx_fs.vert.spv",
                                          "raster_quantize.frag.spv",
                                          "psx_dither.frag.spv",
                                          "moby_rank.vert.spv",
                                          "moby_rank.frag.spv",
                                          "moby_rank_cutout.frag.spv",
                                          "terrain.vert.spv",
                                          "terrain.frag.spv",
                                          "terrain_prepass.frag.spv",
                                          "terrain_key_cache.frag.spv",
                                          "terrain_anim.vert.spv",
                                          "terrain_near.vert.spv",
                                          "devui.vert.spv",
                                          "devui.frag.spv"};
    const std::string dir = test_make_dir("spv");
    int embedded = 0;
    for (int i = 0; i < RHI_SHADER_COUNT; i++) {
        const rhi_shader_row &row = rhi_shader_table[i];
        SCOPED_TRACE(names[i]);
        // Fatal, because the source path and the output path below are both built from this name.
        ASSERT_STREQ(row.name, names[i]);
        // The GLSL source of the row: its name without ".spv".
        const std::string source =
            test_source_dir() + "/shaders/" + std::string(row.name, strlen(row.name) - 4);
        const bool written = std::filesystem::exists(source);
        EXPECT_EQ(row.words != nullptr, written) << source;
        EXPECT_EQ(row.size_bytes != 0, written);
        if (!row.words) continue;
        embedded++;
        // SPIR-V is a stream of 32-bit words, so a size that is not a multiple of 4 means a
        // truncated program.
        ASSERT_EQ(row.size_bytes % 4, 0u);
        // The SPIR-V magic number; words embedded in the wrong byte order would read 0x03022307.
        EXPECT_EQ(row.words[0], 0x07230203u);
        const std::string path = dir + "/" + row.name;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the validator opens it.
        std::ofstream(path, std::ios::binary)
            .write((const char *)row.words, (std::streamsize)row.size_bytes);
        const RunResult r = test_run({TD_SPIRV_VAL, "--target-env", "vulkan1.0", path}, dir);
        EXPECT_EQ(r.exit_code, 0) << r.output;
    }
    // Guards against an empty pass: with no sources found and no words embedded, every row above
    // would agree with itself.
    EXPECT_GE(embedded, 4); // quad.vert, quad.frag, psx_sample.vert, blit.frag at least
}
