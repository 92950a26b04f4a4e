// The moby pass's developer lines on the kit's moby scene: the tier census window that specular
// passes leave alone and its shaded out-of-range count, percentages of empty totals, the specular
// pass's environment and highlight lines, the build check's schedule, the code census once per
// 2000 frames whatever the verification window says, the reveal census on a three-object pool
// with hand-computed cones, and the in-between re-extraction line.
#include "core/host/base/env_switches.h"
#include "core/host/base/host_flags.h"
#include "core/native/canon_registry.h"
#include "core/native/native_scene.h"
#include "core/native/native_state.h"
#include "core/native/paths/moby/moby_capture.h"
#include "core/native/paths/moby/moby_drawlist.h"
#include "core/native/paths/moby/moby_feed.h"
#include "core/native/paths/moby/moby_helpers.h"
#include "core/native/paths/moby/moby_idle.h"
#include "core/native/paths/moby/moby_inter.h"
#include "core/native/paths/moby/moby_occl.h"
#include "core/native/paths/moby/moby_pass.h"
#include "core/native/paths/verify/moby_pass_diag.h"
#include "core/native/paths/moby/moby_pull.h"
#include "core/native/paths/moby/moby_reveal.h"
#include "core/native/paths/moby/moby_services.h"
#include "core/native/paths/moby/moby_shaded.h"
#include "core/native/paths/moby/moby_tables.h"
#include "core/native/paths/verify/moby_verify.h"
#include "core/native/paths/moby/moby_walk.h"
#include "core/native/paths/render_paths.h"
#include "core/native/subtick_view.h"
#include "core/runtime/vbl.h"
#include "tests/core/native/paths/moby/moby_pass_fixture.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <string>

namespace {

using namespace moby_pass_fixture;

const char *const SWITCHES[] = {"TINDREL_MOBY_TIER_DBG", "TINDREL_MOBY_BUILDDBG", "TINDREL_MOBY_REVEALDBG",
                                "TINDREL_MOBY_VERIFY", "TINDREL_REEXTRACT_FEEDDBG", "TINDREL_LOAD_CENSUS",
                                "TINDREL_MOBY_OCCL_DBG"};

size_t count_of(const std::string &s, const std::string &what)
{
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        n++;
    return n;
}

class MobyDiag : public ::testing::Test {
  protected:
    CPUState *cpu = nullptr;
    void SetUp() override
    {
        cpu = gf_reset();
        for (const char *s : SWITCHES)
            unsetenv(s);
        env_switches_reread();
        reset_moby_state();
        tindrel_frame = 100;
        build_scene();
        g_native.active = g_native.owns_display = 1;
    }
    void TearDown() override
    {
        g_native.active = g_native.owns_display = 0;
        for (const char *s : SWITCHES)
            unsetenv(s);
        env_switches_reread();
        reset_moby_state();
    }
    void env(const char *name, const char *value)
    {
        setenv(name, value, 1);
        env_switches_reread();
        reset_moby_state();
    }
    std::string pass(const char *which, uint32_t frame)
    {
        tindrel_frame = frame;
        const GameProfile &gp = game_profile();
        return test_capture_stderr([&] {
            if (which[0] == 'R')
                moby_native_reveal_hook(cpu, gp.moby_reveal_hook);
            else
                moby_native_spec_hook(cpu, gp.moby_spec_hook);
        });
    }
};

TEST_F(MobyDiag, SpecPassesStayOutOfTheTierWindow)
{
    env("TINDREL_MOBY_TIER_DBG", "1");
    std::string err;
    // Shaded objects the routing found out of range before the window began, and one in each of
    // its calls: the line counts those of the window.
    moby_native_shaded_census().out_of_range += 5;
    for (int i = 0; i < 29; i++) {
        err += pass("REG", 200 + (uint32_t)i);
        moby_native_shaded_census().out_of_range++;
    }
    err += pass("SPEC", 240);
    EXPECT_EQ(count_of(err, "[moby-tier"), 0u) << "29 REG calls and a specular one";
    err = pass("REG", 241);
    ASSERT_EQ(count_of(err, "[moby-tier vbl=241] near=30 fog=0 far=0 farfade=0 gpfskip=0 lpskip=0 shband=29 | "
                            "zsf4-mirror ok="),
              1u)
        << err;
    EXPECT_NE(err.find(" calls=30 "), std::string::npos) << err;
    EXPECT_NE(err.find(" clerp=0 "), std::string::npos) << err;
    err.clear();
    for (int i = 0; i < 30; i++)
        err += pass("REG", 300 + (uint32_t)i);
    EXPECT_EQ(count_of(err, "[moby-tier"), 1u) << "the window restarted";
    EXPECT_NE(err.find(" shband=0 | "), std::string::npos) << err;
}

TEST_F(MobyDiag, PercentagesOfEmptyTotalsAreZero)
{
    const struct {
        double part, whole, want;
    } cases[] = {{0, 0, 0}, {5, 0, 0}, {1, 4, 25}, {3, 3, 100}};
    for (const auto &c : cases)
        EXPECT_DOUBLE_EQ(moby_native_diag_pct(c.part, c.whole), c.want) << c.part << "/" << c.whole;

    // The stage's one textured FT4 near the model's triangle: no flat vertex to match.
    env("TINDREL_MOBY_VERIFY", "500");
    const std::string err = pass("REG", 500);
    EXPECT_NE(err.find("[moby-window REG vbl=500] polybuf [80180000,80180028) 40 bytes\n"), std::string::npos) << err;
    EXPECT_NE(err.find("flatMatch=0/0(0.0%)"), std::string::npos) << err;
    EXPECT_NE(err.find("prims=1(tex=1 flat=0)"), std::string::npos) << err;
    EXPECT_NE(err.find("[moby-recs vbl=500] rec0{nat=3 hit="), std::string::npos) << err;
    EXPECT_EQ(count_of(pass("REG", 501), "[moby-window"), 0u) << "outside the window";
}

// The specular draw's packet: a textured triangle over the built one, so that the two match.
void write_ft3_over_the_model(CPUState *, uint32_t)
{
    const GfVertex t[3] = {{256, 120, 10, 20, 0x808080}, {272, 120, 30, 20, 0}, {256, 128, 10, 40, 0}};
    gf_poly(GF_TEXTURED, t, 0x7C05, 0x0012);
}

// A specular pass in the verification window adds its environment and highlight lines: the
// environment words and the light as the game left them, one line per record, each vertex of a
// matched face with the game's texture coordinates and CLUT, and the summaries.
TEST_F(MobyDiag, SpecPassesPrintTheEnvironmentAndHighlightLines)
{
    const MobyGameOps &ops = moby_native_ops();
    gf_write32(ops.env_tex_words, 0x12345678u);
    gf_write32(ops.env_tex_words + 4, 0x9ABCDEF0u);
    for (uint32_t i = 0; i < 3; i++)
        gf_write32(ops.spec_env + 12 + 4 * i, 100 * (i + 1));
    gf_fake_function(game_profile().moby_spec_hook, write_ft3_over_the_model);
    env("TINDREL_MOBY_VERIFY", "500");
    const std::string err = pass("SPEC", 500);
    EXPECT_NE(err.find("[spec-env vbl=500] metalM=["), std::string::npos) << err;
    EXPECT_NE(err.find(" nrecs=1 D756F0=12345678 9ABCDEF0 clutmix\n  rec0 metal=1 mscol="), std::string::npos) << err;
    EXPECT_EQ(count_of(err, "  refl("), 3u) << err;
    for (const char *uv : {" prim(10,20) ", " prim(30,20) ", " prim(10,40) "})
        EXPECT_NE(err.find(uv), std::string::npos) << uv << err;
    EXPECT_NE(err.find(" clut=7C05\n"), std::string::npos) << err;
    EXPECT_NE(err.find("] camHead=0 dumped 1 faces, 3 verts: meanErr u="), std::string::npos) << err;
    EXPECT_NE(err.find("[spec-hl vbl=500] light=(100,200,300)\n  NL="), std::string::npos) << err;
    EXPECT_NE(err.find(" -> prim(128,128,128) L128  ratio="), std::string::npos) << err;
    EXPECT_EQ(count_of(pass("REG", 500), "[spec-"), 0u) << "specular passes only";
}

TEST_F(MobyDiag, TheBuildCheckSchedule)
{
    env("TINDREL_MOBY_BUILDDBG", "1");
    const struct {
        uint32_t frame;
        int runs;
    } cases[] = {{1849, 0}, {1850, 1}, {1851, 0}, {3349, 0}, {3350, 1}, {3400, 0}, {5000, 1}};
    for (const auto &c : cases) {
        const std::string err = pass("REG", c.frame);
        EXPECT_EQ(count_of(err, "[moby-build vbl="), (size_t)c.runs) << c.frame << err;
        if (c.runs) {
            // The draw record's blend band 1 against the object's blend byte 0: one mismatch.
            EXPECT_NE(err.find("  [build r0 moby=80100000] hdr 80121000/80121000 A 80121024/80121024 B "
                               "80121024/80121024 bl 0100/0000 dM=0 dTR=0\n"),
                      std::string::npos)
                << err;
            EXPECT_NE(err.find("] recs=1 built=1 noModel(shaded)=0 | hdr=1 frameA=1 frameB=1 blend=0 M(<=2)=1 "
                               "TR(<=2)=1 worst{M=0 TR=0}"),
                      std::string::npos)
                << err;
        }
    }
    EXPECT_EQ(count_of(pass("SPEC", 9000), "[moby-build"), 0u) << "not on specular passes";
    int total = 3;
    for (uint32_t f = 9000; f < 9000 + 20 * 1500; f += 1500)
        total += (int)count_of(pass("REG", f), "[moby-build vbl=");
    EXPECT_EQ(total, 12);
}

TEST_F(MobyDiag, TheCodeCensusEvery2000FramesInOrOutOfTheWindow)
{
    env("TINDREL_MOBY_VERIFY", "5");
    const struct {
        uint32_t frame;
        int lines;
    } cases[] = {{1999, 0}, {2000, 1}, {2001, 0}, {3999, 0}, {4000, 1}, {4100, 0}, {6500, 1}};
    for (const auto &c : cases) {
        const std::string err = pass("REG", c.frame);
        EXPECT_EQ(count_of(err, "[moby-codes vbl="), (size_t)c.lines) << c.frame << err;
        EXPECT_EQ(count_of(err, "[moby-verify"), 0u) << "verification is off for the frame";
        if (c.lines) {
            EXPECT_NE(err.find("] cumulative F798 codes: 2C="), std::string::npos) << err;
            EXPECT_NE(err.find(" | UNDECODED(dropped): none\n"), std::string::npos) << err;
        }
    }
}

TEST_F(MobyDiag, TheShadedColourCheckRunsTwelveTimes)
{
    // No shaded list: nothing built to match the stage's FT4, every total empty.
    env("TINDREL_MOBY_VERIFY", "800-900");
    const uint32_t shaded = game_profile().moby_shaded_hook;
    std::string err;
    for (uint32_t f = 800; f < 820; f++) {
        tindrel_frame = f;
        err += test_capture_stderr([&] { EXPECT_EQ(moby_native_shaded_hook(cpu, shaded), 1); });
    }
    EXPECT_EQ(count_of(err, "[shaded-color vbl="), 12u);
    EXPECT_EQ(count_of(err, "] verts=0 exact=0(0.0%) meanChErr=0.00 | gouraud[v=0 0% e0.0] flatBasic[v=0 0% e0.0] "
                            "flatMetal[v=0 0% e0.0] nohl=0\n"),
              12u)
        << err;
    EXPECT_EQ(count_of(err, "] rec=-1 cls=0x0 vcount=0 euler{Y=0 X=0 Z=0} R->RT exact=0/0 meanChErr=0.00 nohl=0 | "
                            "census{Yonly=0 Xrot=0 Zrot=0 of 0}\n"),
              12u)
        << err;
    tindrel_frame = 950;
    env("TINDREL_MOBY_VERIFY", "800-900");
    EXPECT_EQ(count_of(test_capture_stderr([&] { moby_native_shaded_hook(cpu, shaded); }), "[shaded-color"), 0u)
        << "outside the window";
}

TEST_F(MobyDiag, TheRevealCensusCountsTheCones)
{
    // The camera at the origin, identity matrix, stretch 1.6 and FOV factor 1: an object at world
    // (1600, -4 a, 0) lies at view depth t = 400 and lateral offset a. w = (a - 102) x 4 against
    // 3 (t + 77) = 1431: inside 4:3 for a < 459.75, inside the wide cone (x 1.6) for a < 674.4.
    //   object   a     cones       drawn  range  counted as
    //   0       200    4:3, wide   no     0      -
    //   1       600    wide        no     0      REVEALED live
    //   2       600    wide        yes    0      REVEALED frozen
    //   3       dead
    std::vector<GfLevelObject> pool(4);
    const int32_t lateral[3] = {200, 600, 600};
    for (int i = 0; i < 3; i++) {
        pool[i].pos[0] = 1600;
        pool[i].pos[1] = -4 * lateral[i];
        pool[i].cls = 5;
        pool[i].range = 8; // radius byte: depth limit 2048
    }
    pool[2].flags = 1;
    pool[3].state = 0x80;
    gf_level_pool(POOL, pool);
    NativeCamera c = {};
    for (int i = 0; i < 9; i += 4) c.matrix[i] = 4096;
    c.h = c.eff_h = 256;
    c.fov_factor = 1;
    c.stretch = 1.6f;
    moby_native_set_camera(&c);

    tindrel_frame = 1849;
    std::string err = test_capture_stderr([&] { moby_native_diag_reveal_census(cpu); });
    EXPECT_EQ(err, "") << "the switch is off";
    env("TINDREL_MOBY_REVEALDBG", "1");
    moby_native_set_camera(&c);
    err = test_capture_stderr([&] { moby_native_diag_reveal_census(cpu); });
    EXPECT_EQ(err, "") << "not before frame 1850";
    tindrel_frame = 1850;
    err = test_capture_stderr([&] { moby_native_diag_reveal_census(cpu); });
    EXPECT_EQ(err, "[moby-reveal] frame=1850 F=1.600 alive=3 drawn(.s m_WasDrawn)=1  myCull{4:3=1 wide=3}  "
                   "REVEALED=2 (live=1 frozen=1)\n");
    err = test_capture_stderr([&] { moby_native_diag_reveal_census(cpu); });
    EXPECT_EQ(err, "") << "once in a run";
}

TEST_F(MobyDiag, TheReextractionLineOncePerFrame)
{
    env("TINDREL_LOAD_CENSUS", "1");
    tindrel_frame = 700;
    moby_native_reveal_hook(cpu, game_profile().moby_reveal_hook);
    render_path_latch_drawn();
    canon_tick_end();
    auto present = [&] {
        return test_capture_stderr([&] {
            subtick_view_begin(cpu);
            moby_native_inter(cpu);
            subtick_view_end(cpu);
        });
    };
    setenv("TINDREL_MOBY_OCCL_DBG", "1", 1);
    env_switches_reread();
    std::string err = present();
    EXPECT_EQ(err, "[reextract-moby vbl=700] fresh reg=1 spec=0 shd=0 | recs_in=1 reg_walk=1 spec_walk=0 "
                   "sim_walk=0 shd_walk=0\n")
        << "the occlusion census's first present only starts its window";
    EXPECT_EQ(present(), "") << "once per frame value";
    tindrel_frame = 701;
    EXPECT_EQ(count_of(present(), "[reextract-moby vbl=701]"), 1u);
}

} // namespace
