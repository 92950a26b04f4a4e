// The width a window takes so that a picture widened to a fixed aspect fills it at full height.
#include "core/native/native_window_fit.h"
#include <gtest/gtest.h>

namespace {

// The demo's picture is 640 x 480 (240 rows), the game's 640 x 448 (224 of its 240 rows); no
// output size yet stands in for the game's shape; 4:3 and narrower widen nothing.
TEST(NativeWindowFit, WidthOfTheWidenedPicture)
{
    const struct {
        const char *what;
        float aspect;
        int32_t out_w, out_h, win_h, width;
    } cases[] = {
        {"16:9 over the demo's picture", 16.0f / 9, 640, 480, 448, 796},
        {"16:9 over the game's picture", 16.0f / 9, 640, 448, 448, 853},
        {"16:9 before the picture is known", 16.0f / 9, 0, 0, 448, 853},
        {"4:3 over the demo's picture", 4.0f / 3, 640, 480, 448, 597},
        {"1:4 widens nothing", 0.25f, 640, 480, 448, 597},
        {"4:1 at 1080 rows", 4.0f, 640, 480, 1080, 4320},
        {"a width past the window limit", 4.0f, 640, 1, 16384, 16384},
        {"no height", 16.0f / 9, 640, 480, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(native_window_fit_width(c.aspect, c.out_w, c.out_h, c.win_h), c.width);
    }
}

} // namespace
