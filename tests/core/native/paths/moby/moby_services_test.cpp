// The moby path's small services: the dump's record lines, the drawn list's age limit, the verification frames of the
// default and explicit windows, the inert reveal census without its slots and its per-code
// counts with a test table bound, the srend hook without its gate and with a test gate (the
// runner, the drawn mark, the verification step and its limit), the object pose and the
// shaded dump.
#include "core/host/base/env_switches.h"
#include "core/native/game_profile.h"
#include "core/native/native_state.h"
#include "core/native/native_toggles.h"
#include "core/native/paths/game_models.h"
#include "core/native/paths/moby/moby_capture.h"
#include "core/native/paths/moby/moby_feed.h"
#include "core/native/paths/moby/moby_services.h"
#include "core/native/paths/moby/moby_tables.h"
#include "core/native/paths/verify/moby_verify.h"
#include "core/native/paths/path_camera.h"
#include "core/native/paths/render_paths.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_cpu.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/guest_fixture_moby.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Each test writes objects, models or draw records into emulated guest memory with the gf_
// helpers, calls one moby_native_ service, and checks its result, its counters or the text it
// prints to stderr. The services share process-wide state (tindrel_frame, the camera, the extended
// detail flag, the environment switches), so the fixture resets it around each test. A switch
// takes effect in three steps, setenv, env_switches_reread and the capture reset, and the tests
// keep that order. MobySrendHook builds on this fixture and adds a replaceable operation table
// whose gate is a counting stub.
class MobyServices : public ::testing::Test {
  protected:
    void SetUp() override
    {
        gf_reset();
        moby_native_tables_reset();
        moby_native_services_reset_for_test();
        unsetenv("TINDREL_MOBY_VERIFY");
        unsetenv("TINDREL_MOBY_VERIFY_FRAME");
        env_switches_reread();
        moby_native_capture_reset_for_test();
    }
    void TearDown() override
    {
        // Only the verify switch is cleared here because no test sets the frame switch; the reread
        // has to follow the unsetenv, or the cached value would outlive the test.
        unsetenv("TINDREL_MOBY_VERIFY");
        env_switches_reread();
        moby_native_capture_reset_for_test();
        moby_native_services_reset_for_test();
        g_nolod_extended.store(0);
    }
};

TEST_F(MobyServices, TheDrawnListAgesOutAfterThreeFrames)
{
    MobyBuildRecord *r = moby_native_records();
    r[0].object = 0x80120000u;
    r[1].object = 0x80120100u;
    r[2].object = 0x80120000u; // the same object twice counts once
    moby_native_set_counts(3, 0);
    tindrel_frame = 500;
    moby_native_drawn_collect();
    const uint32_t *list = nullptr;
    tindrel_frame = 502;
    // Collected at 500, the list is two frames old at 502 and still valid; at 503 the age reaches
    // three and the count drops to 0. Three records give 2 because r[2] repeats r[0].
    EXPECT_EQ(moby_native_drawn_list(&list), 2);
    ASSERT_NE(list, nullptr);
    // Entries keep the order of their first appearance, so the second distinct object sits at
    // index 1.
    EXPECT_EQ(list[1], 0x80120100u);
    tindrel_frame = 503;
    EXPECT_EQ(moby_native_drawn_list(&list), 0);
    // A new frame's first collection starts the list afresh.
    moby_native_set_counts(1, 0);
    moby_native_drawn_collect();
    // Record 0 still holds its object from above. A list that merged with the old entries would
    // answer 2 here, so 1 proves the restart.
    EXPECT_EQ(moby_native_drawn_list(&list), 1);
}

TEST_F(MobyServices, VerificationFrames)
{
    struct Case {
        const char *value;
        // For the value 1, frames 2000 and 2012 are the edges of the first window, with 1999 and
        // 2013 just outside; 2200 and 2400 show that windows recur. The range 100-90 ends before
        // it starts and leaves just its first frame, 100. The value 0 turns verification off even
        // on a default frame.
        std::vector<uint32_t> on, off;
    } cases[] = {{"1", {2000, 2006, 2012, 2200, 2400}, {1999, 2013, 2100, 2199}},
                 {"100-90", {100}, {99, 101, 200}},
                 {"0", {}, {2000}}};
    for (const Case &c : cases) {
        setenv("TINDREL_MOBY_VERIFY", c.value, 1);
        env_switches_reread();
        moby_native_capture_reset_for_test();
        for (uint32_t f : c.on) {
            tindrel_frame = f;
            EXPECT_EQ(moby_native_verify_frame(), 1) << c.value << " frame " << f;
        }
        for (uint32_t f : c.off) {
            tindrel_frame = f;
            EXPECT_EQ(moby_native_verify_frame(), 0) << c.value << " frame " << f;
        }
    }
}

// Range slot for the census: the same range of 100 for every object, so a depth of 4000 puts all
// of them outside it and the add slot decides each one.
int32_t range_all(CPUState *, uint32_t, uint32_t)
{
    return 100;
}

// Declines by bits 8..9 of the object's address (codes 1, 2, 3), adds when they are 3.
int32_t add_by_address(CPUState *, uint32_t object, int32_t, int32_t *reason)
{
    const int32_t k = (int32_t)((object >> 8) & 3u);
    if (k == 3) return 1;
    *reason = k + 1;
    return 0;
}

TEST_F(MobyServices, RevealCensusInertWithoutSlotsAndCountedWithThem)
{
    std::vector<GfLevelObject> objects(8);
    for (size_t i = 0; i < objects.size(); i++)
        objects[i].pos[0] = 4000; // ahead of the camera (depth from x), outside the canon box of 100
    const uint32_t first = 0x80120000u;
    gf_level_pool(first, objects);
    NativeCamera cam{};
    // 4096 is 1.0 in the matrix's fixed point, so this is an identity rotation with the camera at
    // the origin.
    cam.matrix[0] = cam.matrix[4] = cam.matrix[8] = 4096;
    moby_native_set_camera(&cam);
    // Extended detail is switched on before the slots are bound, so the missing slots alone
    // explain the first 0; the next call reverses the two conditions.
    g_nolod_extended.store(1);
    EXPECT_EQ(moby_native_reveal_census(gf_cpu(), 0), 0) << "no slots: inert";
    EXPECT_EQ(moby_native_reveal_counts().live, 0);

    moby_native_services_set_slots(range_all, add_by_address);
    g_nolod_extended.store(0);
    EXPECT_EQ(moby_native_reveal_census(gf_cpu(), 0), 0) << "without extended detail: inert";
    g_nolod_extended.store(1);
    long want[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < objects.size(); i++)
        want[((first + 88 * i) >> 8) & 3u]++;
    const int32_t added = moby_native_reveal_census(gf_cpu(), 0);
    const MobyRevealCensus &c = moby_native_reveal_counts();
    EXPECT_EQ(c.live, 8);
    EXPECT_EQ(added, want[3]);
    // Reason codes start at 1, so declined[k + 1] pairs with want[k].
    EXPECT_EQ(c.declined[1], want[0]);
    EXPECT_EQ(c.declined[2], want[1]);
    EXPECT_EQ(c.declined[3], want[2]);
    int32_t n = 0;
    moby_native_reveal_added(&n);
    EXPECT_EQ(n, added);
}

TEST_F(MobyServices, TheDumpOfTwoRecordsAndTheTerminator)
{
    const uint32_t base = moby_native_list_base();
    ASSERT_NE(base, 0u);
    GfDrawRecord r{};
    r.flags = 0x2000;
    r.header = 0x80130000u;
    r.keyframe_a = 0x80131000u;
    r.pos[0] = 7;
    r.pos[2] = 900;
    r.object = 0x80120000u;
    gf_draw_record(base, r);
    r.object = 0x80120100u;
    gf_draw_record(base + 56, r);
    // Records are 56 bytes long, so the third starts at base + 112; 14 zero words make it the
    // terminator. The dump still prints a header for it as record 2 and then stops, which is why
    // record 3 must be absent.
    for (uint32_t k = 0; k < 56; k += 4)
        gf_write32(base + 112 + k, 0);
    const std::string out = test_capture_stderr([] { moby_native_dump(gf_cpu(), 0x80180000u, 0x80180040u); });
    EXPECT_NE(out.find("F798 prims [80180000,80180040) 64 bytes"), std::string::npos) << out;
    EXPECT_NE(out.find("[rec 0 @"), std::string::npos) << out;
    EXPECT_NE(out.find("frame=80130000"), std::string::npos) << out;
    // Both records share a position, so the object address in this string ties the match to the
    // second one. The y of 0 comes from the value-initialised record.
    EXPECT_NE(out.find("TR=(7,0,900) moby=80120100"), std::string::npos) << out;
    EXPECT_NE(out.find("[rec 2 @"), std::string::npos) << out;
    EXPECT_NE(out.find("  (terminator)\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("[rec 3 @"), std::string::npos) << out;
    EXPECT_NE(out.find("[moby-dump] prim count=0  codes:\n"), std::string::npos) << out;
}

TEST_F(MobyServices, TheObjectPoseUsesTheObjectsOwnAngles)
{
    const uint32_t OBJ = 0x80120000u, MODEL = 0x80180000u, HA = 0x80182000u, HB = 0x80183000u;
    gf_sine_table();
    gf_class_model(5, MODEL, {HA, HB, 0x00100000u});
    struct Case {
        const char *name;
        uint16_t cls;
        // As the cases show, the bytes are header A's index, header B's index, keyframe A,
        // keyframe B and the blend. A keyframe lies at header + 36 + 8 x index, so index 2 gives
        // HA + 52 and index 3 gives HB + 60. With no blend, or with a header B that is not a
        // pointer, the B side repeats the A side and the blend is 0.
        uint8_t anim[5];
        uint8_t yaw; // the angle word's byte 2: 64 a quarter turn
        int32_t row0[3]; // the camera matrix's first row
        int ok;
        uint32_t header_b, keyframe_b, blend;
        int32_t pos[3];
        int32_t m0, m2, m8;
    } cases[] = {
        {"no class model", 9, {0, 0, 0, 0, 0}, 0, {4096, 0, 0}, 0, 0, 0, 0, {0, 0, 0}, 0, 0, 0},
        {"plain, unturned", 5, {0, 0, 2, 0, 0}, 0, {4096, 0, 0}, 1, HA, HA + 52, 0, {-25, -50, 100}, 4096, 0, 4096},
        {"blended into header B", 5, {0, 1, 2, 3, 9}, 0, {4096, 0, 0}, 1, HB, HB + 60, 9, {-25, -50, 100}, 4096, 0, 4096},
        {"blend to a non-pointer", 5, {0, 2, 0, 3, 9}, 0, {4096, 0, 0}, 1, HA, HA + 36, 0, {-25, -50, 100}, 4096, 0, 4096},
        {"a quarter turn", 5, {0, 0, 0, 0, 0}, 64, {4096, 0, 0}, 1, HA, HA + 36, 0, {-25, -50, 100}, 0, -4096, 0},
        {"saturated x row", 5, {0, 0, 0, 0, 0}, 0, {32767, 32767, 32767}, 1, HA, HA + 36, 0,
         {INT32_MAX, -50, 100}, 32767, 32767, 4096},
    };
    for (const Case &c : cases) {
        NativeCamera cam{};
        cam.matrix[0] = c.row0[0];
        cam.matrix[1] = c.row0[1];
        cam.matrix[2] = c.row0[2];
        cam.matrix[4] = cam.matrix[8] = 4096;
        moby_native_set_camera(&cam);
        GfLevelObject o{};
        o.pos[0] = 400;
        // With an identity camera, (400, 100, 200) becomes (-y, -z, x) / 4 = (-25, -50, 100). In
        // the saturated case y is INT32_MIN and the first row is nearly 8.0, so x comes to about
        // 4.29e9 and must clamp to INT32_MAX instead of wrapping. The other two rows stay
        // identity, so their results do not change.
        o.pos[1] = c.row0[0] == 32767 ? INT32_MIN : 100;
        o.pos[2] = 200;
        o.cls = c.cls;
        memcpy(o.anim, c.anim, 5);
        o.angles[2] = c.yaw;
        gf_level_object(OBJ, o);
        MobyObjectPose p{};
        ASSERT_EQ(moby_native_object_pose(gf_cpu(), OBJ, &p), c.ok) << c.name;
        // A refused object has no pose to compare, so only the return value is checked.
        if (!c.ok) continue;
        EXPECT_EQ(p.model, MODEL) << c.name;
        EXPECT_EQ(p.header_a, HA) << c.name;
        EXPECT_EQ(p.header_b, c.header_b) << c.name;
        EXPECT_EQ(p.keyframe_b, c.keyframe_b) << c.name;
        EXPECT_EQ(p.blend, c.blend) << c.name;
        EXPECT_EQ(p.pos[0], c.pos[0]) << c.name;
        EXPECT_EQ(p.pos[1], c.pos[1]) << c.name;
        EXPECT_EQ(p.pos[2], c.pos[2]) << c.name;
        EXPECT_EQ(p.matrix[0], c.m0) << c.name;
        EXPECT_EQ(p.matrix[2], c.m2) << c.name;
        EXPECT_EQ(p.matrix[8], c.m8) << c.name;
    }
}

TEST_F(MobyServices, TheShadedDump)
{
    const GameProfile &gp = game_profile();
    const uint32_t A = 0x80120000u, B = 0x80120100u, C = 0x80120200u;
    GfLevelObject o{};
    o.pos[0] = 10;
    o.pos[1] = -20;
    o.pos[2] = 30;
    o.cls = 4;
    o.range = 0x85;
    o.flags = 1;
    o.angles[0] = 0x12;
    gf_level_object(A, o);
    o.cls = 5;
    gf_level_object(B, o);
    gf_level_object(C, o);
    // The class table holds one word per class, so class 4 is at +16 and class 5 at +20. Class 4
    // gets a readable model of 12 words, 0x100 to 0x10B; class 5's entry has bit 31 clear and must
    // not be followed.
    gf_write32(gp.class_table + 16, 0x80150000u);
    for (uint32_t k = 0; k < 12; k++)
        gf_write32(0x80150000u + 4 * k, 0x100 + k);
    gf_write32(gp.class_table + 20, 0x00150100u);
    gf_shaded_list({A, B, C});
    const std::string out = test_capture_stderr([] { moby_native_shaded_dump(gf_cpu(), 0x80180000u, 0x80180010u); });
    EXPECT_NE(out.find("] prims [80180000,80180010) 16 bytes\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" 80120000 80120100 80120200 00000000  (3 mobys)\n"), std::string::npos) << out;
    // The range byte 0x85 is printed in decimal as 133, while the angle word stays hexadecimal
    // with angles[0] as its lowest byte.
    EXPECT_NE(out.find("  moby0 @80120000 pos=(10,-20,30) class=4 rot=00000012 radius=133 wasDrawn=1\n"),
              std::string::npos) << out;
    EXPECT_NE(out.find("   model[4]=80150000: 00000100 00000101"), std::string::npos) << out;
    EXPECT_NE(out.find("0000010B\n"), std::string::npos) << out;
    EXPECT_NE(out.find("   model[5]=00150100:\n"), std::string::npos) << out << "no words for a non-pointer";
    // All three addresses appear in the list line, but only the first two objects get a detail
    // line.
    EXPECT_EQ(out.find("moby2"), std::string::npos) << out;
    EXPECT_NE(out.find("  cam projM:"), std::string::npos) << out;
    EXPECT_NE(out.find("  shaded prim codes: (total=0)\n"), std::string::npos) << out;
}

// The gate a test binds: it counts its calls, leaves gate_tris triangles in the main sink (the
// descriptor's pre-call emptied it) and answers gate_result.
int32_t gate_calls, gate_tris, gate_result;
int32_t test_gate(CPUState *)
{
    gate_calls++;
    // Only the count is set; the triangles themselves keep whatever the sink held before.
    moby_native_main_sink()->count = gate_tris;
    return gate_result;
}

// The tables are prepared here but not installed: each test calls moby_native_set_ops_for_test
// itself, which lets one run the hook before any gate is bound. The installed table is this
// fixture's own member, so TearDown has to unbind it before the fixture is destroyed.
class MobySrendHook : public MobyServices {
  protected:
    void SetUp() override
    {
        MobyServices::SetUp();
        render_path_reset_for_test();
        moby_native_feed_reset_for_test();
        moby_native_verify_reset_for_test();
        ops = moby_game_ops();
        ops.srend_gate = (void *)test_gate;
        gate_calls = gate_tris = gate_result = 0;
    }
    void TearDown() override
    {
        g_native.active = g_native.owns_display = 0;
        moby_native_set_ops_for_test(nullptr);
        moby_native_main_sink()->count = 0;
        render_path_reset_for_test();
        tindrel_frame = 0;
        // The base teardown runs last, after the derived state is undone, mirroring SetUp, where
        // the base runs first.
        MobyServices::TearDown();
    }
    void verify(const char *value)
    {
        setenv("TINDREL_MOBY_VERIFY", value, 1);
        env_switches_reread();
        moby_native_capture_reset_for_test();
    }
    MobyGameOps ops{};
};

TEST_F(MobySrendHook, InertWithoutItsGate)
{
    verify("1");
    EXPECT_EQ(moby_native_srend_hook(gf_cpu(), 0x80050000u), 0);
    moby_native_set_ops_for_test(&ops);
    // The table is changed after it was installed and the hook must see the change, so this relies
    // on the services holding a pointer to ops, not a copy.
    ops.srend_gate = nullptr;
    EXPECT_EQ(moby_native_srend_hook(gf_cpu(), 0x80050000u), 0);
    EXPECT_EQ(gate_calls, 0);
}

TEST_F(MobySrendHook, TheGateRunsUnderTheRunnerAndMarksTheEmptyDrawDrawn)
{
    struct Case {
        const char *name;
        const char *verify; // null: off
        int owns;
        int32_t result;
        // The gate runs if either verification or the native display wants it, and hook is 1
        // whenever it ran, whatever it answered. The drawn mark needs both the native display and
        // a result above 0; gate_tris stays 0 throughout, so the mark does not depend on
        // triangles.
        int hook, calls, drawn;
    } cases[] = {
        {"nobody wants the draw", nullptr, 0, 1, 0, 0, 0},
        {"verification wants it", "5", 0, 1, 1, 1, 0},
        {"the native display, a positive result", nullptr, 1, 1, 1, 1, 1},
        {"the native display, result 0", nullptr, 1, 0, 1, 1, 0},
        {"the native display, a negative result", nullptr, 1, -1, 1, 1, 0},
    };
    moby_native_set_ops_for_test(&ops);
    for (const Case &c : cases) {
        if (c.verify) verify(c.verify);
        else {
            unsetenv("TINDREL_MOBY_VERIFY");
            env_switches_reread();
            moby_native_capture_reset_for_test();
        }
        // Clears the mark left by the previous case; otherwise a drawn case could make a later one
        // look drawn.
        render_path_reset_for_test();
        g_native.active = g_native.owns_display = c.owns;
        gate_calls = 0;
        gate_result = c.result;
        EXPECT_EQ(moby_native_srend_hook(gf_cpu(), 0x80050000u), c.hook) << c.name;
        EXPECT_EQ(gate_calls, c.calls) << c.name;
        // The stored result and pass name are checked only when the gate ran, since a skipped call
        // gives them no new value.
        if (c.calls) {
            EXPECT_EQ(moby_native_srend_gate_result(), c.result) << c.name;
            EXPECT_STREQ(moby_native_pass_name(), "SIM") << c.name;
        }
        // The mark is read through the latched state, so the latch must come between the hook and
        // the query.
        render_path_latch_drawn();
        EXPECT_EQ(render_path_drawn_canon(2), c.drawn) << c.name;
    }
}

TEST_F(MobySrendHook, VerifiesTrianglesOnVerificationFramesAtMost120Times)
{
    moby_native_set_ops_for_test(&ops);
    verify("5");
    struct Case {
        const char *name;
        uint32_t frame;
        int32_t tris;
        bool line;
    } cases[] = {
        {"a verification frame with triangles", 5, 1, true},
        {"no triangles", 5, 0, false},
        {"not a verification frame", 6, 1, false},
    };
    for (const Case &c : cases) {
        tindrel_frame = c.frame;
        gate_tris = c.tris;
        const std::string out = test_capture_stderr([] { moby_native_srend_hook(gf_cpu(), 0x80050000u); });
        // A match at position 0 means the walk line is the first thing printed; npos means it is
        // absent.
        EXPECT_EQ(out.find("[moby-walk SIM vbl=5] recs="), c.line ? 0u : std::string::npos) << c.name << "\n" << out;
    }
    tindrel_frame = 5;
    gate_tris = 1;
    int runs = 1; // the first case above
    // One line was already spent in the table above, and its two silent cases used none of the
    // limit. These 130 eligible calls would bring the total to 131, so stopping at 120 means 119
    // of them print.
    for (int i = 0; i < 130; i++) {
        const std::string out = test_capture_stderr([] { moby_native_srend_hook(gf_cpu(), 0x80050000u); });
        if (out.find("[moby-walk SIM") != std::string::npos) runs++;
    }
    EXPECT_EQ(runs, 120);
}

} // namespace
