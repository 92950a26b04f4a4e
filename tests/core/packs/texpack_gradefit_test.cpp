// tests/core/packs/texpack_gradefit_test.cpp: the grade fit over stock texels the test uploads
// through LIBGPU and replacement images it builds: too few samples, flat and known per-channel
// lines, palettes, VRAM's edges, the cache's generations; and the fog fit and range.
#include "tests/core/packs/texpack_fixture.h"
#include <cmath>
#include <functional>
#include <gtest/gtest.h>

namespace {

uint16_t rgb15(int r, int g, int b) { return (uint16_t)(r | g << 5 | b << 10); }

// An RGBA image of w x h whose pixel (l, k) is f(l, k).
std::vector<uint8_t> image_of(int w, int h, const std::function<uint32_t(int, int)> &f)
{
    std::vector<uint8_t> px((size_t)w * h * 4);
    for (int k = 0; k < h; k++)
        for (int l = 0; l < w; l++)
            for (int c = 0; c < 4; c++) px[((size_t)k * w + l) * 4 + c] = (uint8_t)(f(l, k) >> (24 - 8 * c));
    return px;
}

TexPackImage rect_image(const std::vector<uint8_t> &px, int w, int h)
{
    return TexPackImage{px.data(), w, h, 0, 0, w, h};
}

// The stock pattern of texel (l, k): every channel varies, never 0.
uint16_t pattern(int l, int k) { return rgb15(1 + (l * 3 + k) % 31, 1 + (l + k * 5) % 31, 1 + (l * 7 + k * 2) % 31); }
// The replacement of a stock pixel along a known line per channel: bytes 8v+3, 4v+10, 2v+100.
uint32_t known_line(uint16_t c)
{
    const int r = c & 31, g = (c >> 5) & 31, b = (c >> 10) & 31;
    return (uint32_t)(8 * r + 3) << 24 | (uint32_t)(4 * g + 10) << 16 | (uint32_t)(2 * b + 100) << 8 | 0xFF;
}
const float KNOWN_GAIN[3] = {248.0f / 255, 124.0f / 255, 62.0f / 255};
const float KNOWN_OFFSET[3] = {3.0f / 255, 10.0f / 255, 100.0f / 255};

class TexpackGradefit : public ::testing::Test {
protected:
    void SetUp() override
    {
        texpack_test_install();
        texpack_test_host() = TexpackTestHost{};
        texpack_test_restart(test_make_dir("gradefit-base"));
    }
    // Uploads w x h texels at (x, y) from f.
    static void upload(int x, int y, int w, int h, const std::function<uint16_t(int, int)> &f)
    {
        std::vector<uint16_t> px((size_t)w * h);
        for (int k = 0; k < h; k++)
            for (int l = 0; l < w; l++) px[(size_t)k * w + l] = f(l, k);
        texpack_test_load(x, y, w, h, px);
    }
    static void expect_known(const float g[3], const float o[3])
    {
        for (int c = 0; c < 3; c++) {
            EXPECT_NEAR(g[c], KNOWN_GAIN[c], 1e-4) << "channel " << c;
            EXPECT_NEAR(o[c], KNOWN_OFFSET[c], 1e-4) << "channel " << c;
        }
    }
    TexKey key = {};
    float g[3] = {}, o[3] = {};
};

TEST_F(TexpackGradefit, FewerThan64SamplesGiveNoFitCachedUntilTheNextGeneration)
{
    upload(64, 0, 16, 16, pattern);
    // Transparent everywhere but 63 pixels: 63 samples.
    auto px = image_of(16, 16, [](int l, int k) { return k * 16 + l < 63 ? 0x808080FFu : 0x80808000u; });
    const TexPackImage img = rect_image(px, 16, 16);
    EXPECT_EQ(texpack_grade_fit(&key, &img, 64, 0, 0, 0, 16, 0, 0, g, o), 0);
    for (size_t i = 3; i < px.size(); i += 4) px[i] = 0xFF; // the same image, now opaque
    EXPECT_EQ(texpack_grade_fit(&key, &img, 64, 0, 0, 0, 16, 0, 0, g, o), 0) << "the answer is cached";
    upload(900, 400, 1, 1, [](int, int) { return (uint16_t)1; }); // any VRAM change moves the generation
    EXPECT_EQ(texpack_grade_fit(&key, &img, 64, 0, 0, 0, 16, 0, 0, g, o), 1);

    const TexPackImage none = {nullptr, 16, 16, 0, 0, 16, 16}, empty = {px.data(), 16, 16, 0, 0, 0, 16};
    EXPECT_EQ(texpack_grade_fit(&key, &none, 64, 0, 0, 0, 16, 0, 0, g, o), 0);
    EXPECT_EQ(texpack_grade_fit(&key, &empty, 64, 0, 0, 0, 16, 0, 0, g, o), 0);
}

TEST_F(TexpackGradefit, FlatAndKnownLinesAreRecovered)
{
    upload(128, 0, 16, 16, [](int, int) { return rgb15(10, 20, 5); });
    const auto flat = image_of(16, 16, [](int, int) { return 0xC8643200u | 0xFF; });
    const TexPackImage fimg = rect_image(flat, 16, 16);
    ASSERT_EQ(texpack_grade_fit(&key, &fimg, 128, 0, 0, 0, 16, 0, 0, g, o), 1);
    const float stock[3] = {10 / 31.0f, 20 / 31.0f, 5 / 31.0f}, repl[3] = {200 / 255.0f, 100 / 255.0f, 50 / 255.0f};
    for (int c = 0; c < 3; c++) {
        EXPECT_FLOAT_EQ(g[c], 1.0f);
        EXPECT_NEAR(o[c], repl[c] - stock[c], 1e-6);
    }

    // A line per channel, through an image twice the rectangle's size (sampled at cell centres).
    upload(192, 0, 16, 16, pattern);
    const auto line = image_of(32, 32, [](int l, int k) { return known_line(pattern(l / 2, k / 2)); });
    const TexPackImage limg = {line.data(), 32, 32, 0, 0, 16, 16};
    ASSERT_EQ(texpack_grade_fit(&key, &limg, 192, 0, 0, 0, 16, 0, 0, g, o), 1);
    expect_known(g, o);
}

TEST_F(TexpackGradefit, TwoPalettesAreTwoFits)
{
    // A 4-bpp 16 x 16 texture (4 words a row) of indices (l + k) & 15, and two CLUT rows.
    upload(256, 0, 4, 16, [](int w, int k) {
        uint16_t word = 0;
        for (int n = 0; n < 4; n++) word |= (uint16_t)(((w * 4 + n + k) & 15) << (4 * n));
        return word;
    });
    upload(0, 480, 16, 1, [](int i, int) { return rgb15(i + 1, i + 1, i + 1); });
    upload(0, 481, 16, 1, [](int i, int) { return rgb15(2 * i + 1, 2 * i + 1, 2 * i + 1); });
    // The replacement shows index i as grey 8i + 8 (a line on each palette, two different ones).
    const auto px = image_of(16, 16, [](int l, int k) {
        const uint32_t v = (uint32_t)(8 * ((l + k) & 15) + 8);
        return v << 24 | v << 16 | v << 8 | 0xFF;
    });
    const TexPackImage img = rect_image(px, 16, 16);
    TexKey a = {}, b = {};
    a.phash = 1;
    b.phash = 2;
    float ga[3], oa[3], gb[3], ob[3];
    ASSERT_EQ(texpack_grade_fit(&a, &img, 256, 0, 0, 480, 4, 0, 0, ga, oa), 1);
    ASSERT_EQ(texpack_grade_fit(&b, &img, 256, 0, 0, 481, 4, 0, 0, gb, ob), 1);
    EXPECT_NEAR(ga[0], 8 * 31 / 255.0, 1e-4);
    EXPECT_NEAR(gb[0], 4 * 31 / 255.0, 1e-4);
    // Asked again the other way round: each palette keeps its own slot.
    ASSERT_EQ(texpack_grade_fit(&b, &img, 256, 0, 0, 481, 4, 0, 0, g, o), 1);
    EXPECT_FLOAT_EQ(g[0], gb[0]);
    ASSERT_EQ(texpack_grade_fit(&a, &img, 256, 0, 0, 480, 4, 0, 0, g, o), 1);
    EXPECT_FLOAT_EQ(g[0], ga[0]);
}

TEST_F(TexpackGradefit, RowsAndColumnsWrapAtVramsEdgesButTheClutDoesNot)
{
    // A 32 x 32 page region at (1008, 496) runs past both edges: its quadrants sit at VRAM's corners.
    upload(1008, 496, 16, 16, [](int l, int k) { return pattern(l, k); });
    upload(0, 496, 16, 16, [](int l, int k) { return pattern(l + 16, k); });
    upload(1008, 0, 16, 16, [](int l, int k) { return pattern(l, k + 16); });
    upload(0, 0, 16, 16, [](int l, int k) { return pattern(l + 16, k + 16); });
    const auto line = image_of(32, 32, [](int l, int k) { return known_line(pattern(l, k)); });
    const TexPackImage img = rect_image(line, 32, 32);
    ASSERT_EQ(texpack_grade_fit(&key, &img, 1008, 496, 0, 0, 16, 0, 0, g, o), 1);
    expect_known(g, o);

    // 8 bpp, every index 30, CLUT at column 1000 of row 10: entry 30 is column 6 of row 11.
    upload(320, 0, 8, 16, [](int, int) { return (uint16_t)(30 | 30 << 8); });
    upload(1000, 10, 24, 1, [](int, int) { return rgb15(1, 1, 1); });
    upload(0, 11, 16, 1, [](int, int) { return rgb15(31, 31, 31); });
    upload(0, 10, 16, 1, [](int, int) { return rgb15(1, 1, 1); });
    const auto grey = image_of(16, 16, [](int, int) { return 0xFFFFFFFFu; });
    const TexPackImage gimg = rect_image(grey, 16, 16);
    key.phash = 7;
    ASSERT_EQ(texpack_grade_fit(&key, &gimg, 320, 0, 1000, 10, 8, 0, 0, g, o), 1);
    EXPECT_NEAR(o[0], 0.0, 1e-6) << "the entry read from the next row (white), not wrapped (dark)";
    // A CLUT entry past VRAM's end is no sample: none at all here.
    key.phash = 8;
    EXPECT_EQ(texpack_grade_fit(&key, &gimg, 320, 0, 1020, 511, 8, 0, 0, g, o), 0);
}

TEST(TexpackFog, FitAndRangeAreKeptAndCleared)
{
    const float gain[3] = {1, 0.5f, 2}, offset[3] = {10, 20, 30};
    float g[3], o[3], a = -1, b = -1;
    texpack_set_fog_fit(gain, offset);
    ASSERT_EQ(texpack_get_fog_fit(g, o), 1);
    EXPECT_EQ(g[1], 0.5f);
    EXPECT_EQ(o[2], 30.0f);
    texpack_set_fog_fit(gain, nullptr);
    EXPECT_EQ(texpack_get_fog_fit(g, o), 0);
    EXPECT_EQ(texpack_set_fog_range(0, 3.5f), 1);
    ASSERT_EQ(texpack_get_fog_range(&a, &b), 1);
    EXPECT_EQ(a, 0.0f);
    EXPECT_EQ(b, 3.5f);
    EXPECT_EQ(texpack_set_fog_range(0, 0), 0);
    EXPECT_EQ(texpack_get_fog_range(&a, &b), 0);
}

} // namespace
