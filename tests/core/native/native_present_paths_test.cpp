// The ring renders on lavapipe with the validation layer on: a frame the RHI declines frees its
// slot; a slot's render uses the material snapshot published with it; a slot rendered while a
// newer scene's VRAM change waits keeps the old texels and says so, and the newer slot then
// shows the change; a producer's thousand publishes leave no upload held for good; under Xvfb a
// staged render never presents and a direct one does, and the real present thread over the
// program's native display table accounts for every published scene, direct and staged; an
// intermediate screenshot writes the scene a test present hook builds at the pinned time, and
// without a capture pair the canonical one. Pictures land in <build>/test-pictures/native-ring/.
#include "core/host/app/intermediate_shots.h"
#include "core/host/app/interp_ops.h"
#include "core/host/app/native_display.h"
#include "core/host/app/native_host.h"
#include "core/host/app/present_thread.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/pacer.h"
#include "core/host/settings/cli.h"
#include "core/native/native_compose.h"
#include "core/native/native_draw.h"
#include "core/native/native_frame.h"
#include "core/native/native_live.h"
#include "core/native/native_mod_services.h"
#include "core/native/native_occlusion.h"
#include "core/native/native_present.h"
#include "core/native/native_scene.h"
#include "core/native/native_scene_ring.h"
#include "core/native/native_screenshot.h"
#include "core/native/native_settings.h"
#include "core/native/native_state.h"
#include "core/native/native_ui_services.h"
#include "core/native/vram_mirror.h"
#include "core/rhi/rhi_vulkan.h"
#include "core/runtime/vbl.h"
#include "refcore/refx_gpu.h"
#include "tests/core/native/native_test_rig.h"
#include "tests/support/test_env.h"
#include <SDL.h>
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

namespace {

const char HELD[] = "[vram-journal] held: head scene_id=";

std::string picture_dir(void)
{
    const std::string dir = test_binary_dir() + "/test-pictures/native-ring";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return dir;
}

// The offscreen picture written as name.png; its centre pixel as 0xRRGGBB (0xFFFFFFFF when it
// could not be read).
uint32_t picture_centre(const char *name)
{
    const std::string path = picture_dir() + "/" + name + ".png";
    int32_t w = 0, h = 0;
    test_capture_stderr([&] { native_write_frame_png_ex(path.c_str(), name, &w, &h); });
    int iw = 0, ih = 0, n = 0;
    unsigned char *px = stbi_load(path.c_str(), &iw, &ih, &n, 4);
    if (!px) return 0xFFFFFFFFu;
    const unsigned char *p = px + ((size_t)(ih / 2) * iw + iw / 2) * 4;
    const uint32_t c = (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
    stbi_image_free(px);
    return c;
}

// The console's display area in one 15-bit colour, listed for the next sync.
void fill_display(uint16_t pixel)
{
    for (int y = 0; y < 240; y++)
        for (int x = 0; x < 512; x++) RefX_VRAM[y * 1024 + x] = pixel;
    native_on_vram_changed(0, 0, 512, 240);
}

void sync(void)
{
    native_vram_lock();
    native_vram_sync();
    native_vram_unlock();
}

// One scene as the eager producer makes it: marked, synced, published.
int produce(int64_t target_ns)
{
    native_mark_scene_id();
    sync();
    return native_scene_ring_publish(target_ns, 0, 0.0, 0);
}

std::string render(int slot, int stage, int *shown)
{
    const std::string out =
        test_capture_stderr([&] { *shown = native_render_ring_slot(slot, stage, 0); });
    EXPECT_EQ(out.find("[rhi/vk] validation:"), std::string::npos) << out;
    return out;
}

SceneRingCounters counters(void)
{
    SceneRingCounters c;
    native_scene_ring_counters(&c);
    return c;
}

const uint16_t RED = 0x001F, BLUE = 0x7C00, GREEN = 0x03E0;

class RingHeadless : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { native_rig_bring_up(); }
    static void TearDownTestSuite() { native_rig_shut_down(); }
    void SetUp() override
    {
        native_scene_ring_reset_for_tests();
        native_scene_reset_for_tests();
        native_frame_reset_for_tests();
        native_rig_note_layout();
        native_scene_begin_frame(++frame_);
        // Start from a drained queue and a known picture in the display area.
        fill_display(RED);
        sync();
        test_capture_stderr([] { native_render_frame(0, 0); });
        ASSERT_EQ(native_vram_upload_count(), 0);
    }
    int32_t frame_ = 0;
};

TEST_F(RingHeadless, DeclinedFrameFreesTheSlot)
{
    ASSERT_EQ(produce(1000), 0);
    ASSERT_EQ(native_scene_ring_pick(1000), 0);
    NativeFrameCounters before;
    native_frame_counters(&before);
    int shown = -1;
    // A headless device has no present stages: its staged begin declines the frame.
    render(0, 0, &shown);
    EXPECT_EQ(shown, 0);
    EXPECT_EQ(native_scene_ring_used(), 0);
    EXPECT_EQ(counters().presented, 0u);
    NativeFrameCounters after;
    native_frame_counters(&after);
    EXPECT_EQ(after.never_began, before.never_began + 1);
    EXPECT_EQ(after.frame_ended, 0);
    EXPECT_EQ(native_render_ring_slot_checked(0, 0), 0) << "headless: no ring render";
    EXPECT_EQ(native_render_ring_slot_staged(0, 0, 0), 0);
    EXPECT_EQ(native_present_stage_release(), 1);
    EXPECT_EQ(native_present_stage_acquire(), 0);
}

TEST_F(RingHeadless, OlderSlotKeepsItsTexelsWhileTheNewerChangeWaits)
{
    const int older = produce(1000);
    fill_display(BLUE);
    const int newer = produce(2000);
    ASSERT_GE(older, 0);
    ASSERT_GE(newer, 0);
    ASSERT_EQ(native_scene_ring_pick(1000), older);
    int shown = 0;
    std::string out = render(older, -1, &shown);
    EXPECT_EQ(shown, 1);
    EXPECT_NE(out.find(HELD), std::string::npos) << out;
    EXPECT_NE(out.find("present upto=2147483649"), std::string::npos) << out;
    EXPECT_EQ(picture_centre("held-older"), 0xFF0000u);
    EXPECT_EQ(native_vram_upload_count(), 1);

    ASSERT_EQ(native_scene_ring_pick(2000), newer);
    out = render(newer, -1, &shown);
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(out.find(HELD), std::string::npos) << out;
    EXPECT_EQ(picture_centre("held-newer"), 0x0000FFu);
    EXPECT_EQ(native_vram_upload_count(), 0);
    const SceneRingCounters c = counters();
    EXPECT_EQ(c.presented, 2u);
    EXPECT_EQ(c.superseded, 0u);
}

// The glitch marks' side of a ring render: the walk record and camera the slot took at its
// publication, not the live ones at its render.
NativeWalkRecord s_walk;
std::vector<NativePresentRecord> s_records;

TEST_F(RingHeadless, PresentRecordCarriesTheSlotsCopies)
{
    NativeUiServices ui = {};
    ui.glitch_mark_latest_walk = [](NativeWalkRecord *out) { *out = s_walk; };
    ui.glitch_mark_record_present = [](const NativePresentRecord *r) { s_records.push_back(*r); };
    native_ui_services_set_ops(&ui);
    s_records.clear();
    s_walk = {7, 70, 1, 2, 3, 4, 5, 0};
    const float published_cam[12] = {10, 20, 30, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    const float live_cam[12] = {-1, -2, -3, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    native_set_scene_camera(published_cam);
    const int slot = native_scene_ring_publish(5000, 1, 0.25, 1);
    ASSERT_GE(slot, 0);
    s_walk.ordinal = 8;
    native_set_scene_camera(live_cam);
    ASSERT_EQ(native_scene_ring_pick(5000), slot);
    int shown = 0;
    render(slot, -1, &shown);
    EXPECT_EQ(shown, 1);
    ASSERT_EQ(s_records.size(), 1u);
    const NativePresentRecord &r = s_records[0];
    NativeFrameCounters c;
    native_frame_counters(&c);
    EXPECT_EQ(r.serial, c.composed);
    EXPECT_EQ(r.tick, (uint32_t)frame_);
    EXPECT_EQ(r.stamp, (uint32_t)frame_) << "unmarked: the scene frame";
    EXPECT_EQ(r.alpha, 0.25f);
    EXPECT_EQ(r.type, 1) << "intermediate";
    EXPECT_EQ(r.paired, 1);
    EXPECT_EQ(r.shows, 1) << "an empty scene shows the console framebuffer";
    EXPECT_EQ(r.grid_age, native_occl_grid_age());
    EXPECT_EQ(r.camera_valid, 1);
    EXPECT_EQ(memcmp(r.camera, published_cam, sizeof r.camera), 0);
    EXPECT_EQ(r.walk.ordinal, 7u);
    EXPECT_EQ(r.walk.occluded, 5);
    // Inline: the live camera and the latest walk.
    test_capture_stderr([] { native_render_frame(0, 0); });
    ASSERT_EQ(s_records.size(), 2u);
    EXPECT_EQ(s_records[1].type, 2);
    EXPECT_EQ(memcmp(s_records[1].camera, live_cam, sizeof live_cam), 0);
    EXPECT_EQ(s_records[1].walk.ordinal, 8u);
    native_set_scene_camera(nullptr);
    native_ui_services_set_ops(nullptr);
}

// Each published scene keeps the materials' frame it was produced with; its ring render uses
// that copy and hands the live one back afterwards, however many scenes came after it.
int32_t s_material_frame;
std::vector<int32_t> s_material_uses; // the snapshot's frame at each use, -1 for none
TEST_F(RingHeadless, RingRenderUsesTheSlotsMaterialSnapshot)
{
    NativeModServices mods = {};
    mods.material_snapshot_capture = [](void *out) -> int32_t {
        memcpy(out, &s_material_frame, sizeof s_material_frame);
        return 0;
    };
    mods.material_use_snapshot = [](const void *snap) {
        int32_t frame = -1;
        if (snap) memcpy(&frame, snap, sizeof frame);
        s_material_uses.push_back(frame);
    };
    native_mod_services_set_ops(&mods);
    s_material_uses.clear();
    s_material_frame = 11;
    const int first = native_scene_ring_publish(1000, 0, 0.0, 0);
    s_material_frame = 12;
    const int second = native_scene_ring_publish(2000, 1, 0.5, 1);
    s_material_frame = 13;
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    EXPECT_TRUE(s_material_uses.empty()) << "publishing uses nothing";
    int shown = 0;
    ASSERT_EQ(native_scene_ring_pick(1000), first);
    render(first, -1, &shown);
    ASSERT_EQ(native_scene_ring_pick(2000), second);
    render(second, -1, &shown);
    EXPECT_EQ(s_material_uses, (std::vector<int32_t>{11, -1, 12, -1}));
    test_capture_stderr([] { native_render_frame(0, 0); });
    EXPECT_EQ(s_material_uses.size(), 4u) << "the inline render reads the live materials";
    native_mod_services_set_ops(nullptr);
}

// The producer marks, syncs and publishes a thousand scenes while the guest frame counter
// moves once every third; some syncs in between are the inline path's (unmarked). The present
// side picks the newest and renders it: nothing stays held, and the last picture is the last
// change.
TEST_F(RingHeadless, ThousandPublishesLeaveNothingHeld)
{
    const uint16_t colours[3] = {RED, GREEN, BLUE};
    int held_lines = 0;
    for (int i = 0; i < 1000; i++) {
        tindrel_frame = 5000 + (uint32_t)i / 3;
        fill_display(colours[i % 3]);
        if (i % 10 == 5) sync(); // an inline sync: an entry under the guest frame counter
        const int slot = produce((int64_t)(i + 1) * 16666667);
        ASSERT_GE(slot, 0) << "publish " << i;
        if (i % 4 != 3 && i != 999) continue;
        const int picked = native_scene_ring_pick((int64_t)(i + 1) * 16666667);
        ASSERT_EQ(picked, slot);
        int shown = 0;
        const std::string out = render(picked, -1, &shown);
        ASSERT_EQ(shown, 1) << "publish " << i;
        held_lines += out.find(HELD) != std::string::npos;
        ASSERT_EQ(native_vram_upload_count(), 0) << "publish " << i;
    }
    EXPECT_EQ(held_lines, 0);
    EXPECT_EQ(picture_centre("thousand-last"), 0xFF0000u) << "999 % 3 == 0: red";
    const SceneRingCounters c = counters();
    EXPECT_EQ(c.published, 1000u);
    EXPECT_EQ(c.presented, 250u);
    EXPECT_EQ(c.superseded, 750u);
    EXPECT_EQ(c.refused, 0u);
}

// Two big triangles in one colour over the whole display.
void full_colour_scene(int32_t frame, uint32_t rgba)
{
    native_scene_begin_frame(frame);
    const float quad[2][3][2] = {{{-64, -64}, {600, -64}, {-64, 300}},
                                 {{600, -64}, {600, 300}, {-64, 300}}};
    for (const auto &tri : quad) {
        SceneTri t;
        memset(&t, 0, sizeof t);
        for (int k = 0; k < 3; k++) {
            t.v[k].x = tri[k][0];
            t.v[k].y = tri[k][1];
            t.v[k].z = 0.5f;
            t.v[k].rgba = rgba;
        }
        native_scene_add_tri(&t, SCENE_CAT_WORLD, SCENE_KIND_DEFAULT);
    }
}

// Whether the GPU zones of the frame recorded two frames ago include name.
bool zone_recorded(const char *name)
{
    rhi_gpu_zone_result zones[128];
    const int n = rhi_gpu_zone_results(g_native.dev, zones, 128);
    for (int i = 0; i < n; i++)
        if (zones[i].name && strcmp(zones[i].name, name) == 0) return true;
    return false;
}

// Frames of the live scene into present stage 0 (stage 0..2) or presented directly (-1), each
// after the GPU went idle and with blocking waits (a windowed begin otherwise only polls).
void live_frames(int count, int stage)
{
    rhi_set_blocking_waits(g_native.dev, 1);
    native_frame_set_stage(stage);
    for (int i = 0; i < count; i++) {
        rhi_wait_idle(g_native.dev);
        NativeFrameCounters before, after;
        native_frame_counters(&before);
        native_render_frame(0, 0);
        native_frame_counters(&after);
        EXPECT_EQ(after.never_began, before.never_began);
    }
    native_frame_set_stage(-1);
    rhi_set_blocking_waits(g_native.dev, 0);
}

// The window tests share one SDL video start: starting it again in the same process may find
// only the offscreen driver on a loaded X server.
class RingWindow : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        if (getenv("DISPLAY")) s_video = SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
    }
    static void TearDownTestSuite()
    {
        if (s_video) SDL_QuitSubSystem(SDL_INIT_VIDEO);
        s_video = false;
    }
    void SetUp() override
    {
        if (!getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (the test runs under xvfb-run)";
        ASSERT_TRUE(s_video) << SDL_GetError();
    }
    static inline bool s_video = false;
};

TEST_F(RingWindow, StagedNeverPresentsAndDirectDoes)
{
    test_setenv("TINDREL_GPU_TIMERS", "1");
    env_switches_reread();
    NativeOptions o = {};
    o.renderer = 1;
    o.vsync = 0;
    o.raster_quantize = -1;
    std::string out = test_capture_stderr([&] { native_bring_up(&o, 320, 240); });
    ASSERT_TRUE(native_is_active()) << out;
    native_scene_ring_reset_for_tests();
    native_scene_reset_for_tests();
    native_frame_reset_for_tests();
    native_rig_note_layout();
    EXPECT_EQ(native_present_stage_count(), 3);

    full_colour_scene(1, 0xFF00FF00u);
    ASSERT_EQ(native_scene_ring_publish(1000, 0, 0.0, 0), 0);
    full_colour_scene(2, 0xFFFF0000u);
    ASSERT_EQ(native_scene_ring_publish(2000, 1, 0.5, 1), 1);

    ASSERT_EQ(native_scene_ring_pick(1000), 0);
    int shown = 0;
    out = test_capture_stderr([&] { shown = native_render_ring_slot_staged(0, 0, 0); });
    EXPECT_EQ(shown, 1) << out;
    EXPECT_EQ(picture_centre("staged-green"), 0x00FF00u);
    out += test_capture_stderr([&] { live_frames(2, 0); });
    EXPECT_TRUE(zone_recorded("compose")) << "the staged frame's zones are read back" << out;
    EXPECT_FALSE(zone_recorded("blit")) << "a staged frame never blits to the swapchain";
    out += test_capture_stderr([&] {
        EXPECT_EQ(native_present_stage_acquire(), 1);
        EXPECT_EQ(native_present_stage_submit(0), 1) << "the stage holds the staged picture";
    });

    ASSERT_EQ(native_scene_ring_pick(2000), 1);
    out += test_capture_stderr([&] {
        shown = native_render_ring_slot_checked(1, 0);
        live_frames(2, -1);
    });
    EXPECT_EQ(shown, 1) << out;
    EXPECT_TRUE(zone_recorded("blit")) << "a direct frame blits";
    EXPECT_EQ(picture_centre("direct-blue"), 0x0000FFu) << "0xFFFF0000 is blue in RGBA";
    EXPECT_EQ(out.find("[rhi/vk] validation:"), std::string::npos) << out;
    EXPECT_EQ(counters().presented, 2u);
    // Two RHI frames later both slots are free again.
    EXPECT_EQ(native_scene_ring_used(), 0);
    EXPECT_EQ(native_present_repeat(), 1);
    out = test_capture_stderr([] { native_shutdown(); });
    EXPECT_EQ(out.find("[rhi/vk] validation:"), std::string::npos) << out;
    EXPECT_EQ(rhi_seam_violations(), 0u);
    test_setenv("TINDREL_GPU_TIMERS", nullptr);
    env_switches_reread();
}

// The present thread over the program's table, fed at 60 Hz target times for a second or more:
// every published scene is presented, superseded or refused by its render.
void feed_present_thread(int staged)
{
    test_setenv("TINDREL_PT_STAGED", staged ? "1" : "0");
    env_switches_reread();
    present_thread_reset();
    native_scene_ring_reset_for_tests();
    native_frame_reset_for_tests();
    ASSERT_EQ(present_thread_start(), 1);
    present_thread_set_enabled(1);
    const int64_t period = 16666667;
    const int64_t start = pacer_now_ns();
    int64_t target = start + 3 * period;
    const uint32_t colours[3] = {0xFF0000FFu, 0xFF00FF00u, 0xFFFF0000u};
    int32_t frame = 100;
    // A second of scenes, and on until a few were shown however slow the machine.
    while (pacer_now_ns() < start + 1000000000 || counters().presented < 5) {
        frame++;
        full_colour_scene(frame, colours[frame % 3]);
        native_display()->ring_publish(target, 1, 0.0, 0);
        present_thread_wake();
        target += period;
        pacer_sleep_until(target - 2 * period);
    }
    present_thread_set_enabled(0);
    PresentThreadStats t;
    present_thread_stats(&t);
    present_thread_stop();
    native_claim_display();
    const SceneRingCounters c = counters();
    EXPECT_GE(c.presented, 5u);
    EXPECT_EQ(c.published, c.presented + c.superseded + t.renders_refused);
    EXPECT_EQ(c.presented, t.presented + t.swapchain_refused + t.staged_discarded + t.dropped);
    EXPECT_EQ(native_scene_ring_published(), 0);
    test_setenv("TINDREL_PT_STAGED", nullptr);
    env_switches_reread();
}

TEST_F(RingWindow, PresentThreadDirectAndStaged)
{
    NativeOptions o = {};
    o.renderer = 1;
    o.vsync = 1;
    o.raster_quantize = -1;
    std::string out = test_capture_stderr([&] { native_bring_up(&o, 320, 240); });
    ASSERT_TRUE(native_is_active()) << out;
    host_native_install_display();
    native_rig_note_layout();
    for (int staged : {0, 1}) {
        SCOPED_TRACE(staged ? "staged" : "direct");
        out = test_capture_stderr([&] { feed_present_thread(staged); });
        EXPECT_EQ(out.find("[rhi/vk] validation:"), std::string::npos) << out;
        EXPECT_EQ(out.find("SEAM"), std::string::npos) << out;
    }
    EXPECT_EQ(rhi_seam_violations(), 0u);
    out = test_capture_stderr([] { native_shutdown(); });
    EXPECT_EQ(out.find("[rhi/vk] validation:"), std::string::npos) << out;
    native_display_set_ops(nullptr);
}

// The centre pixel of a PNG as 0xRRGGBB (0xFFFFFFFF when it could not be read).
uint32_t file_centre(const std::string &path)
{
    int iw = 0, ih = 0, n = 0;
    unsigned char *px = stbi_load(path.c_str(), &iw, &ih, &n, 4);
    if (!px) return 0xFFFFFFFFu;
    const unsigned char *p = px + ((size_t)(ih / 2) * iw + iw / 2) * 4;
    const uint32_t c = (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
    stbi_image_free(px);
    return c;
}

// A capture pair scripted over the real capture's table, and a present hook that builds green
// at the half-tick instant and red (the canonical pose) at any other.
const int64_t SHOT_LATEST = 7000000000, SHOT_TICK = 33430222;
struct ShotScript {
    int pair;
    int64_t pinned;
    int hook_runs;
};
ShotScript s_shot;
int shot_pair(void)
{
    return s_shot.pair;
}
int64_t shot_latest(void)
{
    return s_shot.pair ? SHOT_LATEST : 0;
}
void shot_pin(int64_t t)
{
    s_shot.pinned = t;
}
void shot_hook(CPUState *)
{
    s_shot.hook_runs++;
    const int half = s_shot.pinned == SHOT_LATEST + SHOT_TICK / 2;
    full_colour_scene(900 + s_shot.hook_runs, half ? 0xFF00FF00u : 0xFF0000FFu);
}

TEST_F(RingWindow, IntermediateScreenshotWritesTheHooksScene)
{
    NativeOptions o = {};
    o.renderer = 1;
    o.vsync = 0;
    o.raster_quantize = -1;
    std::string out = test_capture_stderr([&] { native_bring_up(&o, 320, 240); });
    ASSERT_TRUE(native_is_active()) << out;
    host_native_install_display();
    native_rig_note_layout();
    InterpCaptureOps capture = *interp_ops_native();
    capture.have_pair = shot_pair;
    capture.latest_capture_time = shot_latest;
    capture.set_fixed_now = shot_pin;
    interp_ops_set(&capture);
    native_set_present_hook(shot_hook);

    HostOptions ho{};
    ho.intermediate_frames[0] = 7;
    ho.intermediate_frames[1] = 8;
    ho.intermediate_frame_count = 2;
    const std::string tmpl = picture_dir() + "/intermediate-{n}.png";
    ho.screenshot_output = tmpl.c_str();
    intermediate_shots_init(&ho);
    for (const char *f : {"/intermediate-7-vk.png", "/intermediate-8-vk.png"})
        std::filesystem::remove(picture_dir() + f);

    struct Case {
        int pair;
        uint32_t frame;
        const char *line, *file;
        uint32_t centre;
    } cases[] = {
        {1, 7,
         "wrote intermediate alpha=0.500 native -vk on frame 7 (target=7, paired=1, bracketed=0)",
         "/intermediate-7-vk.png", 0x00FF00u},
        {0, 8, "intermediate frame 8: no interp bracket (spawn/load/static)",
         "/intermediate-8-vk.png", 0xFF0000u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        // The window shows a blue canonical picture; the screenshot must not be it.
        full_colour_scene(800 + (int32_t)c.frame, 0xFFFF0000u);
        out = test_capture_stderr([] { live_frames(2, -1); });
        s_shot = ShotScript{c.pair, 0, 0};
        out += test_capture_stderr(
            [&] { EXPECT_EQ(intermediate_shots_step(nullptr, c.frame, SHOT_TICK), 1); });
        EXPECT_EQ(s_shot.hook_runs, 1);
        EXPECT_EQ(s_shot.pinned, 0) << "unpinned after the hook";
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_EQ(file_centre(picture_dir() + c.file), c.centre);
        EXPECT_EQ(out.find("[rhi/vk] validation:"), std::string::npos) << out;
    }
    EXPECT_NE(out.find("wrote intermediate alpha=0.500 native -vk on frame 8 (target=8, paired=0"),
              std::string::npos)
        << out;

    native_set_present_hook(nullptr);
    interp_ops_set(nullptr);
    out = test_capture_stderr([] { native_shutdown(); });
    EXPECT_EQ(out.find("[rhi/vk] validation:"), std::string::npos) << out;
    native_display_set_ops(nullptr);
}

} // namespace
