// tests/core/packs/texpack_dump_test.cpp: the texture dump over textures the test uploads through
// LIBGPU: regions merged into one growing file, regions dumped once, enlarged HUD images, the
// colour rule at 4 bpp, and dumped files working unchanged as pack files.
#include "tests/core/packs/texpack_fixture.h"
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

std::vector<std::string> files_in(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class TexpackDump : public ::testing::Test {
protected:
    void SetUp() override
    {
        texpack_test_install();
        texpack_test_host() = TexpackTestHost{};
        dump = test_make_dir("dump-out");
        setenv("TINDREL_TEXPACK_DUMP_DIR", dump.c_str(), 1);
        texpack_dump_reset_for_test();
        texpack_test_restart(test_make_dir("dump-base"));
    }
    void TearDown() override
    {
        unsetenv("TINDREL_TEXPACK_DUMP_DIR");
        texpack_dump_reset_for_test();
    }
    // Resolves and dumps a 16-bpp draw of the page at (tp_x, 0) over texels u0..u1, v0..v1.
    TexKey draw16(int tp_x, int u0, int v0, int u1, int v1, int category = 0, int sx = 1, int sy = 1)
    {
        TexKey key = {};
        EXPECT_EQ(texpack_resolve_draw(tp_x, 0, 0, 0, 16, u0, v0, u1, v1, &key), 1);
        texpack_dump_draw(&key, tp_x, 0, 0, 0, u0, v0, category, sx, sy);
        return key;
    }
    std::string dump;
};

TEST_F(TexpackDump, RegionsOfOneTextureMergeIntoOneFile)
{
    texpack_test_load(512, 0, 64, 16, texpack_test_pattern(64, 16, 5));
    const TexKey a = draw16(512, 0, 0, 7, 7);
    const TexKey b = draw16(512, 32, 0, 39, 7);
    const std::string na = texpack_key_name("world", a.thash, 0, 0, 8, 8, 0, 16);
    const std::string nb = texpack_key_name("world", b.thash, 32, 0, 8, 8, 0, 16);
    ASSERT_EQ(files_in(dump), (std::vector<std::string>{na, nb}));

    // Drawn again: already on disk, nothing is written (the removed file stays away).
    fs::remove(dump + "/" + na);
    draw16(512, 2, 2, 5, 5);
    EXPECT_EQ(files_in(dump), std::vector<std::string>{nb});

    // A draw overlapping both regions: one file of the union, the other one deleted.
    draw16(512, 4, 0, 35, 3);
    const std::string merged = texpack_key_name("world", a.thash, 0, 0, 40, 8, 0, 16);
    ASSERT_EQ(files_in(dump), std::vector<std::string>{merged});
    int w = 0, h = 0;
    uint8_t *px = texpack_png_decode_file((dump + "/" + merged).c_str(), &w, &h);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(w, 40);
    EXPECT_EQ(h, 8);
    // Texel (33, 5) of the upload, converted by the colour rule.
    const uint16_t c = texpack_test_pattern(64, 16, 5)[5 * 64 + 33];
    const uint8_t *p = px + (5 * 40 + 33) * 4;
    EXPECT_EQ(p[0], (uint8_t)(((c & 31) << 3) | ((c & 31) >> 2)));
    EXPECT_EQ(p[2], (uint8_t)((((c >> 10) & 31) << 3) | (((c >> 10) & 31) >> 2)));
    EXPECT_EQ(p[3], c == 0 ? 0 : (c & 0x8000) ? 128 : 255);
    texpack_png_free(px);
}

TEST_F(TexpackDump, HudDrawsAreEnlargedByTheirScale)
{
    texpack_test_load(576, 0, 16, 16, texpack_test_pattern(16, 16, 6));
    const TexKey k = draw16(576, 0, 0, 9, 4, 2, 3, 4);
    const std::string name = texpack_key_name("hud", k.thash, 0, 0, 10, 5, 0, 16);
    ASSERT_EQ(files_in(dump), std::vector<std::string>{name});
    int w = 0, h = 0;
    uint8_t *px = texpack_png_decode_file((dump + "/" + name).c_str(), &w, &h);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(w, 30);
    EXPECT_EQ(h, 20);
    EXPECT_EQ(memcmp(px + (7 * 30 + 29) * 4, px + (4 * 30 + 27) * 4, 4), 0) << "nearest neighbour of texel (9, 1)";
    texpack_png_free(px);
    draw16(576, 0, 8, 1, 9, 40);
    EXPECT_TRUE(fs::exists(dump + "/" + texpack_key_name("other", k.thash, 0, 8, 2, 2, 0, 16)));
}

TEST_F(TexpackDump, FourBitTexelsFollowTheColourRuleAndDumpsArePackFiles)
{
    // Indices 0, 1, 2, 3 in the first word of an 8 x 1 texel texture; CLUT entries 0 (transparent
    // black), bit 15 with red 16, plain red, plain blue.
    texpack_test_load(640, 0, 2, 1, {0x3210, 0x3210});
    texpack_test_load(0, 500, 16, 1, {0, 0x8010, 31, 31 << 10, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
    TexKey key = {};
    ASSERT_EQ(texpack_resolve_draw(640, 0, 0, 500, 4, 0, 0, 3, 0, &key), 1);
    texpack_dump_draw(&key, 640, 0, 0, 500, 0, 0, 1, 1, 1);
    const std::string name = texpack_key_name("actor", key.thash, 0, 0, 4, 1, key.phash, 4);
    ASSERT_EQ(files_in(dump), std::vector<std::string>{name});
    int w = 0, h = 0;
    uint8_t *px = texpack_png_decode_file((dump + "/" + name).c_str(), &w, &h);
    ASSERT_NE(px, nullptr);
    ASSERT_EQ(w, 4);
    const uint8_t want[16] = {0, 0, 0, 0, 132, 0, 0, 128, 255, 0, 0, 255, 0, 0, 255, 255};
    EXPECT_EQ(memcmp(px, want, 16), 0);
    texpack_png_free(px);

    // A 16-bpp dump too; both files moved unchanged into a pack folder replace their draws.
    texpack_test_load(704, 0, 8, 8, texpack_test_pattern(8, 8, 9));
    draw16(704, 0, 0, 7, 7, 10);
    const std::string pack = test_make_dir("dump-pack");
    for (const std::string &f : files_in(dump)) fs::copy_file(dump + "/" + f, pack + "/" + f);
    texpack_test_restart(pack);
    ASSERT_EQ(texpack_entry_count(), 2);
    texpack_test_load(640, 0, 2, 1, {0x3210, 0x3210});
    texpack_test_load(0, 500, 16, 1, {0, 0x8010, 31, 31 << 10, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
    texpack_test_load(704, 0, 8, 8, texpack_test_pattern(8, 8, 9));
    TexPackImage img;
    ASSERT_EQ(texpack_resolve_draw(640, 0, 0, 500, 4, 0, 0, 3, 0, &key), 1);
    EXPECT_EQ(texpack_lookup_image(&key, &img), 1);
    ASSERT_EQ(texpack_resolve_draw(704, 0, 0, 0, 16, 0, 0, 7, 7, &key), 1);
    EXPECT_EQ(texpack_lookup_image(&key, &img), 1);
    EXPECT_EQ(img.width, 8);
}

} // namespace
