// tests/support/terrain_pictures.h: the terrain stage's picture comparisons: a PNG read as RGB,
// the share of pixels within one 5-bit step, and the best share against a frame's neighbours.
#pragma once
#include <string>
#include <vector>

struct Picture {
    int w = 0, h = 0;
    std::vector<unsigned char> rgb;
    bool load(const std::string &path);
};

// The share of a's pixels whose three channels lie within 8 of 255 levels (one 5-bit step) of
// b's pixel at the same place (b scaled to a's size, nearest).
double share_within_8(const Picture &a, const Picture &b);

// The share of a's drawn pixels (those not of the clear colour, a's top-left pixel) within one
// 5-bit step of b's: for a b that may draw more than a, where a draws nothing.
double share_within_8_drawn(const Picture &a, const Picture &b);

// The best share of dir's "terrain-G-og.png" for G = f - 2, f, f + 2 against vk (the reference
// renderer shows the console's displayed buffer a demo frame behind the native draw); a missing
// picture is a test failure and counts 0. share measures each pair.
double best_share_near(const std::string &dir, const Picture &vk, int f, int *best_frame = nullptr,
                       double (*share)(const Picture &, const Picture &) = share_within_8);
