// The carried 2D through the scene draw on a headless lavapipe device with the validation layer
// on: a HUD quad 10 px further right on the latest canonical frame is drawn halfway, 5 px right
// of its previous place. The picture lands in <build>/test-pictures/overlay-interp/.
#include "core/host/base/host_flags.h"
#include "core/native/interp_capture.h"
#include "core/native/native_layout.h"
#include "core/native/native_overlay_interp.h"
#include "core/native/native_scene.h"
#include "core/native/native_screenshot.h"
#include "refcore/refgpu.h"
#include "tests/core/native/native_test_rig.h"
#include "tests/support/test_env.h"
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

const uint32_t RED = 0xFF0000FFu;
const int64_t MS = 1000000;

class OverlayInterpDraw : public ::testing::Test {
protected:
    static void SetUpTestSuite() { native_rig_bring_up(); }
    static void TearDownTestSuite() { native_rig_shut_down(); }
    void SetUp() override
    {
        native_scene_reset_for_tests();
        native_overlay_interp_reset_for_tests();
        native_rig_note_layout();
        native_layout_select();
    }
    void TearDown() override
    {
        interp_set_fixed_now(0);
        host_set_tick_capture_ns(0);
        native_overlay_interp_reset_for_tests();
        native_scene_reset_for_tests();
    }
};

SceneTri tri(float x0, float y0, float x1, float y1, float x2, float y2)
{
    SceneTri t;
    memset(&t, 0, sizeof t);
    const float xy[3][2] = {{x0, y0}, {x1, y1}, {x2, y2}};
    for (int k = 0; k < 3; k++) {
        t.v[k].x = xy[k][0];
        t.v[k].y = xy[k][1];
        t.v[k].z = 0.1f;
        t.v[k].rgba = RED;
    }
    return t;
}

// A canonical frame whose only 2D is a 40 x 40 quad at x, rolled at clock_ns.
void canonical_quad(int32_t frame, float x, int64_t clock_ns)
{
    native_scene_begin_frame(frame);
    native_scene_set_prim(1);
    const float y = 100, s = 40;
    const SceneTri a = tri(x, y, x + s, y, x, y + s), b = tri(x + s, y, x + s, y + s, x, y + s);
    native_scene_add_tri(&a, SCENE_CAT_OVERLAY, SCENE_KIND_DEFAULT);
    native_scene_add_tri(&b, SCENE_CAT_OVERLAY, SCENE_KIND_DEFAULT);
    host_set_tick_capture_ns(clock_ns);
    native_canon_carry_apply();
}

TEST_F(OverlayInterpDraw, CarriedQuadIsDrawnHalfwayAtHalfTheAlpha)
{
    const int64_t t0 = 1000 * MS;
    canonical_quad(1, 100, t0);
    canonical_quad(2, 110, t0 + 20 * MS);
    interp_set_fixed_now(t0 + 30 * MS); // half the gap after the latest roll
    native_scene_reset_keep_ids();
    native_overlay_interpolate(0.0);
    SceneWords w;
    native_scene_words(&w);
    ASSERT_EQ(w.count, 2);

    int32_t pw = 0, ph = 0;
    uint8_t *px = nullptr;
    const std::string out = test_capture_stderr([&] {
        EXPECT_EQ(native_screenshot_write(nullptr, &px, &pw, &ph), 0);
    });
    EXPECT_EQ(out.find("[rhi/vk] validation:"), std::string::npos) << out;
    ASSERT_NE(px, nullptr);
    const std::string dir = test_binary_dir() + "/test-pictures/overlay-interp";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    png_write_rgba((dir + "/halfway.png").c_str(), px, pw, ph);
    // The PSX point's pixel in the rig's layout (512 x 224 from row 8).
    auto at = [&](float x, float y) {
        const int ix = (int)(x * pw / 512.0f), iy = (int)((y - 8) * ph / 224.0f);
        uint32_t v;
        memcpy(&v, &px[((size_t)iy * pw + ix) * 4], 4);
        return v;
    };
    const struct {
        float x;
        bool red;
    } columns[] = {{103, false}, {107, true}, {143, true}, {147, false}};
    for (const auto &c : columns) EXPECT_EQ(at(c.x, 120) == RED, c.red) << "x " << c.x;
    free(px);
}

} // namespace
