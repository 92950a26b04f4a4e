// The flame path on a real guest image: one strand's strip (start colour, half step, tip
// width), the near-anchor drop, the record lerp (distance limit, growing counts, the fraction),
// the fractional advance's turn, the census range, the non-additive page, the GT4 and G3
// verification with its limit, and the in-between leg's restore of the flame record.
#include "core/host/base/env_switches.h"
#include "core/host/base/host_flags.h"
#include "core/native/canon_path_ops.h"
#include "core/native/canon_registry.h"
#include "core/native/game_profile.h"
#include "core/native/interp_capture.h"
#include "core/native/native_scene.h"
#include "core/native/native_state.h"
#include "core/native/paths/hero/path_flame.h"
#include "core/native/paths/hero/path_player_records.h"
#include "core/native/paths/render_paths.h"
#include "core/runtime/vbl.h"
#include "tests/support/guest_fixture_hero.h"
#include "tests/support/guest_fixture_shadow.h"
#include "tests/support/test_env.h"
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Guest matrices are 4.12 fixed point, so 4096 stands for 1.0 and this matrix leaves direction and
// scale alone.
const int16_t IDENTITY[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
// Strip texture words: CLUT (16, 1), page 2 with semi-transparency mode 1 (additive), u 32.
const uint32_t W1 = (uint32_t)(1 << 6 | 1) << 16;
// The semi-transparency mode sits in bits 21 and 22 of the whole word: the 1 << 5 shifted up by
// 16. The census test clears just those two bits to get a mode 0 page.
const uint32_t W2 = (uint32_t)(1 << 5 | 2) << 16 | 32u;

// Counts how often what occurs in s. The search resumes one character after the last match, so
// overlapping matches would count too; the long marker strings used here do not overlap.
size_t count_of(const std::string &s, const std::string &what)
{
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        n++;
    return n;
}

// The flame at (1000, y, 0) in front of the camera at the origin: its origin is (-y, 0, 1000),
// so a strand vertex (X, Y, 0) lands at (256 - y + X, 120 + Y).
GfFlame flame(int32_t y = 0, int8_t count = 3, int32_t x = 1000)
{
    // Starts from zero, so the strands other than 0 have count 0 and draw nothing. y moves the
    // flame sideways on the screen: y = -50 puts its middle at 256 + 50 = 306. x is the depth, and
    // at 1000 one guest unit is one pixel.
    GfFlame f = {};
    f.pos[0] = x;
    f.pos[1] = y;
    f.w1 = W1;
    f.w2 = W2;
    f.count[0] = count;
    f.length[0] = 10;
    f.active = 1;
    memcpy(f.attach, IDENTITY, sizeof f.attach);
    return f;
}

// Sets up one strand of twelve vertices that climb 10 units at a time, with a connection word, cap
// colours and a fake game draw. A test changes what it needs and then calls run() for the whole
// hook, or flame_native_build() for the geometry alone.
class FlameTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        gf_reset();
        render_path_reset_for_test();
        flame_native_reset_for_test();
        gf_sine_table();
        gf_camera(IDENTITY, IDENTITY, (const int32_t[3]){0, 0, 0}, 0);
        // The offsets are 16.16 fixed point, hence the shifts. The projection distance equals the
        // flame's depth of 1000, which is why the expected pixel positions can be read straight
        // from the strand's units.
        gf_gte_screen(256 << 16, 120 << 16, 1000);
        gf_prim_buffer(0x80180000u, 0x801C0000u);
        gf_flame(flame());
        std::vector<GfFlameVertex> verts;
        for (int i = 0; i < 12; i++)
            verts.push_back({0, (int16_t)(-10 * i), 0, 0});
        gf_flame_strand(0, verts);
        // The last three arguments end up in the connection word as t, n and the tip width. With
        // 10, 4 and 8 the word is 0x08040A00, the value the debug test looks for.
        gf_flame_conn(0, 3, 10, 4, 8);
        const uint32_t caps[4] = {0x102030u, 0x405060u, 0x708090u, 0xA0B0C0u};
        gf_flame_cap_colours(0, caps);
        GfPacket g3 = {};
        g3.v[1] = {8, 0, 0, 0, 0};
        g3.v[2] = {0, 8, 0, 0, 0};
        gf_packets_set({g3});
        // The packet above is what the game's own draw at the hook address emits here; the
        // verification test swaps in packets of its own to compare with the native quads and caps.
        gf_fake_function(game_profile().flame_hook, gf_packets_draw);
        g_native.active = g_native.owns_display = 1;
        tindrel_frame = next_frame_++;
    }
    void TearDown() override
    {
        g_native.active = g_native.owns_display = 0;
        // The variables have to go before the reread, since the switches would otherwise pick up
        // the old values again and carry them into the next test.
        for (const char *v :
             {"TINDREL_FLAME_VERIFY", "TINDREL_FLAME_CENSUS", "TINDREL_FLAME_DEBUG"})
            unsetenv(v);
        env_switches_reread();
        flame_native_reset_for_test();
    }
    // Sets a switch and makes it count: first the environment, then the cached switches, then the
    // path's own state, so that line limits start afresh. Callers build or run again afterwards.
    void env(const char *name, const char *value)
    {
        setenv(name, value, 1);
        env_switches_reread();
        flame_native_reset_for_test();
    }
    // Plays one drawn frame through the hook and returns the triangles in the scene. The frame
    // number advances before the scene begins, so that the triangles belong to a frame of their
    // own. The hook must answer 1, which means it has handled the draw.
    std::vector<SceneTri> run()
    {
        tindrel_frame = next_frame_++;
        native_scene_begin_frame((int32_t)tindrel_frame);
        EXPECT_EQ(flame_native_hook(gf_cpu(), game_profile().flame_hook), 1);
        return gf_scene_tris();
    }
    // Shared by the fixture's tests and never set back, so a frame number from here is not handed
    // out twice, even from one test to the next. The census test sets small frame numbers by hand,
    // far below this start.
    static inline uint32_t next_frame_ = 13000;
};

TEST_F(FlameTest, OneStrandsStripFromItsConnectionWord)
{
    const std::vector<SceneTri> tris = run();
    ASSERT_EQ(flame_native_strand_count(), 1);
    ASSERT_EQ(flame_native_quad_count(), 2) << "vertices 6, 4 and the tip 2";
    const FlameQuad *q = flame_native_quads();
    // t = 10: grey 128 - 50 = 78, v advanced by 10; a full step of 0x0A0A0A and v 10.
    EXPECT_EQ(q[0].colour[0], 0x4E4E4Eu);
    EXPECT_EQ(q[0].colour[1], 0x4E4E4Eu);
    // 78 - 10 = 68 in each channel, which is 0x44. v goes from 10 to 20 over the same quad, and
    // the next quad picks up at 20, so the texture runs on without a jump.
    EXPECT_EQ(q[0].colour[2], 0x444444u);
    EXPECT_EQ(q[0].v[0], 10);
    EXPECT_EQ(q[0].v[2], 20);
    EXPECT_EQ(q[0].u[0], 0);
    EXPECT_EQ(q[0].u[1], 32);
    EXPECT_EQ(q[1].v[0], 20);
    // Vertex 6 with the strip width 44 (88 units either side); the tip with 8 (16 units).
    EXPECT_FLOAT_EQ(q[0].sx[0], 344.0f);
    EXPECT_FLOAT_EQ(q[0].sx[1], 168.0f);
    // Corners 0 and 1 are the quad's start, 2 and 3 its end. Vertex 6 lies at Y -60, so 120 - 60 =
    // 60; the tip, vertex 2, lies at Y -20 and gives 100.
    EXPECT_FLOAT_EQ(q[0].sy[0], 60.0f);
    EXPECT_FLOAT_EQ(q[1].sx[2], 272.0f);
    EXPECT_FLOAT_EQ(q[1].sx[3], 240.0f);
    EXPECT_FLOAT_EQ(q[1].sy[2], 100.0f);
    // Texture page 2 starts at 2 * 64 = 128 in video memory. The CLUT word 1 << 6 | 1 holds x in
    // steps of 16 in its low bits and y above them.
    EXPECT_EQ(q[0].tpage_x, 128);
    EXPECT_EQ(q[0].clut_x, 16);
    EXPECT_EQ(q[0].clut_y, 1);
    // Fed: two additive textured triangles a quad, then the caps opaque under tag | 1.
    ASSERT_EQ(tris.size(), 4u + (size_t)flame_native_cap_count());
    EXPECT_GE(flame_native_cap_count(), 1);
    for (size_t i = 0; i < tris.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(tris[i].category, SCENE_CAT_WORLD);
        EXPECT_EQ(tris[i].tag, i < 4 ? FLAME_SCENE_TAG : FLAME_SCENE_TAG | 1u)
            << "the record's slot 0";
        EXPECT_EQ(tris[i].blend, i < 4 ? 2 : 0);
        EXPECT_EQ(tris[i].textured, i < 4 ? 1 : 0);
        // Scene depth is h / (h + 4096), here with h = 1000, so nearer points get smaller values.
        EXPECT_FLOAT_EQ(tris[i].v[0].z, 1000.0f / 5096.0f);
    }
    EXPECT_FLOAT_EQ(tris[1].v[0].x, q[0].sx[1]) << "the second triangle is corners 1, 3, 2";
    EXPECT_FLOAT_EQ(tris[1].v[1].x, q[0].sx[3]);
}

TEST_F(FlameTest, StartColourHalfStepAndTheNearAnchor)
{
    // The start grey is 128 - 5t, held at 0: t 26 would give -2. The step is taken from the packed
    // colour as one number, so 0 - 0x0A0A0A leaves 0xF5F5F6 in the low 24 bits, the borrow running
    // through the channels. With n 1 the steps halve to 5: 0x4E becomes 0x49 and v goes from 10 to
    // 15.
    const struct {
        uint8_t t, n;
        int32_t quads;
        uint32_t colour0, colour2;
        int32_t v2;
    } cases[] = {
        {10, 4, 2, 0x4E4E4Eu, 0x444444u, 20},
        {26, 4, 2, 0u, 0xF5F5F6u, 36},        // black from t 26 (the step wraps as the game's)
        {10, 1, 1, 0x4E4E4Eu, 0x494949u, 15}, // n 1: one vertex back, half steps
        {10, 2, 1, 0x4E4E4Eu, 0x444444u, 20}, // n 2: a full step to the tip
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "t " << (int)c.t << " n " << (int)c.n);
        gf_flame_conn(0, 3, c.t, c.n, 8);
        flame_native_build(gf_cpu());
        ASSERT_EQ(flame_native_quad_count(), c.quads);
        const FlameQuad &q = flame_native_quads()[0];
        EXPECT_EQ(q.colour[0], c.colour0);
        EXPECT_EQ(q.colour[2], c.colour2);
        EXPECT_EQ(q.v[2], c.v2);
        // The last quad's far corners are the tip whatever n is, and a half-width of 8 gives 16
        // units to either side.
        const FlameQuad &tip = flame_native_quads()[c.quads - 1];
        EXPECT_FLOAT_EQ(tip.sx[2] - tip.sx[3], 32.0f) << "the tip's half-width 8";
    }
    // The anchor 200 units from the camera: the strand is dropped, cap and strip.
    std::vector<GfFlameVertex> verts;
    // Vertex 8 is the anchor of this strand with count 3. A Z of -800 brings it from depth 1000 to
    // 200.
    for (int i = 0; i < 12; i++)
        verts.push_back({0, (int16_t)(-10 * i), (int16_t)(i == 8 ? -800 : 0), 0});
    gf_flame_strand(0, verts);
    gf_flame_conn(0, 3, 10, 4, 8);
    flame_native_build(gf_cpu());
    // The strand is still counted, as its count is positive; only its geometry is left out.
    EXPECT_EQ(flame_native_strand_count(), 1);
    EXPECT_EQ(flame_native_quad_count(), 0);
    EXPECT_EQ(flame_native_cap_count(), 0);
    // Counts 0 and below are no strands.
    GfFlame f = flame(0, 0);
    // The counts are signed bytes, so this one has to be read as -3 and not as 253.
    f.count[1] = -3;
    gf_flame(f);
    flame_native_build(gf_cpu());
    EXPECT_EQ(flame_native_strand_count(), 0);
}

TEST_F(FlameTest, TheRecordLerp)
{
    uint8_t from[FLAME_RECORD_MAX] = {}, to[FLAME_RECORD_MAX] = {}, dst[FLAME_RECORD_MAX];
    // Where the record's 16-bit attach values begin. The position is at offset 0, the strand
    // counts at 0x20 and the strand lengths at 0x28.
    const uint32_t attach = game_profile().flame_field_a;
    const struct {
        int32_t dx;
        // The limit is inclusive and holds for both signs: 5000 units are blended, 5001 are
        // refused.
        int lerped;
    } moves[] = {{5001, 0}, {5000, 1}, {-5000, 1}};
    for (const auto &m : moves) {
        SCOPED_TRACE(m.dx);
        memcpy(to, &m.dx, 4);
        // The 0xAB fill shows which bytes the lerp writes. A refused lerp must leave the
        // destination alone; an accepted one gives 5000 / 4 = 1250.
        memset(dst, 0xAB, sizeof dst);
        double f = 0;
        EXPECT_EQ(flame_record_lerp(dst, from, to, 0.25, &f), m.lerped);
        int32_t x;
        memcpy(&x, dst, 4);
        EXPECT_EQ(x, m.lerped ? m.dx / 4 : (int32_t)0xABABABABu);
    }
    // Both positions are 0 again, so the distance limit can't refuse the cases below.
    const int32_t zero = 0;
    memcpy(to, &zero, 4);
    const int16_t a = 100, b = 103;
    memcpy(from + attach, &a, 2);
    memcpy(to + attach, &b, 2);
    // A growing count keeps its whole part in the byte and hands the rest out as the fraction: 3
    // to 5 at 0.25 is 3.5, so 3 and 0.5. Growing from 0 leaves the byte alone. A shrinking count
    // gives no fraction: 5 to 3 is 4.5, stored as 4, and 0 to -4 stores 0, not -1.
    const struct {
        int8_t from, to;
        uint8_t byte;
        double fraction;
    } counts[] = {{3, 5, 3, 0.5}, {0, 8, 0xAB, 0.0}, {5, 3, 4, 0.0}, {0, -4, 0, 0.0}};
    for (const auto &c : counts) {
        SCOPED_TRACE(::testing::Message() << (int)c.from << " to " << (int)c.to);
        from[0x20] = (uint8_t)c.from;
        to[0x20] = (uint8_t)c.to;
        memset(dst, 0xAB, sizeof dst);
        double f = 0;
        ASSERT_EQ(flame_record_lerp(dst, from, to, 0.25, &f), 1);
        EXPECT_EQ(dst[0x20], c.byte);
        EXPECT_DOUBLE_EQ(f, c.fraction);
        int16_t m0;
        memcpy(&m0, dst + attach, 2);
        EXPECT_EQ(m0, 101) << "100.75 rounded";
    }
    // The strand lengths go with the counts: the from record's below alpha 0.5, else left as
    // the destination has them.
    const struct {
        // The lengths are switched and not blended, so nothing between 7 and 9 turns up. An alpha
        // of -0.35 lies before the from record and still takes its lengths; 0.5 itself already
        // belongs to the side that is left alone.
        double alpha;
        uint8_t length;
    } lengths[] = {{-0.35, 7}, {0.0, 7}, {0.49, 7}, {0.5, 0xAB}, {1.0, 0xAB}};
    for (const auto &c : lengths) {
        SCOPED_TRACE(c.alpha);
        memset(from + 0x28, 7, 8);
        memset(to + 0x28, 9, 8);
        memset(dst, 0xAB, sizeof dst);
        double f = 0;
        ASSERT_EQ(flame_record_lerp(dst, from, to, c.alpha, &f), 1);
        for (int k = 0; k < 8; k++) EXPECT_EQ(dst[0x28 + k], c.length) << "strand " << k;
    }
}

TEST_F(FlameTest, TheFractionalAdvanceTurnsTheShorterWay)
{
    // Vertex 6 at angle 250 with vertex 7 at 4: half-way is 255, just short of a full turn.
    std::vector<GfFlameVertex> verts;
    // 256 angle units make a full turn. From 250 to 4 the short way is +10, so half-way is 255.
    // Blending the bare numbers would give 127, about half a turn off, and the strip's left and
    // right corners would change sides.
    for (int i = 0; i < 12; i++)
        verts.push_back({0, (int16_t)(-10 * i), 0, (uint8_t)(i == 6 ? 250 : i == 7 ? 4 : 0)});
    gf_flame_strand(0, verts);
    flame_set_fraction(0.5);
    flame_native_build(gf_cpu());
    // The fraction is module state that outlives the build, so it is put back before a failing
    // ASSERT can end the test.
    flame_set_fraction(0);
    ASSERT_GE(flame_native_quad_count(), 1);
    const FlameQuad &q = flame_native_quads()[0];
    EXPECT_GT(q.sx[0] - q.sx[1], 170.0f) << "left stays on the right: the turn went forward";
    EXPECT_NEAR((q.sy[0] + q.sy[1]) / 2, 55.0f, 1e-3) << "Y -60 half-way to -70: -65";
    // A fraction above 1 is held at 1.
    flame_set_fraction(3);
    EXPECT_EQ(flame_native_fraction(), 1.0);
    flame_set_fraction(0);
}

TEST_F(FlameTest, TheCensusCoversItsFramesAndANonAdditivePageIsLogged)
{
    // A range includes both its ends, and a single number is a range of one frame. Both cases try
    // the frame just before and the frame just after.
    const struct {
        const char *range;
        uint32_t frames[4];
        int printed[4];
    } cases[] = {
        {"120-130", {119, 120, 130, 131}, {0, 1, 1, 0}},
        {"120", {119, 120, 121, 130}, {0, 1, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.range);
        env("TINDREL_FLAME_CENSUS", c.range);
        for (int i = 0; i < 4; i++) {
            tindrel_frame = c.frames[i];
            const std::string err =
                test_capture_stderr([&] { flame_native_feed(gf_cpu(), 2, "hook"); });
            EXPECT_EQ(count_of(err, "[flame-census f=" + std::to_string(c.frames[i]) +
                                        " hook slot=2] strands=1 quads=2 caps="),
                      (size_t)c.printed[i])
                << err;
        }
    }
    GfFlame f = flame();
    // Clears both mode bits, which leaves mode 0; the page number and u stay as they were.
    f.w2 = W2 & ~(3u << 21);
    gf_flame(f);
    tindrel_frame = next_frame_;
    std::vector<SceneTri> tris;
    const std::string err = test_capture_stderr([&] { tris = run(); });
    EXPECT_NE(err.find("ABR-FIXME flame strip tpage ABR=0 (feeder hardcodes blend=2 additive)"),
              std::string::npos)
        << err;
    ASSERT_FALSE(tris.empty());
    EXPECT_EQ(tris[0].blend, 2);
}

TEST_F(FlameTest, DebugLinesForTheFirstThreeBuilds)
{
    env("TINDREL_FLAME_DEBUG", "1");
    const std::string err = test_capture_stderr([&] {
        // Four builds but output for three: the last one shows that the limit holds.
        for (int i = 0; i < 4; i++)
            flame_native_build(gf_cpu());
    });
    EXPECT_EQ(
        count_of(err,
                 "    [flame-dbg] strand 0 cnt=3 conn=08040A00 byte1=10 byte2_init=4 quads=2\n"),
        3u)
        << err;
    EXPECT_EQ(count_of(err, "    [flame-dbg] total native quads=2 (frame "), 3u);
}

TEST_F(FlameTest, VerificationAgainstTheGamesGT4AndG3UpToItsFrameLimit)
{
    flame_native_build(gf_cpu());
    std::vector<GfPacket> packets;
    // The game's packets are made from the native result itself, so the comparison must come out
    // at zero. The casts to int16_t lose nothing for the strip, whose corners lie on whole pixels,
    // such as 344 and 60.
    for (int32_t i = 0; i < flame_native_quad_count(); i++) {
        const FlameQuad &q = flame_native_quads()[i];
        GfPacket p = {};
        p.flags = GF_TEXTURED | GF_QUAD | GF_GOURAUD;
        for (int k = 0; k < 4; k++)
            p.v[k] = {(int16_t)q.sx[k], (int16_t)q.sy[k], (uint8_t)q.u[k], (uint8_t)q.v[k],
                      q.colour[k]};
        packets.push_back(p);
    }
    for (int32_t i = 0; i < flame_native_cap_count(); i++) {
        const FlameCapTri &t = flame_native_caps()[i];
        GfPacket p = {};
        p.flags = GF_GOURAUD;
        for (int k = 0; k < 3; k++)
            p.v[k] = {(int16_t)t.sx[k], (int16_t)t.sy[k], 0, 0, t.colour[k]};
        packets.push_back(p);
    }
    // Read here because the runs below build the cap list again.
    const int32_t caps = flame_native_cap_count();
    gf_packets_set(packets);
    env("TINDREL_FLAME_VERIFY", "1");
    const std::string err = test_capture_stderr([&] {
        // Five runs past the limit of 200 reports. The dump is printed once, however many frames
        // are compared.
        for (int i = 0; i < 205; i++)
            run();
    });
    EXPECT_EQ(count_of(err, "=== [flame-dump"), 1u);
    EXPECT_EQ(
        count_of(err,
                 "] quads native=2 prims(GT4)=2 cmp=2 mean|dSXY|=0.00 worst=0.0px @q0 over4px=0/2"),
        200u)
        << err.substr(0, 3000);
    const std::string cap_line = "] caps native=" + std::to_string(caps) +
                                 " prims(G3)=" + std::to_string(caps) +
                                 " cmp=" + std::to_string(caps) +
                                 " mean|dSXY|=0.00 worst=0.0px over4px=0/" + std::to_string(caps);
    EXPECT_EQ(count_of(err, cap_line), 200u);
    EXPECT_EQ(count_of(err, "[flame f="), 200u);
}

// ---- The in-between leg over real tick records ----

class FlameInter : public FlameTest {
  protected:
    // The regions must be registered before the capture is set up, and the capture enabled before
    // the first tick. The wide census range makes each feed print a line, which is how the test
    // counts the replays.
    void SetUp() override
    {
        FlameTest::SetUp();
        interp_capture_reset_for_tests();
        canon_registry_reset_for_tests();
        player_records_reset_for_test();
        const GameProfile &p = game_profile();
        interp_region_add("g_Kelto", p.hero, 40, 0);
        interp_region_add("g_KeltoShadow", p.hero_shadow, p.hero_shadow_size, 0);
        interp_region_add("g_KeltoFlame", p.hero_flame, p.hero_flame_size, 0);
        uint32_t n = 0;
        const InterpRegion *rows = interp_regions(&n);
        interp_set_regions(rows, n);
        ASSERT_EQ(interp_capture_init(), 0);
        interp_capture_enable(true);
        canon_path_ops().player_recdbg_frame = player_recdbg_frame;
        gf_hero((const int32_t[3]){0, 0, 0});
        env("TINDREL_FLAME_CENSUS", "0-100000000");
    }
    void TearDown() override
    {
        interp_capture_reset_for_tests();
        canon_registry_reset_for_tests();
        player_records_reset_for_test();
        FlameTest::TearDown();
    }
    // One tick: the flame drawn at y, then the tick end.
    void tick(int32_t y, int32_t x = 1000)
    {
        // The draw comes first, so that the hook has recorded its call before the capture copies
        // the regions under a later time. Then the tick is closed and the drawn state latched. A
        // blend in inter() needs two such ticks.
        gf_flame(flame(y, 3, x));
        run();
        time_ += 33000000;
        interp_capture_tick(tindrel_frame, time_);
        canon_tick_end();
        render_path_latch_drawn();
    }
    // Plays the in-between leg at alpha 0.5 in a scene frame of its own, with no tick before it,
    // and returns the printed lines. staging may be null.
    std::string inter(uint8_t *staging)
    {
        tindrel_frame = next_frame_++;
        native_scene_begin_frame((int32_t)tindrel_frame);
        return test_capture_stderr([&] { flame_native_inter(gf_cpu(), 1, 0, 0.5f, staging); });
    }
    int64_t time_ = 1000000;
};

TEST_F(FlameInter, EachRecordedCallIsReplayedAndTheRecordRestored)
{
    tick(0);
    tick(-100);
    // The guest record now differs from both ticks: the leg must leave it as it is.
    gf_flame(flame(-300));
    uint8_t before[FLAME_RECORD_MAX];
    // The snapshot holds y = -300, a value neither tick has, so a leg that left its blended record
    // with y = -50 behind would be noticed.
    for (uint32_t i = 0; i < FLAME_RECORD_MAX; i += 4) {
        const uint32_t w = gf_read32(game_profile().hero_flame + i);
        memcpy(before + i, &w, 4);
    }
    auto guest_unchanged = [&] {
        for (uint32_t i = 0; i < FLAME_RECORD_MAX; i += 4) {
            uint32_t w;
            memcpy(&w, before + i, 4);
            if (gf_read32(game_profile().hero_flame + i) != w) return false;
        }
        return true;
    };

    // Through the guest record itself (no staging, no present to stage in).
    std::string err = inter(nullptr);
    EXPECT_EQ(count_of(err, " rx slot=0] strands=1 quads=2"), 1u) << err;
    std::vector<SceneTri> tris = gf_scene_tris();
    ASSERT_FALSE(tris.empty());
    // y = -50 puts the middle at 306, and the strip's 88 units to the side put the first corner at
    // 394.
    EXPECT_FLOAT_EQ(tris[0].v[0].x, 256.0f + 50.0f + 88.0f) << "half-way between y 0 and -100";
    EXPECT_TRUE(guest_unchanged());
    EXPECT_EQ(flame_native_fraction(), 0.0);

    // Into a staging copy: restored likewise.
    uint8_t staging[FLAME_RECORD_MAX];
    // A byte left over from the replay would break this pattern, so the loop below shows that the
    // copy was handed back as it came.
    memset(staging, 0x5A, sizeof staging);
    err = inter(staging);
    EXPECT_EQ(count_of(err, " rx slot=0]"), 1u) << err;
    for (uint8_t b : staging)
        ASSERT_EQ(b, 0x5A);
    EXPECT_TRUE(guest_unchanged());

    // Ticks over 5000 units apart: the lerp is refused, the latest record replayed as it is
    // (at depth 6001).
    tick(0, 6001);
    gf_flame(flame(-300));
    err = inter(nullptr);
    EXPECT_EQ(count_of(err, " rx slot=0]"), 1u) << err;
    tris = gf_scene_tris();
    ASSERT_FALSE(tris.empty());
    // At depth 6001 the 88 units shrink to 88 * 1000 / 6001, about 14.7 pixels. y is 0, so the
    // middle stays at 256.
    EXPECT_NEAR(tris[0].v[0].x, 256.0f + 88000.0f / 6001.0f, 0.01);
    EXPECT_TRUE(guest_unchanged());
}

} // namespace
