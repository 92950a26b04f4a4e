// tests/support/terrain_pictures.cpp: the terrain stage's picture comparisons (see
// terrain_pictures.h).
#include "tests/support/terrain_pictures.h"
#include <gtest/gtest.h>

// Tries the og pictures at f - 2, f and f + 2 and keeps the highest share; on a tie the earlier
// frame stays. best_frame is written only for a share above 0.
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
