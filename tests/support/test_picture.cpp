// tests/support/test_picture.cpp: PNG pictures as RGB and their comparisons (see
// test_picture.h).
#include "tests/support/test_picture.h"
#include <cstdlib>
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

// Decodes a PNG into tightly packed RGB rows and measures how far two such pictures agree. The
// share functions are one loop, share_of, run with different switches, and close8 is the tolerance
// they and the HUD count apply. Where a drawn pixel has to be told from an empty one, the
// picture's own pixel at (0, 0) gives the clear colour.
bool Picture::load(const std::string &path)
{
    int n = 0;
    unsigned char *px = stbi_load(path.c_str(), &w, &h, &n, 3);
    if (!px) return false;
    rgb.assign(px, px + (size_t)w * h * 3);
    stbi_image_free(px);
    return w > 0 && h > 0;
}

bool close8(const unsigned char *p, const unsigned char *q)
{
    return std::abs(p[0] - q[0]) <= 8 && std::abs(p[1] - q[1]) <= 8 && std::abs(p[2] - q[2]) <= 8;
}

// The share of a's pixels within 8 of b's, over all of a's pixels or only its drawn ones; with
// centre, b's 4:3 centre stands for b.
static double share_of(const Picture &a, const Picture &b, bool drawn_only, bool centre = false)
{
    if (a.w <= 0 || a.h <= 0 || b.w <= 0 || b.h <= 0) return 0;
    // With centre, a 426x240 b gives bw = 320 and left = 53, so columns 53 to 372 are sampled;
    // without it bw is the full width and left is 0.
    const int bw = centre ? b.h * 4 / 3 : b.w, left = (b.w - bw) / 2;
    const unsigned char *clear = a.at(0, 0);
    size_t close = 0, counted = 0;
    for (int y = 0; y < a.h; y++)
        for (int x = 0; x < a.w; x++) {
            const unsigned char *p = a.at(x, y);
            if (drawn_only && p[0] == clear[0] && p[1] == clear[1] && p[2] == clear[2]) continue;
            counted++;
            close += close8(p, b.at(left + x * bw / a.w, y * b.h / a.h));
        }
    // When drawn_only skips every pixel, as in a picture of one colour, the result is 0 and not a
    // division by zero.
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

double share_within_8_centre(const Picture &a, const Picture &b)
{
    return share_of(a, b, false, true);
}

int drawn_below_hud(const Picture &p)
{
    int n = 0;
    // The HUD's height scales with the picture: at 480 rows the count starts at row 96.
    for (int y = p.h * 48 / 240; y < p.h; y++)
        for (int x = 0; x < p.w; x++)
            n += !close8(p.at(x, y), p.at(0, 0));
    return n;
}
