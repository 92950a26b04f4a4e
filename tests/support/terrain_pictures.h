// tests/support/terrain_pictures.h: the terrain stage's picture comparisons: the best share of
// pixels within one 5-bit step against a frame's neighbours (the pictures and their shares come
// from test_picture.h).
#pragma once
#include "tests/support/test_picture.h"
#include <string>

// The best share of dir's "terrain-G-og.png" for G = f - 2, f, f + 2 against vk (the reference
// renderer shows the console's displayed buffer a demo frame behind the native draw); a missing
// picture is a test failure and counts 0. share measures each pair.
double best_share_near(const std::string &dir, const Picture &vk, int f, int *best_frame = nullptr,
                       double (*share)(const Picture &, const Picture &) = share_within_8);
