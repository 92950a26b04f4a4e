// The in-between moby present on the kit's moby scene, the sub-tick view installed and the
// tracker's snapshots built here: nothing without a canonical moby draw (and the census SKIP
// line), the hold of small mobys and its size switch, the depth floor that extracts a held moby
// again, the pose crossfade and the previous pose of a clip with another vertex count, the specular
// block overlay put back, every moby of the canonical passes drawn again (a glyph class, a frame
// of two regular draws), the end points of the leg against canonical passes of both ticks, the
// camera turn widening the occlusion margins, and the interpolation offsets.
#include "core/host/base/env_switches.h"
#include "core/host/base/host_flags.h"
#include "core/native/canon_curves.h"
#include "core/native/canon_curves_internal.h"
#include "core/native/canon_registry.h"
#include "core/native/game_profile.h"
#include "core/native/interp_capture.h"
#include "core/native/interp_objects.h"
#include "core/native/native_scene.h"
#include "core/native/native_state.h"
#include "core/native/paths/game_models.h"
#include "core/native/paths/moby/moby_capture.h"
#include "core/native/paths/moby/moby_drawlist.h"
#include "core/native/paths/moby/moby_feed.h"
#include "core/native/paths/moby/moby_helpers.h"
#include "core/native/paths/moby/moby_idle.h"
#include "core/native/paths/moby/moby_inter.h"
#include "core/native/paths/moby/moby_occl.h"
#include "core/native/paths/moby/moby_pass.h"
#include "core/native/paths/verify/moby_pass_diag.h"
#include "core/native/paths/moby/moby_pull.h"
#include "core/native/paths/moby/moby_reveal.h"
#include "core/native/paths/moby/moby_services.h"
#include "core/native/paths/moby/moby_shaded.h"
#include "core/native/paths/moby/moby_tables.h"
#include "core/native/paths/moby/moby_walk.h"
#include "core/native/paths/path_srend.h"
#include "core/native/paths/render_paths.h"
#include "core/native/subtick_view.h"
#include "core/runtime/vbl.h"
#include "tests/core/native/paths/moby/moby_pass_fixture.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace moby_pass_fixture;

const int64_t PERIOD = 33333333, T0 = 1000000000, T1 = T0 + PERIOD;
const char *const SWITCHES[] = {"TINDREL_MOBY_HOLD_PX", "TINDREL_LOAD_CENSUS", "TINDREL_MOBY_VERIFY",
                                "TINDREL_MOBY_MIRROR_HOLD", "TINDREL_MOBY_INTERP_MISS", "TINDREL_MOBY_ANIMSW_DBG",
                                "TINDREL_HOLD_PROBE", "TINDREL_MOBY_POSTRACE_CLS"};

struct Rect {
    float x0, y0, x1, y1;
    int calls;
};
Rect g_spy;
int spy_test(float x0, float y0, float x1, float y1, float, const NativeOcclCamera *)
{
    g_spy = {x0, y0, x1, y1, g_spy.calls + 1};
    return 0;
}

size_t count_of(const std::string &s, const std::string &what)
{
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        n++;
    return n;
}

std::vector<SceneTri> moby_tris(void)
{
    std::vector<SceneTri> out;
    for (const SceneTri &t : gf_scene_tris())
        if ((t.tag >> 28) == 1) out.push_back(t);
    return out;
}

class MobyInter : public ::testing::Test {
  protected:
    CPUState *cpu = nullptr;
    void SetUp() override
    {
        cpu = gf_reset();
        for (const char *s : SWITCHES)
            unsetenv(s);
        env_switches_reread();
        reset_moby_state();
        host_set_speculating(0);
        host_set_in_between_present(0);
        canon_set_tick_period_ns(PERIOD);
        moby_native_occl_set_test_for_test(spy_test);
        g_spy = {};
        tindrel_frame = next_frame_ += 10;
        build_scene();
        g_native.active = g_native.owns_display = 1;
    }
    void TearDown() override
    {
        g_native.active = g_native.owns_display = 0;
        subtick_view_end(cpu);
        moby_native_set_alpha(0);
        moby_native_set_cam_turn(0);
        interp_set_fixed_now(0);
        interp_set_fixed_step(false, 0);
        canon_set_tick_period_ns(CANON_DEFAULT_TICK_PERIOD_NS);
        moby_native_occl_set_test_for_test(nullptr);
        host_set_in_between_present(0);
        for (const char *s : SWITCHES)
            unsetenv(s);
        env_switches_reread();
        reset_moby_state();
    }
    void env(const char *name, const char *value)
    {
        setenv(name, value, 1);
        env_switches_reread();
        moby_native_inter_reset_for_test();
        moby_native_helpers_reset_for_test();
        moby_native_diag_reset_for_test();
    }
    // A canonical frame: the REG pass (and the specular pass), the drawn mask latched, the epoch
    // ended; the pass's moby triangles.
    std::vector<SceneTri> canonical(bool with_spec = false)
    {
        tindrel_frame++;
        native_scene_reset_for_tests();
        EXPECT_EQ(moby_native_reveal_hook(cpu, game_profile().moby_reveal_hook), 1);
        std::vector<SceneTri> out = moby_tris();
        if (with_spec) moby_native_spec_hook(cpu, game_profile().moby_spec_hook);
        render_path_latch_drawn();
        canon_tick_end();
        return out;
    }
    // One in-between present at time ns (0: no interpolation) under the view.
    std::vector<SceneTri> present(int64_t ns = T1)
    {
        native_scene_reset_for_tests();
        host_set_in_between_present(1);
        subtick_view_begin(cpu);
        interp_set_fixed_now(ns);
        if (ns) moby_native_set_alpha(1);
        moby_native_inter(cpu);
        moby_native_set_alpha(0);
        subtick_view_end(cpu);
        host_set_in_between_present(0);
        return moby_tris();
    }
    // Object 0 written as prev, tracked with prev at T0 and cur at T1, left as cur.
    void track(const GfLevelObject &prev, const GfLevelObject &cur)
    {
        gf_level_object(object_at(0), prev);
        const std::vector<uint8_t> a = gf_object_bytes(object_at(0));
        gf_level_object(object_at(0), cur);
        gf_track_pairs({{moby_native_object_key(object_at(0)), a, gf_object_bytes(object_at(0))}}, T0, T1);
    }
    static inline uint32_t next_frame_ = 9000;
};

void expect_same_tris(const std::vector<SceneTri> &a, const std::vector<SceneTri> &b, double eps)
{
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); i++) {
        EXPECT_EQ(a[i].tag, b[i].tag) << i;
        for (int k = 0; k < 3; k++) {
            EXPECT_NEAR(a[i].v[k].x, b[i].v[k].x, eps) << i << " " << k;
            EXPECT_NEAR(a[i].v[k].y, b[i].v[k].y, eps) << i << " " << k;
        }
    }
}

// The model of class 5 as a w x h triangle at view depth 256: a quarter pixel per unit.
void sized_model(int32_t w, int32_t h)
{
    gf_model(KEY, STREAM, {vword(0, 0, 0), vword(w, 0, 0), vword(0, h, 0)}, {});
    GfLevelObject o = level_object();
    o.pos[0] = 1024;
    gf_level_object(object_at(0), o);
}

TEST_F(MobyInter, NothingWithoutACanonicalMobyDraw)
{
    canonical();
    render_path_rollover();
    render_path_latch_drawn(); // a frame without moby draws: the path is not canon-drawn
    EXPECT_EQ(render_path_drawn_canon(RP_MOBY), 0);
    std::string err = test_capture_stderr([&] { EXPECT_TRUE(present().empty()); });
    EXPECT_EQ(err, "");
    env("TINDREL_LOAD_CENSUS", "1");
    err = test_capture_stderr([&] { EXPECT_TRUE(present().empty()); });
    EXPECT_EQ(err, "[census vbl=" + std::to_string(tindrel_frame) + " MOBY-RE] SKIP (not canon-drawn)\n");

    canonical();
    g_native.owns_display = 0;
    err = test_capture_stderr([&] { EXPECT_TRUE(present().empty()); });
    EXPECT_EQ(err, "") << "nothing at all without the native display";
    g_native.owns_display = 1;
    EXPECT_FALSE(present().empty()) << "the control: drawn with it";
}

TEST_F(MobyInter, SmallMobysAreHeldAndShifted)
{
    struct Case {
        const char *hold;
        int32_t w, h;
        int held;
    } cases[] = {
        {nullptr, 36, 36, 1}, // 9 x 9
        {nullptr, 40, 36, 0}, // 10 x 9
        {nullptr, 36, 40, 0}, // 9 x 10
        {"0", 36, 36, 0},
        {"-5", 36, 36, 0},
        {"12", 40, 40, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.hold ? c.hold : "unset") + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
        if (c.hold) env("TINDREL_MOBY_HOLD_PX", c.hold);
        else {
            unsetenv("TINDREL_MOBY_HOLD_PX");
            env_switches_reread();
            moby_native_inter_reset_for_test();
        }
        moby_native_occl_reset_for_test();
        moby_native_occl_set_test_for_test(spy_test);
        sized_model(c.w, c.h);
        canonical();
        const std::vector<SceneTri> first = present();
        ASSERT_EQ(first.size(), 1u);
        int32_t n = 0;
        moby_native_hold_entries(&n);
        EXPECT_EQ(n, c.held);
        const long before = moby_native_inter_counters().hold_draws;
        // The object moves 8 units to the side: the held copy is shifted by 2 pixels.
        GfLevelObject o = level_object(-8);
        o.pos[0] = 1024;
        gf_level_object(object_at(0), o);
        const std::vector<SceneTri> second = present();
        ASSERT_EQ(second.size(), 1u);
        EXPECT_EQ(moby_native_inter_counters().hold_draws - before, c.held);
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(second[0].v[k].x, first[0].v[k].x + 2.0f, 1e-3) << "held or extracted, it moves";
    }
}

TEST_F(MobyInter, AHeldMobyTooNearIsExtractedAgain)
{
    sized_model(36, 36);
    canonical();
    present();
    int32_t n = 0;
    moby_native_hold_entries(&n);
    ASSERT_EQ(n, 1);
    GfLevelObject o = level_object();
    o.pos[0] = 240; // view depth 60
    gf_level_object(object_at(0), o);
    const long before = moby_native_inter_counters().hold_draws;
    const std::vector<SceneTri> near = present();
    EXPECT_EQ(moby_native_inter_counters().hold_draws, before);
    ASSERT_EQ(near.size(), 1u);
    EXPECT_NEAR(near[0].v[1].x - near[0].v[0].x, 36 * 256.0 / 240.0, 0.05) << "drawn at its new size";
}

// Object 0 in clip anim (0: header A, 1: header B) at side offset y, its draw record naming the
// same pose, as the game leaves them after a tick.
GfLevelObject posed(uint8_t anim, int32_t y = 0)
{
    GfLevelObject o = level_object(y);
    o.anim[0] = anim;
    gf_level_object(object_at(0), o);
    const GameProfile &gp = game_profile();
    GfDrawRecord r = anim ? draw_record(0, HEADER_B, KEY_B) : draw_record(0);
    gf_draw_record(gp.draw_list, r);
    gf_write32(gp.draw_list + gp.draw_stride, 0);
    return o;
}

// Tracked between clip A (animation 0) and clip B (animation 1); header B's vertex count given.
struct Clip {
    uint8_t vertices;
    const char *kind;
};

TEST_F(MobyInter, AClipSwitchCrossfadesOrHoldsThePreviousPose)
{
    for (const Clip c : {Clip{3, "crossfade"}, Clip{4, "count switch"}}) {
        SCOPED_TRACE(c.kind);
        gf_anim_header(HEADER_B, {1, 0, 1, 4, c.vertices, NEAR, FAR, 2});
        const GfLevelObject a = posed(0);
        const std::vector<SceneTri> pose_a = canonical();
        const GfLevelObject b = posed(1);
        const std::vector<SceneTri> pose_b = canonical();
        ASSERT_EQ(pose_a.size(), 1u);
        ASSERT_EQ(pose_b.size(), 1u);
        ASSERT_GT(std::fabs(pose_b[0].v[1].x - pose_a[0].v[1].x), 4.0f);
        track(a, b);
        const MobyInterCounters before = moby_native_inter_counters();
        const std::vector<SceneTri> half = present(T1 + PERIOD / 2);
        const MobyInterCounters after = moby_native_inter_counters();
        ASSERT_EQ(half.size(), 1u);
        if (c.vertices == 3) {
            EXPECT_EQ(after.crossfaded - before.crossfaded, 1);
            EXPECT_EQ(after.snapped, before.snapped);
            EXPECT_NEAR(half[0].v[1].x, (pose_a[0].v[1].x + pose_b[0].v[1].x) / 2, 0.05) << "half way";
        } else {
            EXPECT_EQ(after.snapped - before.snapped, 1);
            EXPECT_EQ(after.crossfaded, before.crossfaded);
            expect_same_tris(half, pose_a, 0.01);
        }
        expect_same_tris(present(T1 + PERIOD), pose_b, 0.01);
        interp_obj_reset_for_tests();
    }
}

TEST_F(MobyInter, TheSpecOverlayLeavesTheViewAndTheGameAlone)
{
    const MobyGameOps &o = moby_game_ops();
    const uint32_t addr = o.model_base + o.colour_table_offset, length = o.colour_end_offset;
    for (uint32_t i = 0; i < length; i += 4)
        gf_write32(addr + i, 0x11000000u + i);
    canonical(true);
    ASSERT_EQ(moby_native_spec_capture().valid, 1);
    for (uint32_t i = 0; i < length; i += 4)
        gf_write32(addr + i, 0x22000000u + i); // the game moved on
    const std::vector<uint8_t> ram = gf_object_bytes(addr);

    native_scene_reset_for_tests();
    host_set_in_between_present(1);
    subtick_view_begin(cpu);
    std::vector<uint8_t> seen(length), after(length);
    subtick_view_read(addr, seen.data(), length);
    moby_native_inter(cpu);
    subtick_view_read(addr, after.data(), length);
    subtick_view_end(cpu);
    host_set_in_between_present(0);
    EXPECT_EQ(seen, after);
    for (uint32_t i = 0; i < length; i += 4)
        ASSERT_EQ(gf_read32(addr + i), 0x22000000u + i) << i;
    EXPECT_EQ(gf_object_bytes(addr), ram);
}

// What the canonical passes drew, the in-between present draws: a moby whose class names a model
// that is no plain one (a text character's glyph model, its first word negative) from its draw
// record, and the records of a frame whose regular draw ran twice, each call refilling the one
// list, those of the first call too; the list as the view shows it is left as it was.
TEST_F(MobyInter, EveryMobyTheCanonicalPassesDrewIsDrawnBetweenTicks)
{
    const GameProfile &gp = game_profile();
    const struct {
        const char *what;
        bool glyph_class, two_calls;
    } cases[] = {{"one call", false, false}, {"glyph class", true, false}, {"two calls", false, true},
                 {"glyph class, two calls", true, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        reset_moby_state();
        build_scene(2);
        if (c.glyph_class) gf_write32(MODEL, 0x80000203u);
        tindrel_frame++;
        native_scene_reset_for_tests();
        if (c.two_calls) draw_list({0});
        else draw_list({0, 1});
        ASSERT_EQ(moby_native_reveal_hook(cpu, gp.moby_reveal_hook), 1);
        if (c.two_calls) {
            draw_list({1});
            ASSERT_EQ(moby_native_reveal_hook(cpu, gp.moby_reveal_hook), 1);
        }
        const std::vector<SceneTri> canon = moby_tris();
        render_path_latch_drawn();
        canon_tick_end();
        ASSERT_EQ(canon.size(), 2u);
        std::vector<uint8_t> before(3 * gp.draw_stride), after(3 * gp.draw_stride);
        native_scene_reset_for_tests();
        host_set_in_between_present(1);
        subtick_view_begin(cpu);
        subtick_view_read(gp.draw_list, before.data(), (uint32_t)before.size());
        interp_set_fixed_now(T1);
        moby_native_set_alpha(1);
        moby_native_inter(cpu);
        moby_native_set_alpha(0);
        subtick_view_read(gp.draw_list, after.data(), (uint32_t)after.size());
        subtick_view_end(cpu);
        host_set_in_between_present(0);
        expect_same_tris(moby_tris(), canon, 0.01);
        EXPECT_EQ(before, after);
    }
}

TEST_F(MobyInter, TheLegsEndPointsAreTheTwoTicksCanonicalPasses)
{
    // Between the ticks the object moves 40 units to the side and switches to clip B (same
    // vertex count): the frame hook's position table holds the interpolated position.
    interp_set_fixed_step(true, PERIOD);
    gf_anim_header(HEADER_B, {1, 0, 1, 4, 3, NEAR, FAR, 2});
    const GfLevelObject a = posed(0);
    const std::vector<SceneTri> tick_a = canonical();
    const GfLevelObject b = posed(1, 40);
    const std::vector<SceneTri> tick_b = canonical();
    ASSERT_EQ(tick_a.size(), 1u);
    track(a, b);
    canon_set_interp_on(1);
    const uint32_t key = moby_native_object_key(object_at(0));
    for (const double f : {0.0, 1.0}) {
        SCOPED_TRACE(f);
        canon_positions_clear();
        canon_store_lerp_position(key, a.pos, b.pos, f);
        expect_same_tris(present(T1 + (int64_t)(f * PERIOD)), f == 0 ? tick_a : tick_b, 0.01);
    }
    canon_positions_clear();
    canon_set_interp_on(0);
    EXPECT_GT(std::fabs(tick_a[0].v[1].x - tick_b[0].v[1].x), 1.0f);
}

TEST_F(MobyInter, TheCameraTurnWidensTheNextOcclusionTest)
{
    canonical();
    present(); // records the rectangle
    auto margins = [&](float turn) {
        moby_native_set_cam_turn(turn);
        host_set_in_between_present(0); // a fresh verdict on every present
        native_scene_reset_for_tests();
        subtick_view_begin(cpu);
        moby_native_inter(cpu);
        subtick_view_end(cpu);
        return g_spy;
    };
    const Rect still = margins(0), turned = margins(40), again = margins(0);
    ASSERT_GT(still.calls, 0);
    EXPECT_LT(turned.x0, still.x0);
    EXPECT_GT(turned.x1, still.x1);
    EXPECT_EQ(again.x0, still.x0);
    EXPECT_EQ(again.x1, still.x1);
    EXPECT_EQ(again.y0, still.y0);
}

TEST_F(MobyInter, TheInterpolationOffsets)
{
    GfLevelObject a = level_object(100), b = level_object(140);
    a.pos[2] = 8;
    b.pos[2] = 0;
    track(a, b);
    const uint32_t m = object_at(0);
    const struct {
        int64_t now;
        int pair;
        double dy, dz;
    } cases[] = {
        {T1, 1, -40, 8},               // f 0: the previous position
        {T1 + PERIOD / 4, 1, -30, 6},  // f 1/4
        {T1 + PERIOD, 1, 0, 0},        // f 1
        {T1 + 3 * PERIOD, 1, 0, 0},    // clamped
    };
    for (const auto &c : cases) {
        interp_set_fixed_now(c.now);
        double out[3] = {9, 9, 9};
        EXPECT_EQ(moby_native_interp_offset(m, out), c.pair);
        EXPECT_NEAR(out[0], 0, 1e-9);
        EXPECT_NEAR(out[1], c.dy, 1e-6) << c.now;
        EXPECT_NEAR(out[2], c.dz, 1e-6) << c.now;
    }
    double out[3] = {9, 9, 9};
    EXPECT_EQ(moby_native_interp_offset(object_at(1), out), 0) << "not tracked";
    EXPECT_EQ(out[0] + out[1] + out[2], 0.0);

    // u16 fields: the colour word's low half (76) and the range byte pair (80).
    a.colour = 300;
    b.colour = 200;
    a.range = 0;
    track(a, b);
    interp_set_fixed_now(T1 + PERIOD / 2);
    const struct {
        uint32_t offset;
        int ok;
        double value;
    } fields[] = {
        {76, 1, 50},      // (300 - 200) x 1/2
        {80, 0, 0},       // the previous value is 0
        {87, 0, 0},       // offset + 2 = 89 > 88
        {200, 0, 0},
    };
    gf_level_object(object_at(0), b);
    for (const auto &f : fields) {
        double v = 9;
        SCOPED_TRACE(f.offset);
        EXPECT_EQ(moby_native_interp_u16_offset(m, f.offset, &v), f.ok);
        EXPECT_NEAR(v, f.value, 1e-4);
    }
}

TEST_F(MobyInter, TheTraceLinesOfTheReextraction)
{
    std::string err;
    // An untracked moby while interpolating.
    env("TINDREL_MOBY_INTERP_MISS", "1");
    canonical();
    err = test_capture_stderr([&] { present(); });
    EXPECT_EQ(err, "[moby-interp-MISS vbl=" + std::to_string(tindrel_frame) +
                       "] moby=80100000 cls=0005 pos=(1000,0,0)\n");
    err = test_capture_stderr([&] { present(0); });
    EXPECT_EQ(err, "") << "not while extracting the live state";

    // A crossfaded clip switch: the totals line when they change.
    env("TINDREL_MOBY_ANIMSW_DBG", "1");
    gf_anim_header(HEADER_B, {1, 0, 1, 4, 3, NEAR, FAR, 2});
    const GfLevelObject a = posed(0);
    canonical();
    const GfLevelObject b = posed(1);
    canonical();
    track(a, b);
    err = test_capture_stderr([&] { present(T1 + PERIOD / 2); });
    EXPECT_NE(err.find("] clip-switch crossfaded=1 snapped(count-mismatch)=0 held(facing-reversal)=0\n"),
              std::string::npos)
        << err;

    // The class trace: class 5 traced, class 6 not.
    for (const char *cls : {"0x5", "6", "0xFFFF"}) {
        SCOPED_TRACE(cls);
        env("TINDREL_MOBY_POSTRACE_CLS", cls);
        err = test_capture_stderr([&] { present(T1 + PERIOD / 2); });
        const size_t lines = cls[0] == '6' ? 0u : 1u;
        EXPECT_EQ(count_of(err, "[moby-anim vbl="), lines) << err;
        EXPECT_EQ(count_of(err, "[moby-world vbl="), lines);
        EXPECT_EQ(count_of(err, "] leg=inter now="), lines);
        if (lines) {
            EXPECT_NE(err.find("] m=80100000 cls=005 prevkf=1 balpha=0.500 curr(frm=1 nfrm=0 prog=0 anim=0 nid=0)"),
                      std::string::npos)
                << err;
            EXPECT_NE(err.find(" n=3 c=("), std::string::npos) << err;
        }
    }
    unsetenv("TINDREL_MOBY_POSTRACE_CLS");

    // A held replay.
    interp_obj_reset_for_tests();
    env("TINDREL_HOLD_PROBE", "1");
    sized_model(36, 36);
    canonical();
    present();
    err = test_capture_stderr([&] { present(); });
    EXPECT_EQ(err.find("[hold-probe vbl="), 0u) << err;
    EXPECT_NE(err.find(" trz_now=256.000 trz_cap=256.000 vzs=1.00000 dx=0.000 dy=0.000 n=1\n"), std::string::npos) << err;
}

int g_sim_runs;
const char *g_sim_name;
void sim_reextract(CPUState *)
{
    g_sim_runs++;
    g_sim_name = moby_native_pass_name();
}
int32_t sim_gate(CPUState *)
{
    return 1;
}

TEST_F(MobyInter, TheOperationTableSlotsOfOtherGames)
{
    // The level object switched to clip B while the draw record still names clip A: staging from
    // the object draws B, staging from the record draws A.
    gf_anim_header(HEADER_B, {1, 0, 1, 4, 3, NEAR, FAR, 2});
    posed(0);
    const std::vector<SceneTri> pose_a = canonical();
    GfLevelObject o = level_object();
    o.anim[0] = 1;
    gf_level_object(object_at(0), o);
    const std::vector<SceneTri> staged = present(0);
    MobyGameOps table = moby_game_ops();
    table.stage = 0;
    moby_native_set_ops_for_test(&table);
    const std::vector<SceneTri> from_record = present(0);
    expect_same_tris(from_record, pose_a, 0.01);
    ASSERT_EQ(staged.size(), 1u);
    EXPECT_GT(std::fabs(staged[0].v[1].x - pose_a[0].v[1].x), 4.0f);

    // The SIM re-extraction runs only while the srend gate's capture is current.
    g_sim_runs = 0;
    table.inter_hook = (void *)sim_reextract;
    table.srend_gate = (void *)sim_gate;
    present(0);
    EXPECT_EQ(g_sim_runs, 0) << "no capture yet";
    uint32_t begin, end, native_on, verify_on;
    ASSERT_EQ(path_srend_run(cpu, 0x80030000u, moby_native_srend_desc(), &begin, &end, &native_on, &verify_on), 1);
    path_srend_done(moby_native_srend_desc());
    present(0);
    EXPECT_EQ(g_sim_runs, 0) << "captured in the running epoch, not the current one";
    canon_tick_end();
    present(0);
    EXPECT_EQ(g_sim_runs, 1);
    EXPECT_STREQ(g_sim_name, "SIM");
    canon_tick_end();
    present(0);
    EXPECT_EQ(g_sim_runs, 1) << "a capture of an older epoch";
    moby_native_set_ops_for_test(nullptr);
}

} // namespace
