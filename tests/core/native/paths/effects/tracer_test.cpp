// The tracer path on a real guest image: the capture of the tracers' point lists before the
// game's routine, the ribbons fed as additive actor triangles, the age and depth rules, the
// limits, a garbage entry count, and the in-between leg.
#include "core/host/base/game_addresses.h"
#include "core/native/native_scene.h"
#include "core/native/native_state.h"
#include "core/native/paths/effects/path_tracer.h"
#include "core/native/paths/render_paths.h"
#include "core/runtime/vbl.h"
#include "tests/support/guest_fixture.h"
#include <gtest/gtest.h>
#include <vector>

namespace {

const int16_t IDENTITY[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
const uint32_t POINTS = 0x80120000u;

struct Pt {
    int32_t x, y, z, w;
};

// With the identity camera at the origin, H 1000 and the centre (256, 120), world (d, -a, -b)
// lands at (256 + 1000 a / d, 120 + 1000 b / d) at depth d.
Pt at(int32_t d, int32_t a, int32_t b = 0, int32_t w = 0)
{
    return {d, -a, -b, w};
}

uint32_t g_reads;
uint32_t (*g_read32)(CPUState *, uint32_t);
uint32_t counting_read32(CPUState *cpu, uint32_t addr)
{
    g_reads++;
    return g_read32(cpu, addr);
}

class Tracer : public ::testing::Test {
  protected:
    void SetUp() override
    {
        gf_reset();
        render_path_reset_for_test();
        tracer_native_reset_for_test();
        gf_camera(IDENTITY, IDENTITY, (const int32_t[3]){0, 0, 0}, 0);
        gf_gte_screen(256 << 16, 120 << 16, 1000);
        gf_prim_buffer(0x80180000u, 0x801C0000u);
        gf_fake_function(TRACER_HOOK_ADDRESS, [](CPUState *, uint32_t) {
            const GfVertex v[3] = {{0, 0, 0, 0, 0}, {8, 0, 0, 0, 0}, {0, 8, 0, 0, 0}};
            gf_poly(0, v);
        });
        g_native.active = g_native.owns_display = 1;
        tindrel_frame = next_frame_++;
    }
    void TearDown() override
    {
        g_native.active = g_native.owns_display = 0;
        tracer_native_reset_for_test();
    }
    // Entry i of the guest table holds the tracer; the entry count is set separately.
    void entry(int i, const std::vector<Pt> &pts, uint32_t ptr = 0)
    {
        const uint32_t base = ptr ? ptr : POINTS + 0x1000u * (uint32_t)i;
        for (size_t k = 0; k < pts.size(); k++) {
            gf_write32(base + 28u * (uint32_t)k, (uint32_t)pts[k].x);
            gf_write32(base + 28u * (uint32_t)k + 4, (uint32_t)pts[k].y);
            gf_write32(base + 28u * (uint32_t)k + 8, (uint32_t)pts[k].z);
            gf_write32(base + 28u * (uint32_t)k + 24, (uint32_t)pts[k].w);
        }
        gf_write32(kelto_tracer_table_address + 4u * (uint32_t)i, (uint32_t)pts.size());
        gf_write32(kelto_tracer_table_address + 5008u + 4u * (uint32_t)i, base);
    }
    void count(int32_t n)
    {
        gf_write32(kelto_tracer_count_address, (uint32_t)n);
    }
    std::vector<SceneTri> run()
    {
        tindrel_frame = next_frame_++;
        native_scene_begin_frame((int32_t)tindrel_frame);
        EXPECT_EQ(tracer_native_hook(gf_cpu(), TRACER_HOOK_ADDRESS), 1);
        return gf_scene_tris();
    }
    static inline uint32_t next_frame_ = 7000;
};

TEST_F(Tracer, ThreePointsMakeOneAdditiveQuadFromZeroToTwentyThousandOverDepth)
{
    entry(0, {at(1000, 0), at(1000, 100), at(1000, 200)});
    count(1);
    const std::vector<SceneTri> tris = run();
    ASSERT_EQ(tris.size(), 2u);
    // Point 1 at (356, 120), its neighbour 100 px to the right: the sides 20 px up and down.
    const float want[2][3][2] = {{{356, 100}, {356, 140}, {256, 120}},
                                 {{356, 140}, {256, 120}, {256, 120}}};
    for (int t = 0; t < 2; t++) {
        EXPECT_EQ(tris[t].category, SCENE_CAT_ACTOR);
        EXPECT_EQ(tris[t].tag, TRACER_SCENE_TAG);
        EXPECT_EQ(tris[t].blend, 2);
        EXPECT_EQ(tris[t].textured, 0);
        for (int k = 0; k < 3; k++) {
            EXPECT_FLOAT_EQ(tris[t].v[k].x, want[t][k][0]) << t << "," << k;
            EXPECT_FLOAT_EQ(tris[t].v[k].y, want[t][k][1]) << t << "," << k;
            EXPECT_EQ(tris[t].v[k].rgba, 0xFF969696u);
            EXPECT_FLOAT_EQ(tris[t].v[k].z, 1000.0f / 5096.0f);
        }
    }
    tracer_native_reset_for_test();
    entry(0, {at(1000, 0), at(1000, 100)});
    EXPECT_TRUE(run().empty()) << "two points walk only point 0";
}

TEST_F(Tracer, LevelSixtyThreeIsAQuarterAsWideWithRedAndGreenSwapped)
{
    entry(0, {at(1000, 0, 0, 10), at(1000, 100, 0, 10), at(1000, 200, 0, 10)});
    count(1);
    gf_write32(kelto_level_address, 63);
    const std::vector<SceneTri> tris = run();
    ASSERT_EQ(tris.size(), 2u);
    EXPECT_FLOAT_EQ(tris[0].v[0].y, 115.0f) << "20000 >> 2 over 1000";
    EXPECT_FLOAT_EQ(tris[0].v[1].y, 125.0f);
    // Age 10: red 130, green 110, blue 50; swapped, red 110 and green 130.
    EXPECT_EQ(tris[0].v[0].rgba, 0xFF32826Eu);
}

TEST_F(Tracer, OldPointsAreSkippedAndFarSegmentsOnlyBecomeThePrevious)
{
    // Point 1 is too old: point 2 joins point 0.
    entry(0, {at(1000, 0), at(1000, 100, 0, 81), at(1000, 200), at(1000, 300)});
    count(1);
    std::vector<SceneTri> tris = run();
    ASSERT_EQ(tris.size(), 2u);
    EXPECT_FLOAT_EQ(tris[0].v[0].x, 456.0f);
    EXPECT_FLOAT_EQ(tris[0].v[2].x, 256.0f);
    // Point 1 is at depth 256000: no segment ends there, but the next one starts there.
    tracer_native_reset_for_test();
    entry(0, {at(1000, 0), at(256000, 0), at(1000, 200), at(1000, 300)});
    tris = run();
    ASSERT_EQ(tris.size(), 2u);
    EXPECT_FLOAT_EQ(tris[0].v[0].x, 456.0f);
    EXPECT_FLOAT_EQ(tris[0].v[2].x, 256.0f) << "point 1 lands on the centre";
    EXPECT_FLOAT_EQ(tris[0].v[2].z, 256000.0f / 260096.0f);
}

TEST_F(Tracer, TheCaptureKeepsSixteenSlotsAndSeventyTwoPoints)
{
    for (int i = 0; i < 17; i++) entry(i, {at(1000, 0), at(1000, 1)});
    std::vector<Pt> long_one;
    for (int k = 0; k < 73; k++) long_one.push_back(at(1000, k));
    entry(0, long_one);
    // Entries without a kernel-segment pointer or without points are passed over.
    gf_write32(kelto_tracer_table_address + 5008u + 4u * 1u, 0x00120000u);
    gf_write32(kelto_tracer_table_address + 4u * 2u, 0);
    entry(17, {at(1000, 0)});
    entry(18, {at(1000, 0)});
    count(19);
    run();
    const TracerCapture *c = tracer_native_captured();
    ASSERT_EQ(c->count, 16);
    EXPECT_EQ(c->slot[0].n, 72);
    EXPECT_EQ(c->slot[0].p[71].y, -71);
    EXPECT_EQ(c->slot[15].n, 1) << "entry 17 fills the last slot";
}

TEST_F(Tracer, AGarbageCountWalksNoFurtherThanTheTable)
{
    count(0x7FFFFFFF);
    CPUState *cpu = gf_cpu();
    g_read32 = cpu->read32;
    cpu->read32 = counting_read32;
    g_reads = 0;
    tracer_native_capture(cpu, 1, 0);
    cpu->read32 = g_read32;
    EXPECT_EQ(tracer_native_captured()->count, 0);
    EXPECT_LE(g_reads, 1u + 2u * kelto_tracer_table_entries);
}

TEST_F(Tracer, NothingWithoutTheNativeRendererOrIsolatedOut)
{
    entry(0, {at(1000, 0), at(1000, 100), at(1000, 200)});
    count(1);
    g_native.active = g_native.owns_display = 0;
    EXPECT_EQ(tracer_native_hook(gf_cpu(), TRACER_HOOK_ADDRESS), 0);
    EXPECT_EQ(tracer_native_captured()->count, 0);
    g_native.active = g_native.owns_display = 1;
    render_path_set_isolation_quiet("moby");
    EXPECT_TRUE(run().empty());
    EXPECT_EQ(tracer_native_captured()->count, 1) << "captured, not fed";
    render_path_set_isolation_quiet("");
}

TEST_F(Tracer, TheInBetweenLegFeedsTheCaptureWithThePresentsCamera)
{
    entry(0, {at(1000, 0), at(1000, 100), at(1000, 200)});
    count(1);
    run();
    render_path_latch_drawn();
    // The guest points change but the leg draws the capture: only the camera moves.
    entry(0, {at(1000, 500), at(1000, 600), at(1000, 700)});
    gf_camera(IDENTITY, IDENTITY, (const int32_t[3]){0, 10, 0}, 0);
    tindrel_frame = next_frame_++;
    native_scene_begin_frame((int32_t)tindrel_frame);
    tracer_native_inter(gf_cpu());
    const std::vector<SceneTri> tris = gf_scene_tris();
    ASSERT_EQ(tris.size(), 2u);
    EXPECT_FLOAT_EQ(tris[0].v[0].x, 366.0f) << "the camera 10 units over: 10 px";
}

} // namespace
