// The particle builders on a real guest image: one record per selector with corners worked out
// by hand, the materials, the depth values and tags of every feeder, the in-between pairing
// rules, glows, sparkles and the star, and the array limits.
#include "core/host/base/game_addresses.h"
#include "core/host/base/host_flags.h"
#include "core/native/canon_curves.h"
#include "core/native/interp_capture.h"
#include "core/native/interp_objects.h"
#include "core/native/native_scene.h"
#include "core/native/paths/effects/path_particle.h"
#include "core/native/paths/render_paths.h"
#include "core/runtime/vbl.h"
#include "core/host/base/env_switches.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <string>
#include <cstring>
#include <vector>

namespace {

// Lays out records and effect slots in guest memory, runs the native builders over them and
// compares the quads, streaks, lines and scene triangles that come back. The fixture resets the
// guest, sets a plain forward camera and leaves an empty list, so a test writes just what it
// needs. Tests of in-between frames first record two ticks through track and then set a present
// time. Feeders append triangles to one shared scene, so the order of the feed calls fixes the
// indices the expectations use.
const int16_t IDENTITY[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
// Guest addresses the tests write to. The 0x8000 bytes between LIST and FRAMES have room for 1024
// records of 32 bytes, so even the 320-record list and its end mark stay clear of the frame table.
const uint32_t LIST = 0x80120000u, FRAMES = 0x80128000u, OUTLINE = 0x80129000u,
               OWNER = 0x8012A000u;
// Nanoseconds: the two ticks lie one thirtieth of a second apart.
const int64_t T1 = 1000000000, PERIOD = 33333333, T2 = T1 + PERIOD;

// A particle record: class, selector, life; the words +4 .. +20.
struct Rec {
    uint32_t cls, sel, life;
    // What these words hold depends on the selector. A sprite keeps its size and angle in the top
    // half of w8, while a streak keeps its tail's x there.
    uint32_t w4, w8, w12, w16, w20;
};
uint32_t word0(const Rec &r)
{
    // Nothing is masked, so class and selector must stay below 256 and life below 65536, or they
    // spill into the neighbouring field.
    return r.cls | r.sel << 8 | r.life << 16;
}
// The camera sits at quarter units (0, 10000, 10000): (x, 10000 - a, 10000 - b) lands at
// (256 + 1000 a / x, 120 + 1000 b / x) at camera depth x (H 1000, centre (256, 120)).
uint32_t pos4(uint32_t a, uint32_t b)
{
    return (uint32_t)(10000 - (int32_t)a) << 16;
}
Rec dot(uint32_t rgb)
{
    // x 1000 with y and z equal to the camera's puts the dot straight ahead at quarter-unit depth
    // 1000, on the screen centre (256, 120). In full units that depth is 4000, the cz the tests
    // expect.
    return {0, 0, 10, 1000u | pos4(0, 0), 10000u, rgb, 0, 0};
}
Rec sprite(uint32_t sel, uint32_t size, uint32_t angle, uint32_t colour = 0x00102030u)
{
    // Size and angle are one byte each in the top half of w8. A size above 255 would run into the
    // angle.
    return {0, sel, 10, 1000u | (10000u << 16), 10000u | size << 16 | angle << 24, colour, 0, 0};
}

class ParticleBuild : public ::testing::Test {
  protected:
    void SetUp() override
    {
        gf_reset();
        render_path_reset_for_test();
        particle_native_reset_for_test();
        // The camera position is in full units, four times the quarter units of the records: 40000
        // here matches 10000 in a record.
        gf_camera(IDENTITY, IDENTITY, (const int32_t[3]){0, 40000, 40000}, 0);
        // The screen centre is 16.16 fixed point, hence the shifts; the projection distance 1000
        // is a plain integer.
        gf_gte_screen(256 << 16, 120 << 16, 1000);
        gf_sine_table();
        particle_set_list_base(LIST);
        // An end mark in record 0 makes the list empty, so a test that never calls list() has no
        // particles to walk.
        end_list(0);
        // The counter is static and goes on across tests, so two tests in one run never share a
        // frame number.
        tindrel_frame = next_frame_++;
        native_scene_begin_frame((int32_t)tindrel_frame);
    }
    void TearDown() override
    {
        // track and the in-between tests change the present time, the tracker, the capture time
        // and the tick period. They are put back here even when an ASSERT has left the test early.
        particle_set_present_time(0);
        interp_obj_reset_for_tests();
        host_set_tick_capture_ns(0);
        canon_set_tick_period_ns(CANON_DEFAULT_TICK_PERIOD_NS);
    }
    static void write_rec(uint32_t at, const Rec &r)
    {
        const uint32_t w[6] = {word0(r), r.w4, r.w8, r.w12, r.w16, r.w20};
        for (int i = 0; i < 6; i++) gf_write32(at + 4u * (uint32_t)i, w[i]);
    }
    static void end_list(uint32_t i)
    {
        // Selector 0xFF in bits 8 to 15 marks the end. Records are 32 bytes apart, although
        // write_rec fills only the first 24.
        gf_write32(LIST + 32u * i, 0xFF00u);
    }
    static void list(const std::vector<Rec> &recs)
    {
        for (size_t i = 0; i < recs.size(); i++) write_rec(LIST + 32u * (uint32_t)i, recs[i]);
        // The mark goes right after the last record, so records left by an earlier, longer list in
        // the same test are not reached.
        end_list((uint32_t)recs.size());
    }
    static std::vector<ParticleQuad> quads(void)
    {
        particle_native_quads(gf_cpu());
        int n = 0;
        const ParticleQuad *q = particle_quads(&n);
        // Copies the quads out, so a test keeps its own values when the builder runs again.
        return std::vector<ParticleQuad>(q, q + n);
    }
    // Corners run top left, top right, bottom left, bottom right for an upright quad, not around
    // its edge.
    static void expect_corners(const ParticleQuad &q, const double want[4][2])
    {
        for (int k = 0; k < 4; k++) {
            EXPECT_NEAR(q.x[k], want[k][0], 1e-3) << "corner " << k;
            EXPECT_NEAR(q.y[k], want[k][1], 1e-3) << "corner " << k;
        }
    }
    // Two tracker ticks of the record at addr: first, then second, as the guest now holds.
    static void track(uint32_t addr, const std::vector<uint32_t> &first,
                      const std::vector<uint32_t> &second)
    {
        canon_set_tick_period_ns(PERIOD);
        interp_obj_configure(nullptr, 0, 64);
        // A failed ASSERT returns from this helper only; the calling test goes on with the failure
        // recorded.
        ASSERT_TRUE(interp_obj_alloc());
        const std::vector<uint32_t> *snaps[2] = {&first, &second};
        for (int k = 0; k < 2; k++) {
            // The capture time is set before each tick begins, so the two snapshots are stamped T1
            // and T2.
            host_set_tick_capture_ns(k ? T2 : T1);
            interp_obj_begin_tick();
            interp_obj_capture(addr, snaps[k]->data(), (uint32_t)(snaps[k]->size() * 4));
            interp_obj_end_tick();
        }
        // Guest memory ends up holding the second snapshot, so the record the builder reads agrees
        // with the newest tick.
        for (size_t i = 0; i < second.size(); i++) gf_write32(addr + 4u * (uint32_t)i, second[i]);
    }
    static std::vector<uint32_t> words(const Rec &r)
    {
        // Two zero words pad the record to eight, so a snapshot spans the whole 32-byte stride.
        return {word0(r), r.w4, r.w8, r.w12, r.w16, r.w20, 0, 0};
    }
    static inline uint32_t next_frame_ = 9000;
};

TEST_F(ParticleBuild, ADotIsTwoByOnePixelsAndAStreakBandOnePixelWide)
{
    // In a streak w8 holds the head's z and the tail's x, w12 the tail's y and z, w16 the head
    // colour with the blend bit, and w20 the tail colour.
    Rec streak = {0, 1, 10, 1000u | pos4(0, 0), 10000u | 1000u << 16,
                  (10000u - 0) << 16 | 10000u, 0x02112233u, 0x00445566u};
    streak.w12 = 10000u << 16 | 9900u; // tail y 9900, z 10000: 100 px to the right
    list({dot(0x02ABCDEFu), streak});
    const std::vector<ParticleQuad> q = quads();
    ASSERT_EQ(q.size(), 1u);
    const double want[4][2] = {{256, 120}, {258, 120}, {256, 121}, {258, 121}};
    expect_corners(q[0], want);
    EXPECT_FLOAT_EQ(q[0].cz, 4000.0f);
    EXPECT_EQ(q[0].rgb, 0xABCDEFu);
    EXPECT_EQ(q[0].blend, 1) << "bit 25";
    EXPECT_EQ(q[0].textured, 0);
    int ns = 0;
    const ParticleStreak *s = particle_streaks(&ns);
    ASSERT_EQ(ns, 1);
    EXPECT_FLOAT_EQ(s[0].tx, 356.0f);
    EXPECT_EQ(s[0].kind, 1);
    EXPECT_EQ(s[0].semi, 1);

    particle_native_feed_quads(gf_cpu());
    const std::vector<SceneTri> tris = gf_scene_tris();
    ASSERT_EQ(tris.size(), 4u);
    EXPECT_EQ(tris[0].tag, PARTICLE_TAG_STREAK | 1u) << "streaks first";
    EXPECT_EQ(tris[2].tag, PARTICLE_TAG_QUAD | 0u);
    // The band: corners 0 and 1 half a pixel above and below the head.
    EXPECT_FLOAT_EQ(tris[0].v[0].y, 119.5f);
    EXPECT_FLOAT_EQ(tris[0].v[1].y, 120.5f);
    EXPECT_FLOAT_EQ(tris[0].v[2].x, 356.0f);
    EXPECT_EQ(tris[0].v[0].rgba, 0xFF112233u);
    EXPECT_EQ(tris[0].v[2].rgba, 0xFF445566u);
    // Depth d becomes d / (d + 4096), so 4000 gives 4000 / 8096.
    EXPECT_FLOAT_EQ(tris[0].v[0].z, 4000.0f / 8096.0f);
    EXPECT_EQ(tris[0].category, SCENE_CAT_WORLD);
}

TEST_F(ParticleBuild, TheFourSpriteKindsLandWhereWorkedOutByHand)
{
    // Selector 2: size 16 at an eighth of a turn, 45.25 units each way, a quarter scale.
    const double a = gf_sine_entry(32) * 16 / 1024.0 * 0.25;
    const double rotated[4][2] = {{256 - a, 120 - 0.625 * a}, {256 + a, 120 - 0.625 * a},
                                  {256 - a, 120 + 0.625 * a}, {256 + a, 120 + 0.625 * a}};
    // Selector 5 gives its place relative to the camera: x and y are 0 and the depth 1000 sits in
    // w8 under the size, so no camera transform is needed to land on the first sprite's corners.
    Rec cam_space = {0, 5, 10, 0, 1000u | 16u << 16, 0x00102030u, 0, 0};
    Rec flat = sprite(6, 100, 0);
    list({sprite(2, 16, 0), sprite(3, 20, 10), cam_space, flat});
    const std::vector<ParticleQuad> q = quads();
    ASSERT_EQ(q.size(), 4u);
    expect_corners(q[0], rotated);
    EXPECT_FLOAT_EQ(q[0].cz, 4000.0f);
    // At quarter-unit depth 1000 one quarter unit is one pixel, so 20 by 10 gives 246 to 266
    // across and 115 to 125 down.
    const double upright[4][2] = {{246, 115}, {266, 115}, {246, 125}, {266, 125}};
    expect_corners(q[1], upright);
    expect_corners(q[2], rotated); // camera space: the same point and scale
    EXPECT_FLOAT_EQ(q[2].cz, 4000.0f);
    // The sprite lies flat as a diamond: corner 0 is 100 farther away and corner 3 is 100 nearer,
    // both straight ahead, while corners 1 and 2 sit 100 to either side at depth 1000. Only x is
    // compared, to half a pixel.
    const double lying[4][2] = {{256, 120}, {356, 120}, {156, 120}, {256, 120}};
    for (int k = 0; k < 4; k++) EXPECT_NEAR(q[3].x[k], lying[k][0], 0.5) << k;
    // The four quarter-unit depths add up to 4000, which is also their mean of 1000 turned into
    // full units.
    EXPECT_FLOAT_EQ(q[3].cz, 4000.0f) << "1100 + 1000 + 1000 + 900";
    for (int i = 0; i < 4; i++) EXPECT_EQ(q[i].selector, (int)(i == 0 ? 2 : i == 1 ? 3 : i == 2 ? 5 : 6));
}

TEST_F(ParticleBuild, MaterialsFromTheClassFrameTable)
{
    // The pointer for class 1. Frame 2 is then found 8 * 2 bytes into the table, with its two
    // words at +4 and +8.
    gf_write32(kelto_particle_classes_address + 4, FRAMES);
    gf_write32(FRAMES + 8 * 2 + 4, 0x7FC0u << 16 | 20u << 8 | 10u);          // clut, top, left
    // The low bits of the page word, 5, choose page x 5 * 64 = 320, and 0x60 holds blend rate 3 in
    // bits 5 and 6.
    gf_write32(FRAMES + 8 * 2 + 8, (0x60u | 5u) << 16 | 40u << 8 | 30u);     // page, bottom, right
    Rec textured = sprite(3, 20, 10, 0x02102030u);
    textured.cls = 1;
    textured.w16 = 2;
    Rec plain_semi = sprite(3, 20, 10, 0x02102030u);
    Rec plain = sprite(3, 20, 10, 0x00102030u);
    list({textured, plain_semi, plain});
    const std::vector<ParticleQuad> q = quads();
    ASSERT_EQ(q.size(), 3u);
    EXPECT_EQ(q[0].textured, 1);
    // The record's colour has bit 25 set like the next one's, yet the blend comes from the page's
    // rate: 2 here against 1 for the untextured sprite.
    EXPECT_EQ(q[0].blend, 2) << "rate 3 gives 2";
    const int32_t us[4] = {10, 30, 10, 30}, vs[4] = {20, 20, 40, 40};
    for (int k = 0; k < 4; k++) {
        EXPECT_EQ(q[0].u[k], us[k]);
        EXPECT_EQ(q[0].v[k], vs[k]);
    }
    EXPECT_EQ(q[0].tpage_x, 320);
    EXPECT_EQ(q[0].clut_y, 0x7FC0 >> 6);
    EXPECT_EQ(q[1].textured, 0);
    EXPECT_EQ(q[1].blend, 1) << "untextured blend from bit 25";
    EXPECT_EQ(q[2].blend, 0);
}

TEST_F(ParticleBuild, DepthValuesAndTheTagsOfEveryFeeder)
{
    EXPECT_FLOAT_EQ(particle_depth_value(4096), 0.5f);
    // Depths below 1 are raised to 1, so 0.5 and -10 both give 1 / 4097 and the result never
    // reaches zero or turns negative.
    EXPECT_FLOAT_EQ(particle_depth_value(0.5), 1.0f / 4097.0f);
    EXPECT_FLOAT_EQ(particle_depth_value(-10), 1.0f / 4097.0f);

    // A glow of three outline points around an owner at depth 1000: two triangles.
    const uint32_t g = kelto_glow_slots_address;
    gf_write32(g, 3);
    gf_write32(g + 4, OUTLINE);
    gf_write32(g + 8, OWNER);
    gf_write32(g + 12, 0x00405060u);
    gf_write32(g + 16, 1000);
    // Pairs of x and y offsets from the owner: up, right and down. The three points make an open
    // fan of two triangles from the centre; the last point is not joined back to the first.
    const int32_t outline[6] = {0, -100, 100, 0, 0, 100};
    for (int i = 0; i < 6; i++) gf_write32(OUTLINE + 4u * (uint32_t)i, (uint32_t)outline[i]);
    // The owner's position is in full units, so x 1000 is depth 1000 and one outline unit is one
    // pixel: 120 - 100 gives the 20 expected below.
    const int32_t owner[3] = {1000, 40000, 40000};
    for (int i = 0; i < 3; i++) gf_write32(OWNER + 4u * (uint32_t)i, (uint32_t)owner[i]);
    particle_native_glow_anim(gf_cpu());
    particle_native_feed_glows();
    // A sparkle star (shape 1, colour index 2) and the star effect.
    const uint32_t s = kelto_sparkle_slots_address;
    gf_write32(s, 4000);
    gf_write32(s + 4, 40000);
    gf_write32(s + 8, 40000);
    gf_write32(s + 12, 10u | 10u << 8);
    // The top byte 0x21 carries colour index 2 in its high half and shape 1 in its low half.
    gf_write32(s + 16, 0x21000000u | 0x00808080u);
    gf_write32(s + 20, 8);
    particle_native_feed_sparkles(gf_cpu());
    const uint32_t e = kelto_star_effect_address;
    gf_write32(e, 1);
    gf_write32(e + 4, 1000);
    gf_write32(e + 8, 40000);
    gf_write32(e + 12, 40000);
    // With the writes at +24 and +32, these 4096s fall on the diagonal of nine packed 16-bit
    // values, the same layout as IDENTITY, so the star is not turned.
    gf_write32(e + 16, 4096);
    gf_write32(e + 24, 4096);
    gf_write32(e + 32, 4096);
    gf_write32(e + 36, 100);
    gf_write32(e + 40, 0x40u << 24);
    particle_native_star(gf_cpu());
    particle_native_feed_star();

    const std::vector<SceneTri> tris = gf_scene_tris();
    // Two glow triangles, then eight for the sparkle star and sixteen for the star effect, in feed
    // order; the sparkle therefore starts at index 2 and the star at 10.
    ASSERT_EQ(tris.size(), 2u + 8u + 16u);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(tris[i].tag, PARTICLE_TAG_GLOW);
        EXPECT_FLOAT_EQ(tris[i].koff, 1000.5f);
        EXPECT_FLOAT_EQ(tris[i].rank, -2.0f);
        EXPECT_EQ(tris[i].blend, 2);
        EXPECT_EQ(tris[i].v[0].rgba, 0xFF405060u);
        // The glow fades from its own colour at the centre to black at the outline.
        EXPECT_EQ(tris[i].v[1].rgba, 0xFF000000u);
    }
    EXPECT_FLOAT_EQ(tris[0].v[1].y, 20.0f) << "100 units out at full size";
    EXPECT_EQ(tris[2].tag, PARTICLE_TAG_SPARKLE_STAR);
    EXPECT_EQ(tris[2].v[0].rgba, 0xFFA0E0A0u) << "star colour 2's centre";
    // The sparkle star is given a depth 1024 nearer than its real 4000, so it sorts in front of
    // things at its own place.
    EXPECT_FLOAT_EQ(tris[2].v[0].z, particle_depth_value(4000 - 1024));
    EXPECT_EQ(tris[10].tag, PARTICLE_TAG_STAR);
    EXPECT_EQ(tris[10].v[0].z, 0.0f);
    EXPECT_EQ(tris[10].v[1].rgba, 0xFF404040u);
}

TEST_F(ParticleBuild, EmptyRecordsMakeNothingOrAPoint)
{
    // A glow with one outline point and a zero star word.
    const uint32_t g = kelto_glow_slots_address;
    // One outline point cannot span a triangle with the centre; at least two are needed.
    gf_write32(g, 1);
    gf_write32(g + 4, OUTLINE);
    gf_write32(g + 8, OWNER);
    gf_write32(OWNER, 1000);
    gf_write32(OWNER + 4, 40000);
    gf_write32(OWNER + 8, 40000);
    particle_native_glow_anim(gf_cpu());
    // Starts at -1 so that a 0 shows the call really wrote the count.
    int n = -1;
    particle_glow_tris(&n);
    EXPECT_EQ(n, 0);
    particle_native_star(gf_cpu());
    particle_star_tris(&n);
    EXPECT_EQ(n, 0);
    // A cross of brightness 0: both lines collapse onto the centre.
    const uint32_t s = kelto_sparkle_slots_address;
    gf_write32(s, 4000);
    gf_write32(s + 4, 40000);
    gf_write32(s + 8, 40000);
    gf_write32(s + 12, 10u | 10u << 8);
    // The colour is full white and the shape 0, a cross. The word at +20 is not written, so it is
    // the brightness, not the colour, that shrinks the lines.
    gf_write32(s + 16, 0x00FFFFFFu);
    particle_native_sparkle_interp(gf_cpu());
    const SparkleLine *l = particle_sparkle_lines(&n);
    ASSERT_EQ(n, 2);
    for (int i = 0; i < 2; i++) {
        EXPECT_FLOAT_EQ(l[i].x0, 256.0f);
        EXPECT_FLOAT_EQ(l[i].x1, 256.0f);
        EXPECT_FLOAT_EQ(l[i].y0, 120.0f);
    }
}

TEST_F(ParticleBuild, TheArrayLimitsDropLaterRecords)
{
    std::vector<Rec> recs(PARTICLE_MAX_RECORDS, dot(0x111111u));
    list(recs);
    EXPECT_EQ(quads().size(), (size_t)PARTICLE_MAX_RECORDS) << "320 records, then the walk stops";
    // Sixteen stars at most; the rest become crosses.
    for (uint32_t k = 0; k < 8; k++) {
        // Sparkle slots are 24 bytes apart. Shape 1 in each of these eight makes a star, and none
        // turns into a cross.
        const uint32_t s = kelto_sparkle_slots_address + 24 * k;
        gf_write32(s, 4000);
        gf_write32(s + 4, 40000);
        gf_write32(s + 8, 40000);
        gf_write32(s + 12, 10u | 10u << 8);
        gf_write32(s + 16, 0x01000000u);
    }
    particle_native_sparkle_interp(gf_cpu());
    int n = 0;
    particle_sparkle_stars(&n);
    EXPECT_EQ(n, 8);
    // Selector bit 7 is skipped.
    Rec hidden = dot(0x111111u);
    // Bit 7 hides one record without ending the walk, unlike 0xFF: the dot after it is still
    // drawn.
    hidden.sel = 0x80;
    list({hidden, dot(0x222222u)});
    const std::vector<ParticleQuad> q = quads();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].rgb, 0x222222u);
}

TEST_F(ParticleBuild, BetweenTicksAReusedRecordDrawsItsCurrentValues)
{
    struct Case {
        const char *what;
        Rec first, second;
        float want_x1; // corner 1 of the upright sprite
    };
    Rec grow_a = sprite(3, 20, 10), grow_b = sprite(3, 40, 10);
    Rec other_class = grow_a;
    other_class.cls = 2;
    Rec older = grow_a;
    older.life = 20;
    // Corner 1 lies half the width right of 256. Halfway from 20 to 40 is 30, giving 271; a record
    // that may not be paired uses the current 40 at once, giving 276.
    const Case cases[] = {
        {"a pair lerps the size halfway", grow_a, grow_b, 271.0f},
        {"the class changed", other_class, grow_b, 276.0f},
        {"the life went down", older, grow_b, 276.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        track(LIST, words(c.first), words(c.second));
        end_list(1);
        // Drawing runs one tick behind: half a period after T2 shows the point midway between the
        // T1 and T2 snapshots.
        particle_set_present_time(T2 + PERIOD / 2);
        const std::vector<ParticleQuad> q = quads();
        particle_set_present_time(0);
        ASSERT_EQ(q.size(), 1u);
        EXPECT_NEAR(q[0].x[1], c.want_x1, 1e-3);
        // Drops the tracked pair, since track sets the tracker up afresh for the next case.
        interp_obj_reset_for_tests();
    }
}

TEST_F(ParticleBuild, AStreakTailThatJumpedKeepsItsCurrentTail)
{
    auto streak = [](uint32_t tail_y) {
        return Rec{0, 1, 10, 1000u | pos4(0, 0), 10000u | 1000u << 16, 10000u << 16 | tail_y,
                   0x112233u, 0x445566u};
    };
    const struct {
        const char *what;
        uint32_t first_y, second_y;
        float want_tx;
    } cases[] = {
        {"a 100-unit step lerps", 9900, 9800, 306.0f + 100.0f},
        {"a 400-unit jump keeps the current tail", 9900, 9500, 756.0f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        track(LIST, words(streak(c.first_y)), words(streak(c.second_y)));
        end_list(1);
        particle_set_present_time(T2 + PERIOD / 2);
        particle_native_quads(gf_cpu());
        particle_set_present_time(0);
        int n = 0;
        const ParticleStreak *s = particle_streaks(&n);
        ASSERT_EQ(n, 1);
        EXPECT_NEAR(s[0].tx, c.want_tx, 1e-3);
        interp_obj_reset_for_tests();
    }
}

TEST_F(ParticleBuild, DebugLinesComeOnChangesAndAtMostFiveLongStreaksAFrame)
{
    setenv("TINDREL_STREAK_DBG", "1", 1);
    setenv("TINDREL_GLOW_ANIM_DBG", "1", 1);
    // The new environment values count only after this reread; the one at the end of the test
    // switches the debug output off again for later tests.
    env_switches_reread();
    // Seven streaks 400 px long.
    Rec streak = {0, 1, 10, 1000u | pos4(0, 0), 10000u | 1000u << 16, 10000u << 16 | 9600u,
                  0x112233u, 0x445566u};
    list(std::vector<Rec>(7, streak));
    const uint32_t g = kelto_glow_slots_address;
    gf_write32(g, 1);
    gf_write32(g + 4, OUTLINE);
    gf_write32(g + 8, OWNER);
    // One outline point makes no triangles, but the slot is still logged, with this 7 as its size.
    gf_write32(g + 16, 7);
    std::string err = test_capture_stderr([] {
        particle_native_quads(gf_cpu());
        particle_native_glow_anim(gf_cpu());
        // The second call sees the same slot values, so it must add no line.
        particle_native_glow_anim(gf_cpu());
    });
    size_t streaks = 0;
    for (size_t at = err.find("[streak f="); at != std::string::npos; at = err.find("[streak f=", at + 1))
        streaks++;
    EXPECT_EQ(streaks, 5u) << err;
    // The slot printed is the record's guest address, here the first in the list. Tail y 9600 is
    // 400 short of the camera's 10000, so the tail lands at 256 + 400 = 656.
    EXPECT_NE(err.find("line1 slot=0x80120000 (256,120)->(656,120)"), std::string::npos) << err;
    const std::string anim = "[glow-anim f=" + std::to_string(tindrel_frame) +
                             "] slot=0 cnt=1 size=7 col=000000 off=(0,0,0) (new)\n";
    EXPECT_NE(err.find(anim), std::string::npos) << err;
    EXPECT_EQ(err.find("[glow-anim", err.find(anim) + 1), std::string::npos) << "unchanged: once";
    unsetenv("TINDREL_STREAK_DBG");
    unsetenv("TINDREL_GLOW_ANIM_DBG");
    env_switches_reread();
}

} // namespace
