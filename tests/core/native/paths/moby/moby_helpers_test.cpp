// The moby helpers on the guest image: camera-space positions under an identity and a
// quarter-turn camera, the stale-pair rule and the interpolation alpha on tracked pairs, the LOD
// memory, the mirror hold, the idle angles, the occlusion cache against a spy grid test, and the
// idle phase's wobble and slots.
#include "core/host/base/env_switches.h"
#include "core/host/base/host_flags.h"
#include "core/native/canon_curves.h"
#include "core/native/canon_curves_internal.h"
#include "core/native/canon_registry.h"
#include "core/native/interp_capture.h"
#include "core/native/paths/moby/moby_helpers.h"
#include "core/native/paths/moby/moby_idle.h"
#include "core/native/paths/moby/moby_occl.h"
#include "core/native/paths/moby/moby_tables.h"
#include "core/runtime/memory.h"
#include "core/runtime/vbl.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/guest_fixture_moby.h"
#include <gtest/gtest.h>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const uint32_t OBJ = 0x80100000u, MODEL = 0x80120000u, HEADER = 0x80121000u, DATA = 0x80130000u;
const int64_t PERIOD = 1000000; // 1 ms tick period
// One period apart, inside the 1.5 periods after which a pair counts as stale.
const int64_t T0 = 10 * PERIOD, T1 = 11 * PERIOD;

// Keeps the arguments of the latest grid query and the number of queries; answer is what the next
// query returns, 1 for hidden.
struct Spy {
    int calls = 0;
    int answer = 0;
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0, depth = 0;
};
Spy g_spy;

int spy_test(float x0, float y0, float x1, float y1, float depth, const NativeOcclCamera *)
{
    g_spy.calls++;
    g_spy.x0 = x0, g_spy.y0 = y0, g_spy.x1 = x1, g_spy.y1 = y1, g_spy.depth = depth;
    return g_spy.answer;
}

// Sets the switch, or unsets it for a null value, then resets the helpers, the idle phases and the
// occlusion cache so they start over under the new setting. Occlusion records have to be made
// again afterwards; tracked pairs survive, which StalePairsAndTheAlpha relies on.
void set_env(const char *name, const char *value)
{
    if (value) setenv(name, value, 1);
    else unsetenv(name);
    env_switches_reread();
    moby_native_helpers_reset_for_test();
    moby_native_idle_reset_for_test();
    moby_native_occl_reset_for_test();
}

// The matrix is in units of 1 / 4096. The plain and effective values are set alike, so a test
// doesn't depend on which of them a helper reads. The screen centre is (256, 120).
NativeCamera camera(const int32_t m[9], double x, double y, double z)
{
    NativeCamera c = {};
    for (int i = 0; i < 9; i++) c.matrix[i] = m[i];
    c.pos[0] = c.eff_pos[0] = x;
    c.pos[1] = c.eff_pos[1] = y;
    c.pos[2] = c.eff_pos[2] = z;
    c.h = c.eff_h = 256;
    c.fov_factor = 1;
    c.ofx = 256;
    c.ofy = 120;
    return c;
}

const int32_t IDENTITY[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
// The rows turn (d0, d1, d2) into (d2, d1, -d0), so (-200, -300, 100) becomes (100, -300, 200), as
// in the third position case.
const int32_t QUARTER[9] = {0, 0, 4096, 0, 4096, 0, -4096, 0, 0};

class MobyHelpers : public ::testing::Test {
  protected:
    CPUState *cpu = nullptr;
    void SetUp() override
    {
        cpu = gf_reset();
        for (const char *n : {"TINDREL_MOBY_SNAP_STALE", "TINDREL_MOBY_MIRROR_HOLD", "TINDREL_MOBY_IDLE",
                              "TINDREL_MOBY_TRACE", "TINDREL_REG_INTERP_MISS"})
            unsetenv(n);
        // The call also rereads the switches, which makes the plain unsets above take effect.
        set_env("TINDREL_MOBY_OCCL_VERIFY", nullptr);
        moby_native_tables_reset();
        interp_obj_reset_for_tests();
        canon_registry_reset_for_tests();
        canon_set_tick_period_ns(PERIOD);
        canon_positions_clear();
        host_set_in_between_present(0);
        moby_native_occl_set_test_for_test(spy_test);
        g_spy = Spy{};
        tindrel_frame = 1000;
        // The idle-angle and matrix tests take their sines from this guest table.
        gf_sine_table();
        const NativeCamera c = camera(IDENTITY, 0, 0, 0);
        moby_native_set_camera(&c);
        gf_anim_header(HEADER, {1, 0, 0, 4, 3, 0, 0});
        gf_class_model(5, MODEL, {HEADER});
    }
    void TearDown() override
    {
        set_env("TINDREL_MOBY_OCCL_VERIFY", nullptr);
        // Takes the spy out again, so later tests outside this fixture don't query it.
        moby_native_occl_set_test_for_test(nullptr);
        canon_set_interp_on(0);
        canon_positions_clear();
        canon_set_tick_period_ns(CANON_DEFAULT_TICK_PERIOD_NS);
        interp_set_fixed_now(0);
        host_set_in_between_present(0);
        interp_obj_reset_for_tests();
        moby_native_tables_reset();
    }
    // Class 5 is the default because SetUp() gives that class a model.
    GfLevelObject object(uint16_t cls = 5) const
    {
        GfLevelObject o = {};
        o.cls = cls;
        return o;
    }
    // The object written as prev, tracked with prev at T0 and cur at T1, left as cur.
    void track(const GfLevelObject &prev, const GfLevelObject &cur, int64_t t0 = T0, int64_t t1 = T1)
    {
        gf_level_object(OBJ, prev);
        // The bytes are copied before the second write, since both snapshots are made at the same
        // address.
        const std::vector<uint8_t> a = gf_object_bytes(OBJ);
        gf_level_object(OBJ, cur);
        gf_track_pairs({{moby_native_object_key(OBJ), a, gf_object_bytes(OBJ)}}, t0, t1);
    }
    // Pins the interpolation clock before setting the alpha. The mirror hold answers 0 until this
    // has run.
    void present_at(int64_t ns)
    {
        interp_set_fixed_now(ns);
        moby_native_set_alpha(1);
    }
};

TEST_F(MobyHelpers, CameraSpacePositions)
{
    // d = ((cy - py), (cz - pz), (px - cx)) / 4, then the matrix rows / 4096.
    const struct {
        const int32_t *m;
        double c[3];
        int32_t p[3];
        // In the second case d = (0, 400 / 4, 400 / 4) = (0, 100, 100), which the identity leaves
        // alone. In the last, d = (2, 1, 10) and the quarter turn makes it (10, 1, -2).
        double want[3];
    } cases[] = {
        {IDENTITY, {0, 0, 0}, {400, 800, 1200}, {-200, -300, 100}},
        {IDENTITY, {100, 200, 300}, {500, 200, -100}, {0, 100, 100}},
        {QUARTER, {0, 0, 0}, {400, 800, 1200}, {100, -300, 200}},
        {QUARTER, {-40, 8, 4}, {0, 0, 0}, {10, 1, -2}},
    };
    for (const auto &k : cases) {
        const NativeCamera c = camera(k.m, k.c[0], k.c[1], k.c[2]);
        moby_native_set_camera(&c);
        GfLevelObject o = object();
        for (int i = 0; i < 3; i++) o.pos[i] = k.p[i];
        gf_level_object(OBJ, o);
        double out[3];
        // Called for its out argument: the position is filled in even though the logging switch is
        // unset here.
        moby_native_interp_miss_log(cpu, OBJ, out);
        for (int i = 0; i < 3; i++) EXPECT_DOUBLE_EQ(out[i], k.want[i]) << i << " " << k.p[0];
    }

    // The present's interpolated position wins over the guest's.
    const double lerped[3] = {800, 800, 1200};
    canon_set_interp_on(1);
    canon_set_position(moby_native_object_key(OBJ), lerped);
    // The loop left the quarter-turn camera in place, so the identity is set again. The guest
    // position is still the last case's zeros; the table's x and y of 800 give 800 / 4 = 200 and
    // -200.
    const NativeCamera c = camera(IDENTITY, 0, 0, 0);
    moby_native_set_camera(&c);
    double out[3];
    moby_native_interp_miss_log(cpu, OBJ, out);
    EXPECT_DOUBLE_EQ(out[0], -200);
    EXPECT_DOUBLE_EQ(out[2], 200) << "x from the table, not the guest's 0";
}

TEST_F(MobyHelpers, TheMissLineIsRateLimited)
{
    set_env("TINDREL_REG_INTERP_MISS", "1");
    NativeCamera c = camera(IDENTITY, 0, 0, 0);
    // SetUp() cleared the position table, so an interpolated camera finds no position for OBJ, and
    // that is the miss being logged.
    c.interpolated = 1;
    moby_native_set_camera(&c);
    GfLevelObject o = object(0x12);
    o.pos[0] = 7;
    gf_level_object(OBJ, o);
    testing::internal::CaptureStderr();
    double out[3];
    // The frame stays at 1000, so all 20 calls fall into one window.
    for (int i = 0; i < 20; i++) moby_native_interp_miss_log(cpu, OBJ, out);
    const std::string err = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (size_t at = err.find("[reg-interp-MISS"); at != std::string::npos; at = err.find("[reg-interp-MISS", at + 1))
        lines++;
    EXPECT_EQ(lines, 12u) << "at most 12 lines in a second's window";
    // The class is printed in hexadecimal, 0x12 as 012.
    EXPECT_NE(err.find("[reg-interp-MISS vbl=1000] moby=80100000 cls=012 pos=(7,0,0)\n"), std::string::npos);
    set_env("TINDREL_REG_INTERP_MISS", nullptr);
}

TEST_F(MobyHelpers, StalePairsAndTheAlpha)
{
    // The limit itself is still fresh: 1,500,000 ns passes and 1,500,001 ns is stale.
    EXPECT_EQ(moby_native_pair_stale(T0, T0 + PERIOD * 3 / 2), 0) << "exactly 1.5 periods";
    EXPECT_EQ(moby_native_pair_stale(T0, T0 + PERIOD * 3 / 2 + 1), 1);

    GfLevelObject a = object(), b = object();
    b.pos[0] = 100;
    track(a, b);
    double alpha = -1;
    // The alpha counts from the newer snapshot, not the older one: half a period after T1 gives
    // 0.5, and three periods would give 3 without the clamp.
    interp_set_fixed_now(T1 + PERIOD / 2);
    ASSERT_NE(moby_native_interp_alpha(OBJ, &alpha), nullptr);
    EXPECT_DOUBLE_EQ(alpha, 0.5);
    interp_set_fixed_now(T1 + 3 * PERIOD);
    ASSERT_NE(moby_native_interp_alpha(OBJ, &alpha), nullptr);
    EXPECT_DOUBLE_EQ(alpha, 1.0) << "clamped";

    track(a, b, T0, T0 + 10 * PERIOD);
    EXPECT_EQ(moby_native_interp_alpha(OBJ, &alpha), nullptr) << "10 periods apart: stale";
    set_env("TINDREL_MOBY_SNAP_STALE", "0");
    EXPECT_EQ(moby_native_pair_stale(T0, T0 + 10 * PERIOD), 0);
    EXPECT_NE(moby_native_interp_alpha(OBJ, &alpha), nullptr) << "the rule off: still paired";
    set_env("TINDREL_MOBY_SNAP_STALE", nullptr);

    // A class change means the two snapshots don't describe the same object, so they must not be
    // blended even though their times are fresh.
    GfLevelObject other = object(6);
    track(a, other);
    EXPECT_EQ(moby_native_interp_alpha(OBJ, &alpha), nullptr) << "the class differs";
}

TEST_F(MobyHelpers, TheLodMemoryFillsSilently)
{
    // 1024 is both the capacity and the answer for an object that isn't held. The values stored
    // here stop at 1023, so a stored value can't be mistaken for a missing one.
    for (uint32_t i = 0; i < 1024; i++) moby_native_remember_lod(0x80100000u + 88 * i, (int32_t)i);
    moby_native_remember_lod(0x80200000u, 5);
    EXPECT_EQ(moby_native_lod_of(0x80200000u), 1024) << "the 1025th object is not held";
    // A full table refuses new objects but still finds and updates the ones it holds; negative
    // values are kept as they are.
    moby_native_remember_lod(0x80100000u + 88 * 7, -300);
    EXPECT_EQ(moby_native_lod_of(0x80100000u + 88 * 7), -300) << "an update still lands";
    EXPECT_EQ(moby_native_lod_of(0x80100000u + 88 * 1023), 1023);
    moby_native_lod_reset();
    EXPECT_EQ(moby_native_lod_of(0x80100000u), 1024);
}

// The hold needs a changed pose and a turn that reaches the threshold. By default a step of 100
// holds and one of 56 doesn't; a threshold of 50 lets 56 hold, and 0 turns the hold off.
TEST_F(MobyHelpers, TheMirrorHold)
{
    const struct {
        const char *threshold;
        uint8_t turn;     // byte 68 of the current snapshot (0 before)
        uint8_t keyframe; // keyframe in A of the current snapshot (0 before)
        int32_t step;
        int changed, hold;
    } cases[] = {
        {nullptr, 100, 1, 100, 1, 1},
        {nullptr, 200, 1, 56, 1, 0},  // 200 wraps to -56
        {nullptr, 100, 0, 100, 0, 0}, // the pose is unchanged
        {"0", 100, 1, 100, 1, 0},
        {"0x80", 100, 1, 100, 1, 0},
        {"50", 200, 1, 56, 1, 1},
    };
    int64_t present = T1 + 100;
    for (const auto &k : cases) {
        // The reset inside set_env() also forgets the present time of the case before, so the
        // check ahead of present_at() sees none each time round.
        set_env("TINDREL_MOBY_MIRROR_HOLD", k.threshold);
        GfLevelObject a = object(), b = object();
        b.angles[0] = k.turn;
        b.anim[2] = k.keyframe;
        track(a, b);
        int32_t step = -1;
        int changed = -1;
        ASSERT_EQ(moby_native_mirror_delta(cpu, OBJ, &step, &changed), 1);
        EXPECT_EQ(step, k.step);
        EXPECT_EQ(changed, k.changed);
        EXPECT_EQ(moby_native_mirror_hold(cpu, OBJ), 0) << "no present time: never";
        // Each case gets a time of its own, so its answer can't be one kept from the previous
        // case's present.
        present_at(present++);
        EXPECT_EQ(moby_native_mirror_hold(cpu, OBJ), k.hold) << (int)k.turn << " " << (k.threshold ? k.threshold : "");
    }
    set_env("TINDREL_MOBY_MIRROR_HOLD", nullptr);
}

TEST_F(MobyHelpers, IdleAnglesAtHalfway)
{
    GfLevelObject a = object(), b = object();
    // The third pair crosses the wrap: the short way from 250 to 10 is 16 steps up, not 240 down.
    const uint8_t before[3] = {10, 20, 250}, after[3] = {30, 40, 10};
    for (int i = 0; i < 3; i++) a.angles[i] = before[i], b.angles[i] = after[i];
    track(a, b);
    present_at(T1 + PERIOD / 2);
    int32_t out[6];
    ASSERT_EQ(moby_native_idle_angles(cpu, OBJ, out), 1);
    // Halfway: 20, 30 and 250 + 16 / 2 = 258, passed as +2, +1, +0.
    const double want[3] = {258, 30, 20};
    for (int k = 0; k < 3; k++) {
        int32_t s, c;
        path_guest_sincos_rounded(cpu, want[k], &s, &c);
        EXPECT_EQ(out[2 * k], s) << k;
        EXPECT_EQ(out[2 * k + 1], c) << k;
    }
    // Checked against the maths library as well, since the loop above takes its expected values
    // from a guest-table helper. 4096 x sin(4 pi / 256) rounds to 201.
    EXPECT_EQ(out[0], std::lround(4096.0 * sin(2 * 2 * M_PI / 256.0))) << "258 is 2 steps into the turn";
    interp_obj_reset_for_tests();
    EXPECT_EQ(moby_native_idle_angles(cpu, OBJ, out), 0) << "no pair";
}

// Adds a helper that writes an object and records its projected rectangle under the current frame
// number; the tests then age the record by moving tindrel_frame on.
class MobyOccl : public MobyHelpers {
  protected:
    // Four vertices around (120, 70), depth 1000.
    void record(uint32_t object_addr, uint16_t cls = 5, double z = 500)
    {
        GfLevelObject o = object(cls);
        o.pos[0] = (int32_t)(4 * z); // camera-space z = (x - 0) / 4
        gf_level_object(object_addr, o);
        MobyProjVertex v[4] = {};
        const float xs[4] = {100, 140, 100, 140}, ys[4] = {50, 50, 90, 90};
        for (int i = 0; i < 4; i++) v[i].sx = xs[i], v[i].sy = ys[i], v[i].depth = 1000;
        // Agrees with the guest position written above under the identity camera, so a later
        // reprojection finds the object where it was recorded.
        const double pos[3] = {0, 0, z};
        moby_native_occl_record(cpu, object_addr, v, 4, pos, HEADER);
    }
};

TEST_F(MobyOccl, MarginsGrowWithTheFramesSinceTheRecord)
{
    // Set before the record is made; these 2 pixels of camera turn join the 102.4 of motion in the
    // margin.
    moby_native_set_cam_turn(2);
    record(OBJ);
    g_spy.answer = 1;
    // u = max(1.5 x 0, 102400 x 1 / max(512, 1000)) = 102.4; turn 2 x FOV 1.
    const struct {
        uint32_t frames;
        float margin, depth;
    } cases[] = {
        {0, (102.4f + 2) * 1 + 8, 1000 - 600 * 1},
        {2, (102.4f + 2) * 3 + 8, 1000 - 600 * 3},
    };
    // The margin grows with the age plus one: 104.4 + 8 = 112.4 pixels at once and 104.4 x 3 + 8 =
    // 321.2 after two frames. The depth is brought forward likewise, from 1000 to 400 and then to
    // -800, so an older record is harder to call hidden.
    for (const auto &k : cases) {
        tindrel_frame = 1000 + k.frames;
        g_spy.calls = 0;
        EXPECT_EQ(moby_native_occl_cached(cpu, OBJ), 1);
        ASSERT_EQ(g_spy.calls, 1);
        EXPECT_NEAR(g_spy.x0, 100 - k.margin, 1e-3) << k.frames;
        EXPECT_NEAR(g_spy.y1, 90 + k.margin, 1e-3) << k.frames;
        EXPECT_NEAR(g_spy.depth, k.depth, 1e-3) << k.frames;
    }
    const MobyOcclCounters n = moby_native_occl_counters();
    EXPECT_EQ(n.canon_verdicts, 2u);
    EXPECT_EQ(n.canon_hidden, 2u);
}

TEST_F(MobyOccl, OldRecordsAreReprojectedUnlessTheClassChanged)
{
    record(OBJ);
    // Three frames on, a record is reprojected; at two frames, as in the test above, it was still
    // used with wider margins.
    tindrel_frame = 1003;
    EXPECT_EQ(moby_native_occl_cached(cpu, OBJ), 0);
    EXPECT_EQ(g_spy.calls, 1) << "same class: reprojected and asked";
    // Same place: s = 1, the rectangle (100..140, centre 256) widened to the radius around the
    // centre: H 256 x 64 / z 500 = 32.768 px; margin 8.
    EXPECT_NEAR(g_spy.x0, 100 - 8, 1e-3);
    EXPECT_NEAR(g_spy.x1, 256 + 32.768f + 8, 1e-3);
    EXPECT_EQ(moby_native_occl_counters().reprojected, 1u);

    record(OBJ);
    GfLevelObject o = object(6);
    // The same spot that record() used for z = 500, so the class is the one thing that differs.
    o.pos[0] = 2000;
    gf_level_object(OBJ, o);
    tindrel_frame = 1006;
    g_spy = Spy{};
    // If the grid were asked by mistake it would say hidden, and the check for visible would fail.
    g_spy.answer = 1;
    EXPECT_EQ(moby_native_occl_cached(cpu, OBJ), 0) << "the class changed: visible";
    EXPECT_EQ(g_spy.calls, 0) << "and the grid is not asked";
    EXPECT_EQ(moby_native_occl_counters().unusable, 1u);
}

TEST_F(MobyOccl, TwoObjectsOnOneEntryEvictEachOther)
{
    uint32_t other = 0;
    // Searches upward for an address that hashes to the same cache entry. It starts 88 bytes on,
    // the object spacing used in the other tests, so the two objects don't overlap.
    for (uint32_t a = OBJ + 88; a < OBJ + 88 * 100000 && !other; a += 8)
        if (moby_native_occl_slot(a) == moby_native_occl_slot(OBJ)) other = a;
    ASSERT_NE(other, 0u);
    // With the grid answering hidden, a visible verdict can come only from a missing record.
    g_spy.answer = 1;
    record(OBJ);
    record(other);
    EXPECT_EQ(moby_native_occl_cached(cpu, OBJ), 0) << "evicted: visible";
    EXPECT_EQ(g_spy.calls, 0);
    EXPECT_EQ(moby_native_occl_cached(cpu, other), 1);
    record(OBJ);
    EXPECT_EQ(moby_native_occl_cached(cpu, other), 0);
    EXPECT_EQ(moby_native_occl_counters().no_record, 2u);
}

TEST_F(MobyOccl, VerdictsHeldWhileTheEpochHolds)
{
    record(OBJ);
    g_spy.answer = 1;
    // The canonical present recomputes every query.
    EXPECT_EQ(moby_native_occl_cached(cpu, OBJ), 1);
    EXPECT_EQ(moby_native_occl_cached(cpu, OBJ), 1);
    EXPECT_EQ(g_spy.calls, 2);
    // In-between presents reuse the verdict of this epoch.
    host_set_in_between_present(1);
    // The answer is flipped so that a reused verdict (1) can be told from a fresh query (0).
    g_spy.answer = 0;
    EXPECT_EQ(moby_native_occl_cached(cpu, OBJ), 1);
    EXPECT_EQ(moby_native_occl_cached(cpu, OBJ), 1);
    EXPECT_EQ(g_spy.calls, 2);
    // Ending the tick moves to a new epoch, which makes the held verdict out of date.
    canon_tick_end();
    EXPECT_EQ(moby_native_occl_cached(cpu, OBJ), 0) << "a new epoch recomputes";
    EXPECT_EQ(g_spy.calls, 3);
    const MobyOcclCounters n = moby_native_occl_counters();
    EXPECT_EQ(n.canon_verdicts, 2u);
    // Counts the one verdict computed in an in-between present; the two reused ones are not added.
    EXPECT_EQ(n.other_verdicts, 1u);
    EXPECT_EQ(n.other_hidden, 0u);
}

TEST_F(MobyOccl, TheVerifyLoad)
{
    record(OBJ);
    EXPECT_EQ(moby_native_occl_verify_load(OBJ), 0);
    set_env("TINDREL_MOBY_OCCL_VERIFY", "1");
    // set_env() emptied the cache, so the record has to be made again before it can be loaded.
    record(OBJ);
    EXPECT_EQ(moby_native_occl_verify_load(OBJ), 1);
    EXPECT_EQ(moby_native_occl_loaded().object, OBJ);
    EXPECT_FLOAT_EQ(moby_native_occl_loaded().max_x, 140);
    // The radius comes from HEADER, the animation header handed to record().
    EXPECT_EQ(moby_native_occl_loaded().radius, 64);
    EXPECT_EQ(moby_native_occl_counters().verify_checks, 1u);
}

class MobyIdle : public MobyHelpers {
  protected:
    void SetUp() override
    {
        // The base goes first because it unsets both switches set below.
        MobyHelpers::SetUp();
        set_env("TINDREL_MOBY_IDLE", "1");
        set_env("TINDREL_MOBY_TRACE", "0x80100000");
    }
    void TearDown() override
    {
        // A plain unset is enough here, since the set_env() that follows rereads the switches for
        // both.
        unsetenv("TINDREL_MOBY_IDLE");
        set_env("TINDREL_MOBY_TRACE", nullptr);
        MobyHelpers::TearDown();
    }
    // An idle collectable: state 1, wake byte 0, a data record with base byte `base`.
    void collectable(uint16_t cls, uint8_t base = 0, uint8_t flag = 0)
    {
        GfLevelObject o = object(cls);
        o.sub_state = 1;
        o.flags = flag;
        o.data = DATA;
        gf_level_object(OBJ, o);
        // The base byte is where the phase starts, as ARecycledObjectRestartsItsPhase shows with
        // 10 and 40.
        psx_write8(nullptr, DATA + 19, base);
    }
    // Runs the idle step for OBJ and returns what it traced, dropping the matrix. A call also
    // seeds or advances the phase, so it is not a mere read.
    std::string idle_line()
    {
        int32_t m[9];
        testing::internal::CaptureStderr();
        moby_native_idle(cpu, IDENTITY, OBJ, m);
        return testing::internal::GetCapturedStderr();
    }
};

TEST_F(MobyIdle, ClassFourteenWobblesAQuarterAsFar)
{
    const struct {
        uint16_t cls;
        const char *line;
    } cases[] = {
        // 64 frames on: ph 64, sin 4096 and cos 0 against the base's 0 and 4096.
        {14, "[moby-idle vbl=1064] 80100000 ph=64.0 base=0 eul=(-8.0,8.0,0.0)\n"},
        {84, "[moby-idle vbl=1064] 80100000 ph=64.0 base=0 eul=(-32.0,32.0,0.0)\n"},
    };
    for (const auto &k : cases) {
        moby_native_idle_reset_for_test();
        collectable(k.cls);
        tindrel_frame = 1000;
        // The first call seeds the phase at the base byte; the next one, 64 frames later, is a
        // quarter of the 256-step turn further on.
        EXPECT_NE(idle_line().find("ph=0.0"), std::string::npos);
        tindrel_frame = 1064;
        // The cosine falls by 4096 and the sine rises by 4096. That shows as 8 for class 14 (4096
        // / 512) and as 32 for class 84 (4096 / 128).
        EXPECT_EQ(idle_line(), k.line);
    }
    // The reset at the top of the loop clears the counters too, so they cover the last class: one
    // seed and two active calls.
    EXPECT_EQ(moby_native_idle_counters().seeded, 1u);
    EXPECT_EQ(moby_native_idle_counters().active, 2u);
}

TEST_F(MobyIdle, AFlagByteNeverIdles)
{
    // The object differs from the idle ones above by its flag byte of 1, which the trace shows as
    // wd=1.
    collectable(14, 0, 1);
    const std::string line = idle_line();
    EXPECT_EQ(line, "[moby-idle vbl=1000] 80100000 live: wd=1 oct=0 sub=1 spawn=0 ticks=0\n");
    EXPECT_EQ(moby_native_idle_counters().live, 1u);
    EXPECT_EQ(moby_native_idle_counters().active, 0u);
}

TEST_F(MobyIdle, ARecycledObjectRestartsItsPhase)
{
    collectable(14, 10);
    EXPECT_NE(idle_line().find("ph=10.0"), std::string::npos);
    tindrel_frame = 1020;
    EXPECT_NE(idle_line().find("ph=30.0"), std::string::npos);
    collectable(85, 10);
    EXPECT_NE(idle_line().find("ph=10.0"), std::string::npos) << "another class";
    // Ten frames on, the old phase would read 20, so the 40 below can come only from a restart at
    // the new base.
    tindrel_frame = 1030;
    collectable(85, 40);
    EXPECT_NE(idle_line().find("ph=40.0"), std::string::npos) << "another base";
    // One seed for the first call, one for the new class and one for the new base.
    EXPECT_EQ(moby_native_idle_counters().seeded, 3u);
}

TEST_F(MobyIdle, TheMatrixUsesTheAnglesWhenNotIdle)
{
    // Turns idling off and leaves the trace switch as it was.
    set_env("TINDREL_MOBY_IDLE", nullptr);
    GfLevelObject o = object(14);
    o.angles[2] = 64; // a quarter turn about the Z slot
    gf_level_object(OBJ, o);
    int32_t m[9], want[9], sc[6];
    moby_native_idle(cpu, IDENTITY, OBJ, m);
    // OBJ + 68 is where the angle bytes lie, so the expected matrix is built from the same guest
    // word as the object's own rotation.
    path_guest_sincos3(cpu, gf_read32(OBJ + 68), sc);
    path_rotation_from_angles(IDENTITY, sc, want);
    for (int i = 0; i < 9; i++) EXPECT_EQ(m[i], want[i]) << i;
    EXPECT_EQ(moby_native_idle_counters().active, 0u);
}

} // namespace
