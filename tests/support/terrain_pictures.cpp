// tests/support/terrain_pictures.cpp: the terrain stage's picture comparisons (see
// terrain_pictures.h).
#include "tests/support/terrain_pictures.h"
#include <cstdlib>
#include <gtest/gtest.h>
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

bool Picture::load(const std::string &path)
{
    int n = 0;
    unsigned char *px = stbi_load(path.c_str(), &w, &h, &n, 3);
    if (!px) return false;
    rgb.assign(px, px + (size_t)w * h * 3);
    stbi_image_free(px);
    return w > 0 && h > 0;
}

// The share of a's pixels within 8 of b's, over all of a's pixels or only its drawn ones.
static double share_of(const Picture &a, const Picture &b, bool drawn_only)
{
    if (a.w <= 0 || a.h <= 0 || b.w <= 0 || b.h <= 0) return 0;
    const unsigned char *clear = &a.rgb[0];
    size_t close = 0, counted = 0;
    for (int y = 0; y < a.h; y++)
        for (int x = 0; x < a.w; x++) {
            const unsigned char *p = &a.rgb[((size_t)y * a.w + x) * 3];
            if (drawn_only && p[0] == clear[0] && p[1] == clear[1] && p[2] == clear[2]) continue;
            const int bx = x * b.w / a.w, by = y * b.h / a.h;
            const unsigned char *q = &b.rgb[((size_t)by * b.w + bx) * 3];
            counted++;
            close += std::abs(p[0] - q[0]) <= 8 && std::abs(p[1] - q[1]) <= 8 &&
                     std::abs(p[2] - q[2]) <= 8;
        }
    return counted ? (double)close / (double)counted : 0;
}

double share_within_8(const Picture &a, const Picture &b)
{
    return share_of(a, b, false);
}

double share_within_8_drawn(const Picture &a, const Picture &b)
{
    return share_of(a, b, true);
}

double best_share_near(const std::string &dir, const Picture &vk, int f, int *best_frame,
                       double (*share)(const Picture &, const Picture &))
{
    double best = 0;
    for (int g = f - 2; g <= f + 2; g += 2) {
        Picture og;
        const std::string og_path = dir + "/terrain-" + std::to_string(g) + "-og.png";
        EXPECT_TRUE(og.load(og_path)) << og_path;
        const double s = share(og, vk);
        if (s > best) {
            best = s;
            if (best_frame) *best_frame = g;
        }
    }
    return best;
}
