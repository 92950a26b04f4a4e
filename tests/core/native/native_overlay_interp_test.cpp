// The canonical 2D carry on the real scene: carry lists fed through the scene and rolled twice,
// then one present appended. The pairing rules (rigid runs, ambiguous candidates and key
// matches, static twins, unique keys), the overlay alpha from each clock, the stale swap, the
// sequence sort, the carry-cap warning, a full scene, the interpolated words, the census and
// probe lines and the two end points.
#include "core/host/base/env_switches.h"
#include "core/host/base/host_flags.h"
#include "core/native/canon_curves.h"
#include "core/native/interp_capture.h"
#include "core/native/interp_objects.h"
#include "core/native/native_overlay_interp.h"
#include "core/native/native_scene.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/test_env.h"
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

const int64_t MS = 1000000;
const int64_t T0 = 1000 * MS; // the first roll's capture clock

const char *const SWITCHES[] = {"TINDREL_SEQ_SORT",         "TINDREL_CARRY_EPOCH_PROBE",
                                "TINDREL_ALPHA_MAP_DBG",    "TINDREL_FREEZE_LEG_PROBE",
                                "TINDREL_CARRY_CENSUS",     "TINDREL_APPLY_PROBE",
                                "TINDREL_INTERP_PERIOD_UNCAP"};

void set_switch(const char *name, const char *value)
{
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
    env_switches_reread();
    native_overlay_interp_reset_for_tests();
}

bool has(const std::string &text, const std::string &what)
{
    return text.find(what) != std::string::npos;
}

// A small triangle with its first vertex at (x, y); clut tells runs apart.
SceneTri tri(float x, float y, int clut = 0, float size = 8)
{
    SceneTri t;
    memset(&t, 0, sizeof t);
    const float xy[3][2] = {{x, y}, {x + size, y}, {x, y + size}};
    for (int i = 0; i < 3; i++) {
        t.v[i].x = xy[i][0];
        t.v[i].y = xy[i][1];
        t.v[i].z = 0.5f;
        t.v[i].rgba = 0xFF808080u;
    }
    t.clut_x = clut * 16;
    return t;
}

SceneTri moved(SceneTri t, float dx, float dy)
{
    for (SceneVertex &v : t.v) {
        v.x += dx;
        v.y += dy;
    }
    return t;
}

// One canonical frame: a new scene, the 2D triangles fed as a path would (primitive id 1: the
// pairing keys hash the draw state), the capture clock, the roll.
void canonical_frame(int32_t frame, const std::vector<SceneTri> &tris, int64_t clock_ns)
{
    native_scene_begin_frame(frame);
    native_scene_set_prim(1);
    for (const SceneTri &t : tris) native_scene_add_tri(&t, SCENE_CAT_OVERLAY, SCENE_KIND_DEFAULT);
    host_set_tick_capture_ns(clock_ns);
    native_canon_carry_apply();
}

// One present as the canonical frame hook makes it: the scene emptied, the carry appended.
std::vector<SceneTri> present(double camera_alpha, uint32_t *color = nullptr)
{
    native_scene_reset_keep_ids();
    const uint32_t c = native_overlay_interpolate(camera_alpha);
    if (color) *color = c;
    SceneWords w;
    native_scene_words(&w);
    return std::vector<SceneTri>(native_scene_tris(), native_scene_tris() + w.count);
}

// Two rolls, prev then cur, 20 ms apart; the present at alpha y of that gap.
std::vector<SceneTri> two_rolls(const std::vector<SceneTri> &prev, const std::vector<SceneTri> &cur,
                                double y)
{
    canonical_frame(1, prev, T0);
    canonical_frame(2, cur, T0 + 20 * MS);
    interp_set_fixed_now(T0 + 20 * MS + (int64_t)llround(y * 20 * MS));
    return present(0.0);
}

class OverlayInterp : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *s : SWITCHES) unsetenv(s);
        env_switches_reread();
        gf_reset();
        native_scene_reset_for_tests();
        native_overlay_interp_reset_for_tests();
        interp_capture_reset_for_tests();
        host_set_tick_capture_ns(0);
        canon_set_tick_period_ns(CANON_DEFAULT_TICK_PERIOD_NS);
    }
    void TearDown() override
    {
        interp_set_fixed_now(0);
        interp_capture_reset_for_tests();
        host_set_tick_capture_ns(0);
        native_scene_reset_for_tests();
        native_overlay_interp_reset_for_tests();
        for (const char *s : SWITCHES) unsetenv(s);
        env_switches_reread();
    }
};

std::vector<SceneTri> run_of(int n, float x, float y, float spacing, int clut = 0)
{
    std::vector<SceneTri> r;
    for (int k = 0; k < n; k++) r.push_back(tri(x + spacing * k, y, clut));
    return r;
}

TEST_F(OverlayInterp, RigidRunGlidesAndHoldsItsEndPointsToTheBit)
{
    // Fractional places, so that an end point off by one unit in the last place shows.
    const std::vector<SceneTri> prev = run_of(6, 20.3f, 50.7f, 30);
    std::vector<SceneTri> cur;
    for (const SceneTri &t : prev) cur.push_back(moved(t, 10, 0));
    for (double y : {0.0, 0.25, 1.0}) {
        SCOPED_TRACE(y);
        SetUp();
        const std::vector<SceneTri> out = two_rolls(prev, cur, y);
        ASSERT_EQ(out.size(), 6u);
        for (int k = 0; k < 6; k++)
            for (int v = 0; v < 3; v++) {
                EXPECT_FLOAT_EQ(out[k].v[v].x, prev[k].v[v].x + 10 * (float)y);
                EXPECT_EQ(out[k].v[v].y, prev[k].v[v].y);
                EXPECT_EQ(out[k].kind, SCENE_KIND_NO_CARRY);
            }
        if (y == 0.0 || y == 1.0) {
            const std::vector<SceneTri> &end = y == 0.0 ? prev : cur;
            for (int k = 0; k < 6; k++)
                for (int v = 0; v < 3; v++) {
                    EXPECT_EQ(memcmp(&out[k].v[v].x, &end[k].v[v].x, 4), 0) << k << "/" << v;
                    EXPECT_EQ(memcmp(&out[k].v[v].y, &end[k].v[v].y, 4), 0) << k << "/" << v;
                }
        }
    }
}

// Where the first vertex of the canonical triangle k is drawn at Y = 0.5, and where it would be
// unpaired (its current place).
struct Expect {
    int k;
    float x, y;
};

void expect_drawn(const std::vector<SceneTri> &out, const std::vector<Expect> &want)
{
    for (const Expect &e : want) {
        SCOPED_TRACE(e.k);
        ASSERT_LT(e.k, (int)out.size());
        EXPECT_NEAR(out[e.k].v[0].x, e.x, 1e-4);
        EXPECT_NEAR(out[e.k].v[0].y, e.y, 1e-4);
    }
}

TEST_F(OverlayInterp, EachPresentOfARollPairsAlikeAndTheNextRollPairsAnew)
{
    // Two lone triangles (their cluts tell them apart) that swap places in the list at the
    // third roll: a pairing kept from the second roll would take the other one as partner.
    const SceneTri a = tri(0, 40, 1), b = tri(100, 40, 2);
    canonical_frame(1, {a, b}, T0);
    canonical_frame(2, {moved(a, 10, 0), moved(b, 10, 0)}, T0 + 20 * MS);
    for (double y : {0.5, 0.25, 0.75}) {
        SCOPED_TRACE(y);
        interp_set_fixed_now(T0 + 20 * MS + (int64_t)llround(y * 20 * MS));
        expect_drawn(present(0.0), {{0, (float)(10 * y), 40}, {1, (float)(100 + 10 * y), 40}});
    }
    canonical_frame(3, {moved(b, 14, 0), moved(a, 14, 0)}, T0 + 40 * MS);
    interp_set_fixed_now(T0 + 50 * MS);
    expect_drawn(present(0.0), {{0, 112, 40}, {1, 12, 40}});
}

TEST_F(OverlayInterp, PairingRulesAtHalfway)
{
    // The canonical run of two (clut 0) at x 100 and 130, y 100.
    const std::vector<SceneTri> run = run_of(2, 100, 100, 30);
    // Previous runs are told apart by their clut; clut 0 shares the canonical run's keys.
    auto shifted_run = [&](float dx, float dy, int clut, float second_dy = 0) {
        std::vector<SceneTri> r = {moved(run[0], -dx, -dy), moved(run[1], -dx, -dy - second_dy)};
        for (SceneTri &t : r) t.clut_x = clut * 16;
        return r;
    };
    auto cat = [](std::vector<std::vector<SceneTri>> parts) {
        std::vector<SceneTri> all;
        for (auto &p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    const struct {
        const char *what;
        std::vector<SceneTri> prev, cur;
        std::vector<Expect> want;
    } cases[] = {
        {"two rigid candidates 0.3 px apart, no key match: unpaired",
         cat({shifted_run(10, 0, 1), shifted_run(0, 10.3f, 2)}), run,
         {{0, 100, 100}, {1, 130, 100}}},
        {"two rigid candidates 0.3 px apart, a key match 5 px near: paired by segments",
         cat({shifted_run(5, 0, 0, 2), shifted_run(10, 0, 1), shifted_run(0, 10.3f, 2)}), run,
         {{0, 97.5f, 100}, {1, 127.5f, 99}}},
        {"two rigid candidates 0.3 px apart, the key match not 0.5 px nearer: unpaired",
         cat({shifted_run(9.7f, 0, 0, 2), shifted_run(10, 0, 1), shifted_run(0, 10.3f, 2)}), run,
         {{0, 100, 100}, {1, 130, 100}}},
        {"one rigid candidate, no key match, nearer than the run is high: taken",
         {tri(95, 100, 1, 20), tri(125, 100, 1, 20)}, {tri(100, 100, 0, 20), tri(130, 100, 0, 20)},
         {{0, 97.5f, 100}, {1, 127.5f, 100}}},
        {"one rigid candidate, no key match, further than the run is high: unpaired",
         {tri(90, 100, 1), tri(120, 100, 1)}, run, {{0, 100, 100}, {1, 130, 100}}},
        {"an unmoved single triangle takes the first untaken twin, row by row",
         // Twin A one cell left (row 0), twin B one cell up (row -1): B comes first, and the
         // second canonical triangle (another run) finds B taken and takes A.
         {tri(99.9f, 100.2f, 5), tri(100.2f, 99.9f, 6)},
         {tri(100.2f, 100.2f, 0), tri(100.2f, 100.2f, 1)},
         {{0, 100.2f, 100.05f}, {1, 100.05f, 100.2f}}},
        {"a unique key pairs a single triangle moved 60 px",
         {tri(40, 100)}, {tri(100, 100)}, {{0, 70, 100}}},
        {"a unique-key partner 70 px away is refused",
         {tri(30, 100)}, {tri(100, 100)}, {{0, 100, 100}}},
        {"a key that occurs twice in the canonical list is not paired by key",
         {tri(40, 100)}, {tri(100, 100), tri(150, 150, 3, 4), tri(200, 100)},
         {{0, 100, 100}, {2, 200, 100}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        const std::vector<SceneTri> out = two_rolls(c.prev, c.cur, 0.5);
        ASSERT_EQ(out.size(), c.cur.size());
        expect_drawn(out, c.want);
    }
}

// The colour word's blue channel goes from 0 to 200 between the last two host frames, so the
// word shows Y to 1/200 also where nothing is paired.
void latch_blue_ramp(void)
{
    native_scene_set_color_word(0, 0, 0, 0);
    native_scene_latch_frame_words();
    native_scene_set_color_word(0, 0, 0, 200);
    native_scene_latch_frame_words();
}

TEST_F(OverlayInterp, OverlayAlphaFromEachClock)
{
    const std::vector<SceneTri> prev = run_of(6, 20, 50, 30);
    std::vector<SceneTri> cur;
    for (const SceneTri &t : prev) cur.push_back(moved(t, 10, 0));
    const int64_t P = CANON_DEFAULT_TICK_PERIOD_NS;
    const struct {
        const char *what;
        int rolls;
        int64_t gap;   // between the two rolls
        int64_t after; // now minus the latest roll
        double camera, want;
    } cases[] = {
        {"two rolls, gap under a period", 2, 20 * MS, 5 * MS, 0.9, 0.25},
        {"two rolls, gap over a period: the period", 2, 3 * P, P / 2, 0.9, 0.5},
        {"two rolls, late: clamped to 1", 2, 20 * MS, 60 * MS, 0.1, 1.0},
        {"two rolls, now before the latest roll: clamped to 0", 2, 20 * MS, -3 * MS, 0.9, 0.0},
        {"one roll: the camera alpha", 1, 0, 5 * MS, 0.75, 0.75},
        {"one roll: the camera alpha clamped", 1, 0, 5 * MS, 1.5, 1.0},
        {"one roll: a negative camera alpha clamped", 1, 0, 5 * MS, -0.2, 0.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        if (c.rolls == 2) canonical_frame(1, prev, T0);
        canonical_frame(2, cur, T0 + c.gap);
        interp_set_fixed_now(T0 + c.gap + c.after);
        latch_blue_ramp();
        uint32_t color = 0;
        const std::vector<SceneTri> out = present(c.camera, &color);
        ASSERT_EQ(out.size(), 6u);
        EXPECT_EQ(color & 0xFF, (uint32_t)lround(200 * c.want));
        if (c.rolls == 2) {
            EXPECT_NEAR((out[0].v[0].x - prev[0].v[0].x) / 10.0, c.want, 1e-5);
        }
    }
}

TEST_F(OverlayInterp, FixedStepCaptureSetsTheAlpha)
{
    static const InterpRegion rows[] = {{"a", 0x80100000u, 4, 0}};
    interp_set_regions(rows, 1);
    ASSERT_EQ(interp_capture_init(), 0);
    interp_capture_enable(true);
    interp_set_fixed_step(true, 10 * MS);
    interp_capture_tick(1, 0);
    gf_write32(0x80100000u, 1);
    interp_capture_tick(2, 0); // stamped one step: 10 ms
    ASSERT_EQ(interp_latest_capture_time(), 10 * MS);
    const std::vector<SceneTri> prev = run_of(6, 20, 50, 30);
    std::vector<SceneTri> cur;
    for (const SceneTri &t : prev) cur.push_back(moved(t, 10, 0));
    canonical_frame(1, prev, T0);
    canonical_frame(2, cur, T0 + 20 * MS);
    interp_set_fixed_now(10 * MS + 4 * MS);
    const std::vector<SceneTri> out = present(0.9);
    ASSERT_EQ(out.size(), 6u);
    EXPECT_NEAR(out[0].v[0].x - prev[0].v[0].x, 4.0, 1e-4);
    interp_set_fixed_step(false, 0);
}

TEST_F(OverlayInterp, WordsBetweenTheLastTwoHostFrames)
{
    const struct {
        const char *what;
        uint32_t color_prev, color_cur; // as 0x80 | mode << 24 | r << 16 | g << 8 | b
        int freeze_prev[4], freeze_cur[4]; // r, g, b, a; r < 0: none
        double y;
        uint32_t want_color, want_freeze;
    } cases[] = {
        {"colours halfway", 0x80102030u, 0x80304050u, {-1}, {-1}, 0.5, 0x80203040u, 0},
        {"colours of other modes: the current one", 0x81102030u, 0x80304050u, {-1}, {-1}, 0.5,
         0x80304050u, 0},
        {"freeze alphas 20 and 100 of one colour at a quarter", 0, 0, {1, 2, 3, 20},
         {1, 2, 3, 100}, 0.25, 0, 0x80000000u | 40u << 24 | 1u << 16 | 2u << 8 | 3u},
        {"freeze words of different colours: the current one", 0, 0, {1, 2, 3, 20},
         {1, 2, 4, 100}, 0.25, 0, 0x80000000u | 100u << 24 | 1u << 16 | 2u << 8 | 4u},
        {"no previous freeze word: the current one", 0, 0, {-1}, {1, 2, 3, 100}, 0.25, 0,
         0x80000000u | 100u << 24 | 1u << 16 | 2u << 8 | 3u},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        native_scene_begin_frame(1);
        native_scene_set_latch_hold(1);
        for (int f = 0; f < 2; f++) {
            const uint32_t cw = f ? c.color_cur : c.color_prev;
            const int *fw = f ? c.freeze_cur : c.freeze_prev;
            if (cw)
                native_scene_set_color_word((cw >> 24) & 3, (cw >> 16) & 0xFF, (cw >> 8) & 0xFF,
                                            cw & 0xFF);
            if (fw[0] >= 0) native_scene_set_freeze_word(fw[0], fw[1], fw[2], fw[3]);
            native_scene_latch_frame_words();
        }
        // An empty canonical list: nothing appended, the words still move.
        uint32_t color = 0;
        const std::vector<SceneTri> out = present(c.y, &color);
        EXPECT_TRUE(out.empty());
        SceneWords w;
        native_scene_words(&w);
        EXPECT_EQ(color, c.want_color);
        EXPECT_EQ(w.color_word, c.want_color);
        EXPECT_EQ(w.freeze_word, c.want_freeze);
    }
}

TEST_F(OverlayInterp, StaleListSwapsOnceAndTheHookRunsFirst)
{
    set_switch("TINDREL_CARRY_EPOCH_PROBE", "1");
    static int hook_calls;
    hook_calls = 0;
    native_set_canon_hook([] { hook_calls++; });
    native_scene_begin_frame(1);
    native_scene_set_prim(1);
    for (const SceneTri &t : run_of(2, 10, 10, 20)) native_scene_add_tri(&t, SCENE_CAT_OVERLAY, 0);
    // An in-between present empties the scene; the game feeds the rest of its frame after it.
    native_scene_reset_keep_ids();
    for (const SceneTri &t : run_of(2, 10, 60, 20)) native_scene_add_tri(&t, SCENE_CAT_HUDPANEL, 0);
    const SceneTri world = tri(200, 200);
    native_scene_add_tri(&world, SCENE_CAT_WORLD, 0);
    SceneWords w;
    native_scene_words(&w);
    std::string out = test_capture_stderr([] { native_canon_carry_apply(); });
    EXPECT_EQ(hook_calls, 1);
    EXPECT_TRUE(has(out, "[carry f=1] epoch=" + std::to_string(w.epoch) +
                             " carry_n=4 mismatch=2 stale=1 reapplied=0 scene_n=3 eligible=2 "
                             "swap=1\n"))
        << out;
    native_scene_words(&w);
    ASSERT_EQ(w.count, 5);
    const SceneTri *s = native_scene_tris();
    EXPECT_EQ(s[0].category, SCENE_CAT_WORLD);
    for (int i = 1; i < 5; i++) {
        EXPECT_EQ(s[i].kind, SCENE_KIND_NO_CARRY);
        EXPECT_EQ(s[i].category, i < 3 ? SCENE_CAT_OVERLAY : SCENE_CAT_HUDPANEL);
    }

    // A present puts the carried 2D back (kind 2); the next roll's list is stale again but the
    // scene already holds carried 2D.
    const SceneTri late = tri(300, 10);
    native_scene_add_tri(&late, SCENE_CAT_OVERLAY, 0);
    present(0.5);
    native_scene_words(&w);
    out = test_capture_stderr([] { native_canon_carry_apply(); });
    EXPECT_TRUE(has(out, "[carry f=1] epoch=" + std::to_string(w.epoch) +
                             " carry_n=1 mismatch=1 stale=1 reapplied=1 scene_n=4 eligible=0 "
                             "swap=0\n"))
        << out;
    native_scene_words(&w);
    EXPECT_EQ(w.count, 4);
    native_set_canon_hook(nullptr);
}

TEST_F(OverlayInterp, SequenceSortKeepsZerosAndEqualNumbersInPlace)
{
    const uint32_t seqs[] = {5, 3, 0, 9, 2, 2, 7, 0, 4};
    const int sorted[] = {1, 0, 2, 4, 5, 6, 3, 7, 8}; // original positions in the sorted order
    for (const char *sw : {(const char *)nullptr, "0"}) {
        SCOPED_TRACE(sw ? sw : "<unset>");
        SetUp();
        set_switch("TINDREL_SEQ_SORT", sw);
        native_scene_begin_frame(1);
        for (int i = 0; i < 9; i++) {
            const SceneTri t = tri(10.0f + 20 * i, 10);
            native_scene_set_seq(seqs[i]);
            native_scene_add_tri_ex(&t, SCENE_CAT_OVERLAY, 0, i);
        }
        native_canon_carry_apply();
        SceneWords w;
        native_scene_words(&w);
        ASSERT_EQ(w.count, 9);
        const std::vector<SceneTri> carried = present(0.0);
        ASSERT_EQ(carried.size(), 9u);
        for (int i = 0; i < 9; i++) {
            const int want = sw ? i : sorted[i];
            EXPECT_EQ(carried[i].value, want) << "carried " << i;
        }
    }
    // The live scene is sorted by the same rule at the roll.
    SetUp();
    native_scene_begin_frame(1);
    for (int i = 0; i < 9; i++) {
        const SceneTri t = tri(10.0f + 20 * i, 10);
        native_scene_set_seq(seqs[i]);
        native_scene_add_tri_ex(&t, SCENE_CAT_WORLD, 0, i);
    }
    native_canon_carry_apply();
    for (int i = 0; i < 9; i++) EXPECT_EQ(native_scene_tris()[i].value, sorted[i]) << "scene " << i;
}

TEST_F(OverlayInterp, CarryCapWarnsOncePerRunAndAFullSceneTakesNothing)
{
    native_scene_begin_frame(7);
    const SceneTri t = tri(10, 10);
    for (int i = 0; i < OVERLAY_CARRY_MAX + 6; i++) native_scene_add_tri(&t, SCENE_CAT_OVERLAY, 0);
    std::string out = test_capture_stderr([] { native_canon_carry_apply(); });
    EXPECT_TRUE(has(out, "native: WARNING OVERLAY_CARRY_MAX 1024 exceeded (frame=7, 6 2D-UI "
                         "carry tris dropped) — sprites will vanish sub-tick; raise "
                         "OVERLAY_CARRY_MAX\n"))
        << out;
    native_scene_begin_frame(8);
    for (int i = 0; i < OVERLAY_CARRY_MAX + 2; i++) native_scene_add_tri(&t, SCENE_CAT_OVERLAY, 0);
    out = test_capture_stderr([] { native_canon_carry_apply(); });
    EXPECT_FALSE(has(out, "OVERLAY_CARRY_MAX")) << out;

    // A scene one short of full takes one carried triangle, a full one none.
    for (int room : {1, 0}) {
        SCOPED_TRACE(room);
        native_scene_reset_keep_ids();
        const SceneTri world = tri(5, 5);
        for (int i = 0; i < MAX_SCENE_TRIS - room; i++)
            native_scene_add_tri(&world, SCENE_CAT_WORLD, 0);
        native_overlay_interpolate(0.5);
        SceneWords w;
        native_scene_words(&w);
        EXPECT_EQ(w.count, MAX_SCENE_TRIS);
        EXPECT_EQ(native_scene_tris()[MAX_SCENE_TRIS - 1].kind, room ? SCENE_KIND_NO_CARRY : 0);
    }
}

TEST_F(OverlayInterp, CensusLineWithItsWorstPairOrNoEngagement)
{
    set_switch("TINDREL_CARRY_CENSUS", "1");
    const std::vector<SceneTri> prev = run_of(6, 20, 50, 30);
    std::vector<SceneTri> cur;
    for (const SceneTri &t : prev) cur.push_back(moved(t, 10, 0));
    std::string out = test_capture_stderr([&] {
        canonical_frame(1, prev, 0);
        interp_set_fixed_now(T0);
        present(0.5);
    });
    EXPECT_TRUE(has(out, "[carrycensus vbl=1 present=0 alpha=0.500] carried=6 paired=0 lerped=0 "
                         "far_both=0 uv_mismatch=0 crossed=0 static_moved=0 runs=1 runs_lerped=0 "
                         "runs_snapped_disagree=0 runs_segmented=0 segments_lerped=0 "
                         "ambiguous_lerp=0 nearer_twin=0 NO-ENGAGEMENT\n"))
        << out;
    out = test_capture_stderr([&] {
        canonical_frame(2, cur, T0);
        present(0.5);
        present(0.5);
    });
    const std::string body = " carried=6 paired=6 lerped=6 far_both=6 uv_mismatch=0 crossed=0 "
                             "static_moved=0 runs=1 runs_lerped=1 runs_snapped_disagree=0 "
                             "runs_segmented=0 segments_lerped=0 ambiguous_lerp=0 nearer_twin=0 "
                             "worst=5.00 cat=4 seq=0 FAR-BOTH prev=(20.0,50.0) curr=(30.0,50.0) "
                             "applied=(25.0,50.0)\n";
    EXPECT_TRUE(has(out, "[carrycensus vbl=2 present=0 alpha=0.500]" + body)) << out;
    EXPECT_TRUE(has(out, "[carrycensus vbl=2 present=1 alpha=0.500]" + body)) << out;

    // A run moved 10 px right whose first triangle lands on another previous triangle of the
    // same shape (another CLUT, so another key): crossed, and a nearer twin than its partner.
    SetUp();
    set_switch("TINDREL_CARRY_CENSUS", "1");
    out = test_capture_stderr([&] {
        canonical_frame(1, {tri(20, 50), tri(50, 50), tri(30, 50, 1)}, T0);
        canonical_frame(2, {tri(30, 50), tri(60, 50)}, T0 + 20 * MS);
        interp_set_fixed_now(T0 + 30 * MS);
        present(0.5);
    });
    EXPECT_TRUE(has(out, "[carrycensus vbl=2 present=0 alpha=0.500] carried=2 paired=2 lerped=2 "
                         "far_both=2 uv_mismatch=0 crossed=1 static_moved=0 runs=1 runs_lerped=1 "
                         "runs_snapped_disagree=0 runs_segmented=0 segments_lerped=0 "
                         "ambiguous_lerp=0 nearer_twin=1 worst=5.00 cat=4 seq=0 FAR-BOTH CROSSED "
                         "prev=(20.0,50.0) curr=(30.0,50.0) applied=(25.0,50.0)\n"))
        << out;
}

TEST_F(OverlayInterp, ProbeLines)
{
    set_switch("TINDREL_FREEZE_LEG_PROBE", "1");
    setenv("TINDREL_ALPHA_MAP_DBG", "1", 1);
    setenv("TINDREL_APPLY_PROBE", "3", 1);
    env_switches_reread();
    native_overlay_interp_reset_for_tests();
    std::vector<SceneTri> list = {tri(10, 20), tri(30, 40, 1)};
    std::string out = test_capture_stderr([&] {
        canonical_frame(3, list, T0);
        interp_set_fixed_now(T0);
        host_set_in_between_present(1);
        present(0.5);
        host_set_in_between_present(0);
    });
    SceneWords w;
    native_scene_words(&w);
    EXPECT_TRUE(has(out, "[canonscene f=3] epoch=" + std::to_string(w.epoch - 1) +
                             " scene_n=2 twod=2\n"))
        << out;
    EXPECT_TRUE(has(out, "[overlay-alpha f=3 leg=inter] present_now=1000.000ms")) << out;
    EXPECT_TRUE(has(out, "curr_ns=1000.000ms prev_ns=0.000ms cam_alpha=0.500 oalpha=0.500 n=2\n"))
        << out;
    EXPECT_TRUE(has(out, "[apply f=3 sort=1] n=2 paired=0 seq=0..0 zero=2 bbox=[10,38]x[20,48] "
                         "cats: 4=2\n"))
        << out;
    EXPECT_TRUE(has(out, "[applytri 1] seq=0 prim=00000001 cat=4 bl=0 tex=0 tp=(0,0) cl=(16,0) "
                         "v=(30.0,40.0)(38.0,40.0)(30.0,48.0) rgba=FF808080\n"))
        << out;
    // Frame 8 lies more than 4 frames away: no apply line.
    out = test_capture_stderr([&] {
        canonical_frame(8, list, 0);
        present(0.5);
    });
    EXPECT_FALSE(has(out, "[apply")) << out;
    EXPECT_TRUE(has(out, "[overlay-alpha f=8 leg=CANON]")) << out;
}

} // namespace
