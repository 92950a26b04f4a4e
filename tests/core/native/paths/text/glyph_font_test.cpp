// The glyph font on a real guest image: the demo font's format-1 models harvested into the
// slots, models that fail their checks, the dash, the packed format with its cache file, the
// cache file's rejections and the cache path.
#include "core/host/base/game_identity.h"
#include "core/host/base/paths.h"
#include "core/native/game_profile.h"
#include "core/native/native_state.h"
#include "core/native/paths/text/glyph_font.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/guest_fixture_font.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

// Checks how glyph_harvest fills the glyph slots, from font models in guest RAM or from a cache
// file. A test lays a font in the guest image, harvests, and reads the slots, the source and the
// log. The font state is global and a loaded font is kept, so another harvest changes nothing
// until glyph_font_reset_for_test has run. With the packed format the harvest prefers the file at
// glyph_cache_path, falls back to RAM when the file is rejected, and writes the file after reading
// RAM. Setting TINDREL_FONT_CACHE to 0 leaves RAM as the source.
const uint32_t HEAP = 0x80100000u, FONT_TABLE = 0x00180000u, HEAP2 = 0x80190000u;

class GlyphFontTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gf_reset();
        glyph_font_reset_for_test();
        game_profile_set_for_test(nullptr);
        unsetenv("TINDREL_FONT_CACHE");
        g_native.headless = 0;
    }
    void TearDown() override
    {
        game_profile_set_for_test(nullptr);
        unsetenv("TINDREL_FONT_CACHE");
        glyph_font_reset_for_test();
    }
    // This game's profile with the packed font behind class-table word 0.
    void use_format2(void)
    {
        // Starts from the current profile, so model numbers and the other fields stay as they are.
        // It is a member and not a local, since the override is given its address and is used
        // after this method returns.
        profile2 = game_profile();
        profile2.glyph_mode = 2;
        profile2.glyph_table_slot = 0;
        profile2.glyph_model_offset = 8;
        game_profile_set_for_test(&profile2);
        gf_font2_demo(FONT_TABLE, 0, 8, HEAP2);
    }
    GameProfile profile2;
};

int present_count(void)
{
    int n = 0;
    for (int i = 0; i < GLYPH_SLOTS; i++) n += glyph_slots()[i].present;
    return n;
}

TEST_F(GlyphFontTest, DemoFontHarvestsDigitsLettersTwoRowsAndTheDash)
{
    gf_font1_demo(HEAP);
    glyph_harvest(gf_cpu());
    ASSERT_TRUE(glyph_font_loaded());
    EXPECT_EQ(glyph_font_source(), GLYPH_SOURCE_RAM);
    EXPECT_EQ(present_count(), 39);
    const GlyphSlot *s = glyph_slots();
    for (int i = 0; i < 36; i++) EXPECT_TRUE(s[i].present) << i;
    // '/' is row 1 and '.' row 5 of the extra rows; %, ?, +, ^ and ' have no glyph.
    EXPECT_TRUE(s[37].present);
    EXPECT_TRUE(s[41].present);
    for (int i : {36, 38, 39, 40, 42, 43, (int)GLYPH_BOX}) EXPECT_FALSE(s[i].present) << i;
    EXPECT_TRUE(s[GLYPH_DASH].present);
    EXPECT_EQ(glyph_widest_digit(), 90);
    // The '.' is one pixel at the bottom middle: one box.
    EXPECT_EQ(s[41].vertex_count, 8);
    EXPECT_EQ(s[41].face_count, 6);
    // Pixel columns are 30 units wide, so the middle one of three runs from 30 to 60.
    EXPECT_EQ(s[41].min_x, 30);
    EXPECT_EQ(s[41].max_x, 60);
    // Digit 8 is all 13 lit pixels' boxes, x from 0 to 90, y from -150 to 0, z 0 and 16.
    const GlyphSlot &eight = s[8];
    EXPECT_EQ(eight.vertex_count, 13 * 8);
    int miny = 0, maxy = -999, minz = 999, maxz = -999;
    for (int i = 0; i < eight.vertex_count; i++) {
        miny = std::min(miny, (int)eight.y[i]);
        maxy = std::max(maxy, (int)eight.y[i]);
        minz = std::min(minz, (int)eight.z[i]);
        maxz = std::max(maxz, (int)eight.z[i]);
    }
    EXPECT_EQ(miny, -150);
    EXPECT_EQ(maxy, 0);
    EXPECT_EQ(minz, 0);
    EXPECT_EQ(maxz, 16);
    EXPECT_EQ(eight.faces[1][0], 5);
    EXPECT_EQ(eight.normals[1][2], -127);
    // Once loaded the slots stay, whatever guest memory does.
    gf_font_class_entry(game_profile().glyph_first_model + 8, 0);
    glyph_harvest(gf_cpu());
    EXPECT_TRUE(glyph_slots()[8].present);
}

TEST_F(GlyphFontTest, NotResidentLeavesTheFontUnloaded)
{
    glyph_harvest(gf_cpu());
    EXPECT_FALSE(glyph_font_loaded());
    gf_font1_demo(HEAP);
    glyph_harvest(gf_cpu());
    EXPECT_TRUE(glyph_font_loaded());
}

TEST_F(GlyphFontTest, ModelFailingItsChecksLeavesOnlyThatGlyphAbsent)
{
    GfFontVertex v[129] = {};
    GfFontFace f[1] = {{{0, 1, 2, 2}, {0, 0, 127}}};
    struct Case {
        const char *name;
        int digit;
        int vertex_count;
    } cases[] = {{"129 vertices", 3, 129}, {"count byte 0", 5, 0}, {"digit 0 with 129", 0, 129}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        gf_reset();
        glyph_font_reset_for_test();
        // The demo returns the first address behind its data. The faulty model goes there and the
        // digit's class entry is pointed at it, so the other glyphs stay untouched.
        const uint32_t end = gf_font1_demo(HEAP);
        gf_font_class_entry(game_profile().glyph_first_model + (uint32_t)c.digit, end);
        gf_font1_model(end, v, 3, f, 1, c.vertex_count);
        glyph_harvest(gf_cpu());
        ASSERT_TRUE(glyph_font_loaded());
        EXPECT_FALSE(glyph_slots()[c.digit].present);
        // The dash is built from digit 0, so losing that digit costs two of the 39 glyphs, while
        // losing another digit costs one.
        EXPECT_EQ(present_count(), c.digit == 0 ? 37 : 38);
        EXPECT_EQ(glyph_slots()[GLYPH_DASH].present, c.digit != 0);
    }
}

TEST_F(GlyphFontTest, DashCornersFollowTheDigitZerosHeight)
{
    // With H = maxy - miny, the four cases fit W = H / 2 and T = H / 8, both at least 1, then y0 =
    // maxy - H / 2 - T / 2 and y1 = y0 + T, in whole-number division. For H 16: W 8, T 2, y0 = 0 -
    // 8 - 1 = -9 and y1 = -7.
    struct Case {
        int miny, maxy; // two vertices' y; x -2 for an odd y, else 0
        int w, y0, y1;
    } cases[] = {
        {-1, 0, 1, 0, 1},    // H 1: W 1, T 1
        {-6, 1, 3, -2, -1},  // H 7: W 3, T 1, Y0 = 1 - 3
        {-8, 0, 4, -4, -3},  // H 8: W 4, T 1, D 0
        {-16, 0, 8, -9, -7}, // H 16: T 2, D -1
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.maxy - c.miny);
        gf_reset();
        glyph_font_reset_for_test();
        GfFontVertex v[2] = {{(int16_t)((c.miny & 1) ? -2 : 0), (int16_t)c.miny, 0},
                             {(int16_t)((c.maxy & 1) ? -2 : 0), (int16_t)c.maxy, 16}};
        GfFontFace f[1] = {{{0, 1, 1, 1}, {0, 0, 127}}};
        gf_font_class_entry(game_profile().glyph_first_model, HEAP);
        gf_font1_model(HEAP, v, 2, f, 1);
        glyph_harvest(gf_cpu());
        const GlyphSlot &d = glyph_slots()[GLYPH_DASH];
        ASSERT_TRUE(d.present);
        ASSERT_EQ(d.vertex_count, 8);
        EXPECT_EQ(d.face_count, 6);
        EXPECT_EQ(d.min_x, 0);
        EXPECT_EQ(d.max_x, c.w);
        // The corner number is a set of bits: 1 picks the right side, 2 picks y1 and 4 picks z 0.
        // Corner 5 is therefore (W, y0, 0).
        for (int k = 0; k < 8; k++) {
            EXPECT_EQ(d.x[k], (k & 1) ? c.w : 0) << k;
            EXPECT_EQ(d.y[k], (k & 2) ? c.y1 : c.y0) << k;
            EXPECT_EQ(d.z[k], (k & 4) ? 0 : 16) << k;
        }
        EXPECT_EQ(d.faces[2][0], 4);
        EXPECT_EQ(d.normals[4][1], -127);
    }
    // A flat digit 0 (all z equal) gives no dash.
    gf_reset();
    glyph_font_reset_for_test();
    GfFontVertex flat[2] = {{0, -8, 0}, {0, 0, 0}};
    GfFontFace f[1] = {{{0, 1, 1, 1}, {0, 0, 127}}};
    gf_font_class_entry(game_profile().glyph_first_model, HEAP);
    gf_font1_model(HEAP, flat, 2, f, 1);
    glyph_harvest(gf_cpu());
    EXPECT_TRUE(glyph_slots()[0].present);
    EXPECT_FALSE(glyph_slots()[GLYPH_DASH].present);
}

TEST_F(GlyphFontTest, ModelNumbersOfTheGlyphIndices)
{
    // Digits count up from 260 and letters from 426, so index 35 is 426 + 25 = 451. From 36 on the
    // profile's extra table decides, and an index without an entry gives -1.
    EXPECT_EQ(glyph_model_for(0), 260);
    EXPECT_EQ(glyph_model_for(9), 269);
    EXPECT_EQ(glyph_model_for(10), 426);
    EXPECT_EQ(glyph_model_for(35), 451);
    EXPECT_EQ(glyph_model_for(37), 277);
    EXPECT_EQ(glyph_model_for(42), 76);
    EXPECT_EQ(glyph_model_for(43), -1);
    EXPECT_EQ(glyph_model_for(GLYPH_BOX), -1);
    GameProfile p = game_profile();
    // A character of 0 ends the extra table. Entry 2 is glyph 38, so 37 still resolves, while 38
    // and also 41 behind it give -1.
    p.glyph_extra[2].character = 0;
    game_profile_set_for_test(&p);
    EXPECT_EQ(glyph_model_for(37), 277);
    EXPECT_EQ(glyph_model_for(38), -1);
    EXPECT_EQ(glyph_model_for(41), -1);
}

TEST_F(GlyphFontTest, PackedFontWritesTheCacheAndTheNextRunLoadsIt)
{
    paths_set_portable(0);
    use_format2();
    std::string log = test_capture_stderr([] { glyph_harvest(gf_cpu()); });
    ASSERT_TRUE(glyph_font_loaded());
    EXPECT_EQ(glyph_font_source(), GLYPH_SOURCE_RAM);
    EXPECT_EQ(present_count(), 39);
    const char *path = glyph_cache_path();
    ASSERT_NE(path, nullptr);
    const std::string name = std::string("font-") + kelto_game_id() + ".bin";
    EXPECT_EQ(std::string(path).substr(strlen(path) - name.size()), name);
    EXPECT_NE(log.find("glyph cache written: "), std::string::npos) << log;
    // The packed vertices as the format gives them: y 0..150, z 0 and -16.
    const GlyphSlot eight = glyph_slots()[8];
    EXPECT_EQ(eight.y[2], 30);
    EXPECT_EQ(eight.z[0], -16);
    EXPECT_EQ(eight.normals[1][2], -127);
    EXPECT_EQ(eight.face_count, 13 * 6);

    // The next run: nothing resident, the font comes from the file.
    glyph_font_reset_for_test();
    gf_reset();
    log = test_capture_stderr([] { glyph_harvest(gf_cpu()); });
    ASSERT_TRUE(glyph_font_loaded());
    EXPECT_EQ(glyph_font_source(), GLYPH_SOURCE_FILE);
    EXPECT_NE(log.find("glyph cache loaded: "), std::string::npos) << log;
    EXPECT_EQ(present_count(), 39);
    // Compares the whole slot, so vertices, faces, normals, counts and bounds have to come through
    // the file unchanged.
    EXPECT_EQ(memcmp(&glyph_slots()[8], &eight, sizeof eight), 0);
    EXPECT_EQ(glyph_widest_digit(), 90);
}

TEST_F(GlyphFontTest, PackedFontNeedsEveryDigitAndLetter)
{
    use_format2();
    setenv("TINDREL_FONT_CACHE", "0", 1);
    // Letter Q's pointer without bit 31: the harvest stops and is tried again.
    const uint32_t entry = (FONT_TABLE | 0x80000000u) + 8 + 4u * (game_profile().glyph_letter_model + 16);
    const uint32_t q = gf_read32(entry);
    gf_write32(entry, q & 0x7FFFFFFFu);
    glyph_harvest(gf_cpu());
    // Format 1 drops a bad model and keeps the rest; the packed font is taken whole or not at all.
    EXPECT_FALSE(glyph_font_loaded());
    gf_write32(entry, q);
    glyph_harvest(gf_cpu());
    EXPECT_TRUE(glyph_font_loaded());
}

// A valid cache file of the packed demo font.
std::vector<uint8_t> valid_cache(void)
{
    // The font must be loaded already, since the serialiser writes out the current slots. The
    // buffer starts at the largest size and is cut to the length returned.
    std::vector<uint8_t> b(GLYPH_CACHE_MAX);
    b.resize(glyph_cache_serialise(b.data(), b.size()));
    return b;
}

void put32(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    // Low byte first: 45 is stored as 2D 00 00 00. The four bytes must already exist, as nothing
    // here grows the vector.
    for (int i = 0; i < 4; i++) b[at + i] = (uint8_t)(v >> (8 * i));
}

// Recomputes the payload length and hash after an edit of the payload.
void reseal(std::vector<uint8_t> &b)
{
    // The length sits at 32, the low half of the hash at 36 and the high half at 40. The hash
    // covers the payload alone, so an edit of the header needs no reseal.
    put32(b, 32, (uint32_t)(b.size() - GLYPH_CACHE_HEADER));
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = GLYPH_CACHE_HEADER; i < b.size(); i++) {
        h ^= b[i];
        h *= 0x100000001b3ull;
    }
    put32(b, 36, (uint32_t)h);
    put32(b, 40, (uint32_t)(h >> 32));
}

TEST_F(GlyphFontTest, CacheRejectionsFallBackToTheHarvest)
{
    use_format2();
    setenv("TINDREL_FONT_CACHE", "0", 1);
    glyph_harvest(gf_cpu());
    ASSERT_TRUE(glyph_font_loaded());
    const std::vector<uint8_t> good = valid_cache();
    ASSERT_GT(good.size(), 1000u);
    const size_t slot0 = GLYPH_CACHE_HEADER;
    // The reason is the word the log must give. Payload edits call reseal where a later check is
    // meant to catch them, since the checksum would otherwise reject the file first.
    struct Case {
        const char *reason;
        std::function<void(std::vector<uint8_t> &)> edit;
    } cases[] = {
        {"length", [](std::vector<uint8_t> &b) { b.resize(GLYPH_CACHE_HEADER); }},
        {"size", [](std::vector<uint8_t> &b) { b.resize(GLYPH_CACHE_MAX + 1); }},
        {"size", [](std::vector<uint8_t> &b) { b.resize(GLYPH_CACHE_HEADER - 1); }},
        {"magic", [](std::vector<uint8_t> &b) { b[3] = 'X'; }},
        {"version", [](std::vector<uint8_t> &b) { put32(b, 4, 2); }},
        {"disc", [](std::vector<uint8_t> &b) { b[8] ^= 1; }},
        {"descriptor", [](std::vector<uint8_t> &b) { put32(b, 24, 1); }},
        {"descriptor", [](std::vector<uint8_t> &b) { put32(b, 28, 45); }},
        {"checksum", [](std::vector<uint8_t> &b) { b.back() ^= 1; }},
        {"truncated",
         [](std::vector<uint8_t> &b) {
             // An empty slot takes 3 bytes, so 30 zero bytes make ten empty records and the data
             // runs out before the remaining slots.
             b.resize(GLYPH_CACHE_HEADER + 3 * 10);
             for (size_t i = GLYPH_CACHE_HEADER; i < b.size(); i++) b[i] = 0;
             reseal(b);
         }},
        {"glyph bounds",
         [slot0](std::vector<uint8_t> &b) {
             b[slot0 + 1] = 129;
             reseal(b);
         }},
        {"glyph bounds",
         [slot0](std::vector<uint8_t> &b) {
             b[slot0 + 2] = 0;
             reseal(b);
         }},
        {"no digit 0",
         [slot0](std::vector<uint8_t> &b) {
             // A record is 3 bytes plus 6 per vertex and 10 per face; 8 vertices and 6 faces make
             // 3 + 48 + 60 = 111. The size has to be worked out before the counts are zeroed. What
             // stays is a well-formed empty record, so the rejection is about digit 0 itself.
             const size_t n = 3 + (size_t)b[slot0 + 1] * 6 + (size_t)b[slot0 + 2] * 10;
             b.erase(b.begin() + (long)slot0 + 3, b.begin() + (long)(slot0 + n));
             b[slot0] = b[slot0 + 1] = b[slot0 + 2] = 0;
             reseal(b);
         }},
    };
    const std::string dir = test_make_dir("glyph-cache");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        std::vector<uint8_t> b = good;
        c.edit(b);
        const std::string path = dir + "/font.bin";
        test_write_file(path, std::string(b.begin(), b.end()));
        // Without the reset the font of the round before would still be loaded and the new file
        // would not be tried.
        glyph_font_reset_for_test();
        setenv("TINDREL_FONT_CACHE", path.c_str(), 1);
        const std::string log = test_capture_stderr([] { glyph_harvest(gf_cpu()); });
        const std::string want = "glyph cache " + path + " rejected (" + c.reason + ")";
        EXPECT_NE(log.find(want), std::string::npos) << log;
        ASSERT_TRUE(glyph_font_loaded());
        EXPECT_EQ(glyph_font_source(), GLYPH_SOURCE_RAM);
    }
    // The valid file loads; bytes after the last record are ignored.
    std::vector<uint8_t> b = good;
    b.push_back(0xEE);
    b.push_back(0xEE);
    // Length and hash have to take in the two extra bytes, or those checks would fail before the
    // records are read.
    reseal(b);
    glyph_font_reset_for_test();
    EXPECT_EQ(glyph_cache_load_bytes(b.data(), b.size(), "mem"), 1);
    EXPECT_EQ(glyph_font_source(), GLYPH_SOURCE_FILE);
}

TEST_F(GlyphFontTest, ShortWriteRemovesTheFile)
{
    use_format2();
    const std::string path = test_make_dir("glyph-short") + "/font.bin";
    setenv("TINDREL_FONT_CACHE", path.c_str(), 1);
    std::string log;
    // The cache file is over 1000 bytes, so a limit of 100 cuts the write short. The font itself
    // comes from RAM and loads all the same.
    test_with_file_size_limit(100, [&] { log = test_capture_stderr([] { glyph_harvest(gf_cpu()); }); });
    EXPECT_TRUE(glyph_font_loaded());
    EXPECT_NE(log.find("short write, removed " + path), std::string::npos) << log;
    EXPECT_EQ(fopen(path.c_str(), "rb"), nullptr);
    EXPECT_EQ(fopen((path + ".tmp").c_str(), "rb"), nullptr);
}

TEST_F(GlyphFontTest, CachePathFromTheVariableOrTheCacheFolder)
{
    // The exact value 0 turns the cache off; 00 is an ordinary path. An explicit path holds even
    // in a headless run, where an empty or unset variable gives none.
    struct Case {
        const char *value; // null: unset
        int headless;
        const char *want;  // null: no path; "" the cache folder's file
    } cases[] = {
        {"0", 0, nullptr},
        {"00", 0, "00"},
        {"/x/font.bin", 1, "/x/font.bin"},
        {"", 1, nullptr},
        {nullptr, 1, nullptr},
        {nullptr, 0, ""},
    };
    paths_set_portable(0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        glyph_font_reset_for_test();
        if (c.value) setenv("TINDREL_FONT_CACHE", c.value, 1);
        else unsetenv("TINDREL_FONT_CACHE");
        g_native.headless = (uint8_t)c.headless;
        const char *p = glyph_cache_path();
        if (!c.want) {
            EXPECT_EQ(p, nullptr);
        } else if (*c.want) {
            ASSERT_NE(p, nullptr);
            EXPECT_STREQ(p, c.want);
        } else {
            ASSERT_NE(p, nullptr);
            char dir[1024];
            ASSERT_EQ(paths_dir_for("cache", dir, sizeof dir, 0), 0);
            EXPECT_EQ(std::string(p), std::string(dir) + "/font-" + kelto_game_id() + ".bin");
        }
    }
    // A value that would not fit the path buffer gives no path and one warning.
    glyph_font_reset_for_test();
    g_native.headless = 0;
    const std::string longer(1024, 'a');
    setenv("TINDREL_FONT_CACHE", longer.c_str(), 1);
    const std::string log = test_capture_stderr([] {
        EXPECT_EQ(glyph_cache_path(), nullptr);
        EXPECT_EQ(glyph_cache_path(), nullptr);
    });
    size_t n = 0;
    for (size_t at = log.find("TINDREL_FONT_CACHE"); at != std::string::npos;
         at = log.find("TINDREL_FONT_CACHE", at + 1))
        n++;
    EXPECT_EQ(n, 1u) << log;
}

} // namespace
