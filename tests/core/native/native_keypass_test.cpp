// The key passes' and compose's diagnostic switches on a headless lavapipe device with the
// validation layer on (a validation line fails the test): the pass line and the dump file of
// TINDREL_TERRAIN_KEY_DBG and _DUMP, the probe point of TINDREL_TERRAIN_KEY_PX with the view
// depth it recovers from the key depth, the freeze verdict line of TINDREL_FREEZE_DBG, the rank
// pass line of TINDREL_MOBY_RANK_DBG and the scene draw's comparison of the key lists with the
// drawn scene (TINDREL_TERRAIN_KEY_IDENT); and the passes left out while a target's list stays
// empty.
#include "core/host/base/env_switches.h"
#include "core/native/native_compose.h"
#include "core/native/native_draw.h"
#include "core/native/native_layout.h"
#include "core/native/native_scene.h"
#include "core/native/native_settings.h"
#include "core/native/native_state.h"
#include "tests/core/native/native_test_rig.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {


class NativeKeypass : public ::testing::Test {
protected:
    // The switches are read once, at the first key pass or compose of the run.
    static void SetUpTestSuite()
    {
        s_dump = test_make_dir("keypass") + "/keys.txt";
        test_setenv("TINDREL_TERRAIN_KEY_DBG", "1");
        test_setenv("TINDREL_TERRAIN_KEY_DUMP", s_dump.c_str());
        test_setenv("TINDREL_TERRAIN_KEY_PX", "30,30");
        test_setenv("TINDREL_FREEZE_DBG", "1");
        test_setenv("TINDREL_MOBY_RANK_DBG", "1");
        test_setenv("TINDREL_TERRAIN_KEY_IDENT", "1");
        env_switches_reread();
        native_rig_bring_up();
    }
    static void TearDownTestSuite()
    {
        native_rig_shut_down();
        for (const char *n : {"TINDREL_TERRAIN_KEY_DBG", "TINDREL_TERRAIN_KEY_DUMP",
                              "TINDREL_TERRAIN_KEY_PX", "TINDREL_FREEZE_DBG",
                              "TINDREL_MOBY_RANK_DBG", "TINDREL_TERRAIN_KEY_IDENT"})
            test_setenv(n, nullptr);
        env_switches_reread();
    }
    void SetUp() override
    {
        native_scene_reset_for_tests();
        native_draw_reset_for_tests();
        native_rig_note_layout();
        native_layout_select();
        native_scene_begin_frame(++frame_);
    }
    static std::string s_dump;
    int32_t frame_ = 0;
};
std::string NativeKeypass::s_dump;

// An opaque world triangle whose key offset puts its key depth at view depth 1000.
void add_world(float x, float y, float size)
{
    SceneTri t;
    memset(&t, 0, sizeof t);
    const float xy[3][2] = {{x, y}, {x + size, y}, {x, y + size}};
    for (int k = 0; k < 3; k++) {
        t.v[k].x = xy[k][0];
        t.v[k].y = xy[k][1];
        t.v[k].z = 1000.0f / 5096.0f;
        t.v[k].w = 1000.0f;
        t.v[k].rgba = 0xFF808080u;
    }
    t.koff = 1000.5f;
    native_scene_add_tri(&t, SCENE_CAT_WORLD, SCENE_KIND_DEFAULT);
}

// An opaque actor triangle with the given key offset and moby rank.
void add_actor(float koff, float rank)
{
    SceneTri t;
    memset(&t, 0, sizeof t);
    const float xy[3][2] = {{100, 100}, {140, 100}, {100, 140}};
    for (int k = 0; k < 3; k++) {
        t.v[k].x = xy[k][0];
        t.v[k].y = xy[k][1];
        t.v[k].z = 0.2f;
        t.v[k].rgba = 0xFF808080u;
    }
    t.koff = koff;
    t.rank = rank;
    native_scene_add_tri(&t, SCENE_CAT_ACTOR, SCENE_KIND_DEFAULT);
}

// The key passes of a capture (the picture fills the target, as screenshots draw it).
std::string key_pass_frame(void)
{
    const std::string out = test_capture_stderr([] {
        native_ensure_key_targets(640, 448);
        if (!rhi_begin_frame(g_native.dev)) return;
        native_key_passes(1, 640, 448);
        rhi_end_frame(g_native.dev);
    });
    EXPECT_EQ(out.find("[rhi/vk] validation:"), std::string::npos) << out;
    return out;
}

TEST_F(NativeKeypass, PassLineDumpAndProbePoint)
{
    ASSERT_TRUE(native_occlusion_available());
    remove(s_dump.c_str());
    add_world(20, 20, 40);
    add_world(300, 100, 20);
    const std::string out = key_pass_frame();
    EXPECT_NE(out.find("[keypass f=" + std::to_string(frame_) + "] vw=640 vh=448 tris=2\n"),
              std::string::npos)
        << out;
    // K = 4096 d / (1 - d) of the key depth d = 1000 / 5096.
    EXPECT_NE(out.find("[keycover] K=1000 xy=("), std::string::npos) << out;
    EXPECT_EQ(out.find("[keycover]", out.find("[keycover]") + 1), std::string::npos)
        << "one triangle covers the point: " << out;

    std::ifstream in(s_dump);
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    EXPECT_EQ(s.rfind("# pass vw=640 vh=448 fe=1 m=6\n", 0), 0u) << s;
    int lines = 0;
    for (char c : s) lines += c == '\n';
    EXPECT_EQ(lines, 3) << "the header and one line per class-0 triangle: " << s;
}

TEST_F(NativeKeypass, FreezeVerdictLine)
{
    add_world(20, 20, 40);
    const std::string out = test_capture_stderr([] {
        if (!rhi_begin_frame(g_native.dev)) return;
        native_compose(0);
        rhi_end_frame(g_native.dev);
    });
    char want[96];
    snprintf(want, sizeof want, "[freeze f=%d stamp=%08x] world=1 n=1 W=1 A=0 freeze=00000000 "
                                "tc_src=0 drawn=0 | \n",
             frame_, (unsigned)frame_);
    EXPECT_NE(out.find(want), std::string::npos) << out;
    EXPECT_EQ(out.find("[rhi/vk] validation:"), std::string::npos) << out;
}

// The key passes and then the scene drawn into the render target in one capture frame; between
// them, change() may alter the scene. The stderr of the frame.
std::string keys_then_draw(void (*change)(void))
{
    rhi_device *dev = g_native.dev;
    native_ensure_key_targets(640, 448);
    rhi_texture *target = rhi_create_render_target(dev, 640, 448);
    EXPECT_NE(target, nullptr);
    if (!target) return "";
    const std::string out = test_capture_stderr([&] {
        if (!rhi_begin_frame(dev)) return;
        native_key_passes(1, 640, 448);
        if (change) change();
        rhi_begin_target_pass(dev, target, 0, 0, 0, 1);
        EXPECT_EQ(native_draw_scene(1), 1);
        rhi_end_target_pass(dev, target);
        rhi_end_frame(dev);
    });
    rhi_wait_idle(dev);
    rhi_destroy_texture(dev, target);
    EXPECT_EQ(out.find("[rhi/vk] validation:"), std::string::npos) << out;
    return out;
}

TEST_F(NativeKeypass, KeyListsComparedWithTheDrawnScene)
{
    ASSERT_TRUE(native_occlusion_available());
    add_world(20, 20, 40);
    add_world(300, 100, 20);
    const std::string f = std::to_string(frame_);
    const std::string same = keys_then_draw(nullptr);
    for (int cls = 0; cls < 3; cls++) {
        const std::string want = "[keyident f=" + f + "] OK cls=" + std::to_string(cls) +
                                 " fe=1 m=" + (cls == 0 ? "6" : "0") + "\n";
        EXPECT_NE(same.find(want), std::string::npos) << same;
    }
    // The second world triangle moves after the key passes.
    const std::string moved = keys_then_draw([] {
        SceneTri *t = const_cast<SceneTri *>(native_scene_tris());
        for (SceneVertex &v : t[1].v) v.x += 8;
    });
    const std::string want = "[keyident f=" + f + "] MISMATCH cls=0 fe=1 m=6/6 scene=";
    const size_t at = moved.find(want);
    ASSERT_NE(at, std::string::npos) << moved;
    EXPECT_NE(moved.find(" n=2/2 first-diff vert=3\n", at), std::string::npos)
        << "the second triangle's first vertex: " << moved;
    EXPECT_NE(moved.find("[keyident f=" + f + "] OK cls=1 fe=1 m=0\n"), std::string::npos)
        << moved;
}

TEST_F(NativeKeypass, RankPassLineOnlyWithRankData)
{
    ASSERT_TRUE(native_occlusion_available());
    add_world(20, 20, 40);
    EXPECT_EQ(key_pass_frame().find("[rankpass"), std::string::npos) << "no rank data";

    native_scene_begin_frame(++frame_);
    add_actor(0, 2.0f);
    const std::string out = key_pass_frame();
    EXPECT_NE(out.find("[rankpass f=" + std::to_string(frame_) +
                       "] rr=3 untex=3 nspans=0 cutout=0\n"),
              std::string::npos)
        << out;
}

// The Vulkan calls that one frame's key passes record for a scene of a world triangle and,
// with actor set, an actor triangle.
uint32_t key_pass_calls(int32_t frame, int actor)
{
    native_scene_reset_for_tests();
    native_scene_begin_frame(frame);
    add_world(20, 20, 40);
    if (actor) add_actor(1000.5f, 0);
    uint32_t calls = 0;
    const std::string out = test_capture_stderr([&] {
        native_ensure_key_targets(640, 448);
        if (!rhi_begin_frame(g_native.dev)) return;
        rhi_audit_set_thread();
        const uint32_t before = rhi_audit_call_count();
        rhi_audit_flag = 1;
        native_key_passes(0, 640, 448);
        rhi_audit_flag = 0;
        calls = rhi_audit_call_count() - before;
        rhi_end_frame(g_native.dev);
    });
    EXPECT_EQ(out.find("[rhi/vk] validation:"), std::string::npos) << out;
    return calls;
}

// A target whose list is empty is cleared once and then left alone while its list stays empty:
// the actor target is drawn, cleared the frame the actor leaves, then skipped.
TEST_F(NativeKeypass, EmptyTargetsAreClearedOnceThenSkipped)
{
    ASSERT_TRUE(native_occlusion_available());
    key_pass_calls(++frame_, 1);
    const uint32_t leaves = key_pass_calls(++frame_, 0);
    const uint32_t skipped = key_pass_calls(++frame_, 0);
    EXPECT_LT(skipped, leaves) << "the emptied actor target is not cleared again";
    EXPECT_EQ(key_pass_calls(++frame_, 0), skipped);
    EXPECT_GT(key_pass_calls(++frame_, 1), skipped) << "the actor is drawn again";
    EXPECT_EQ(key_pass_calls(++frame_, 0), leaves);
    EXPECT_EQ(key_pass_calls(++frame_, 0), skipped);
}

} // namespace
