// The draw-list capture on the guest image: draw records at the game's list address with a
// three-vertex kit model (two far vertices), their build records, vertex ranges, face lists and
// tint levels; the extended-detail LOD override; the tier counters; the animation-switch census
// and its stage line; the IN-QUEUE trace line.
#include "core/host/base/env_switches.h"
#include "core/native/native_toggles.h"
#include "core/native/paths/moby/moby_drawlist.h"
#include "core/native/paths/moby/moby_helpers.h"
#include "core/native/paths/moby/moby_idle.h"
#include "core/native/paths/verify/moby_pass_diag.h"
#include "core/native/paths/moby/moby_pull.h"
#include "core/native/paths/moby/moby_tables.h"
#include "core/native/interp_objects.h"
#include "core/runtime/memory.h"
#include "core/runtime/vbl.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/guest_fixture_moby.h"
#include "tests/support/guest_fixture_objects.h"
#include <gtest/gtest.h>
#include <cmath>
#include <cstdlib>
#include <string>

namespace {

// Draw records lie 56 bytes apart from LIST and level objects 88 bytes apart from POOL. The second
// of each is thus at 0x8007132C and 0x80100058, the addresses that the trace test expects as text.
const uint32_t LIST = 0x800712F4u, POOL = 0x80100000u, MODEL = 0x80120000u;
const uint32_t HEADER = 0x80121000u, HEADER_B = 0x80122000u, HEADER_C = 0x80123000u;
// The first keyframe lies 36 bytes into the header and the next one 8 bytes further, which is why
// the pose jump is expected to go from KEY to KEY + 8.
const uint32_t KEY = HEADER + 36, STREAM = 0x80124000u, NEAR = 0x80125000u, FAR = 0x80126000u;
const uint32_t FOG = 0x8007591Cu;

// The lowest field holds half of y, so 32 goes in as 16 and an odd y loses its last bit.
uint32_t vword(int32_t x, int32_t y, int32_t z)
{
    return ((uint32_t)z & 0x7FFu) << 21 | ((uint32_t)x & 0x7FFu) << 11 | ((uint32_t)(y / 2) & 0xFFFu);
}

// Sets the variable, or removes it when value is null, and then has the switches read again. It
// also resets the draw-list and helper state, so it must be called before a capture whose results
// are still to be checked.
void set_env(const char *name, const char *value)
{
    if (value) setenv(name, value, 1);
    else unsetenv(name);
    env_switches_reread();
    moby_native_drawlist_reset_for_test();
    moby_native_helpers_reset_for_test();
}

// Every test writes records with list(), runs moby_native_animsw_census() to capture them, and
// then reads the build records, counters or stderr. The camera, header and model set up here are
// shared, and the expected numbers below depend on them.
class MobyDrawList : public ::testing::Test {
  protected:
    CPUState *cpu = nullptr;
    void SetUp() override
    {
        // The guest image is reset before anything else, because the header and the model written
        // at the end of this method live in it.
        cpu = gf_reset();
        // No reread is needed after these, since the set_env call on the next line rereads all the
        // switches.
        for (const char *n : {"TINDREL_MOBY_TIER_DBG", "TINDREL_MOBY_ANIMSW_CENSUS"}) unsetenv(n);
        set_env("TINDREL_MOBY_TRACE", nullptr);
        moby_native_tables_reset();
        moby_native_idle_reset_for_test();
        moby_native_pull_reset_for_test();
        interp_obj_reset_for_tests();
        g_nolod_extended = 0;
        // The log lines print this counter as vbl, so the expected texts below contain 1000.
        tindrel_frame = 1000;
        NativeCamera c = {};
        // Steps over the diagonal entries 0, 4 and 8. 4096 is 1.0 in the guest's fixed point, so
        // the camera does not rotate anything.
        for (int i = 0; i < 9; i += 4) c.matrix[i] = 4096;
        c.h = c.eff_h = 256;
        c.fov_factor = 1;
        c.ofx = 256;
        c.ofy = 120;
        moby_native_set_camera(&c);
        // The header gives 3 vertices for the near face list and 2 for the far one, so a record's
        // vertex count shows which list was chosen.
        gf_anim_header(HEADER, {1, 0, 1, 4, 3, NEAR, FAR, 2});
        gf_model(KEY, STREAM, {vword(0, 0, 0), vword(64, 0, 0), vword(0, 32, 8)}, {});
    }
    void TearDown() override
    {
        set_env("TINDREL_MOBY_TIER_DBG", nullptr);
        set_env("TINDREL_MOBY_ANIMSW_CENSUS", nullptr);
        set_env("TINDREL_MOBY_TRACE", nullptr);
        g_nolod_extended = 0;
        interp_obj_reset_for_tests();
        moby_native_tables_reset();
    }
    // The sign of zsf4 picks the tier: with the default settings, 100 draws the near list and -100
    // the far one. An object of 0 leaves the record without a level object.
    static GfDrawRecord rec(int16_t zsf4, uint32_t object = 0)
    {
        GfDrawRecord r = {};
        r.flags = 0x100; // any non-zero word: its scale byte 0
        r.header = HEADER;
        r.keyframe_a = r.keyframe_b = KEY;
        // The depth enters expected values elsewhere: the mirror pair works with 512 - 250 = 262,
        // and the bearing is atan2(250, 0).
        r.pos[2] = 250;
        r.matrix[0] = r.matrix[4] = r.matrix[8] = 4096;
        r.zsf4 = zsf4;
        r.object = object;
        return r;
    }
    // The zero word behind the last record ends the list, so a short list can be written over a
    // longer one without old records being picked up.
    static void list(const std::vector<GfDrawRecord> &records)
    {
        for (size_t i = 0; i < records.size(); i++) gf_draw_record(LIST + 56 * (uint32_t)i, records[i]);
        gf_write32(LIST + 56 * (uint32_t)records.size(), 0);
    }
};

TEST_F(MobyDrawList, RecordsVertexRangesFaceListsAndTints)
{
    const uint32_t a = POOL, b = POOL + 88;
    GfLevelObject o = {};
    o.colour = 0x00500000u; // byte 2 is 80: the tint level itself
    gf_level_object(a, o);
    o.colour = 0x00C1F000u; // byte 2 above 96: 4 x (bits 12..17 = 31, - 24)
    gf_level_object(b, o);
    // One record on each side of zero, so that a single pass covers both face lists.
    GfDrawRecord r0 = rec(100, a), r1 = rec(-100, b);
    r0.colour = 0xAB000000u;
    list({r0, r1});
    ASSERT_EQ(moby_native_animsw_census(cpu), 2);
    EXPECT_EQ(moby_native_record_count(), 2);
    // Three near vertices and two far ones. They share one array, so the second record's range
    // starts at 3, right behind the first.
    EXPECT_EQ(moby_native_vertex_count(), 5);
    const MobyBuildRecord *r = moby_native_records();
    const struct {
        uint32_t list_record, face_list, object;
        int32_t first, count, zsf4;
        uint8_t tint;
    } want[2] = {{LIST, NEAR, a, 0, 3, 100, 80}, {LIST + 56, FAR, b, 3, 2, -100, 28}};
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(r[i].list_record, want[i].list_record) << i;
        EXPECT_EQ(r[i].face_list, want[i].face_list) << i;
        EXPECT_EQ(r[i].object, want[i].object) << i;
        EXPECT_EQ(r[i].first_vertex, want[i].first) << i;
        EXPECT_EQ(r[i].vertex_count, want[i].count) << i;
        EXPECT_EQ(r[i].zsf4, want[i].zsf4) << i;
        EXPECT_EQ(r[i].tint, want[i].tint) << i;
        // The LOD value can also be looked up by object address, and it has to agree with the
        // build record.
        EXPECT_EQ(moby_native_lod_of(want[i].object), want[i].zsf4) << i;
    }
    EXPECT_EQ(r[0].colour_top, 0xABu);
    EXPECT_EQ(r[0].keyframe_a, KEY);
    EXPECT_EQ(r[0].matrix[4], 4096);
    EXPECT_FLOAT_EQ(r[0].bearing, (float)atan2(250.0, 0.0));
    // Each vertex points back to its build record: 0 for the first three, 1 for the last two.
    for (int32_t v = 0; v < 5; v++) EXPECT_EQ(moby_native_vertices()[v].record, v < 3 ? 0 : 1) << v;

    // A list that ends at once must also clear the records and vertices of the pass before,
    // otherwise the old ones would still be there to draw.
    gf_write32(LIST, 0);
    EXPECT_EQ(moby_native_animsw_census(cpu), 0) << "a first record of 0";
    EXPECT_EQ(moby_native_record_count(), 0);
    EXPECT_EQ(moby_native_vertex_count(), 0);
}

TEST_F(MobyDrawList, ExtendedDetailKeepsNearLodObjectsNear)
{
    g_nolod_extended = 1;
    // Bytes 0x04 and 0x44 both lift -500 to 1024, so bit 6 makes no difference. Byte 0x03 leaves
    // the value at -500, and yet the near list is used there too.
    const struct {
        uint8_t lod;
        int32_t zsf4;
    } cases[] = {{0x04, 1024}, {0x44, 1024}, {0x03, -500}};
    for (const auto &k : cases) {
        GfLevelObject o = {};
        o.lod = k.lod;
        gf_level_object(POOL, o);
        // Without the extended switch a negative value like -500 would select the far list with
        // its two vertices.
        list({rec(-500, POOL)});
        ASSERT_EQ(moby_native_animsw_census(cpu), 1);
        EXPECT_EQ(moby_native_records()[0].zsf4, k.zsf4) << (int)k.lod;
        EXPECT_EQ(moby_native_records()[0].face_list, NEAR) << "extended detail: the near list";
        EXPECT_EQ(moby_native_records()[0].vertex_count, 3);
    }
}

TEST_F(MobyDrawList, TierCounters)
{
    set_env("TINDREL_MOBY_TIER_DBG", "1");
    gf_anim_header(HEADER_B, {1, 0, 1, 4, 0, NEAR, FAR, 0}); // no vertices
    // Neither record has vertices to build. They still count in their tiers, 500 as farfade and
    // -10 as far, and the skip counters come on top.
    GfDrawRecord gpf = rec(500), lp = rec(-10);
    gpf.header = lp.header = HEADER_B;
    gpf.flags = 0x101; // a scale byte
    lp.flags = 0x100;
    // The mirror pair: LOD byte 2 gives d = 512, 512 - translation z 250 = 262.
    GfLevelObject o = {};
    o.lod = 2;
    gf_level_object(POOL, o);
    gf_level_object(POOL + 88, o);
    GfDrawRecord ok = rec(262, POOL), bad = rec(100, POOL + 88);
    // 0x3FC0 shifted left by 2 is 0xFF00, so the blend band is at its widest while the scale byte
    // below it stays 0.
    ok.flags = 0x3FC0u << 2; // the widest blend band
    list({rec(2000), rec(500), rec(-100), gpf, lp, ok, bad});
    ASSERT_EQ(moby_native_animsw_census(cpu), 7);
    MobyTierCensus t = moby_native_tier_census();
    // Each of the seven records falls into exactly one tier, 1 + 4 + 2 = 7. The skip and mirror
    // counters overlap these and are not part of the sum.
    EXPECT_EQ(t.near, 1u);
    EXPECT_EQ(t.farfade, 4u) << "500, gpfskip's 500, 262, 100";
    EXPECT_EQ(t.far, 2u) << "-100 and lpskip's -10";
    EXPECT_EQ(t.fog, 0u);
    EXPECT_EQ(t.gpfskip, 1u);
    EXPECT_EQ(t.lpskip, 1u);
    EXPECT_EQ(t.mirror_ok, 1u);
    EXPECT_EQ(t.mirror_bad, 1u);
    EXPECT_EQ(t.blend_max, 0x3FC0u);

    gf_write32(FOG, 1);
    // -3000 lies below the fog limit of -2048 and -100 above it, so only the first is counted as
    // fog.
    list({rec(-3000), rec(-100)});
    ASSERT_EQ(moby_native_animsw_census(cpu), 2);
    t = moby_native_tier_census();
    EXPECT_EQ(t.fog, 1u) << "below -2048 with the fog word positive";
    EXPECT_EQ(t.far, 0u) << "fog on: -100 is neither far nor fog";
    EXPECT_EQ(t.near + t.farfade + t.gpfskip + t.lpskip + t.mirror_ok, 0u) << "the pass's counters restart";
}

// Adds a class with three animations to the draw-list fixture, so that an object can change its
// header between two tracked states.
class MobyAnimSw : public MobyDrawList {
  protected:
    void SetUp() override
    {
        // The base has to run first: it resets the guest image and turns the census switch off,
        // which would undo everything set up below.
        MobyDrawList::SetUp();
        set_env("TINDREL_MOBY_ANIMSW_CENSUS", "1");
        // HEADER_B has the same 3 vertices as HEADER and HEADER_C has 5. That difference separates
        // a "cross" switch from a "countsw" one.
        gf_anim_header(HEADER_B, {1, 0, 1, 4, 3, NEAR, FAR, 2});
        gf_anim_header(HEADER_C, {1, 0, 1, 4, 5, NEAR, FAR, 2});
        // The position in this list is the animation number: animation 1 leads to HEADER_B and
        // animation 2 to HEADER_C.
        gf_class_model(5, MODEL, {HEADER, HEADER_B, HEADER_C});
        gf_object_pool(POOL);
        gf_lead_count(0x80140000u, 1);
    }
};

TEST_F(MobyAnimSw, SwitchKindsAndPoseJumps)
{
    // Pool object 0 is the lead; objects 1 and 2 switch to a header with 3 and 5 vertices.
    const struct {
        uint32_t object;
        uint8_t anim;
        const char *kind;
        uint32_t header;
        int n;
    } cases[] = {
        {POOL, 1, "cutpath", HEADER_B, 3},
        {POOL + 88, 1, "cross", HEADER_B, 3},
        {POOL + 176, 2, "countsw", HEADER_C, 5},
    };
    std::vector<GfTracked> tracked;
    std::vector<GfDrawRecord> records;
    for (const auto &k : cases) {
        GfLevelObject o = {};
        o.cls = 5;
        gf_level_object(k.object, o);
        // The bytes have to be saved before the animation is changed, because they serve as the
        // earlier of the two states.
        const std::vector<uint8_t> before = gf_object_bytes(k.object);
        o.anim[0] = k.anim;
        gf_level_object(k.object, o);
        tracked.push_back({moby_native_object_key(k.object), before, gf_object_bytes(k.object)});
        records.push_back(rec(100, k.object));
    }
    // A fourth object turns 100 angle steps onto its next keyframe: a pose jump, no switch.
    const uint32_t turner = POOL + 264;
    GfLevelObject o = {};
    o.cls = 5;
    gf_level_object(turner, o);
    const std::vector<uint8_t> before = gf_object_bytes(turner);
    o.anim[2] = 1;
    o.angles[1] = 100;
    gf_level_object(turner, o);
    tracked.push_back({moby_native_object_key(turner), before, gf_object_bytes(turner)});
    records.push_back(rec(100, turner));
    // The census finds an object's previous pose through these pairs, so they must be in place
    // before it runs. An untracked object is counted under recs only, as the stage-line test
    // shows.
    gf_track_pairs(tracked, 1000000, 2000000);
    list(records);
    testing::internal::CaptureStderr();
    ASSERT_EQ(moby_native_animsw_census(cpu), 4);
    const std::string err = testing::internal::GetCapturedStderr();
    char jump[200];
    snprintf(jump, sizeof jump, "[moby-animsw-census vbl=1000] m=%08x cls=005 mirror step=100 kf=1 hdr=%08x->%08x fa=%08x->%08x\n",
             turner, HEADER, HEADER, KEY, KEY + 8);
    // Searching for each line, instead of comparing the whole text, leaves the order of the lines
    // open.
    EXPECT_NE(err.find(jump), std::string::npos) << err;
    for (const auto &k : cases) {
        char line[200];
        snprintf(line, sizeof line, "[moby-animsw-census vbl=1000] m=%08x cls=005 kind=%s anim=0->%u hdr=%08x->%08x n=3->%d\n",
                 k.object, k.kind, k.anim, HEADER, k.header, k.n);
        EXPECT_NE(err.find(line), std::string::npos) << line << err;
    }
    const MobyAnimSwCensus n = moby_native_animsw_counters();
    EXPECT_EQ(n.recs, 4);
    EXPECT_EQ(n.obj, 4);
    EXPECT_EQ(n.prev, 4);
    EXPECT_EQ(n.sameclass, 4);
    EXPECT_EQ(n.pose, 4);
    // The fourth object changed only its angle and keyframe, so it counts under mirror and not
    // here: 3 + 1 gives the four objects.
    EXPECT_EQ(n.switches, 3);
    EXPECT_EQ(n.mirror, 1);
    EXPECT_EQ(n.mirror_nokf, 0);
}

TEST_F(MobyAnimSw, TheStageLineAtMostOnceIn400Frames)
{
    list({rec(100, POOL)});
    gf_level_object(POOL, GfLevelObject{});
    testing::internal::CaptureStderr();
    // The first call prints and 1399 is only 399 frames later, so the next line comes at 1400. The
    // repeated 1400 is silent again. The totals are not cleared by printing: the second line shows
    // recs=5 for the five calls so far.
    for (uint32_t f : {1000u, 1000u, 1000u, 1399u, 1400u, 1400u})
        tindrel_frame = f, moby_native_animsw_census(cpu);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[moby-animsw-census vbl=1000] stage recs=1 obj=0 prev=0 sameclass=0 pose=0 switches=0 mirror=0 mirror_nokf=0\n"
              "[moby-animsw-census vbl=1400] stage recs=5 obj=0 prev=0 sameclass=0 pose=0 switches=0 mirror=0 mirror_nokf=0\n");
}

TEST_F(MobyDrawList, TheInQueueLine)
{
    // This is the address of the second object, POOL + 88, so the first record must not produce a
    // line.
    set_env("TINDREL_MOBY_TRACE", "0x80100058");
    gf_level_object(POOL, GfLevelObject{});
    gf_level_object(POOL + 88, GfLevelObject{});
    list({rec(100, POOL), rec(-7, POOL + 88)});
    testing::internal::CaptureStderr();
    ASSERT_EQ(moby_native_animsw_census(cpu), 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[moby-trace vbl=1000] 80100058 IN-QUEUE rec=8007132C zsf4=-7 got=2 mat=?\n");
}

// The traced class's projected centre on the canonical leg, as the in-between pass prints its
// own: class 5 traced, class 6 not.
TEST_F(MobyDrawList, TheTracedClassCentreOnTheCanonicalLeg)
{
    set_env("TINDREL_MOBY_POSTRACE_CLS", "5");
    // set_env resets only the draw-list and helper state. The diagnostics have their own reset,
    // needed before they pick up the class to trace.
    moby_native_diag_reset_for_test();
    GfLevelObject traced = {}, other = {};
    traced.cls = 5;
    other.cls = 6;
    gf_level_object(POOL, traced);
    gf_level_object(POOL + 88, other);
    list({rec(100, POOL), rec(100, POOL + 88)});
    testing::internal::CaptureStderr();
    ASSERT_EQ(moby_native_animsw_census(cpu), 2);
    const std::string err = testing::internal::GetCapturedStderr();
    // TearDown does not clear this switch, so the test does it here and resets the diagnostics
    // again, to keep class 5 from being traced in later tests.
    set_env("TINDREL_MOBY_POSTRACE_CLS", nullptr);
    moby_native_diag_reset_for_test();
    EXPECT_NE(err.find("[moby-world vbl=1000] m=80100000 "), std::string::npos) << err;
    EXPECT_NE(err.find("[moby-screen vbl=1000] leg=CANON now="), std::string::npos) << err;
    // The centre is the mean of three projected corners. Only one is off the axis in x and one in
    // y, at two pixels a unit: 256 + 128 / 3 = 298.67 and 120 + 64 / 3 = 141.33.
    EXPECT_NE(err.find(" m=80100000 cls=005 n=3 c=(298.67,141.33) "), std::string::npos) << err;
    EXPECT_EQ(err.find("cls=006"), std::string::npos) << err;
}

} // namespace
