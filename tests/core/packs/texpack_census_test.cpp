// tests/core/packs/texpack_census_test.cpp: the draw census over keys the test makes: the report
// word for word (categories, several categories and tags, palettes of one texel box), a category
// outside the table, the switch, and a full table.
#include "core/packs/texpack.h"
#include "tests/support/test_env.h"
#include <cstdlib>
#include <gtest/gtest.h>

namespace {

// Feeds hand-made texture keys to the draw census and compares what it prints to stderr. Keys with
// equal fields count as one identity, while a different palette hash makes another identity of the
// same texel box. The census keeps its table and its switch between calls, so the fixture sets the
// variable first and resets afterwards, both before and after a test.
TexKey key_of(uint64_t thash, uint64_t phash, int bpp, int w, int h)
{
    TexKey k = {};
    k.thash = thash;
    k.phash = phash;
    k.bpp = bpp;
    k.w = w;
    k.h = h;
    k.id_w = w;
    k.id_h = h;
    return k;
}

class TexpackCensus : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("TINDREL_TEXPACK_CATCENSUS", "1", 1);
        texpack_census_reset_for_test();
    }
    void TearDown() override
    {
        unsetenv("TINDREL_TEXPACK_CATCENSUS");
        texpack_census_reset_for_test();
    }
};

// The world key is drawn once as WORLD and once as HUD, and both lines show its full 2 draws, so
// the category lines add up to 8 for 7 draws. Five identities over three boxes give 5 / 3 = 1.67.
TEST_F(TexpackCensus, TheReportWordForWord)
{
    const TexKey world = key_of(0x11, 0, 16, 8, 8);
    texpack_census_note(&world, 0, 1);
    texpack_census_note(&world, 2, 1);
    for (uint64_t palette = 1; palette <= 3; palette++) {
        const TexKey k = key_of(0x22, palette, 4, 4, 4);
        texpack_census_note(&k, 1, 5);
    }
    // Equal to the loop's last key, so it adds a draw and a second tag, not a sixth identity.
    const TexKey third = key_of(0x22, 3, 4, 4, 4);
    texpack_census_note(&third, 1, 6);
    const TexKey outside = key_of(0x33, 0, 16, 2, 2);
    // Category 40 has no line of its own, yet the key counts among the 5 identities and 3 boxes.
    texpack_census_note(&outside, 40, 1);
    const std::string report = test_capture_stderr(texpack_census_report);
    EXPECT_EQ(report, "\n[texpack/census] 5 distinct identities\n"
                      "[texpack/census] category coverage:\n"
                      "    WORLD                 1 identities, 2 draws\n"
                      "    ACTOR                 3 identities, 4 draws\n"
                      "    HUD                   1 identities, 2 draws\n"
                      "  MULTI-CAT 0000000000000011 0x0+8x8 16bpp draws=2 cats: WORLD HUD\n"
                      "[texpack/census] identities drawn under >1 category: 1\n"
                      "[texpack/census] identities drawn under >1 tag:      1\n"
                      "  CLUT-FANOUT 0000000000000022 0x0+4x4 4bpp -> 3 palettes cats: ACTOR\n"
                      "[texpack/census] 3 distinct texel boxes, 5 identities (avg 1.67 palettes/box, worst 3)\n");
}

TEST_F(TexpackCensus, OffWithZeroAndTruncatedWhenFull)
{
    // Takes effect without another reset, since the switch is read only after the one in SetUp.
    setenv("TINDREL_TEXPACK_CATCENSUS", "0", 1);
    const TexKey k = key_of(1, 0, 16, 1, 1);
    texpack_census_note(&k, 0, 0);
    EXPECT_EQ(test_capture_stderr(texpack_census_report), "") << "no table, no report";

    setenv("TINDREL_TEXPACK_CATCENSUS", "1", 1);
    texpack_census_reset_for_test();
    texpack_census_note(nullptr, 0, 0);
    // 20000 different texel hashes are more than the table holds. The checks leave out the number
    // printed, so they do not depend on the table's size.
    for (uint64_t t = 1; t <= 20000; t++) {
        const TexKey many = key_of(t, 0, 16, 1, 1);
        texpack_census_note(&many, 0, 0);
    }
    const std::string report = test_capture_stderr(texpack_census_report);
    EXPECT_EQ(report.find("\n[texpack/census] "), 0u) << report;
    EXPECT_NE(report.find(" distinct identities (TABLE FULL — counts truncated)\n"), std::string::npos) << report;
}

} // namespace
