// The particle path's driver on a real guest image, with fake routines at the four hook
// addresses writing their packets through the primitive cursor: the verification lines, the
// star's own rules, isolation, the shared busy state, the census, the in-between leg, and the
// limits of the call lines and dumps.
#include "core/host/base/env_switches.h"
#include "core/host/base/game_addresses.h"
#include "core/native/native_scene.h"
#include "core/native/native_state.h"
#include "core/native/paths/effects/path_particle.h"
#include "core/native/paths/render_paths.h"
#include "core/runtime/vbl.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Drives the four particle hooks against a faked guest: the fake routines write known packets or
// none, a hook returns 1 when it took the call, and the tests then read either the scene's
// triangles or the text captured from stderr. The fixture rebuilds guest memory, camera, routines
// and effect records before each test and opens a fresh frame last. Frame order matters, since the
// in-between leg draws by what was latched from the frame before. An environment switch has to be
// set, reread and followed by a particle reset before a hook runs.
const int16_t IDENTITY[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
const uint32_t LIST = 0x80120000u, OUTLINE = 0x80129000u, OWNER = 0x8012A000u;

GfVertex vx(int16_t x, int16_t y)
{
    return {x, y, 0, 0, 0x808080u};
}

// The game's routines as the fixture plays them: each writes what the real one would draw.
int g_inner = -1;
// Each packet misses the native result by a known amount. The native sprite is 20 by 10 px round
// (256, 120), so the corner at x 268 instead of 266 gives a mean error of 2 / 4 = 0.50 and moves
// the centre by 0.5. The dot lies 1 px low, and so does the far end of the streak, which makes its
// mean 0.5 and its worst 1.0.
void particles_routine(CPUState *cpu, uint32_t)
{
    // The upright sprite's quad with one corner 2 px off, the dot's line, the streak's line.
    const GfVertex quad[4] = {vx(246, 115), vx(266, 115), vx(246, 125), vx(268, 125)};
    gf_poly(GF_TEXTURED | GF_QUAD, quad);
    const GfVertex flat[2] = {vx(256, 121), vx(257, 121)};
    gf_line(0, flat, 2);
    const GfVertex gour[2] = {vx(256, 120), vx(356, 121)};
    gf_line(GF_GOURAUD, gour, 2);
    // The nested call stands for a glow hook reached while the particle hook is still running. At
    // -1 it is left out; at 0 it is made once and its return value is kept here, where an accepted
    // call would leave 1.
    if (g_inner == 0) g_inner = particle_native_glows(cpu, PARTICLE_HOOK_GLOWS);
}
void glows_routine(CPUState *, uint32_t)
{
    // The native glow is two triangles sharing the centre, six vertices in all. Their distances to
    // the nearest corner of this packet are 0, 0, 1, 0, 1 and 100, because the third outline point
    // has no counterpart here: 102 / 6 = 17.00, worst 100.
    const GfVertex tri[3] = {vx(256, 120), vx(256, 20), vx(356, 121)};
    gf_poly(GF_GOURAUD | GF_SEMI, tri);
}
void sparkles_routine(CPUState *, uint32_t)
{
    // The sparkle's native lines collapse on (256, 120), and (257, 121) is the nearer end. The
    // expected distance of 2.0 is 1 + 1, the sum of the two axis differences and not the
    // straight-line length of 1.41.
    const GfVertex line[2] = {vx(257, 121), vx(300, 120)};
    gf_line(0, line, 2);
}
void star_routine(CPUState *, uint32_t)
{
    // A star of radius 0 has all its corners on the centre, so this one degenerate packet matches
    // all 16 native triangles with an error of 0.
    const GfVertex tri[3] = {vx(256, 120), vx(256, 120), vx(256, 120)};
    gf_poly(GF_SEMI, tri);
}
void nothing(CPUState *, uint32_t) {}

class ParticlePath : public ::testing::Test {
  protected:
    void SetUp() override
    {
        gf_reset();
        render_path_reset_for_test();
        particle_native_reset_for_test();
        gf_camera(IDENTITY, IDENTITY, (const int32_t[3]){0, 40000, 40000}, 0);
        // The centre is passed in 16.16 fixed point. With a projection distance of 1000 and
        // effects at depth 1000, one world unit across is one pixel, which lets the expected
        // numbers be read straight off the records.
        gf_gte_screen(256 << 16, 120 << 16, 1000);
        gf_sine_table();
        gf_prim_buffer(0x80180000u, 0x801C0000u);
        routines(particles_routine, glows_routine, sparkles_routine, star_routine);
        records();
        g_inner = -1;
        frame();
    }
    void TearDown() override
    {
        // The native flags, the environment switches and the isolation are process-wide and
        // outlive the fixture, so each is put back here; otherwise a later test would start with
        // verification or the census still on.
        g_native.active = g_native.owns_display = 0;
        unsetenv("TINDREL_PARTICLE_VERIFY");
        unsetenv("TINDREL_PARTICLE_PATH_CENSUS");
        env_switches_reread();
        render_path_set_isolation_quiet("");
        particle_native_reset_for_test();
    }
    static void routines(GfGuestFn p, GfGuestFn g, GfGuestFn s, GfGuestFn star)
    {
        gf_fake_function(PARTICLE_HOOK_PARTICLES, p);
        gf_fake_function(PARTICLE_HOOK_GLOWS, g);
        gf_fake_function(PARTICLE_HOOK_SPARKLES, s);
        gf_fake_function(PARTICLE_HOOK_STAR, star);
    }
    static void frame(void)
    {
        // The counter is static and keeps rising across tests, so no frame number is used twice in
        // a run. Beginning the scene frame also drops the triangles of the one before, which the
        // tests that count triangles after a second frame() depend on.
        tindrel_frame = next_frame_++;
        native_scene_begin_frame((int32_t)tindrel_frame);
        gf_prim_buffer(0x80180000u, 0x801C0000u);
    }
    static void native(int on)
    {
        g_native.active = g_native.owns_display = on;
    }
    static void verify(void)
    {
        setenv("TINDREL_PARTICLE_VERIFY", "1", 1);
        // The reread has to come after setenv to pick up the new value, and the reset after that
        // starts the line and dump limits afresh with verification on.
        env_switches_reread();
        particle_native_reset_for_test();
    }
    // An upright sprite, a dot and a streak; a glow of three points; a brightness-0 sparkle; a
    // star of radius 0: every effect centred on (256, 120) at depth 1000.
    static void records(void)
    {
        gf_write32(kelto_particle_list_address, LIST);
        // Records are 32 bytes apart, with the kind in bits 8-15 of the first word: 3 the sprite,
        // 0 the dot, 1 the streak. The packed 10000s are a quarter of the camera's 40000, which
        // keeps the effects on the view axis.
        const uint32_t recs[3][6] = {
            {3u << 8 | 10u << 16, 1000u | 10000u << 16, 10000u | 20u << 16 | 10u << 24, 0x102030u, 0, 0},
            {0u | 10u << 16, 1000u | 10000u << 16, 10000u, 0x111111u, 0, 0},
            {1u << 8 | 10u << 16, 1000u | 10000u << 16, 10000u | 1000u << 16,
             10000u << 16 | 9900u, 0x112233u, 0x445566u}};
        for (uint32_t i = 0; i < 3; i++)
            for (uint32_t k = 0; k < 6; k++) gf_write32(LIST + 32 * i + 4 * k, recs[i][k]);
        // The fourth record holds 0xFF where the others hold their kind, which ends the list after
        // three.
        gf_write32(LIST + 96, 0xFF00u);
        const uint32_t g = kelto_glow_slots_address;
        gf_write32(g, 3);
        gf_write32(g + 4, OUTLINE);
        gf_write32(g + 8, OWNER);
        gf_write32(g + 12, 0x405060u);
        gf_write32(g + 16, 1000);
        const int32_t outline[6] = {0, -100, 100, 0, 0, 100};
        for (uint32_t i = 0; i < 6; i++) gf_write32(OUTLINE + 4 * i, (uint32_t)outline[i]);
        gf_write32(OWNER, 1000);
        gf_write32(OWNER + 4, 40000);
        gf_write32(OWNER + 8, 40000);
        const uint32_t s = kelto_sparkle_slots_address;
        gf_write32(s, 4000);
        gf_write32(s + 4, 40000);
        gf_write32(s + 8, 40000);
        gf_write32(s + 12, 10u | 10u << 8);
        gf_write32(s + 16, 0xFFFFFFu);
        const uint32_t e = kelto_star_effect_address;
        gf_write32(e, 1);
        gf_write32(e + 4, 1000);
        gf_write32(e + 8, 40000);
        gf_write32(e + 12, 40000);
        // The rotation is nine 16-bit values from offset 16, so its diagonal lies at 16, 24 and
        // 32. With 4096 as 1.0 these three writes make an identity matrix.
        gf_write32(e + 16, 4096);
        gf_write32(e + 24, 4096);
        gf_write32(e + 32, 4096);
        gf_write32(e + 40, 0x40u << 24);
    }
    static int all_four(void)
    {
        CPUState *cpu = gf_cpu();
        // A hook that declines returns 0, so a sum of 4 proves that all four took their call.
        return particle_native_particles(cpu, PARTICLE_HOOK_PARTICLES) +
               particle_native_glows(cpu, PARTICLE_HOOK_GLOWS) +
               particle_native_sparkles(cpu, PARTICLE_HOOK_SPARKLES) +
               particle_native_frame(cpu, PARTICLE_HOOK_STAR);
    }
    static std::vector<uint32_t> tags(void)
    {
        std::vector<uint32_t> out;
        for (const SceneTri &t : gf_scene_tris()) out.push_back(t.tag);
        return out;
    }
    static size_t count_of(const std::string &text, const std::string &what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
        return n;
    }
    static inline uint32_t next_frame_ = 12000;
};

// With the native renderer off the hooks still return 1, but the result is text alone: one
// comparison line per effect, plus call lines and dumps, while the scene stays empty. The figures
// expected here follow from the offsets in the fake routines.
TEST_F(ParticlePath, VerifyWithoutTheNativeRendererComparesAndFeedsNothing)
{
    verify();
    native(0);
    int ran = 0;
    const std::string err = test_capture_stderr([&] { ran = all_four(); });
    EXPECT_EQ(ran, 4);
    const std::string f = std::to_string(tindrel_frame);
    const std::string want[] = {
        "[part-ab f=" + f +
            "] FT4 native=1 prim=1 cmp=1 mean|dSXY|=0.50 worst=2.0px over4=0/1 nnCtr=0.5  "
            "sel0:nat=1 line=1 nn=1.0/1.0 fpMis=0  sel1:nat=1 gline=1 nn=0.5/1.0  sel4:nat=0 "
            "sel5:nat=0\n",
        "[glow-ab f=" + f + "] native_tri=2 prim_g3=1 nn=17.00 worst=100.0px\n",
        "[sparkle-ab f=" + f + "] native_line=2 prim_line=1 nn=2.00 worst=2.0px\n",
        "[dstar-ab f=" + f + "] native_tri=16 prim22=1 nn=0.00 worst=0.0px\n",
        "[particles-call f=" + f + "] polybuf ",
        "=== [dstar-dump f=" + f + "] polybuf [",
        "  [particles] g_Particles walk (sel/m_Class Life m03 | +4 +8):",
    };
    for (const std::string &w : want) EXPECT_NE(err.find(w), std::string::npos) << w << "\n" << err;
    EXPECT_TRUE(gf_scene_tris().empty());
}

// The records are the same in both halves; what changes is whether the routines write packets.
// Without any, the sprite, dot, streak, glow and sparkle feed nothing, while the star is drawn
// from its own record.
TEST_F(ParticlePath, AnEmptyIntervalFeedsNoKindButTheStarStillDraws)
{
    native(1);
    routines(nothing, nothing, nothing, nothing);
    EXPECT_EQ(all_four(), 4);
    const std::vector<uint32_t> t = tags();
    ASSERT_EQ(t.size(), 16u);
    for (uint32_t tag : t) EXPECT_EQ(tag, PARTICLE_TAG_STAR);
    // With the native renderer and all kinds: streak, quads, glow, sparkle lines, star.
    frame();
    routines(particles_routine, glows_routine, sparkles_routine, star_routine);
    all_four();
    const std::vector<uint32_t> full = tags();
    // Two triangles for the streak, two for each of the two quads, two for the glow, two for each
    // of the two sparkle lines and 16 for the star: 28 in all.
    EXPECT_EQ(full.size(), 2u + 4u + 2u + 4u + 16u);
}

// Glow and sparkle hooks still return 1 when another path is isolated, but feed no triangles. The
// star's 16 arrive although its routine writes nothing, and the latch has to run before the drawn
// mark can be read.
TEST_F(ParticlePath, IsolationWithoutParticlesSkipsTheKindsButNotTheStar)
{
    native(1);
    routines(particles_routine, glows_routine, sparkles_routine, nothing);
    render_path_set_isolation_quiet("moby");
    CPUState *cpu = gf_cpu();
    EXPECT_EQ(particle_native_glows(cpu, PARTICLE_HOOK_GLOWS), 1);
    EXPECT_EQ(particle_native_sparkles(cpu, PARTICLE_HOOK_SPARKLES), 1);
    EXPECT_EQ(particle_native_frame(cpu, PARTICLE_HOOK_STAR), 1);
    const std::vector<uint32_t> t = tags();
    ASSERT_EQ(t.size(), 16u);
    EXPECT_EQ(t[0], PARTICLE_TAG_STAR);
    render_path_latch_drawn();
    EXPECT_EQ(render_path_drawn_canon(RP_PARTICLES), 1) << "the star marks path 6";
}

// The particle and glow hooks share state that is held while a game routine runs. The last call
// shows that it is released when the particle hook returns.
TEST_F(ParticlePath, ABusySharedStateRefusesTheOtherKind)
{
    native(1);
    g_inner = 0;
    EXPECT_EQ(particle_native_particles(gf_cpu(), PARTICLE_HOOK_PARTICLES), 1);
    EXPECT_EQ(g_inner, 0) << "the glow hook inside the particle routine declined";
    EXPECT_EQ(particle_native_glows(gf_cpu(), PARTICLE_HOOK_GLOWS), 1) << "free again";
}

TEST_F(ParticlePath, TheCensusCountsAGlowExposedByTheParticleRoutine)
{
    setenv("TINDREL_PARTICLE_PATH_CENSUS", "1", 1);
    env_switches_reread();
    particle_native_reset_for_test();
    native(1);
    routines(particles_routine, nothing, nothing, nothing);
    // Star and sparkle are switched off in guest memory so that the glow alone has nonzero counts
    // in the report.
    gf_write32(kelto_star_effect_address, 0);
    gf_write32(kelto_sparkle_slots_address + 12, 0);
    // Taken before frame() advances the counter, because the report must name the frame in which
    // the glow was seen. Two frames are entered but ticks=1, so the second one is still open and
    // not counted.
    const uint32_t first = tindrel_frame;
    CPUState *cpu = gf_cpu();
    particle_native_particles(cpu, PARTICLE_HOOK_PARTICLES);
    particle_native_glows(cpu, PARTICLE_HOOK_GLOWS);
    frame();
    particle_native_particles(cpu, PARTICLE_HOOK_PARTICLES);
    const std::string err = test_capture_stderr(particle_census_report);
    EXPECT_EQ(err, "particle path census: ticks=1 glow: active=1 ran=1 exposed=1 first=" +
                       std::to_string(first) +
                       " | sparkle: active=0 ran=0 exposed=0 first=0 | star: active=0 ran=0 "
                       "exposed=0 first=0 | sparkle-walk: ticks=0 extra_ticks=0 extra=0 "
                       "missing_ticks=0 missing=0 extra_first=0\n");
}

TEST_F(ParticlePath, TheInBetweenLegDrawsOnlyTheKindsDrawnLastFrame)
{
    native(1);
    // The star draws without any packets, so left active it could add its 16 triangles to the six
    // expected.
    gf_write32(kelto_star_effect_address, 0);
    particle_native_particles(gf_cpu(), PARTICLE_HOOK_PARTICLES);
    render_path_latch_drawn();
    frame();
    particle_native_inter(gf_cpu());
    const std::vector<uint32_t> t = tags();
    ASSERT_EQ(t.size(), 6u) << "the streak and two quads, no glow";
    // The mask drops the low byte of the tag; what remains tells the streak, with bit 8 set, from
    // the quads.
    for (uint32_t tag : t) EXPECT_EQ(tag & 0xFFFFFF00u, tag == (PARTICLE_TAG_STREAK | 1u) ? 0x50000100u : 0x50000000u);
    frame();
    // Clears the drawn marks, so the same records now give the in-between leg nothing to draw.
    render_path_reset_for_test();
    particle_native_inter(gf_cpu());
    EXPECT_TRUE(tags().empty()) << "nothing drawn last frame";
}

// Verification is reset once before the loop and not per frame, so the limits span all 35 frames:
// call lines stop at 30 and each dump appears once, while the comparison line still comes every
// frame.
TEST_F(ParticlePath, CallLinesStopAtThirtyAndDumpsComeOncePerKind)
{
    verify();
    std::string err;
    for (int i = 0; i < 35; i++) {
        frame();
        err += test_capture_stderr([] { all_four(); });
    }
    EXPECT_EQ(count_of(err, "[particles-call f="), 30u);
    EXPECT_EQ(count_of(err, "[glows-call f="), 30u);
    EXPECT_EQ(count_of(err, "=== [particles-dump"), 1u);
    EXPECT_EQ(count_of(err, "=== [glows-dump"), 1u);
    EXPECT_EQ(count_of(err, "=== [sparkles-dump"), 1u);
    EXPECT_EQ(count_of(err, "=== [dstar-dump"), 1u);
    EXPECT_EQ(count_of(err, "g_Particles walk"), 1u);
    EXPECT_EQ(count_of(err, "[part-ab f="), 35u);
}

} // namespace
