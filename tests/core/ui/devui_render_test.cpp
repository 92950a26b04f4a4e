// The developer overlay's renderer on lavapipe with the validation layer on, over a headless
// device's offscreen target: a frame of the main window (saved as test-pictures/ui/devui.png),
// a command drawn only inside its clip rectangle, and a frame of 200,000 vertices that grows
// the frame slot's buffers.
#include "core/ui/devui.h"
#include "core/ui/devui_render.h"
#include "core/ui/ui_host.h"
#include "core/host/base/env_switches.h"
#include "tests/core/rhi/rhi_test_support.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <imgui.h>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stb/stb_image_write.h>

namespace {

constexpr uint32_t W = 800, H = 600;
const float CLEAR[3] = {0.0f, 64.0f / 255, 0.0f};

struct Picture {
    std::vector<uint8_t> px;
    const uint8_t *at(uint32_t x, uint32_t y) const { return &px[((size_t)y * W + x) * 4]; }
    bool clear(uint32_t x, uint32_t y) const
    {
        const uint8_t *p = at(x, y);
        return p[0] == 0 && p[1] == 64 && p[2] == 0;
    }
};

// One frame: the main pass cleared, fn recorded into it, the picture read back.
Picture frame(rhi_device *dev, const std::function<void()> &fn)
{
    EXPECT_EQ(rhi_begin_frame(dev), 1);
    rhi_begin_main_pass(dev, CLEAR[0], CLEAR[1], CLEAR[2], 1);
    fn();
    rhi_end_pass(dev);
    rhi_end_frame(dev);
    Picture p;
    p.px.resize((size_t)W * H * 4);
    uint32_t w = 0, h = 0;
    EXPECT_EQ(rhi_read_screen(dev, p.px.data(), p.px.size(), &w, &h), 1);
    EXPECT_EQ(w * 10000 + h, W * 10000 + H);
    return p;
}

void save(const std::string &name, const Picture &p)
{
    const std::string dir = test_binary_dir() + "/test-pictures/ui";
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/" + name + ".png";
    EXPECT_NE(stbi_write_png(path.c_str(), (int)W, (int)H, 4, p.px.data(), (int)W * 4), 0) << path;
}

// Draw data of one list the test fills, over the whole display.
struct OwnDrawData {
    ImDrawList list;
    ImDrawList *lists[1];
    ImDrawData data;
    explicit OwnDrawData(ImTextureID atlas) : list(ImGui::GetDrawListSharedData())
    {
        list._ResetForNewFrame();
        list.Flags = ImDrawListFlags_AllowVtxOffset;
        list.PushTextureID(atlas);
        list.PushClipRect(ImVec2(0, 0), ImVec2((float)W, (float)H));
    }
    const ImDrawData *finish()
    {
        list._PopUnusedDrawCmd();
        lists[0] = &list;
        data.Valid = true;
        data.CmdLists = lists;
        data.CmdListsCount = 1;
        data.TotalVtxCount = list.VtxBuffer.Size;
        data.TotalIdxCount = list.IdxBuffer.Size;
        data.DisplayPos = ImVec2(0, 0);
        data.DisplaySize = ImVec2((float)W, (float)H);
        data.FramebufferScale = ImVec2(1, 1);
        return &data;
    }
};

class DevuiRender : public ::testing::Test {
  protected:
    void SetUp() override { set_switch("TINDREL_DEVUI_OPEN", "1"); }
    void TearDown() override
    {
        devui_shutdown();
        set_switch("TINDREL_DEVUI_OPEN", nullptr);
    }
};

TEST_F(DevuiRender, MainWindowFrame)
{
    with_device(W, H, [](rhi_device *dev) {
        ASSERT_EQ(devui_attach_headless(dev), 0); // no context yet
        ASSERT_EQ(devui_init_headless((int)W, (int)H), 1);
        ASSERT_EQ(devui_attach_headless(dev), 1);
        // Two frames: the first lays the window out, the second draws it settled.
        frame(dev, [&] { devui_draw(dev); });
        const Picture p = frame(dev, [&] { devui_draw(dev); });
        save("devui", p);

        // The window's first place and size: (24, 24), 540 x (height - 96).
        const uint32_t x0 = 24, y0 = 24, x1 = 24 + 540, y1 = y0 + H - 96;
        int outside_changed = 0;
        for (uint32_t y = 0; y < H; y++)
            for (uint32_t x = 0; x < W; x++)
                if ((x + 1 < x0 || x > x1 + 1 || y + 1 < y0 || y > y1 + 1) && !p.clear(x, y))
                    outside_changed++;
        EXPECT_EQ(outside_changed, 0);

        // The interior's commonest colour is the style's background at 0.96 over the clear.
        const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
        ASSERT_NEAR(bg.w, 0.96f, 1e-6);
        const double want[3] = {(bg.x * bg.w + CLEAR[0] * (1 - bg.w)) * 255,
                                (bg.y * bg.w + CLEAR[1] * (1 - bg.w)) * 255,
                                (bg.z * bg.w + CLEAR[2] * (1 - bg.w)) * 255};
        std::map<uint32_t, int> counts;
        for (uint32_t y = y0 + 40; y < y1 - 4; y++)
            for (uint32_t x = x0 + 4; x < x1 - 4; x++) {
                const uint8_t *q = p.at(x, y);
                counts[q[0] | q[1] << 8 | q[2] << 16]++;
            }
        uint32_t common = 0;
        int most = 0;
        for (const auto &c : counts)
            if (c.second > most) most = c.second, common = c.first;
        for (int c = 0; c < 3; c++)
            EXPECT_NEAR((double)(common >> (8 * c) & 0xFF), want[c], 8.0) << "channel " << c;

        // The title "tindrel config": bright text pixels inside the title bar.
        const uint32_t title_h = (uint32_t)ImGui::GetFrameHeight();
        int text = 0;
        for (uint32_t y = y0; y < y0 + title_h; y++)
            for (uint32_t x = x0; x < x1; x++) {
                const uint8_t *q = p.at(x, y);
                text += q[0] > 180 && q[1] > 180 && q[2] > 180;
            }
        EXPECT_GT(text, 30);
        devui_shutdown(); // before the device goes
    });
}

TEST_F(DevuiRender, ClipRectanglesAndGrowth)
{
    with_device(W, H, [](rhi_device *dev) {
        ASSERT_EQ(devui_init_headless((int)W, (int)H), 1);
        ASSERT_EQ(devui_attach_headless(dev), 1);
        const ImTextureID atlas = ImGui::GetIO().Fonts->TexID;
        ASSERT_NE(atlas, nullptr);
        const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;

        // A red rectangle over (100, 100)-(300, 300) clipped to (150, 120)-(250, 200).
        OwnDrawData clipped(atlas);
        clipped.list.PushClipRect(ImVec2(150, 120), ImVec2(250, 200));
        clipped.list.PrimReserve(6, 4);
        clipped.list.PrimRectUV(ImVec2(100, 100), ImVec2(300, 300), white, white,
                                IM_COL32(255, 0, 0, 255));
        clipped.list.PopClipRect();
        const ImDrawData *data = clipped.finish();
        const Picture p = frame(dev, [&] { devui_render_draw(dev, data); });
        int inside_red = 0, outside_changed = 0;
        for (uint32_t y = 0; y < H; y++)
            for (uint32_t x = 0; x < W; x++) {
                const bool in = x >= 150 && x < 250 && y >= 120 && y < 200;
                const uint8_t *q = p.at(x, y);
                if (in)
                    inside_red += q[0] == 255 && q[1] == 0;
                else
                    outside_changed += !p.clear(x, y);
            }
        EXPECT_EQ(inside_red, 100 * 80);
        EXPECT_EQ(outside_changed, 0);

        // 50,000 one-pixel quads (200,000 vertices): past 16-bit indices and the first buffers.
        OwnDrawData many(atlas);
        for (int i = 0; i < 50000; i++) {
            const float x = (float)(i % 400) * 2, y = (float)(i / 400) * 2;
            many.list.PrimReserve(6, 4);
            many.list.PrimRectUV(ImVec2(x, y), ImVec2(x + 1, y + 1), white, white,
                                 IM_COL32(255, 255, 255, 255));
        }
        const ImDrawData *big = many.finish();
        ASSERT_EQ(big->TotalVtxCount, 200000);
        EXPECT_GT(many.list.CmdBuffer.Size, 1); // split by vertex offset
        for (int f = 0; f < 2; f++) {
            const uint32_t slot = rhi_frame_slot(dev);
            const Picture q = frame(dev, [&] { devui_render_draw(dev, big); });
            EXPECT_GE(devui_render_vertex_capacity(slot), 200000u);
            // The last quad: at (398, 248).
            EXPECT_EQ(q.at(398, 248)[0], 255);
            EXPECT_TRUE(q.clear(399, 249));
            if (f == 1) save("devui-200k-vertices", q);
        }
        devui_shutdown();
    });
}

// The pointer the GUI sees in a drawn frame: the injected position; else the mouse-inject
// script's window position; else none while the mouse may not be read; else the back end's.
int g_usable, g_script;
void snapshot(float *x, float *y, float *scale)
{
    *x = 111;
    *y = 222;
    *scale = 480;
}
TEST_F(DevuiRender, PointerOverride)
{
    static const UiHostOps HOST = {.input_snapshot_mouse = snapshot,
                                   .input_mouse_usable = [] { return g_usable; },
                                   .input_mouse_inject_active = [] { return g_script; }};
    ui_host_set_ops(&HOST);
    const struct {
        const char *what, *inject;
        int usable, script;
        float x, y;
    } cases[] = {
        {"injected wins over the script", "300,200", 1, 1, 300, 200},
        {"injected while the mouse may not be read", "300,200", 0, 0, 300, 200},
        {"a bad injection is none: the script's position", "300;200", 1, 1, 111, 222},
        {"no pointer while the mouse may not be read", nullptr, 0, 0, -FLT_MAX, -FLT_MAX},
        {"the back end's pointer otherwise", nullptr, 1, 0, 5, 6},
    };
    with_device(W, H, [&](rhi_device *dev) {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            set_switch("TINDREL_DEVUI_INJECT_MOUSE", c.inject);
            g_usable = c.usable;
            g_script = c.script;
            ASSERT_EQ(devui_init_headless((int)W, (int)H), 1);
            ASSERT_EQ(devui_attach_headless(dev), 1);
            ImGui::GetIO().MousePos = ImVec2(5, 6);
            frame(dev, [&] { devui_draw(dev); });
            EXPECT_EQ(ImGui::GetIO().MousePos.x, c.x);
            EXPECT_EQ(ImGui::GetIO().MousePos.y, c.y);
            devui_shutdown();
        }
    });
    set_switch("TINDREL_DEVUI_INJECT_MOUSE", nullptr);
    ui_host_set_ops(nullptr);
}

} // namespace
