// The portal replay between presents on the guest image: captures of a faked RenderPortals
// replayed with a moved camera inside a sub-tick present (the staged rectangle re-extracted, the
// guest's words untouched), the dome matrix of the present, the captured rectangle of a capture
// without portal, the cases that draw nothing, the census line.
#include "core/host/base/env_switches.h"
#include "core/native/native_state.h"
#include "core/native/paths/path_camera.h"
#include "core/native/paths/portal/path_portal.h"
#include "core/native/paths/render_paths.h"
#include "core/native/subtick_view.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_cpu.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/guest_fixture_portal.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

namespace {

const int16_t IDENTITY[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
const uint32_t PORTAL = 0x80120000u, SKY = 0x80130000u, PRIMS = 0x80180000u;
// The same opening for all tests: 200 units square at depth 1000 from the starting camera.
const std::vector<GfPortalPoint> SQUARE = {
    {1000, -100, -100}, {1000, 100, -100}, {1000, 100, 100}, {1000, -100, 100}};

// Stands in for the game's dispatcher when the fake RenderPortals calls its draws. Returning 0 for
// any other address tells the caller that no hook took the call.
int dispatch_hook(CPUState *cpu, uint32_t addr)
{
    switch (addr) {
    case PORTAL_CLOSE_FN: return portal_native_close_hook(cpu, addr);
    case PORTAL_SECONDARY_FN: return portal_native_secondary_hook(cpu, addr);
    case PORTAL_BLENDED_FN: return portal_native_blended_hook(cpu, addr);
    default: return 0;
    }
}

// A test here has two halves: tick() plays a game frame at 100 whose hooks capture the openings,
// then the frame number goes up and portal_native_replay draws those captures again with whatever
// camera is set by then.
class PortalReplay : public ::testing::Test {
  protected:
    void SetUp() override
    {
        gf_reset();
        render_path_reset_for_test();
        portal_native_reset_for_test();
        subtick_view_reset_for_tests();
        gf_camera(IDENTITY, IDENTITY, (const int32_t[3]){0, 0, 0}, 0);
        gf_gte_screen(256 << 16, 120 << 16, 1000);
        // Gives the portal draws a place for their packets, well away from the blocks above.
        gf_write32(PORTAL_PRIM_POINTER, PRIMS);
        gf_portal_sky(SKY, 0, 0, 0x102030u, 0x405060u);
        gf_portal(PORTAL, SKY, 4, 99, SQUARE);
        gf_portal_table(1, {PORTAL});
        tindrel_frame = 100;
        // The flags stay up for the whole test, since the tick and the replay both have to feed
        // the native scene.
        g_native.active = g_native.owns_display = 1;
    }
    void TearDown() override
    {
        // A test that stops at a failed ASSERT may leave its view open, so the view is ended here
        // before the next reset.
        subtick_view_end(gf_cpu());
        unsetenv("TINDREL_LOAD_CENSUS");
        env_switches_reread();
        g_native.active = g_native.owns_display = 0;
    }
    // A tick: the fake RenderPortals with these calls, then the frame's drawn paths latched.
    static void tick(const std::vector<GfPortalCall> &calls, bool latch = true)
    {
        // The fake is installed first; the render hook then runs it, and the calls come back
        // through dispatch_hook.
        gf_portal_render_fn(calls, dispatch_hook);
        ASSERT_EQ(portal_native_render_hook(gf_cpu(), PORTAL_RENDER_FN), 1);
        // Without the latch the portal path does not count as drawn in the last game frame, and
        // the replay then draws nothing.
        if (latch) render_path_latch_drawn();
    }
    // Reads through the CPU's own read function, which shows a staged copy while a sub-tick view
    // is open; gf_read32 shows the guest's memory itself. The coordinate is the upper half of each
    // word and signed, in the order top, bottom, left, right.
    static std::vector<int32_t> clip_words_seen(void)
    {
        CPUState *cpu = gf_cpu();
        std::vector<int32_t> out;
        for (uint32_t i = 0; i < 4; i++)
            out.push_back((int16_t)(cpu->read32(cpu, PORTAL_CLIP_RECT + 4u * i) >> 16));
        return out;
    }
};

TEST_F(PortalReplay, MovedCameraReextractsTheRectangleIntoTheStagedCopy)
{
    tick({{PORTAL_CLOSE_FN, SKY, 60, 180, 200, 300}});
    CPUState *cpu = gf_cpu();
    // Five arbitrary, distinct values in the rotation registers, written after the tick so that
    // they affect just the replay, which has to put them back.
    const uint32_t rot[5] = {0x00011000u, 0x00220033u, 0x10000044u, 0x00550066u, 0x777u};
    for (int i = 0; i < 5; i++)
        cpu->cop2_ctrl[i] = rot[i];
    // The present's camera, 200 units nearer and 50 to the side.
    gf_camera(IDENTITY, IDENTITY, (const int32_t[3]){200, 50, 0}, 0);
    NativeCamera cam;
    path_camera_snapshot(cpu, &cam);
    PortalScreenPoint pts[PORTAL_MAX_POINTS];
    ASSERT_EQ(portal_native_project_outline(cpu, &cam, PORTAL, pts), 4);
    // The padding is the largest reach over the four points, since the nearest one has the widest
    // margin on the screen.
    double reach = 0;
    float x0 = 1e9f, x1 = -1e9f, y0 = 1e9f, y1 = -1e9f;
    for (int i = 0; i < 4; i++) {
        reach = std::max(reach, cam.eff_h * 40.0 / pts[i].depth);
        x0 = std::min(x0, pts[i].sx);
        x1 = std::max(x1, pts[i].sx);
        y0 = std::min(y0, pts[i].sy);
        y1 = std::max(y1, pts[i].sy);
    }
    const int32_t pad = (int32_t)std::ceil(reach) + 1; // 40 x 1000 / 800 = 50, plus 1
    EXPECT_EQ(pad, 51);
    // The box is rounded outwards before it is padded. Across the screen the outline now runs from
    // 193.5 to 443.5, so left is 193 - 51 = 142 and right 444 + 51 = 495.
    const std::vector<int32_t> want = {(int32_t)std::floor(y0) - pad, (int32_t)std::ceil(y1) + pad,
                                       (int32_t)std::floor(x0) - pad, (int32_t)std::ceil(x1) + pad};

    tindrel_frame = 101;
    // The view has to be open before the replay, or the rectangle would go through the guest's
    // words, as the next test shows.
    subtick_view_begin(cpu);
    portal_native_replay(cpu, 0.5f, 1);
    EXPECT_EQ(clip_words_seen(), want) << "the present sees the re-extracted rectangle";
    EXPECT_EQ(gf_read32(PORTAL_CLIP_RECT), 60u << 16) << "the guest's words stay the game's";
    EXPECT_EQ(gf_read32(PORTAL_CLIP_RECT + 8u), 200u << 16);
    EXPECT_FALSE(gf_scene_tris().empty());
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(cpu->cop2_ctrl[i], rot[i]) << i;
    subtick_view_end(cpu);
    // Ending the view drops the staged copy, so the same read gives the tick's rectangle again.
    EXPECT_EQ(clip_words_seen(), (std::vector<int32_t>{60, 180, 200, 300}));
}

TEST_F(PortalReplay, CaptureWithoutPortalKeepsItsRectangleWithoutAPresentToo)
{
    gf_portal_table(0, {});
    tick({{PORTAL_CLOSE_FN, SKY, 60, 180, 200, 300}});
    int count = 0;
    const PortalCapture *caps = portal_native_captures(&count, nullptr, nullptr);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(caps[0].portal, 0u);
    // The new words differ from the captured rectangle in all four places, so the triangles below
    // show which of the two was used.
    gf_portal_clip(1, 2, 3, 4); // the game's own words since
    tindrel_frame = 101;
    gf_scene_feed(101, 0, 0);
    portal_native_replay(gf_cpu(), 0.5f, 1);
    // No present: the rectangle went through the guest words, which are the game's again.
    EXPECT_EQ(clip_words_seen(), (std::vector<int32_t>{1, 2, 3, 4}));
    const std::vector<SceneTri> tris = gf_scene_tris();
    ASSERT_FALSE(tris.empty());
    for (const SceneTri &t : tris)
        for (const auto &v : t.v) {
            // With no outline to project there is no padding either: the corners are exactly those
            // of the tick's call.
            EXPECT_TRUE(v.x == 200.0f || v.x == 300.0f) << v.x;
            EXPECT_TRUE(v.y == 60.0f || v.y == 180.0f) << v.y;
        }
}

// Each opening is tagged with its own draw's kind, as the tick tagged it, not with the kind of
// the tick's last draw.
TEST_F(PortalReplay, EachCaptureKeepsItsDrawsKindInTheTag)
{
    tick({{PORTAL_CLOSE_FN, SKY, 60, 180, 200, 300}, {PORTAL_SECONDARY_FN, SKY, 20, 50, 20, 60}});
    // Collects the different tags in the order they first appear and skips untagged triangles.
    auto tags = [] {
        std::vector<uint32_t> out;
        for (const SceneTri &t : gf_scene_tris())
            if (t.tag && std::find(out.begin(), out.end(), t.tag) == out.end()) out.push_back(t.tag);
        return out;
    };
    const std::vector<uint32_t> tick_tags = tags();
    EXPECT_EQ(tick_tags, (std::vector<uint32_t>{0x90000000u, 0x90000001u}));
    tindrel_frame = 101;
    gf_scene_feed(101, 0, 0);
    portal_native_replay(gf_cpu(), 0.5f, 1);
    // If the replay took the kind of the last draw, the close opening would come out as 0x90000001
    // and the list would have a single entry.
    EXPECT_EQ(tags(), tick_tags);
}

TEST_F(PortalReplay, DomeMatrixOfThePresent)
{
    const int32_t prev[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
    int32_t cur[9] = {4000, 100, -101, 0, 4096, 0, 0, 0, 4096};
    struct Case {
        const char *what;
        float alpha;
        int interpolate, have_prev;
        int32_t moved; // element 3 of the current matrix
        int32_t want0, want2, want3;
    };
    // Halfway, 0 to -101 is -50.5 and becomes -51. Element 3 may move by 1200 and is still
    // interpolated to 600; at 1201 the whole matrix is taken as a jump, so element 0 is the
    // current 4000 too and not 4048.
    const Case cases[] = {
        {"alpha 0: the previous", 0.0f, 1, 1, 1200, 4096, 0, 0},
        {"alpha 1: the current", 1.0f, 1, 1, 1200, 4000, -101, 1200},
        {"halfway, halves away from zero", 0.5f, 1, 1, 1200, 4048, -51, 600},
        {"no interpolation", 0.5f, 0, 1, 1200, 4000, -101, 1200},
        {"no previous", 0.5f, 1, 0, 1200, 4000, -101, 1200},
        {"an element moved by 1201", 0.5f, 1, 1, 1201, 4000, -101, 1201},
    };
    for (const Case &c : cases) {
        cur[3] = c.moved;
        int32_t out[9];
        portal_native_dome_matrix_lerp(prev, c.have_prev, cur, c.alpha, c.interpolate, out);
        EXPECT_EQ(out[0], c.want0) << c.what;
        EXPECT_EQ(out[2], c.want2) << c.what;
        EXPECT_EQ(out[3], c.want3) << c.what;
    }
}

TEST_F(PortalReplay, DomeCaptureCarriesTheTicksRotation)
{
    CPUState *cpu = gf_cpu();
    const uint32_t first[5] = {0x00001000u, 0, 0x00001000u, 0, 0x1000u};
    // Differs from the first rotation in one element, 0xF00 = 3840 in place of 4096, which is
    // enough to tell the two ticks apart.
    const uint32_t second[5] = {0x00000F00u, 0, 0x00001000u, 0, 0x1000u};
    for (int i = 0; i < 5; i++)
        cpu->cop2_ctrl[i] = first[i];
    tick({{PORTAL_SECONDARY_FN, SKY, 60, 180, 200, 300}});
    for (int i = 0; i < 5; i++)
        cpu->cop2_ctrl[i] = second[i];
    // The second tick moves the first one's rotation to the previous place, so both are there to
    // interpolate between.
    tick({{PORTAL_SECONDARY_FN, SKY, 60, 180, 200, 300}});
    int32_t cur[9], prev[9];
    int prev_flag = 0;
    ASSERT_EQ(portal_native_dome_matrices(cur, prev, &prev_flag), 1);
    EXPECT_EQ(prev_flag, 1);
    EXPECT_EQ(prev[0], 4096);
    EXPECT_EQ(cur[0], 3840);
}

TEST_F(PortalReplay, NothingToReplayDrawsNothing)
{
    struct Case {
        const char *what;
        std::vector<GfPortalCall> calls;
        bool latch;
    };
    const Case cases[] = {
        {"no captures", {}, true},
        {"the portal path not drawn in the canonical frame",
         {{PORTAL_CLOSE_FN, SKY, 60, 180, 200, 300}},
         false},
    };
    for (const Case &c : cases) {
        // Clears the drawn mask left by the row before; the second row depends on the portal path
        // not being in it.
        render_path_reset_for_test();
        tindrel_frame = 100;
        tick(c.calls, c.latch);
        tindrel_frame = 101;
        // The tick of the second row drew triangles itself, so the replay needs a fresh scene for
        // the emptiness check to mean anything.
        gf_scene_feed(101, 0, 0);
        portal_native_replay(gf_cpu(), 0.5f, 1);
        EXPECT_TRUE(gf_scene_tris().empty()) << c.what;
    }
}

TEST_F(PortalReplay, LoadCensusPrintsOnTheFirstFire)
{
    setenv("TINDREL_LOAD_CENSUS", "1", 1);
    env_switches_reread();
    tick({{PORTAL_CLOSE_FN, SKY, 60, 180, 200, 300}});
    tindrel_frame = 101;
    // Prints appear once per hundred frames, and the count covers silent replays too: 1 at frame
    // 101, nothing for the second replay there, and 3 at frame 200.
    std::string err = test_capture_stderr([] { portal_native_replay(gf_cpu(), 0.5f, 1); });
    EXPECT_NE(err.find("[census f=101 PORTAL-REPLAY] fires=1"), std::string::npos) << err;
    err = test_capture_stderr([] { portal_native_replay(gf_cpu(), 0.7f, 1); });
    EXPECT_TRUE(err.empty()) << "same hundred of frames: " << err;
    tindrel_frame = 200;
    err = test_capture_stderr([] { portal_native_replay(gf_cpu(), 0.5f, 1); });
    EXPECT_NE(err.find("[census f=200 PORTAL-REPLAY] fires=3"), std::string::npos) << err;
}

} // namespace
