// tests/core/packs/texpack_lookup_test.cpp: the draw-time lookup over real LIBGPU uploads (the
// native VRAM mirror holds the CLUTs) and pack folders of PNG files the test writes: resolving
// draws to keys, palettes, the choice between entries, mods over the base pack, partial entries,
// and draws whose cache keys collide.
#include "core/host/base/paths.h"
#include "tests/core/packs/texpack_fixture.h"
#include <filesystem>
#include <gtest/gtest.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace fs = std::filesystem;

namespace {

// Follows a draw from its VRAM rectangle to the replacement image it gets. A test that needs
// images writes its files first, because texpack_test_restart is what reads the folders; uploads
// then give the texels an identity, texpack_resolve_draw turns a draw into a TexKey, and that key
// goes to texpack_has_replacement and texpack_lookup_image. The texpack functions take no handle,
// so their state and the host table outlast a single test; SetUp therefore installs again, resets
// the host table and makes the base folder anew.
class TexpackLookup : public ::testing::Test {
protected:
    void SetUp() override
    {
        texpack_test_install();
        texpack_test_host() = TexpackTestHost{};
        base = test_make_dir("base");
    }
    // The colour of an image's first pixel as 0xRRGGBB.
    static uint32_t first_rgb(const TexPackImage &img)
    {
        return (uint32_t)img.pixels[0] << 16 | (uint32_t)img.pixels[1] << 8 | img.pixels[2];
    }
    std::string base;
};

TEST_F(TexpackLookup, ResolvingDraws)
{
    texpack_test_restart(base);
    const std::vector<uint16_t> page = texpack_test_pattern(16, 64, 1);
    // VRAM is addressed in halfwords, and one halfword holds four texels at 4 bpp, so a width of
    // 16 gives 64 texels.
    texpack_test_load(512, 0, 16, 64, page);        // 64 x 64 texels at 4 bpp
    texpack_test_load(528, 0, 16, 64, texpack_test_pattern(16, 64, 2)); // its right neighbour
    const std::vector<uint16_t> clut_a = texpack_test_pattern(16, 1, 3), clut_b = texpack_test_pattern(16, 1, 4);
    texpack_test_load(0, 480, 16, 1, clut_a);
    texpack_test_load(0, 481, 16, 1, clut_b);

    TexKey untouched;
    // The fill pattern makes a write to the key visible: after the two inverted ranges below, the
    // key must still equal this copy byte for byte.
    memset(&untouched, 0x5A, sizeof untouched);
    TexKey key = untouched;
    EXPECT_EQ(texpack_resolve_draw(512, 0, 0, 480, 4, 9, 0, 8, 7, &key), 0) << "u_min > u_max";
    EXPECT_EQ(texpack_resolve_draw(512, 0, 0, 480, 4, 0, 9, 7, 8, &key), 0) << "v_min > v_max";
    EXPECT_EQ(memcmp(&key, &untouched, sizeof key), 0);
    // Texels 60 to 67 start in the halfword at 527 and end in the one at 528, where the neighbour
    // begins. A key names one upload only, so such a draw has none.
    EXPECT_EQ(texpack_resolve_draw(512, 0, 0, 480, 4, 60, 0, 67, 7, &key), 0) << "across two uploads";

    // The bounds are inclusive: u 8 to 23 is 16 texels and v 4 to 11 is 8 rows. The hash and id_w,
    // id_h describe the whole upload, while x, y, w and h describe the part drawn.
    ASSERT_EQ(texpack_resolve_draw(512, 0, 0, 480, 4, 8, 4, 23, 11, &key), 1);
    EXPECT_EQ(key.thash, XXH3_64bits(page.data(), page.size() * 2));
    // A 4 bpp palette has 16 colours of two bytes, hence 32 bytes hashed.
    EXPECT_EQ(key.phash, XXH3_64bits(clut_a.data(), 32));
    EXPECT_EQ(key.bpp, 4);
    EXPECT_EQ(key.x, 8);
    EXPECT_EQ(key.y, 4);
    EXPECT_EQ(key.w, 16);
    EXPECT_EQ(key.h, 8);
    EXPECT_EQ(key.id_w, 64);
    EXPECT_EQ(key.id_h, 64);
    TexKey other;
    ASSERT_EQ(texpack_resolve_draw(512, 0, 0, 481, 4, 8, 4, 23, 11, &other), 1);
    EXPECT_EQ(other.thash, key.thash);
    EXPECT_NE(other.phash, key.phash) << "another palette, another key";
    EXPECT_NE(texkey_hash(&other), texkey_hash(&key));

    // Page 4 columns in: at 4 bpp that is texel 16 of the upload; 16 bpp has no palette.
    ASSERT_EQ(texpack_resolve_draw(516, 0, 0, 480, 4, 0, 0, 3, 3, &key), 1);
    EXPECT_EQ(key.x, 16);
    // The page row adds to v, so y is 8 + 0. At 16 bpp a halfword is one texel, which makes the
    // same upload 16 wide instead of 64.
    ASSERT_EQ(texpack_resolve_draw(512, 8, 0, 480, 16, 2, 0, 5, 3, &key), 1);
    EXPECT_EQ(key.phash, 0u);
    EXPECT_EQ(key.x, 2);
    EXPECT_EQ(key.y, 8);
    EXPECT_EQ(key.id_w, 16);
}

// A cached resolution must be checked against the full draw, not its cache key alone. At 16 bpp
// the CLUT position does not affect the result, so it can be varied freely to force the collision.
TEST_F(TexpackLookup, CollidingDrawKeysResolveToTheirOwnIdentities)
{
    texpack_test_restart(base);
    const std::vector<uint16_t> top = texpack_test_pattern(4, 1, 7), below = texpack_test_pattern(4, 1, 8);
    texpack_test_load(640, 0, 4, 1, top);
    texpack_test_load(640, 1, 4, 1, below);
    // v_min 1 with CLUT x 0 and v_min 0 with CLUT x 1 make the same cache key.
    TexKey a, b;
    ASSERT_EQ(texpack_resolve_draw(640, 0, 0, 500, 16, 0, 1, 3, 1, &a), 1);
    ASSERT_EQ(texpack_resolve_draw(640, 0, 1, 500, 16, 0, 0, 3, 0, &b), 1);
    EXPECT_EQ(a.thash, XXH3_64bits(below.data(), 8));
    EXPECT_EQ(b.thash, XXH3_64bits(top.data(), 8));
    // Asking for the first draw again, after the second has used the same cache key, shows that
    // the second one's identity is not handed back.
    ASSERT_EQ(texpack_resolve_draw(640, 0, 0, 500, 16, 0, 1, 3, 1, &a), 1);
    EXPECT_EQ(a.thash, XXH3_64bits(below.data(), 8));
}

TEST_F(TexpackLookup, ChoiceBetweenEntries)
{
    const std::vector<uint16_t> page = texpack_test_pattern(64, 64, 9);
    const uint64_t th = XXH3_64bits(page.data(), page.size() * 2);
    // Two equal rectangles (the later in the listing wins, whichever it is), a smaller one
    // elsewhere holding the draw too (it wins), and a partial one at another place.
    ASSERT_EQ(texpack_test_png(base + "/" + texpack_key_name("p", th, 0, 0, 32, 32, 0, 16), 2, 2, 0x111111FFu), 0);
    ASSERT_EQ(texpack_test_png(base + "/" + texpack_key_name("q", th, 0, 0, 32, 32, 0, 16), 2, 2, 0x222222FFu), 0);
    ASSERT_EQ(texpack_test_png(base + "/" + texpack_key_name("s", th, 4, 4, 8, 8, 0, 16), 2, 2, 0x333333FFu), 0);
    ASSERT_EQ(texpack_test_png(base + "/" + texpack_key_name("t", th, 40, 40, 8, 8, 0, 16), 2, 2, 0x444444FFu), 0);
    texpack_test_restart(base);
    // Entries with equal rectangles are both kept and counted; the choice between them is made at
    // lookup.
    ASSERT_EQ(texpack_entry_count(), 4);
    std::vector<uint32_t> listed;
    // The order of a directory listing is unspecified, so the test reads it here instead of
    // assuming that q follows p. The label is the first letter of the file name, and s and t are
    // left out.
    for (const auto &de : fs::directory_iterator(base)) {
        const char c = de.path().filename().string()[0];
        if (c == 'p' || c == 'q') listed.push_back(c == 'p' ? 0x111111u : 0x222222u);
    }
    texpack_test_load(256, 256, 64, 64, page);
    const struct {
        const char *what;
        int u0, v0, u1, v1;
        int found, has;
        uint32_t rgb;
    } cases[] = {
        {"inside all but the partial one: the smallest", 5, 5, 10, 10, 1, 1, 0x333333},
        {"inside the two equal ones: the later", 20, 20, 30, 30, 1, 1, listed[1]},
        {"half inside the 40,40 one", 36, 36, 43, 43, 0, 1, 0},
        {"outside every entry", 50, 50, 60, 60, 0, 0, 0},
    };
    // A lookup needs an entry that holds the whole draw, while texpack_has_replacement also
    // accepts an overlap. The 40,40 entry covers texels 40 to 47, so a draw of 36 to 43 overlaps
    // it by four texels each way: has is 1 but found is 0.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TexKey key;
        ASSERT_EQ(texpack_resolve_draw(256, 256, 0, 0, 16, c.u0, c.v0, c.u1, c.v1, &key), 1);
        EXPECT_EQ(texpack_has_replacement(&key), c.has);
        TexPackImage img;
        ASSERT_EQ(texpack_lookup_image(&key, &img), c.found);
        if (c.found) { EXPECT_EQ(first_rgb(img), c.rgb); }
        // Misses are asked twice as well, so a remembered miss must not turn into a hit.
        ASSERT_EQ(texpack_lookup_image(&key, &img), c.found) << "the cached answer";
    }
}

TEST_F(TexpackLookup, NamedModEntryOverTheBasePackUntilDisabled)
{
    ASSERT_EQ(texpack_test_png(base + "/page.png", 4, 2, 0x0000FFFFu), 0);
    const std::string root = test_make_dir("modroot");
    fs::create_directories(root + "/textures");
    ASSERT_EQ(texpack_test_png(root + "/textures/page.png", 8, 4, 0xFF00FFFFu), 0);
    texpack_test_host().roots = {{root, "pink"}};
    texpack_test_host().enabled = {"pink"};
    texpack_test_restart(base);
    // The annotation names the same rectangle that is uploaded next; the name reaches the key and
    // matches page.png in both folders.
    texpack_annotate(768, 0, 32, 8, "page");
    texpack_test_load(768, 0, 32, 8, texpack_test_pattern(32, 8, 11));
    TexKey key;
    ASSERT_EQ(texpack_resolve_draw(768, 0, 0, 0, 16, 0, 0, 7, 7, &key), 1);
    ASSERT_STREQ(key.name, "page");
    TexPackImage img;
    ASSERT_EQ(texpack_lookup_image(&key, &img), 1);
    EXPECT_EQ(first_rgb(img), 0xFF00FFu);
    // The two files differ in size as well as colour: 8 wide is the mod's, 4 wide the base pack's.
    EXPECT_EQ(img.width, 8);
    EXPECT_EQ(img.x, 0);
    EXPECT_EQ(img.w, 32) << "a named image covers the whole identity";
    EXPECT_EQ(img.h, 8);

    texpack_test_host().enabled.clear();
    // There is no restart here. The raised host generation is what lets the next lookup, with the
    // same key, notice that the mod is off.
    texpack_test_host().generation++;
    ASSERT_EQ(texpack_lookup_image(&key, &img), 1);
    EXPECT_EQ(first_rgb(img), 0x0000FFu) << "the base pack's again";
}

TEST_F(TexpackLookup, BrokenFileFailsOnceAndDrawsStock)
{
    test_write_file(base + "/broken.png", "not a png at all");
    texpack_test_restart(base);
    texpack_annotate(900, 100, 8, 8, "broken");
    texpack_test_load(900, 100, 8, 8, texpack_test_pattern(8, 8, 12));
    TexKey key;
    ASSERT_EQ(texpack_resolve_draw(900, 100, 0, 0, 16, 0, 0, 7, 7, &key), 1);
    // The entry counts as a replacement by its file name alone; the bad content only shows when a
    // lookup tries to decode it.
    EXPECT_EQ(texpack_has_replacement(&key), 1);
    TexPackImage img;
    EXPECT_EQ(texpack_lookup_image(&key, &img), 0);
    // The second lookup runs after the failure is known and must still report no image.
    EXPECT_EQ(texpack_lookup_image(&key, &img), 0);
}

} // namespace
