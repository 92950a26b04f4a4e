// tests/support/test_picture.h: a PNG read as RGB (the pictures the program and the tests save)
// and the comparisons the picture tests share: one 5-bit step between two pixels, the share of a
// picture's pixels within it of another's, the pixels drawn below the demo's HUD.
#pragma once
#include <string>
#include <vector>

struct Picture {
    int w = 0, h = 0;
    std::vector<unsigned char> rgb;
    // False when the file does not load as a picture of at least one pixel.
    bool load(const std::string &path);
    const unsigned char *at(int x, int y) const { return &rgb[((size_t)y * w + x) * 3]; }
};

// Whether the three channels of p and q lie within 8 of 255 levels (one 5-bit step).
bool close8(const unsigned char *p, const unsigned char *q);

// The share of a's pixels within one 5-bit step of b's pixel at the same place (b scaled to a's
// size, nearest); 0 when either is empty.
double share_within_8(const Picture &a, const Picture &b);

// The share of a's drawn pixels (those not of the clear colour, a's top-left pixel) within one
// 5-bit step of b's: for a b that may draw more than a, where a draws nothing.
double share_within_8_drawn(const Picture &a, const Picture &b);
// The same against b's 4:3 centre, which a wider picture widens round.
double share_within_8_centre(const Picture &a, const Picture &b);

// The pixels below the demo's two HUD lines (the top 48 of 240 rows) more than one 5-bit step
// from the clear colour (the top-left pixel).
int drawn_below_hud(const Picture &p);
