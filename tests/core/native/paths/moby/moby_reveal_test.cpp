// The reveal admission on a level-object pool built by the kit, under a widened camera (stretch
// 1.333, FOV factor 0.75: H 256, effective H 192, OFX 256, bounds -85.25 and 597.25) at the
// origin with the identity matrix, the guest camera at the origin too. Every outcome is asserted
// by its TINDREL_MOBY_TRACE line; the occlusion grid is a spy.
//
// Hand-worked placement. An object at world (4 rz, -4 x, 0) sits at camera-space (x, 0, rz) and
// at D = (rz, -x, 0). Class 5's header has radius byte 4: rr = 64, R = 64 x 25 / 32 = 50 (the
// exact radius, 64 model units at scale 0, gives only 16). Range byte 8: t4c = t4e = 2048.
// sx43 = 256 x / rz + 256, sx = 192 x / rz + 256, screen radius = 50 x 192 / (rz - 50).
//
//   outcome          rz     x     why
//   behind-cam      -100     0    rz + rr = -36 <= 0
//   out-of-range    2048     0    rz >= t4e
//   camera-plane       0     0    in range, rz <= 0
//   ceded-to-canon  1000     0    admit_canon, sx43 = 256
//   off-window      1000  3000    range 16 (t4c 4096): sx43 = 1024, sx = 832 > 597.25 + 10.1
//   occluded        1000  1200    sx43 = 563.2 (not ceded), sx = 486.4 (inside), spy says hidden
//   decode-0        1000  1200    class 6: no vertices
//   REVEALED        1000  1200    LOD 0x80: zsf4 = -1000, two far vertices, special only
#include "core/host/base/env_switches.h"
#include "core/host/base/host_flags.h"
#include "core/native/canon_registry.h"
#include "core/native/native_toggles.h"
#include "core/native/paths/moby/moby_drawlist.h"
#include "core/native/paths/moby/moby_helpers.h"
#include "core/native/paths/moby/moby_idle.h"
#include "core/native/paths/moby/moby_occl.h"
#include "core/native/paths/moby/moby_pull.h"
#include "core/native/paths/moby/moby_reveal.h"
#include "core/native/paths/moby/moby_tables.h"
#include "core/runtime/memory.h"
#include "core/runtime/vbl.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/guest_fixture_moby.h"
#include "tests/support/guest_fixture_objects.h"
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const uint32_t POOL = 0x80100000u, MODEL = 0x80180000u, MODEL_6 = 0x80181000u;
const uint32_t HEADER = 0x80182000u, HEADER_6 = 0x80183010u, STREAM = 0x80184000u;
const uint32_t NEAR = 0x80185000u, FAR = 0x80186000u, DATA = 0x80187000u;

uint32_t vword(int32_t x, int32_t y, int32_t z)
{
    return ((uint32_t)z & 0x7FFu) << 21 | ((uint32_t)x & 0x7FFu) << 11 | ((uint32_t)(y / 2) & 0xFFFu);
}

int spy_test(float, float, float, float, float, const NativeOcclCamera *)
{
    return 1;
}

enum Slot : uint32_t {
    DEAD, RUN_ONCE, REG, NO_MODEL, BEHIND, SPECIAL, OUT, PLANE, CEDED, OFF, OCCLUDED, DECODE0, REVEALED, COUNT
};

uint32_t at(uint32_t slot)
{
    return POOL + 88 * slot;
}

GfLevelObject placed(int32_t rz, int32_t x, uint16_t cls = 5, uint8_t range = 8)
{
    GfLevelObject o = {};
    o.pos[0] = 4 * rz;
    o.pos[1] = -4 * x;
    o.cls = cls;
    o.range = range;
    return o;
}

class MobyReveal : public ::testing::Test {
  protected:
    CPUState *cpu = nullptr;
    std::vector<GfLevelObject> pool;
    bool fresh_previous = true; // each walk starts with an empty previous-reveal list
    void SetUp() override
    {
        cpu = gf_reset();
        for (const char *n : {"TINDREL_MOBY_TRACE", "TINDREL_REVEAL_DBG", "TINDREL_MOBY_OCCL_VERIFY", "TINDREL_MOBY_IDLE"})
            unsetenv(n);
        env_switches_reread();
        moby_native_tables_reset();
        moby_native_helpers_reset_for_test();
        moby_native_idle_reset_for_test();
        moby_native_occl_reset_for_test();
        moby_native_reveal_reset_for_test();
        moby_native_drawlist_reset_for_test();
        moby_native_pull_reset_for_test();
        canon_registry_reset_for_tests();
        host_set_in_between_present(0);
        moby_native_occl_set_test_for_test(spy_test);
        g_nolod_extended = 0;
        tindrel_frame = 1000;
        gf_sine_table();
        NativeCamera c = {};
        for (int i = 0; i < 9; i += 4) c.matrix[i] = 4096;
        c.h = 256;
        c.fov_factor = 0.75;
        c.eff_h = 192;
        c.ofx = 256;
        c.ofy = 120;
        c.stretch = 1.333f;
        c.left_bound = -85.25f;
        c.right_bound = 597.25f;
        c.stretched = 1;
        moby_native_set_camera(&c);
        // Class 5: three near and two far vertices; class 6: none. Both radius byte 4.
        gf_anim_header(HEADER, {1, 0, 1, 4, 3, NEAR, FAR, 2});
        gf_model(HEADER + 36, STREAM, {vword(0, 0, 0), vword(64, 0, 0), vword(0, 32, 8)}, {});
        gf_anim_header(HEADER_6, {1, 0, 1, 4, 0, NEAR, FAR, 0});
        gf_model(HEADER_6 + 36, STREAM, {vword(0, 0, 0)}, {});
        gf_class_model(5, MODEL, {HEADER});
        gf_class_model(6, MODEL_6, {HEADER_6});
        // The run-once rule: class 126 in level 54 with a data record whose word 1 is 6.
        gf_write32(0x8007596Cu, 54);
        gf_write32(DATA + 4, 6);

        pool.assign(COUNT, GfLevelObject{});
        pool[DEAD] = placed(1000, 1200);
        pool[DEAD].state = 0x80;
        pool[RUN_ONCE] = placed(1000, 1200, 126);
        pool[RUN_ONCE].data = DATA;
        pool[REG] = placed(1000, 1200);
        pool[NO_MODEL] = placed(1000, 1200, 9);
        pool[BEHIND] = placed(-100, 0);
        pool[SPECIAL] = placed(1000, 0);
        pool[OUT] = placed(2048, 0);
        pool[PLANE] = placed(0, 0);
        pool[CEDED] = placed(1000, 0);
        pool[OFF] = placed(1000, 3000, 5, 16);
        pool[OCCLUDED] = placed(1000, 1200);
        pool[DECODE0] = placed(1000, 1200, 6);
        pool[REVEALED] = placed(1000, 1200);
        pool[REVEALED].lod = 0x80;
        gf_level_pool(POOL, pool);
        moby_native_list_add(moby_native_registered(), at(REG));
        moby_native_list_add(moby_native_special(), at(SPECIAL));
    }
    void TearDown() override
    {
        for (const char *n : {"TINDREL_MOBY_TRACE", "TINDREL_REVEAL_DBG", "TINDREL_MOBY_TIER_DBG"}) unsetenv(n);
        env_switches_reread();
        moby_native_occl_set_test_for_test(nullptr);
        g_nolod_extended = 0;
        moby_native_tables_reset();
        moby_native_helpers_reset_for_test();
    }
    // One walk with records already in the table, the occluded object recorded in the cache
    // this frame; err gets the trace lines, the feed line left out unless feed.
    int walk(uint32_t traced, std::string *err = nullptr, int32_t records = 0, bool feed = false)
    {
        char text[16];
        snprintf(text, sizeof text, "0x%08X", traced);
        setenv("TINDREL_MOBY_TRACE", text, 1);
        env_switches_reread();
        moby_native_helpers_reset_for_test();
        moby_native_set_counts(records, 0);
        if (fresh_previous) moby_native_previous_reveal().count = 0;
        moby_native_occl_reset_for_test();
        MobyProjVertex v = {};
        v.sx = 400, v.sy = 120, v.depth = 500;
        const double pos[3] = {1200, 0, 1000};
        moby_native_occl_record(cpu, at(OCCLUDED), &v, 1, pos, HEADER);
        testing::internal::CaptureStderr();
        const int n = moby_native_admit(cpu);
        std::string out = testing::internal::GetCapturedStderr();
        const size_t f = out.find("[moby-reveal-feed]");
        if (!feed && f != std::string::npos) out.erase(f, out.find('\n', f) + 1 - f);
        if (err) *err = out;
        return n;
    }
    std::string trace(uint32_t slot)
    {
        std::string err;
        walk(at(slot), &err);
        return err;
    }
    static std::string range_line(uint32_t slot, const char *d, int t4c, int t4e, int rz, int canon, int prev = 0,
                                  int flag = 0, int range = 8)
    {
        char line[200];
        snprintf(line, sizeof line,
                 "[moby-trace vbl=1000] %08X b51=%02X rad=%02X d=(%s) t4c=%d t4e=%d rz=%d admit_canon=%d prev=%d\n",
                 at(slot), flag, range, d, t4c, t4e, rz, canon, prev);
        return line;
    }
    static std::string line(uint32_t slot, const char *rest)
    {
        char text[200];
        snprintf(text, sizeof text, "[moby-trace vbl=1000] %08X %s\n", at(slot), rest);
        return text;
    }
};

TEST_F(MobyReveal, OneObjectPerOutcome)
{
    const struct {
        uint32_t slot;
        std::string want;
    } cases[] = {
        {DEAD, line(DEAD, "skip=dead stt=80")},
        {RUN_ONCE, line(RUN_ONCE, "skip=run-once (retires on its first update)")},
        {REG, line(REG, "skip=REG-dedup (queued/culled/replayed this pass)")},
        {NO_MODEL, line(NO_MODEL, "skip=no-anim-model")},
        {BEHIND, line(BEHIND, "skip=behind-cam rz=-100 rr=64")},
        {SPECIAL, range_line(SPECIAL, "1000,0,0", 2048, 2048, 1000, 1) + line(SPECIAL, "skip=SPEC-dedup (in range)")},
        {OUT, range_line(OUT, "2048,0,0", 2048, 2048, 2048, 0) + line(OUT, "skip=out-of-range")},
        {PLANE, range_line(PLANE, "0,0,0", 2048, 2048, 0, 1) + line(PLANE, "skip=camera-plane")},
        {CEDED, range_line(CEDED, "1000,0,0", 2048, 2048, 1000, 1) + line(CEDED, "skip=ceded-to-canon sx=256")},
        {OFF, range_line(OFF, "1000,-3000,0", 4096, 4096, 1000, 1, 0, 0, 16) + line(OFF, "skip=off-window sx=832")},
        {OCCLUDED, range_line(OCCLUDED, "1000,-1200,0", 2048, 2048, 1000, 1) + line(OCCLUDED, "skip=occluded")},
        {DECODE0, range_line(DECODE0, "1000,-1200,0", 2048, 2048, 1000, 1) + line(DECODE0, "skip=decode-0 zsf4=-1000")},
        {REVEALED, range_line(REVEALED, "1000,-1200,0", 2048, 2048, 1000, 1) + line(REVEALED, "REVEALED got=2 zsf4=-1000") +
                       line(REVEALED, "spec_solo=1")},
    };
    for (const auto &k : cases) {
        std::string err;
        EXPECT_EQ(walk(at(k.slot), &err), 2) << "the revealed and the occluded object";
        EXPECT_EQ(err, k.want) << k.slot;
    }
    // The one record: the revealed object with its two vertices.
    ASSERT_EQ(moby_native_record_count(), 1);
    const MobyBuildRecord &r = moby_native_records()[0];
    EXPECT_EQ(r.object, at(REVEALED));
    EXPECT_EQ(r.list_record, 0u);
    EXPECT_EQ(r.vertex_count, 2);
    EXPECT_EQ(r.face_list, FAR) << "zsf4 <= 0: the far list";
    EXPECT_EQ(r.spec_solo, 1);
    EXPECT_EQ(r.header_a, HEADER);
    EXPECT_EQ(r.keyframe_a, HEADER + 36);
    EXPECT_EQ(moby_native_vertices()[1].record, 0);
    EXPECT_EQ(moby_native_lod_of(at(REVEALED)), -1000);
    const MobyObjectList &prev = moby_native_previous_reveal();
    ASSERT_EQ(prev.count, 2);
    EXPECT_EQ(prev.object[0], at(REVEALED)) << "admitted first";
    EXPECT_EQ(prev.object[1], at(OCCLUDED));
    const MobyRevealCounters n = moby_native_reveal_counters();
    EXPECT_EQ(n.occluded, 13u) << "one a walk";
}

TEST_F(MobyReveal, ListsAndRanges)
{
    // Registered and special: the registered test comes first.
    moby_native_list_add(moby_native_registered(), at(SPECIAL));
    EXPECT_EQ(trace(SPECIAL), line(SPECIAL, "skip=REG-dedup (queued/culled/replayed this pass)"));
    // Special but outside its canonical range: on to the extended-range test.
    moby_native_list_add(moby_native_special(), at(OUT));
    EXPECT_EQ(trace(OUT), range_line(OUT, "2048,0,0", 2048, 2048, 2048, 0) + line(OUT, "skip=out-of-range"));

    // The wide flag widens both ranges; a previous reveal only the extended one (rz = t4c then
    // fails admit_canon: not ceded, revealed).
    pool[OUT].flags = 1;
    gf_level_object(at(OUT), pool[OUT]);
    std::string err = trace(OUT);
    EXPECT_EQ(err, range_line(OUT, "2048,0,0", 2560, 2560, 2048, 1, 0, 1) + line(OUT, "skip=SPEC-dedup (in range)"))
        << "now inside its canonical range";
    moby_native_special().count = 0;
    err = trace(OUT);
    EXPECT_NE(err.find(line(OUT, "skip=ceded-to-canon sx=256")), std::string::npos) << err;
    pool[OUT].flags = 0;
    gf_level_object(at(OUT), pool[OUT]);
    fresh_previous = false;
    moby_native_previous_reveal().count = 0;
    moby_native_list_add(moby_native_previous_reveal(), at(OUT));
    err = trace(OUT);
    EXPECT_NE(err.find(range_line(OUT, "2048,0,0", 2048, 2560, 2048, 0, 1)), std::string::npos) << err;
    EXPECT_NE(err.find("REVEALED got=2 zsf4=-2048"), std::string::npos) << err;
}

TEST_F(MobyReveal, OcclusionVerificationAdmitsTheOccluded)
{
    setenv("TINDREL_MOBY_OCCL_VERIFY", "1", 1);
    std::string err;
    EXPECT_EQ(walk(at(OCCLUDED), &err), 2) << "two admitted, none occluded";
    unsetenv("TINDREL_MOBY_OCCL_VERIFY");
    EXPECT_NE(err.find(line(OCCLUDED, "REVEALED got=2 zsf4=-1000")), std::string::npos) << err;
    EXPECT_EQ(moby_native_record_count(), 2);
    EXPECT_EQ(moby_native_occl_counters().verify_checks, 1u);
    EXPECT_FLOAT_EQ(moby_native_occl_entry(at(OCCLUDED)).max_x, 400) << "its cached rectangle kept for the comparison";
}

TEST_F(MobyReveal, ExtendedDetailRanges)
{
    g_nolod_extended = 1;
    NativeCamera c = *moby_native_camera();
    c.stretched = 0; // extended detail alone runs the walk
    moby_native_set_camera(&c);
    const struct {
        uint8_t range;
        int32_t rz;
        int t4e;
        const char *verdict;
    } cases[] = {
        {8, 100000, 2147483647, "REVEALED got=3 zsf4=-32768"}, // near vertices with extended detail
        {8, 0, 2147483647, "skip=camera-plane"},
        {0x80, 100000, 32768, "skip=out-of-range"},
        {0, 100000, 0, "skip=out-of-range"},
    };
    for (const auto &k : cases) {
        pool[OUT] = placed(k.rz, 0, 5, k.range);
        gf_level_object(at(OUT), pool[OUT]);
        const std::string err = trace(OUT);
        char t4e[40];
        snprintf(t4e, sizeof t4e, "t4e=%d rz=%d", k.t4e, k.rz);
        EXPECT_NE(err.find(t4e), std::string::npos) << err;
        EXPECT_NE(err.find(k.verdict), std::string::npos) << err;
    }
}

TEST_F(MobyReveal, CededAtTheFourThreeEdgesAndTheBoundingSphere)
{
    const struct {
        int32_t rz, x;
        uint8_t range;
        const char *verdict;
    } cases[] = {
        {1000, 1000, 8, "skip=ceded-to-canon sx=448"},  // sx43 = 512
        {1000, -1000, 8, "skip=ceded-to-canon sx=64"},  // sx43 = 0
        {1000, 1001, 8, "REVEALED"},                    // sx43 = 512.256
        {51, 3000, 16, "REVEALED"},                     // rz - R = 1: inside the sphere, never off-window
    };
    for (const auto &k : cases) {
        pool[CEDED] = placed(k.rz, k.x, 5, k.range);
        gf_level_object(at(CEDED), pool[CEDED]);
        const std::string err = trace(CEDED);
        EXPECT_NE(err.find(k.verdict), std::string::npos) << k.x << err;
    }
    const MobyObjectList &prev = moby_native_previous_reveal();
    EXPECT_FALSE(moby_native_list_has(prev, at(CEDED))) << "an infinite screen radius stays out";
    EXPECT_TRUE(moby_native_list_has(prev, at(REVEALED)));
}

TEST_F(MobyReveal, PoolBoundsAndEarlyReturns)
{
    // No end marker: the walk stops after 4096 objects.
    std::vector<GfLevelObject> dead(4200, GfLevelObject{});
    for (GfLevelObject &o : dead) o.state = 0x80;
    gf_level_pool(POOL, dead, false);
    EXPECT_EQ(trace(4095), line(4095, "skip=dead stt=80"));
    EXPECT_EQ(trace(4096), "");

    gf_level_pool(POOL, pool);
    ASSERT_EQ(walk(0), 2);
    ASSERT_EQ(moby_native_previous_reveal().count, 2);
    fresh_previous = false;

    // Neither widened nor extended: 0, the lists as they were.
    NativeCamera c = *moby_native_camera();
    c.stretched = 0;
    moby_native_set_camera(&c);
    EXPECT_EQ(walk(0), 0);
    EXPECT_EQ(moby_native_previous_reveal().count, 2);
    c.stretched = 1;
    moby_native_set_camera(&c);

    // A pool pointer of 0 empties the previous list.
    gf_write32(0x80075828u, 0);
    EXPECT_EQ(walk(0), 0);
    EXPECT_EQ(moby_native_previous_reveal().count, 0);
}

TEST_F(MobyReveal, AFullRecordTableStopsTheWalk)
{
    // A revealable object in the decode-0 slot, a dead one after it: with room for one record it
    // is revealed and the dead one traced; with none the walk ends at it, after its range line.
    pool[DECODE0] = placed(1000, 1200);
    pool[REVEALED].state = 0x80;
    gf_level_pool(POOL, pool);
    std::string err;
    walk(at(DECODE0), &err, 1023);
    EXPECT_NE(err.find("REVEALED"), std::string::npos) << err;
    EXPECT_EQ(moby_native_record_count(), 1024);
    walk(at(REVEALED), &err, 1023);
    EXPECT_EQ(err, line(REVEALED, "skip=dead stt=80"));
    walk(at(DECODE0), &err, 1024);
    EXPECT_EQ(err, range_line(DECODE0, "1000,-1200,0", 2048, 2048, 1000, 1)) << "stopped before the pull";
    walk(at(REVEALED), &err, 1024);
    EXPECT_EQ(err, "") << "the walk ended";
    walk(at(DEAD), &err, 1024);
    EXPECT_EQ(err, line(DEAD, "skip=dead stt=80")) << "earlier skips still traced";
    walk(at(OCCLUDED), &err, 1024);
    EXPECT_NE(err.find("skip=occluded"), std::string::npos) << "occluded before the capacity test";
}

TEST_F(MobyReveal, TheRadiusCacheIsKeyedByContent)
{
    walk(0);
    MobyRevealCounters n = moby_native_reveal_counters();
    EXPECT_EQ(n.radius_misses, 2u) << "the headers of classes 5 and 6";
    const uint32_t hits = n.radius_hits;
    EXPECT_GT(hits, 0u);
    walk(0);
    n = moby_native_reveal_counters();
    EXPECT_EQ(n.radius_misses, 2u);
    EXPECT_GT(n.radius_hits, hits);
    // Class 5's header reloaded at the same address with another word at 16.
    gf_write32(HEADER + 16, 0x1234);
    walk(0);
    EXPECT_EQ(moby_native_reveal_counters().radius_misses, 3u);
}

TEST_F(MobyReveal, TheFeedLineOncePerRun)
{
    std::string first, second;
    walk(0, &first, 0, true);
    walk(0, &second, 0, true);
    EXPECT_EQ(first, "[moby-reveal-feed] frame=1000 F=1.333 s=0.750 host-built 1 revealed regular mobys (off-4:3, live) "
                     "appended to the native scene\n");
    EXPECT_EQ(second, "");
}

TEST_F(MobyReveal, TheRevealDebugLinesInTwoFrames)
{
    // Near the left edge: sx = 192 x -1200 / 1000 + 256 = 25.6.
    pool[CEDED] = placed(1000, -1200);
    gf_level_pool(POOL, pool);
    setenv("TINDREL_REVEAL_DBG", "1001", 1);
    for (uint32_t f = 1000; f <= 1003; f++) {
        tindrel_frame = f;
        moby_native_reveal_reset_for_test();
        std::string err;
        walk(0, &err);
        char left[120], none[120];
        snprintf(left, sizeof left, "[rdbg vbl=%u] m=%08X cls=0005 stt=00 rad=08 rz=1000 sx=26 bok=1\n", f, at(CEDED));
        snprintf(none, sizeof none, "[rdbg vbl=%u] m=%08X cls=0009 stt=00 rad=08 rz=-1 sx=9999 bok=0\n", f, at(NO_MODEL));
        const bool on = f == 1001 || f == 1002;
        EXPECT_EQ(err.find(left) != std::string::npos, on) << f << err;
        EXPECT_EQ(err.find(none) != std::string::npos, on) << f << err;
        EXPECT_EQ(err.find("[rdbg") == std::string::npos, !on) << f;
    }
}

TEST_F(MobyReveal, TheTimedEntry)
{
    setenv("TINDREL_MOBY_TIER_DBG", "1", 1);
    env_switches_reread();
    moby_native_drawlist_reset_for_test();
    moby_native_set_counts(0, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(moby_native_admit_timed(cpu), 2);
    testing::internal::GetCapturedStderr();
    EXPECT_GE(moby_native_tier_census().rv_us, 0);
    EXPECT_EQ(moby_native_record_count(), 2) << "the occluded object has no record here: revealed";
}

} // namespace
