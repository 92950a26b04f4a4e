// The canonical frame hook on the fixture kit's guest image, with tick snapshots captured at
// pinned times and a recording path table: the legs' order, alpha (a stalled capture's too), the
// cut decision, Hermite or linear camera, the hero's bytes and angle anchors, the run-ahead
// rebase, guest RAM restored without the view, the bracket check, and each recorded hero call
// redrawn with its own state and the hero's slot camera.
#include "core/host/base/env_switches.h"
#include "core/host/base/host_flags.h"
#include "core/native/canon_curves.h"
#include "core/native/canon_hook.h"
#include "core/native/canon_path_ops.h"
#include "core/native/canon_registry.h"
#include "core/native/game_profile.h"
#include "core/native/interp_capture.h"
#include "core/native/interp_cuts.h"
#include "core/native/interp_objects.h"
#include "core/native/paths/hero/path_player_records.h"
#include "core/native/subtick_view.h"
#include "core/runtime/memory.h"
#include "core/runtime/vbl.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/guest_fixture_objects.h"
#include "tests/support/test_env.h"
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// These must match the profile the hook reads, because the tests write guest bytes here directly
// and the hook finds the same records through game_profile().
const uint32_t CAM = 0x80076DD0u, HERO = 0x80078A58u;
// Name, guest address, byte size and flags of the regions start() hands to the capture. A test can
// expect interpolation of bytes that lie inside a row: the camera's x at +40 and the hero's bytes
// up to +0x25 do. The camera is the one row marked for recommit.
const InterpRegion ROWS[] = {
    {"g_Camera", CAM, 272, INTERP_REGION_RECOMMIT},           {"g_GameState", 0x80075000u, 4, 0}, {"g_Kelto", HERO, 676, 0},
    {"g_KeltoFlame", 0x800786C8u, 208, 0}, {"g_KeltoShadow", 0x8007AA10u, 40, 0},
};

// What the legs saw during a present. The hook puts guest RAM back before it returns, so values
// such as cam_x_in_leg have to be copied while a leg runs. alphas and interps grow just for legs
// that receive an alpha, so their indices do not line up with legs.
struct Recorder {
    std::vector<std::string> legs;
    std::vector<float> alphas;
    std::vector<int> interps;
    int32_t cam_x_in_leg = 0;
    bool anchors_set = false;
    double anchor00 = 0;
    // Set by a test to make the moby leg write guest RAM, which the bracket check must then
    // report.
    bool write_camera = false;
    bool write_object = false;
    int32_t object_x_in_leg = 0;
    uint8_t hero_bytes[2] = {};
};
// The path table's lambdas capture nothing, so they reach the running test's recorder through this
// pointer. Assigning a fresh Recorder to rec clears it in place and keeps the pointer good.
Recorder *g_rec;

bool has(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }
uint8_t *guest(uint32_t a) { return (uint8_t *)psx_guest_ptr(a); }

void leg(const char *name) { g_rec->legs.push_back(name); }
void with_alpha(const char *name, float a, int i)
{
    leg(name);
    g_rec->alphas.push_back(a);
    g_rec->interps.push_back(i);
}

// Fills the ops for the scenery legs and the anchors and leaves the rest null, which is why the
// tests on this table expect no hero leg. add_hero_record_ops adds the hero's ops on top.
CanonPathOps recording_ops(void)
{
    CanonPathOps o = {};
    o.transition_native_replay = [](CPUState *) { leg("transition"); };
    o.cyclorama_native_inter = [](CPUState *, float a, int i) {
        with_alpha("cyclorama", a, i);
        // The first leg that gets an alpha samples the camera's x, so this is the present's
        // interpolated camera and not the game's own.
        memcpy(&g_rec->cam_x_in_leg, guest(CAM) + 40, 4);
    };
    o.portal_native_replay = [](CPUState *, float a, int i) { with_alpha("portal", a, i); };
    o.terrain_native_inter = [](CPUState *, float a, int i) { with_alpha("terrain", a, i); };
    // Samples the hero's two bytes at 0x24 and the x of the object at 0x80120000 while the hook
    // has them moved. The samples are taken before the optional object write, and the two writes
    // hit the camera's +44 and the object's +16, words that no sample reads.
    o.moby_native_inter = [](CPUState *) {
        leg("moby");
        memcpy(g_rec->hero_bytes, guest(HERO + 0x24), 2);
        if (g_rec->write_camera) psx_write32(nullptr, CAM + 44, 0x1234);
        memcpy(&g_rec->object_x_in_leg, guest(0x80120000u + 12), 4);
        if (g_rec->write_object) psx_write32(nullptr, 0x80120000u + 16, 0x1234);
    };
    o.shadow_native_inter = [](CPUState *) { leg("shadow"); };
    o.particle_native_inter = [](CPUState *) { leg("particle"); };
    o.flame_native_inter = [](CPUState *, int, int, float, uint8_t *) { leg("flame"); };
    o.tracer_native_inter = [](CPUState *) { leg("tracer"); };
    o.player_native_set_anchors = [](const uint8_t *flags, const double (*a)[3]) {
        // A call with null flags has no anchors to read; returning here keeps those an earlier
        // call recorded in the same present.
        if (!flags) return;
        g_rec->anchors_set = flags[0] != 0;
        g_rec->anchor00 = a[0][0];
    };
    return o;
}

class CanonHook : public ::testing::Test {
protected:
    int64_t P = 0;
    Recorder rec;
    // Clears the state that capture, objects, cuts, registry and hook keep between tests, then
    // installs a profile, a cleared environment and the recording table. The profile is a member
    // because a pointer to it is handed out and has to stay good until TearDown replaces it with
    // null.
    void SetUp() override
    {
        gf_reset();
        interp_capture_reset_for_tests();
        interp_obj_reset_for_tests();
        interp_cuts_reset_for_tests();
        canon_registry_reset_for_tests();
        canon_hook_reset_for_tests();
        GameProfile p = game_profile();
        p.object_size = 0; // no level objects: a cut holds when it is young
        profile = p;
        game_profile_set_for_test(&profile);
        canon_set_tick_period_ns(CANON_DEFAULT_TICK_PERIOD_NS);
        P = canon_tick_period_ns();
        for (const char *v : {"TINDREL_INTERP_LINEAR", "TINDREL_RA_REBASE", "TINDREL_RA_CAM_COMMIT",
                              "TINDREL_BRACKET_CHECK", "TINDREL_LOAD_CENSUS"})
            unsetenv(v);
        // The tests change switches with setenv or unsetenv followed by a reread, and that order
        // matters: a reread before the change would not see the new value.
        env_switches_reread();
        g_rec = &rec;
        canon_path_ops() = recording_ops();
        host_set_ra_rebase_present(0);
        // The frame number the bracket check prints, so its messages are expected to say f=100.
        tindrel_frame = 100;
    }
    // Undoes SetUp's changes to global state and can be followed by another SetUp. Tests that loop
    // over switch settings call the two by hand to start each case from an empty capture; they
    // must do so before setenv, since both clear the switches.
    void TearDown() override
    {
        canon_path_ops() = CanonPathOps{};
        host_set_ra_rebase_present(0);
        interp_set_fixed_now(0);
        interp_capture_reset_for_tests();
        interp_obj_reset_for_tests();
        canon_registry_reset_for_tests();
        canon_hook_reset_for_tests();
        game_profile_set_for_test(nullptr);
        for (const char *v : {"TINDREL_INTERP_LINEAR", "TINDREL_RA_REBASE", "TINDREL_RA_CAM_COMMIT",
                              "TINDREL_BRACKET_CHECK", "TINDREL_LOAD_CENSUS"})
            unsetenv(v);
        env_switches_reread();
        g_rec = nullptr;
    }
    GameProfile profile;

    // Writes the same 3 x 3 matrix of s16, with 4096 as one, at +0 and +20, and x at +40. The
    // default is the identity. The other camera bytes keep their values, so a byte a test sets at
    // +44 survives later calls.
    static void set_camera(int32_t x, const int16_t *m = nullptr)
    {
        static const int16_t I[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
        memcpy(guest(CAM), m ? m : I, 18);
        memcpy(guest(CAM + 20), m ? m : I, 18);
        memcpy(guest(CAM + 40), &x, 4);
    }
    // Registers the rows, passes the registry's own list and count to the capture, and enables it
    // last, once regions and buffers are set. It returns void because the ASSERT macros need that.
    void start()
    {
        ASSERT_EQ(interp_region_add_table(ROWS, 5), 0);
        uint32_t count = 0;
        const InterpRegion *rows = interp_regions(&count);
        interp_set_regions(rows, count);
        ASSERT_EQ(interp_capture_init(), 0);
        interp_capture_enable(true);
    }
    // Three ticks one period apart with the camera at x0, x1, x2.
    void three_ticks(int32_t x0, int32_t x1, int32_t x2)
    {
        // Tick numbers go up by 2 while the times are P, 2P and 3P. The latest pair is therefore
        // x1 to x2, x0 is the older point of the Hermite, and a present at 3P + P/2 lies half a
        // period after the latest snapshot: alpha 0.5.
        start();
        set_camera(x0);
        interp_capture_tick(2, P);
        set_camera(x1);
        interp_capture_tick(4, 2 * P);
        set_camera(x2);
        interp_capture_tick(6, 3 * P);
    }
    // Pins the clock, runs one present and returns what the hook noted about it. The clock stays
    // pinned until the next call or TearDown.
    CanonPresentInfo present_at(int64_t now)
    {
        interp_set_fixed_now(now);
        canon_frame_hook(nullptr);
        return canon_last_present();
    }
};

// start() is not called, so there is no snapshot to pair. The legs still have to run in full and
// in order, or the present would lack parts of the picture; they just get alpha 0 and interp 0.
TEST_F(CanonHook, NoPairStillRunsEveryLegWithAlphaZero)
{
    const CanonPresentInfo info = present_at(1000);
    EXPECT_EQ(info.paired, 0);
    EXPECT_EQ(info.interp, 0);
    EXPECT_EQ(info.alpha, 0.0);
    const std::vector<std::string> order = {"transition", "cyclorama", "portal", "terrain", "moby",
                                            "shadow",     "particle",  "flame",  "tracer"};
    EXPECT_EQ(rec.legs, order);
    for (float a : rec.alphas) EXPECT_EQ(a, 0.0f);
    for (int i : rec.interps) EXPECT_EQ(i, 0);
}

TEST_F(CanonHook, LinearAlphaAndTheCameraWithoutTheView)
{
    setenv("TINDREL_INTERP_LINEAR", "1", 1);
    env_switches_reread();
    three_ticks(0, 0, 1000);
    std::vector<uint8_t> before(guest(CAM), guest(CAM) + 272);
    struct Case {
        int64_t after_latest;
        double alpha;
        int32_t x;
    } cases[] = {{-P, -0.35, -350}, {P / 2, 0.5, 500}, {3 * P, 1.0, 1000}, {0, 0.0, 0}};
    for (const Case &c : cases) {
        rec = Recorder{};
        const CanonPresentInfo info = present_at(3 * P + c.after_latest);
        EXPECT_EQ(info.interp, 1);
        EXPECT_NEAR(info.alpha, c.alpha, 1e-9) << c.after_latest;
        EXPECT_EQ(rec.cam_x_in_leg, c.x) << c.after_latest;
        // Cyclorama, portal and terrain are the three recorded legs that take an alpha.
        ASSERT_EQ(rec.alphas.size(), 3u);
        EXPECT_NEAR(rec.alphas[0], c.alpha, 1e-6);
        EXPECT_EQ(std::vector<uint8_t>(guest(CAM), guest(CAM) + 272), before) << "restored";
    }
}

// The oldest camera is at 0, so previous is also its distance to the pair's first camera: 5000
// still allows the Hermite, 5001 does not. The last case shows that TINDREL_INTERP_LINEAR wins
// even where the distance would allow it.
TEST_F(CanonHook, HermiteNeedsACloseOldestCamera)
{
    struct Case {
        int32_t previous;
        const char *linear;
        int hermite;
    } cases[] = {{5000, nullptr, 1}, {5001, nullptr, 0}, {5000, "1", 0}};
    for (const Case &c : cases) {
        TearDown();
        SetUp();
        if (c.linear) setenv("TINDREL_INTERP_LINEAR", c.linear, 1);
        env_switches_reread();
        three_ticks(0, c.previous, c.previous + 100);
        EXPECT_EQ(present_at(3 * P + P / 2).hermite, c.hermite) << c.previous;
    }
}

// The camera stays in place but its matrix turns by half a circle between the last two ticks, x
// and z changing sign. Blending the two would show views from neither tick, so the hook holds the
// earlier one: alpha is 0 where the time alone gives 0.5.
TEST_F(CanonHook, HeldCutGivesAlphaZero)
{
    static const int16_t TURNED[9] = {-4096, 0, 0, 0, 4096, 0, 0, 0, -4096};
    start();
    set_camera(0);
    interp_capture_tick(2, P);
    set_camera(0);
    // Without this byte the second tick would equal the first and be held instead of stored,
    // leaving no full pair before the turn.
    guest(CAM + 44)[0] = 1; // a distinct tick
    interp_capture_tick(4, 2 * P);
    set_camera(0, TURNED);
    interp_capture_tick(6, 3 * P);
    const CanonPresentInfo info = present_at(3 * P + P / 2);
    EXPECT_EQ(info.cut, 1);
    EXPECT_EQ(info.interp, 1);
    EXPECT_EQ(info.alpha, 0.0);
    EXPECT_EQ(cut_census_holds(0), 1u);
}

// The capture held the last ticks (identical bytes) until the latest snapshot lags the ticks by
// more than its own step: the picture shows the latest state, not a fraction of the way to it.
TEST_F(CanonHook, StalledCaptureGivesAlphaOne)
{
    start();
    const struct {
        uint32_t tick;
        int32_t x;
    } ticks[] = {{4, 0}, {8, 100}, {12, 100}, {13, 200}, {15, 200}};
    int64_t t = P;
    for (const auto &k : ticks) {
        set_camera(k.x);
        interp_capture_tick(k.tick, t);
        t += P;
    }
    ASSERT_EQ(interp_held_count(), 1u);
    ASSERT_TRUE(interp_capture_stalled());
    const CanonPresentInfo info = present_at(4 * P + P / 2);
    EXPECT_EQ(info.interp, 1);
    EXPECT_EQ(info.cut, 0);
    EXPECT_EQ(info.alpha, 1.0);
    ASSERT_EQ(rec.alphas.size(), 3u);
    EXPECT_EQ(rec.alphas[0], 1.0f);
    EXPECT_EQ(rec.cam_x_in_leg, 200) << "the latest camera";
}

// From 250 to 5 the byte goes forward by 11 (5 + 256 - 250), not back by 245. The present at 4P
// has alpha 1, so the anchor is 250 + 11 = 261; it is left above 255 and not wrapped. The camera's
// x changes by 1 a tick to keep the snapshots distinct.
TEST_F(CanonHook, HeroAngleByteWrapsForward)
{
    start();
    set_camera(0);
    guest(HERO + 12)[0] = 250;
    interp_capture_tick(2, P);
    set_camera(1);
    guest(HERO + 12)[0] = 250;
    interp_capture_tick(4, 2 * P);
    set_camera(2);
    guest(HERO + 12)[0] = 5;
    interp_capture_tick(6, 3 * P);
    present_at(4 * P);
    EXPECT_TRUE(rec.anchors_set);
    EXPECT_DOUBLE_EQ(rec.anchor00, 261.0);
}

// At alpha 0.5 the byte at 0x24 goes from 10 to 30 and shows 20, as its gates match in both ticks.
// The byte at 0x25 makes the same move, but its gate at 0x21 goes from 1 to 2, so it shows the
// latest 30 unblended. The second tick sets no hero bytes because guest RAM still holds the first
// tick's.
TEST_F(CanonHook, HeroBytesOnlyWithEqualGates)
{
    start();
    set_camera(0);
    guest(HERO + 0x24)[0] = 10;
    guest(HERO + 0x25)[0] = 10;
    guest(HERO + 0x21)[0] = 1;
    interp_capture_tick(2, P);
    set_camera(1);
    interp_capture_tick(4, 2 * P);
    set_camera(2);
    guest(HERO + 0x24)[0] = 30; // gates 0x1E, 0x1F equal
    guest(HERO + 0x25)[0] = 30; // gate 0x21 changes
    guest(HERO + 0x21)[0] = 2;
    interp_capture_tick(6, 3 * P);
    present_at(3 * P + P / 2);
    EXPECT_EQ(rec.hero_bytes[0], 20);
    EXPECT_EQ(rec.hero_bytes[1], 30);
}

// The rebase follows TINDREL_RA_REBASE while the capture keeps the led camera; under
// TINDREL_RA_CAM_COMMIT the capture holds the committed camera again and nothing is rebased.
TEST_F(CanonHook, RunAheadRebaseFollowsItsSwitches)
{
    const struct {
        const char *rebase, *commit;
        int rebased;
    } cases[] = {{nullptr, nullptr, 1}, {"0", nullptr, 0}, {nullptr, "0", 1}, {nullptr, "1", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("rebase ") + (c.rebase ? c.rebase : "unset") + ", commit " +
                     (c.commit ? c.commit : "unset"));
        TearDown();
        SetUp();
        if (c.rebase) setenv("TINDREL_RA_REBASE", c.rebase, 1);
        if (c.commit) setenv("TINDREL_RA_CAM_COMMIT", c.commit, 1);
        env_switches_reread();
        three_ticks(0, 1000, 2000);
        // A rebase works from the camera shown last, so one ordinary present has to run before the
        // flag is raised.
        present_at(3 * P + P / 2); // the last shown camera
        host_set_ra_rebase_present(1);
        const CanonPresentInfo info = present_at(3 * P + P / 2);
        EXPECT_EQ(info.rebased, c.rebased);
        if (c.rebased) {
            // The camera moves by 1000 a tick, well inside the distance that allows the Hermite,
            // so it is the rebase that turns the curve off.
            EXPECT_EQ(info.hermite, 0);
        }
    }
}

TEST_F(CanonHook, BracketCheck)
{
    setenv("TINDREL_BRACKET_CHECK", "1", 1);
    env_switches_reread();
    three_ticks(0, 500, 1000);
    std::string err = test_capture_stderr([&] {
        // Ten rounds over 50 phases of the period, from 0 to 49/50, so that a restore that fails
        // just at some alphas would show.
        for (int i = 0; i < 500; i++) present_at(3 * P + (i % 50) * P / 50);
    });
    EXPECT_FALSE(has(err, "RESTORE MISMATCH")) << err.substr(0, 2000);
    // Inside the view the hook's camera is a staged copy: a leg writing guest RAM is caught.
    rec.write_camera = true;
    err = test_capture_stderr([&] {
        subtick_view_begin(nullptr);
        present_at(3 * P + P / 2);
        subtick_view_end(nullptr);
    });
    EXPECT_TRUE(has(err, "[bracket-check f=100] RESTORE MISMATCH region=g_Camera: sub-tick present perturbed "
                         "gameplay RAM"))
        << err;
}

// Object snapshots have their own capture and need no start(). The object is at x 0 at time P and
// x 1000 at 2P, so a present at 2P + P/2 shows it at 500. Its guest record already holds 1000, and
// must hold it again after the present.
TEST_F(CanonHook, ObjectsMoveForTheLegsAndComeBack)
{
    const uint32_t obj = 0x80120000u;
    const int32_t at[3] = {1000, 0, 0};
    gf_object_pool(obj);
    gf_object(obj, 1, 0, at);
    gf_object(obj + 88, 0, -1);
    interp_obj_configure(interp_obj_tick_default, 0, 0);
    ASSERT_TRUE(interp_obj_alloc());
    uint8_t snap[88] = {};
    for (int32_t k = 0; k < 2; k++) {
        const int32_t x = 1000 * k;
        memcpy(snap + 12, &x, 4);
        // The object capture takes its time from the host, so this is set before the tick begins;
        // it goes back to 0 after the loop.
        host_set_tick_capture_ns((k + 1) * P);
        interp_obj_begin_tick();
        interp_obj_capture(obj, snap, 88);
        interp_obj_end_tick();
    }
    host_set_tick_capture_ns(0);
    const std::vector<uint8_t> before(guest(obj), guest(obj) + 88);
    setenv("TINDREL_LOAD_CENSUS", "1", 1);
    setenv("TINDREL_BRACKET_CHECK", "1", 1);
    env_switches_reread();
    std::string err = test_capture_stderr([&] { present_at(2 * P + P / 2); });
    EXPECT_EQ(rec.object_x_in_leg, 500);
    EXPECT_EQ(std::vector<uint8_t>(guest(obj), guest(obj) + 88), before);
    EXPECT_TRUE(has(err, "mobys=1\n")) << err;
    EXPECT_FALSE(has(err, "RESTORE MISMATCH")) << err;
    // Inside the view the object is staged: a leg writing its guest bytes is caught.
    rec.write_object = true;
    err = test_capture_stderr([&] {
        subtick_view_begin(nullptr);
        present_at(2 * P + P / 2);
        subtick_view_end(nullptr);
    });
    EXPECT_TRUE(has(err, "[bracket-check f=100] RESTORE MISMATCH moby@80120000\n")) << err;
}

// The hero's call records of a tick: record 0 drawn and paired with the tick before, record 1
// only carrying state, record 2 drawn without a counterpart; one shadow call of record 0.
struct HeroTick {
    // pair is the counterpart of present[0] from the tick before; the ops return null as the
    // counterpart of the other records.
    PlayerModelRecord present[3], pair;
    PlayerPartRecord shadow, shadow_pair;
    int32_t count = 3;
    double lag = 0.5;
    std::vector<uint32_t> epochs;
    // One number per reported record, index * 10000 + x, so a single comparison checks both order
    // and position.
    std::vector<int32_t> recdbg;
    // One hero draw: what the hook set for it through the ops, and what guest RAM held while it
    // ran.
    struct Leg {
        int32_t index, cam_x, hero_x, shadow_x;
        const uint8_t *lerp_previous, *lerp_current;
        uint8_t table0, scratch0;
        float alpha;
        int interp;
        // What the hero's shadow leg reads: the hero's heading, keyframe gates and blend, the
        // shadow record's first height offset and its scale word.
        uint8_t heading, gate_b, gate_a, blend;
        int8_t height0;
        uint32_t scale_word;
    };
    std::vector<Leg> legs;
    // The leg being prepared. The setter ops write here and the hero's draw stores a copy in legs.
    // It is not cleared between draws, so a setter the hook left out would show the previous
    // record's value.
    Leg next = {};
};
// Has the same role as g_rec for the hero ops. It points at a local of the test, which sets it
// before the first present and clears it at the end.
HeroTick *g_hero;

// Stands in for the hero's record store. The hook asks for the count and the lag, then for each
// record with its counterpart, and announces a draw through the setters before it calls
// player_native_inter. The answers come from g_hero, so a test can change lag or count between
// presents.
void add_hero_record_ops(CanonPathOps &o)
{
    o.player_native_records_begin = [](int, int, double, double *lag) {
        *lag = g_hero->lag;
        return g_hero->count;
    };
    o.player_native_set_epoch = [](uint32_t e) { g_hero->epochs.push_back(e); };
    o.player_native_model_record = [](int32_t j) -> const PlayerModelRecord * {
        return j >= 0 && j < g_hero->count ? &g_hero->present[j] : nullptr;
    };
    o.player_native_model_pair = [](int32_t j) -> const PlayerModelRecord * { return j == 0 ? &g_hero->pair : nullptr; };
    o.player_native_model_lerps = [](int32_t j) { return j == 0 ? 1 : 0; };
    o.player_native_shadow_count = []() -> int32_t { return 1; };
    o.player_native_shadow_record = [](int32_t j) -> const PlayerPartRecord * {
        return j == 0 ? &g_hero->shadow : nullptr;
    };
    o.player_native_shadow_pair = [](int32_t j) -> const PlayerPartRecord * {
        return j == 0 ? &g_hero->shadow_pair : nullptr;
    };
    o.player_native_set_alpha = [](float a, int i) {
        g_hero->next.alpha = a;
        g_hero->next.interp = i;
    };
    o.player_native_set_lerp_pair = [](const uint8_t *p, const uint8_t *c) {
        g_hero->next.lerp_previous = p;
        g_hero->next.lerp_current = c;
    };
    o.player_native_set_record_index = [](int32_t j) { g_hero->next.index = j; };
    o.player_native_model_table_addr = [](CPUState *) -> uint32_t {
        return game_profile().hero_model_base + game_profile().hero_model_offset;
    };
    // Reads camera, hero, model table and scratch from guest RAM in the middle of the draw, the
    // one moment at which the record's own state is swapped in.
    o.player_native_inter = [](CPUState *) {
        const GameProfile &gp = game_profile();
        leg("hero");
        HeroTick::Leg &l = g_hero->next;
        memcpy(&l.cam_x, guest(CAM) + 40, 4);
        memcpy(&l.hero_x, guest(HERO), 4);
        l.table0 = guest(gp.hero_model_base + gp.hero_model_offset)[0];
        l.scratch0 = guest(gp.sxy_address)[0];
        g_hero->legs.push_back(l);
    };
    o.shadow_kelto_native_inter = [](CPUState *, int32_t j) {
        leg("hero-shadow");
        // The shadow runs right after the hero draw it belongs to, so its samples go into the leg
        // stored last.
        HeroTick::Leg &l = g_hero->legs.back();
        memcpy(&l.shadow_x, guest(0x8007AA10u + 16), 4);
        l.heading = guest(HERO)[0x0E];
        l.gate_b = guest(HERO)[0x1E];
        l.gate_a = guest(HERO)[0x1F];
        l.blend = guest(HERO)[0x24];
        l.height0 = (int8_t)guest(0x8007AA10u)[0];
        memcpy(&l.scale_word, guest(0x8007AA10u + 8), 4);
        EXPECT_EQ(j, 0);
    };
    o.player_recdbg_present = [](int32_t j, const int32_t *at) { g_hero->recdbg.push_back(j * 10000 + at[0]); };
}

void put_x(uint8_t *bytes, uint32_t offset, int32_t x)
{
    memcpy(bytes + offset, &x, 4);
}

// Hero x is 100, 200 and 300 in the three records, and the table and scratch bytes count up from 7
// and 20, so a sampled value tells which record was in guest RAM. Record 0 moves from x 0 to 100,
// and at lag 0.5 it is drawn at 50; its shadow goes from 10 to 50 and is drawn at 30.
TEST_F(CanonHook, EachHeroRecordIsRedrawnWithItsOwnStateAndTheHeroCamera)
{
    HeroTick h;
    memset(h.present, 0, sizeof h.present);
    memset(&h.pair, 0, sizeof h.pair);
    memset(&h.shadow, 0, sizeof h.shadow);
    memset(&h.shadow_pair, 0, sizeof h.shadow_pair);
    for (int32_t j = 0; j < 3; j++) {
        put_x(h.present[j].hero, 0, 100 * (j + 1));
        put_x(h.present[j].led, 0, 100 * (j + 1));
        h.present[j].table[0] = (uint8_t)(7 + j);
        h.present[j].scratch[0] = (uint8_t)(20 + j);
        h.present[j].drawn = j != 1;
        h.present[j].pair = h.present[j].pair2 = -1;
    }
    h.pair.drawn = 1; // at x 0, the latest snapshot's hero
    h.shadow.owner = 0;
    h.shadow.drawn = 1;
    put_x(h.shadow.state, 16, 50);
    put_x(h.shadow_pair.state, 16, 10);
    g_hero = &h;
    CanonPathOps ops = recording_ops();
    add_hero_record_ops(ops);
    canon_path_ops() = ops;

    three_ticks(0, 1000, 2000);
    // The hero's draw saved the camera at 777; the game moved it before the frame end.
    set_camera(777);
    canon_save_camera(nullptr, 1);
    // The guest camera goes back to the latest snapshot's x, so 777 survives just in the saved
    // slot and a hero leg that reads it must have got it from there.
    set_camera(2000);
    canon_tick_end();
    const GameProfile &gp = game_profile();
    const uint32_t table = gp.hero_model_base + gp.hero_model_offset;
    // The records hold 0 at this byte. If the hook left a record in place of the hero, the
    // comparison with hero_before would find 0 here instead of 0x5A.
    guest(HERO)[40] = 0x5A;
    const std::vector<uint8_t> hero_before(guest(HERO), guest(HERO) + 676);
    const std::vector<uint8_t> table_before(guest(table), guest(table) + 256);
    const std::vector<uint8_t> scratch_before(guest(gp.sxy_address), guest(gp.sxy_address) + 1024);
    const std::vector<uint8_t> shadow_before(guest(0x8007AA10u), guest(0x8007AA10u) + 40);

    const CanonPresentInfo info = present_at(3 * P + P / 2);
    // This is the lag the records op returned, not the present's alpha, though both are 0.5 here.
    EXPECT_EQ(info.lag_alpha, 0.5);
    // Record 1 was not drawn by the game, so there are two hero legs and not three. They come
    // together between shadow and particle, with record 0's shadow before record 2.
    const std::vector<std::string> order = {"transition", "cyclorama", "portal", "terrain", "moby", "shadow",
                                            "hero", "hero-shadow", "hero", "particle", "flame", "tracer"};
    EXPECT_EQ(rec.legs, order);
    ASSERT_EQ(h.legs.size(), 2u);
    const HeroTick::Leg &a = h.legs[0], &b = h.legs[1];
    EXPECT_EQ(a.index, 0);
    EXPECT_EQ(a.hero_x, 50) << "halfway from the tick before at the lag alpha";
    EXPECT_EQ(a.shadow_x, 30);
    // Compared as addresses: the hook passes on the records' own tables, so they have to outlive
    // the draw.
    EXPECT_EQ(a.lerp_previous, h.pair.table);
    EXPECT_EQ(a.lerp_current, h.present[0].table);
    EXPECT_EQ(a.table0, 7);
    EXPECT_EQ(a.scratch0, 20);
    EXPECT_EQ(a.alpha, 0.5f);
    EXPECT_EQ(a.interp, 1);
    EXPECT_EQ(b.index, 2);
    EXPECT_EQ(b.hero_x, 300) << "no counterpart: the record as drawn";
    EXPECT_EQ(b.lerp_previous, nullptr);
    EXPECT_EQ(b.lerp_current, h.present[2].table);
    EXPECT_EQ(b.table0, 9);
    EXPECT_EQ(b.interp, 0);
    EXPECT_EQ(a.cam_x, 777) << "the hero's slot camera";
    EXPECT_EQ(b.cam_x, 777);
    EXPECT_NE(rec.cam_x_in_leg, 777) << "the other legs keep the present's camera";
    EXPECT_FALSE(canon_camera_swapped());
    // Record 1 is reported at its x of 200 although it has no leg, and record 0 at the
    // interpolated 50.
    EXPECT_EQ(h.recdbg, (std::vector<int32_t>{50, 10200, 20300}));
    EXPECT_EQ(h.epochs, (std::vector<uint32_t>{3}));
    EXPECT_EQ(std::vector<uint8_t>(guest(HERO), guest(HERO) + 676), hero_before);
    EXPECT_EQ(std::vector<uint8_t>(guest(table), guest(table) + 256), table_before);
    EXPECT_EQ(std::vector<uint8_t>(guest(gp.sxy_address), guest(gp.sxy_address) + 1024), scratch_before);
    EXPECT_EQ(std::vector<uint8_t>(guest(0x8007AA10u), guest(0x8007AA10u) + 40), shadow_before);
    int32_t cam_x = 0;
    memcpy(&cam_x, guest(CAM) + 40, 4);
    EXPECT_EQ(cam_x, 2000);

    // The next present is a new hero epoch; without records no hero leg runs.
    present_at(3 * P + P / 2);
    EXPECT_EQ(h.epochs, (std::vector<uint32_t>{3, 5}));
    h.count = 0;
    rec = Recorder{};
    present_at(3 * P + P / 2);
    EXPECT_EQ(std::count(rec.legs.begin(), rec.legs.end(), "hero"), 0);
    // A present without records sets no epoch, so the list keeps its two entries.
    EXPECT_EQ(h.epochs.size(), 2u);
    g_hero = nullptr;
}

// The hero's shadow between the two ticks at the lag: the hero's heading the shorter way round
// (250 to 4), its height offsets interpolated, and across a keyframe change (gates 0,1 to 1,2)
// the keyframes and blend, like the shadow record's scale word, the earlier tick's below half a
// tick and the later tick's from there on; lag 0 draws the earlier tick's shadow, lag 1 the
// later tick's.
TEST_F(CanonHook, TheHeroShadowReadsBothTicksAtTheLag)
{
    // The heading goes forward by 10, from 250 over 255 to 4: at lag 0.25 it is 252.5, rounded to
    // 253, and at 1 it is 260, wrapped to 4. The height goes from -10 to 20: at 0.25 it is -2.5,
    // rounded away from zero to -3, and at 0.49 it is 4.7, so 5.
    const struct {
        double lag;
        uint8_t heading, gate_b, gate_a, blend;
        int8_t height0;
        uint32_t scale_word;
    } cases[] = {
        {0.0, 250, 0, 1, 15, -10, 0},  {0.25, 253, 0, 1, 15, -3, 0}, {0.49, 255, 0, 1, 15, 5, 0},
        {0.5, 255, 1, 2, 0, 5, 1},     {1.0, 4, 1, 2, 0, 20, 1},
    };
    HeroTick h;
    memset(h.present, 0, sizeof h.present);
    memset(&h.pair, 0, sizeof h.pair);
    memset(&h.shadow, 0, sizeof h.shadow);
    memset(&h.shadow_pair, 0, sizeof h.shadow_pair);
    h.count = 1;
    for (uint8_t *hero : {h.present[0].hero, h.present[0].led}) {
        hero[0x0E] = 4;
        hero[0x1E] = 1;
        hero[0x1F] = 2;
        hero[0x24] = 0;
    }
    h.present[0].drawn = 1;
    h.present[0].pair = h.present[0].pair2 = -1;
    h.pair.drawn = 1;
    // Just led is filled for the earlier tick, so the 250 expected at lag 0 shows that its values
    // are taken from there.
    h.pair.led[0x0E] = 250;
    h.pair.led[0x1F] = 1;
    h.pair.led[0x24] = 15;
    h.shadow.owner = 0;
    h.shadow.drawn = 1;
    h.shadow.state[0] = 20;
    // The low byte of the little-endian scale word at +8, so the later tick's word is 1 and the
    // earlier tick's stays 0.
    h.shadow.state[8] = 1;
    h.shadow_pair.state[0] = (uint8_t)(int8_t)-10;
    g_hero = &h;
    CanonPathOps ops = recording_ops();
    add_hero_record_ops(ops);
    canon_path_ops() = ops;
    three_ticks(0, 1000, 2000);
    canon_tick_end();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lag);
        h.lag = c.lag;
        h.legs.clear();
        // The present's time is the same in each case, so the differences between the cases come
        // from the lag alone.
        present_at(3 * P + P / 2);
        ASSERT_EQ(h.legs.size(), 1u);
        const HeroTick::Leg &l = h.legs[0];
        EXPECT_EQ(l.heading, c.heading);
        EXPECT_EQ(l.gate_b, c.gate_b);
        EXPECT_EQ(l.gate_a, c.gate_a);
        EXPECT_EQ(l.blend, c.blend);
        EXPECT_EQ(l.height0, c.height0);
        EXPECT_EQ(l.scale_word, c.scale_word);
    }
    g_hero = nullptr;
}

} // namespace
