// tests/core/mods/mods_overlay_render_test.cpp: mod texts drawn by the headless native renderer
// (lavapipe, validation on): a tick text and a present hook's text through a test text renderer
// that writes one coloured square per character, handed to the renderer's mod overlay by the
// per-present step. The picture lands in <build>/test-pictures/mods/overlay.png.
#include "core/mods/mod_api.h"
#include "core/mods/mod_present.h"
#include "core/mods/mods.h"
#include "core/native/native_layout.h"
#include "core/native/native_overlay_lists.h"
#include "core/native/native_settings.h"
#include "core/native/native_state.h"
#include "core/rhi/rhi_vulkan.h"
#include "core/runtime/memory.h"
#include "refcore/refgpu.h"
#include "sdk/tindrel_mod_api.h"
#include "tests/core/native/native_test_rig.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// CELL is the step from one character to the next and SIDE the width of its square, so 0.01 stays
// empty between two squares; the gap check below depends on SIDE being smaller.
constexpr float CELL = 0.05f, SIDE = 0.04f; // in window heights

void to_native(const ModOverlayVertex *v, int n)
{
    // The cast copies nothing, so it holds only while ModOverlayVertex and Native2dVertex have the
    // same memory layout.
    native_set_mod_overlay_tris(reinterpret_cast<const Native2dVertex *>(v), n);
}
const ModHostOps HOST = {.native_is_active = native_is_active,
                         .native_window_aspect = native_window_aspect,
                         .native_set_mod_overlay_tris = to_native};

// Returns the number of vertices written, six for each character including spaces. A square that
// does not fit whole is left out: room for 15 vertices gives two squares, 12 vertices. The unnamed
// size argument has no effect.
int squares(const char *text, float x, float y, float, uint32_t colour, ModOverlayVertex *out, int room)
{
    int n = 0;
    for (int i = 0; text[i] && n + 6 <= room; i++) {
        const float x0 = x + CELL * (float)i, x1 = x0 + SIDE, y1 = y + SIDE;
        // Two triangles that share the diagonal from (x1, y) to (x0, y1).
        const float corners[6][2] = {{x0, y}, {x1, y}, {x0, y1}, {x1, y}, {x1, y1}, {x0, y1}};
        for (const auto &c : corners) out[n++] = ModOverlayVertex{c[0], c[1], 0, colour};
    }
    return n;
}

int s_hook_calls;
void hook(const PresentHookInfo *)
{
    if (s_hook_calls++ == 0) draw_text(0.1f, 0.5f, 1, 0xFF0000FFu, "xyz"); // red, this present only
}

struct Picture {
    std::vector<uint8_t> px;
    uint32_t w = 0, h = 0;
    // Both coordinates are in window heights, so x is divided by the aspect before scaling to
    // pixels: at 640 x 480, x = 0.12 gives column 57 and y = 0.12 row 57. The point must lie
    // inside the picture, as nothing is clamped.
    const uint8_t *at(float x, float y) const // window heights
    {
        const float aspect = (float)w / (float)h;
        const uint32_t px_x = (uint32_t)(x / aspect * (float)w), px_y = (uint32_t)(y * (float)h);
        return &px[((size_t)px_y * w + px_x) * 4];
    }
};

Picture present(int tick)
{
    // Runs before the frame is drawn, because this step hands over the triangles that
    // native_draw_mod_overlay draws.
    mods_present_step(psx_cpu_context(), tick);
    rhi_device *dev = g_native.dev;
    Picture p;
    EXPECT_EQ(rhi_begin_frame(dev), 1);
    rhi_begin_main_pass(dev, 0, 0, 0, 1);
    EXPECT_EQ(native_draw_mod_overlay(), 1);
    rhi_end_pass(dev);
    rhi_end_frame(dev);
    p.px.resize((size_t)g_native.window_w * g_native.window_h * 4);
    EXPECT_EQ(rhi_read_screen(dev, p.px.data(), p.px.size(), &p.w, &p.h), 1);
    return p;
}

TEST(ModOverlayRender, TickAndPresentTextsOnTheNativePicture)
{
    native_rig_bring_up();
    mods_reset();
    mods_set_host_ops(&HOST);
    mod_draw_set_text_renderer(squares);
    s_hook_calls = 0;
    ASSERT_EQ(mod_present_hook_add(hook, nullptr), 0);
    draw_text(0.1f, 0.1f, 1, 0xFF00FF00u, "ab"); // green, queued during the tick

    Picture first = present(1);
    const std::string dir = test_binary_dir() + "/test-pictures/mods";
    mkdir((test_binary_dir() + "/test-pictures").c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    // Makes the saved picture opaque; the checks below read only red and green, so they are
    // unaffected.
    for (size_t i = 3; i < first.px.size(); i += 4) first.px[i] = 255;
    EXPECT_EQ(png_write_rgba((dir + "/overlay.png").c_str(), first.px.data(), (int)first.w, (int)first.h), 0);
    const float mid = SIDE / 2;
    for (int i = 0; i < 2; i++) {
        const uint8_t *g = first.at(0.1f + CELL * i + mid, 0.1f + mid);
        EXPECT_EQ(g[1], 255) << "tick character " << i;
        EXPECT_EQ(g[0], 0);
    }
    for (int i = 0; i < 3; i++) {
        const uint8_t *r = first.at(0.1f + CELL * i + mid, 0.5f + mid);
        EXPECT_EQ(r[0], 255) << "present character " << i;
        EXPECT_EQ(r[1], 0);
    }
    // The first square ends at x = 0.14 and the second starts at 0.15; this samples 0.145.
    const uint8_t *gap = first.at(0.1f + SIDE + 0.005f, 0.1f + mid);
    EXPECT_EQ(gap[0] | gap[1], 0) << "between two characters";

    // Tick 0 stands for a present without a new tick.
    const Picture next = present(0);
    EXPECT_EQ(next.at(0.1f + mid, 0.1f + mid)[1], 255) << "the tick text stays until the next tick";
    EXPECT_EQ(next.at(0.1f + mid, 0.5f + mid)[0], 0) << "the present text is gone";
    // The hook ran again and drew nothing, so the red text went because it was not queued again.
    EXPECT_EQ(s_hook_calls, 2);

    mods_reset();
    native_set_mod_overlay_tris(nullptr, 0);
    native_rig_shut_down();
}

} // namespace
