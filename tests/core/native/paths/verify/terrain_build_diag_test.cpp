// The frame build's diagnostics on a guest level: the CAMDBG camera line of every build (the
// guest's position words, signed angle halves, the in-between flag), the walk census record
// handed to the glitch marks after every build, the bin check against an injected HP list with
// the visibility lines, far debug, the emission's face, drop, face-map, kept-LP, back-face and bin
// lines, the calibration and near censuses, the 120-build windows, the timing report over a
// test clock, and the sector dump with its gap map and pixel box.
#include "core/host/base/env_switches.h"
#include "core/host/base/workpool.h"
#include "core/native/game_profile.h"
#include "core/native/native_settings.h"
#include "core/native/native_ui_services.h"
#include "core/native/paths/terrain/terrain_anim.h"
#include "core/native/paths/terrain/terrain_build.h"
#include "core/native/paths/terrain/terrain_cache.h"
#include "core/native/paths/verify/terrain_diag.h"
#include "core/native/paths/verify/terrain_diag_build.h"
#include "core/native/paths/verify/terrain_diag_emit.h"
#include "core/native/paths/terrain/terrain_driver.h"
#include "recomp/src/psx_runtime.h"
#include "core/runtime/vbl.h"
#include "tests/core/native/paths/terrain/terrain_build_fixture.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace {

// The switches the tests here turn on. SetUp, TearDown and the far debug cases unset exactly these
// names, so a new test's switch must be added here or it stays set for the tests that run after
// it.
const char *const SWITCHES[] = {
    "TINDREL_TERRAIN_CAMDBG",      "TINDREL_TERRAIN_BINCHECK",   "TINDREL_TERRAIN_ALLVIS",
    "TINDREL_TERRAIN_FARDBG",      "TINDREL_TERRAIN_FARDBG_N",   "TINDREL_TERRAIN_FARDBG_LEAN",
    "TINDREL_TERRAIN_FACEMAP",     "TINDREL_TERRAIN_NEARCEN",    "TINDREL_TERRAIN_BINDBG",
    "TINDREL_TERRAIN_CALDBG",      "TINDREL_TERRAIN_NEARDBG",    "TINDREL_TERRAIN_CULLDBG",
    "TINDREL_TERRAIN_LPKEEP",      "TINDREL_TERRAIN_LPKEEPDBG",  "TINDREL_TERRAIN_LP_ADMIT",
    "TINDREL_TERRAIN_LOD_FAITHFUL", "TINDREL_TERRAIN_CACHE_DBG", "TINDREL_TERRAIN_OCCL_DBG",
    "TINDREL_TERRAIN_TIMERS",      "TINDREL_TERRAIN_SECTORDUMP", "TINDREL_TERRAIN_VERIFY_FRAME",
    "TINDREL_TERRAIN_PIXBOX",      "TINDREL_TERRAIN_VISDBG"};

// The timers' test clock: every read moves it on by 10 us.
int64_t g_clock_us;
// The step is added before the value is returned: from zero the first read gives 10 and the second
// 20, so two reads never show the same time.
int64_t test_clock(void)
{
    return g_clock_us += 10;
}

// The search restarts one character after the start of the last match, not after its end, so
// overlapping matches count too. The callers pass line prefixes or tails that cannot overlap.
size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}

// Overwrites the named switches and leaves all others as they were, so a later call in the same
// test adds to the earlier ones. The reread comes last, once for the whole list, so that the code
// under test sees the new values together.
void set_switches(std::initializer_list<std::pair<const char *, const char *>> values)
{
    for (const auto &v : values)
        setenv(v.first, v.second, 1);
    env_switches_reread();
}

// Copies of the walk records in the order the builds handed them over; SetUp empties it, so its
// size is the number of builds in the running test.
std::vector<NativeWalkCensus> g_walks;

void record_walk(const NativeWalkCensus *r)
{
    g_walks.push_back(*r);
}

// Puts guest memory, caches, switches and the diagnostics' own counters back to a known start
// around each test. Many of the lines are printed once, or for a set number of builds, so a
// counter left over from another test would silence them.
class TerrainBuildDiag : public ::testing::Test {
  protected:
    void SetUp() override
    {
        workpool_set_workers(1);
        gf_reset();
        gf_terrain_reset();
        terrain_native_cache_reset();
        terrain_native_build_reset_for_tests();
        for (const char *s : SWITCHES)
            unsetenv(s);
        // The reread must follow the unsetting, or values read during an earlier test would still
        // be in force.
        env_switches_reread();
        terrain_native_diag_reset_for_tests();
        terrain_native_diag_emit_reset_for_tests();
        terrain_native_diag_build_reset_for_tests();
        g_walks.clear();
        // All hooks start null and just the walk hook is filled in, so the walk record is the one
        // service call these tests observe.
        NativeUiServices ops = {};
        ops.glitch_mark_record_walk = record_walk;
        native_ui_services_set_ops(&ops);
        tb_level();
        // The frame number that most expected lines carry. Builds do not advance it here; a test
        // that needs another frame sets it by hand.
        tindrel_frame = 4321;
    }
    void TearDown() override
    {
        for (const char *s : SWITCHES)
            unsetenv(s);
        env_switches_reread();
        terrain_native_diag_reset_for_tests();
        terrain_native_diag_emit_reset_for_tests();
        terrain_native_diag_build_reset_for_tests();
        // Takes away the clock that the timers test installs, so that no later test is timed by
        // g_clock_us.
        terrain_native_diag_set_clock_for_tests(nullptr);
        native_ui_services_set_ops(nullptr);
        terrain_inter_active = false;
        terrain_native_cache_reset();
        terrain_native_build_reset_for_tests();
    }
    // Runs one build with group -1 and returns what it wrote to stderr. Google Test allows one
    // stderr capture at a time, so this must not be called inside another capture; tests that need
    // another group capture for themselves.
    static std::string build(void)
    {
        testing::internal::CaptureStderr();
        terrain_native_build(gf_cpu(), -1);
        return testing::internal::GetCapturedStderr();
    }
};

TEST_F(TerrainBuildDiag, CamdbgPrintsTheCameraLineOfEveryBuild)
{
    const GameProfile &gp = game_profile();
    EXPECT_EQ(build().find("[cam f="), std::string::npos) << "off by default";
    setenv("TINDREL_TERRAIN_CAMDBG", "1", 1);
    env_switches_reread();
    // The high half 0xFFF0 is -16 as a signed 16-bit number, the expected pitch. The low half
    // 0x0123 is there to show up if the wrong half is read.
    gf_write32(gp.camera_angles, 0xFFF00123u);     // pitch: the high half, signed
    // Here the low half counts: 0xFF00 is -256 as a signed 16-bit number, the expected yaw, and
    // 0x1234 must not appear.
    gf_write32(gp.camera_angles + 4, 0x1234FF00u); // yaw: the low half, signed
    std::string out = build();
    EXPECT_NE(out.find("[cam f=4321] pos=(0, 16000, 16000) yaw=-256 pitch=-16 sub=0\n"),
              std::string::npos)
        << out;
    // The in-between flag is a global that the build reads for sub=; it is cleared right after the
    // one build that needs it, before the check.
    terrain_inter_active = true;
    out = build();
    terrain_inter_active = false;
    EXPECT_NE(out.find(" sub=1\n"), std::string::npos) << out;
}

TEST_F(TerrainBuildDiag, EveryBuildHandsItsWalkRecordToTheGlitchMarks)
{
    gf_terrain_sector_table({gf_terrain_sector(tb_sector(500, 200, 0, 4))});
    gf_terrain_visibility(0, 0xFF);
    terrain_native_build(gf_cpu(), -1);
    // An assertion that ends the test, since the lines below index the first record.
    ASSERT_EQ(g_walks.size(), 1u);
    TerrainBuildStats st;
    terrain_native_build_stats(&st);
    const NativeWalkCensus &w = g_walks[0];
    EXPECT_EQ(w.zero, 0.0f);
    EXPECT_EQ(w.frame, 4321u);
    EXPECT_EQ(w.sectors, 1);
    // The record is compared with the build's own statistics instead of a fixed number, and the
    // next check rules out that both are merely zero.
    EXPECT_EQ(w.tris, (int32_t)st.tris);
    EXPECT_GT(w.tris, 0);
    EXPECT_EQ(w.occluded, (int32_t)st.occluded);
    EXPECT_EQ(w.inter, 0);
    terrain_native_build(gf_cpu(), -1);
    EXPECT_EQ(g_walks.size(), 2u);
}

TEST_F(TerrainBuildDiag, BincheckMarksAVisibleSectorWhoseHpVerdictsDiffer)
{
    // Sectors 0 and 1 visible and drawing HP, sector 2 hidden (drawn under ALLVIS); the game's
    // list names sector 0 (its low bits set) and one address of no sector.
    std::vector<uint32_t> at;
    for (uint32_t i = 0; i < 3; i++)
        at.push_back(gf_terrain_sector(tb_sector(500 + 10 * i, 200, 0, 4)));
    gf_terrain_sector_table(at);
    gf_terrain_visibility(0, 0xFF);
    gf_terrain_visibility(1, 0xFF);
    // The injected list is four words: sector 0's address with its low two bits set, an address
    // that matches no sector, the ending zero, and sector 1's address. Two entries stand before
    // the zero, which gives hpList=2, and sector 1 has to come out as not listed.
    const uint32_t list = psx_runtime_g_velk_image_base + 0x1C00;
    gf_write32(list, at[0] | 3);
    gf_write32(list + 4, 0x80123450u);
    gf_write32(list + 8, 0);
    gf_write32(list + 12, at[1]); // after the end
    setenv("TINDREL_TERRAIN_ALLVIS", "1", 1);
    // The value is the first of two frames that print: 4319 stays silent, 4320 and 4321 print, and
    // 4322 is silent again.
    setenv("TINDREL_TERRAIN_BINCHECK", "4320", 1);
    env_switches_reread();
    tindrel_frame = 4319;
    EXPECT_EQ(build().find("[bincheck"), std::string::npos) << "before the frame";
    EXPECT_EQ(build().find("[terrain-vis]"), std::string::npos) << "before the frame";
    for (uint32_t f : {4320u, 4321u}) {
        tindrel_frame = f;
        const std::string out = build();
        EXPECT_NE(out.find("[bincheck-hdr] frame=" + std::to_string(f) + " hpList=2\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("[terrain-vis] frame=" + std::to_string(f) +
                           " mode=allvis admitted=3 of 3\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("[bincheck] s=0 nativeHP=1 listHP=1 vis=1 flags=0000 cbin=500.0 rad=200\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("[bincheck] s=1 nativeHP=1 listHP=0 vis=1 "), std::string::npos) << out;
        EXPECT_NE(out.find("[bincheck] s=2 nativeHP=1 listHP=0 vis=0 "), std::string::npos) << out;
        // Just one of the three sectors is marked. Sector 0 has both verdicts at 1; sectors 1 and
        // 2 both have nativeHP=1 against listHP=0, but sector 2 has vis=0, and a sector the game
        // hides is not reported as a mismatch.
        size_t n = 0;
        for (size_t p = out.find(" MISMATCH"); p != std::string::npos; p = out.find(" MISMATCH", p + 1))
            n++;
        EXPECT_EQ(n, 1u) << out;
        EXPECT_NE(out.find("s=1 nativeHP=1 listHP=0 vis=1 flags=0000 cbin=510.0 rad=200 MISMATCH\n"),
                  std::string::npos)
            << out;
    }
    tindrel_frame = 4322;
    EXPECT_EQ(build().find("[bincheck"), std::string::npos) << "after the two frames";
}

// Each case runs five builds on an unchanging frame number, so the limit has to be counted in
// builds, not in frames. Five is more than the largest count asked for, three, which shows that
// the output stops.
TEST_F(TerrainBuildDiag, FardbgRunsForTheChosenNumberOfBuilds)
{
    gf_terrain_sector_table({gf_terrain_sector(tb_sector(500, 200, 0, 4))});
    gf_terrain_visibility(0, 0xFF);
    const struct {
        const char *first, *builds, *lean;
        uint32_t frame;
        int headers;
    } cases[] = {
        {"1", "3", nullptr, 10, 3}, // from the first build, three builds
        {"1", nullptr, nullptr, 10, 1}, // one build by default
        {"1", "0", nullptr, 10, 1},     // at least one
        {"20", "2", nullptr, 10, 0},    // not before its frame
        {"20", "2", "1", 20, 2},        // lean: no primitive or triangle lines
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.first) + " " + (c.builds ? c.builds : "-"));
        // Starts the count of far debug builds anew; without it the first case would use up the
        // run and the following ones would print nothing.
        terrain_native_build_reset_for_tests();
        // A null in a case means the switch is not set at all, so the values of the case before
        // must go first. Otherwise the second case would still see a count of 3 instead of the
        // default.
        for (const char *s : SWITCHES)
            unsetenv(s);
        setenv("TINDREL_TERRAIN_FARDBG", c.first, 1);
        if (c.builds) setenv("TINDREL_TERRAIN_FARDBG_N", c.builds, 1);
        if (c.lean) setenv("TINDREL_TERRAIN_FARDBG_LEAN", c.lean, 1);
        env_switches_reread();
        tindrel_frame = c.frame;
        std::string out;
        for (int i = 0; i < 5; i++)
            out += build();
        // Headers count builds, section ends count how often sector 0 was finished, and the
        // triangle lines are the part that lean mode leaves out. One sector gives one section end
        // for each header.
        size_t headers = 0, tris = 0, sectors = 0;
        for (size_t p = out.find("[fardbg-hdr] frame="); p != std::string::npos;
             p = out.find("[fardbg-hdr] frame=", p + 1))
            headers++;
        for (size_t p = out.find("[fardbg-tri] s=0 "); p != std::string::npos;
             p = out.find("[fardbg-tri] s=0 ", p + 1))
            tris++;
        for (size_t p = out.find("[fardbg-secend] s=0 "); p != std::string::npos;
             p = out.find("[fardbg-secend] s=0 ", p + 1))
            sectors++;
        EXPECT_EQ(headers, (size_t)c.headers) << out;
        EXPECT_EQ(sectors, (size_t)c.headers) << out;
        // The cases that get here all run on frame 10, so the header text can be fixed; the case
        // on frame 20 is the lean one and is checked separately.
        if (c.headers && !c.lean) {
            EXPECT_GT(tris, 0u);
            EXPECT_NE(out.find("[fardbg-hdr] frame=10 walk=0 sub=0 "), std::string::npos) << out;
        }
        if (c.lean) {
            EXPECT_EQ(tris, 0u);
        }
    }
}

} // namespace

// Runs nearly all emission diagnostics at once and checks them by count: 20 sectors with four LP
// and four HP faces give 160 face lines, 80 face-map lines and 20 bin lines. The second half
// checks which of them stop and which go on.
TEST_F(TerrainBuildDiag, EmissionLinesOverASmallFixture)
{
    // Twenty sectors (the bin lines need more than 19 positions) drawing HP, and LP as the
    // handoff partner (faithful LOD off) with admission off, so every LP face meets LP keep.
    std::vector<uint32_t> at;
    for (uint32_t i = 0; i < 20; i++)
        at.push_back(gf_terrain_sector(tb_sector(500 + 10 * i, 200, 4, 4)));
    gf_terrain_sector_table(at);
    // Everything is switched on before the first build, since far debug and the face map print for
    // one build only, and the bin lines count sectors from the start of the run.
    set_switches({{"TINDREL_TERRAIN_ALLVIS", "1"},
                  {"TINDREL_TERRAIN_LOD_FAITHFUL", "0"},
                  {"TINDREL_TERRAIN_LP_ADMIT", "0"},
                  {"TINDREL_TERRAIN_FARDBG", "1"},
                  {"TINDREL_TERRAIN_FARDBG_LEAN", "1"},
                  {"TINDREL_TERRAIN_FACEMAP", "4321"},
                  {"TINDREL_TERRAIN_NEARCEN", "1"},
                  {"TINDREL_TERRAIN_BINDBG", "1"},
                  {"TINDREL_TERRAIN_CALDBG", "1"}});
    std::string out = build();
    TerrainBuildStats st;
    terrain_native_build_stats(&st);
    EXPECT_EQ(count_of(out, "[fardbg-face] s="), 160u) << "four LP and four HP faces a sector";
    // One match a sector: LP faces print p=0 and HP faces p=1, so this counts the HP face 0 of
    // each of the 20 sectors, with identical state in all of them.
    EXPECT_EQ(count_of(out, " p=1 f=0 q=1 fb=0 fr=1 fogRef=16000 abe=0 half=0 dlt=0 cl=0,0 "), 20u)
        << out;
    EXPECT_NE(out.find("[fardbg-face] s=0 p=1 f=0 q=1 fb=0 fr=1 fogRef=16000 abe=0 half=0 dlt=0 "
                       "cl=0,0 tp=0,0 bpp=16 c0="),
              std::string::npos)
        << out;
    EXPECT_EQ(count_of(out, "[fardbg-drop] s=0 p=0 f="), 4u) << out;
    // Equal counts mean that no face was dropped for another reason than lpfar.
    EXPECT_EQ(count_of(out, "[fardbg-drop] "), count_of(out, " r=lpfar\n")) << out;
    EXPECT_EQ(count_of(out, "[facemap] s="), 80u) << "LP faces only";
    EXPECT_NE(out.find("[facemap] s=0 f=0 q=1 gf=0 flr=0 fb=0 fr=1 secdraw=1 v0="), std::string::npos)
        << out;
    EXPECT_NE(out.find("[facemap-hdr] frame=4321 ofx=256.00 ofy=120.00 H=256 nolod=0 "
                       "fogRefBase=16000\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[nearcen] frame=4321 nearFaces=0 subTris=0 terrainTris=" +
                       std::to_string(st.tris) + " sectors=20\n"),
              std::string::npos)
        << out;
    // Makes the terrainTris check above mean something, as a build that drew nothing would match
    // with a zero.
    EXPECT_GT(st.tris, 0u);
    EXPECT_EQ(count_of(out, "[bindbg] f=4321 sec="), 20u);
    EXPECT_NE(out.find("[bindbg] f=4321 sec=0 flags=0000 cbin=500 r=200 m3=[500..500] lodThr=4000 "
                       "hp=1 lp=1 fill=0\n"),
              std::string::npos)
        << out;
    // Every HP face is front-facing, none in the (empty) queue: the smallest sum is 4 x 500.
    const TerrainCalCensus *cal = terrain_native_cal_census();
    EXPECT_EQ(cal->queue_cells, 0u);
    EXPECT_EQ(cal->min_sum, 2000.0);
    EXPECT_EQ(cal->max_sum, 0.0);

    // Far debug and the face map are done; the bin lines stop at 200 sectors in the run.
    out.clear();
    // The first build printed 20 bin lines, so 180 remain of the 200. Twelve builds of 20 sectors
    // would print 240: nine builds use up the rest and the last three print none. The near census
    // has no such limit and prints for all twelve.
    for (int i = 0; i < 12; i++)
        out += build();
    EXPECT_EQ(count_of(out, "[fardbg-"), 0u);
    EXPECT_EQ(count_of(out, "[facemap"), 0u);
    EXPECT_EQ(count_of(out, "[bindbg]"), 180u);
    EXPECT_EQ(count_of(out, "[nearcen]"), 12u);
}

// Three line kinds with different frame windows run over the same six frames. Kept LP starts at
// 4320 and lasts four frames, the back-face lines start at 4321 and last two, and far debug takes
// the single build of 4322.
TEST_F(TerrainBuildDiag, KeptLpAndBackFaceLinesOnTheirFrames)
{
    // One sector whose LP quads wind backwards (drawn as LP only), one drawing HP with LP as
    // its kept handoff partner.
    GfTerrainSector back = tb_sector(500, 200, 4, 0);
    // Exchanging the two middle corners reverses the winding but keeps the same four points, so
    // the faces are culled for their direction and not for where they lie.
    for (GfLpFace &f : back.lp_faces)
        std::swap(f.v[1], f.v[2]);
    gf_terrain_sector_table({gf_terrain_sector(back), gf_terrain_sector(tb_sector(600, 200, 4, 4))});
    // The back-face value is a first frame followed by a pixel box, left, top, right, bottom; this
    // box spans 512 by 256 pixels and takes in all four faces of sector 0.
    set_switches({{"TINDREL_TERRAIN_ALLVIS", "1"},
                  {"TINDREL_TERRAIN_LOD_FAITHFUL", "0"},
                  {"TINDREL_TERRAIN_LP_ADMIT", "0"},
                  {"TINDREL_TERRAIN_LPKEEP", "1"},
                  {"TINDREL_TERRAIN_LPKEEPDBG", "4320"},
                  {"TINDREL_TERRAIN_CULLDBG", "4321,0,0,511,255"},
                  {"TINDREL_TERRAIN_FARDBG", "4322"}});
    // Far debug's one build (frame 4322) names the culled faces' rule.
    const struct {
        // Each number is 0 or 4 because each sector has four LP faces: sector 1 supplies the kept
        // lines, sector 0 the culled ones. On frame 4322 the windows overlap and all three kinds
        // print.
        uint32_t frame;
        size_t lpkeep, culldbg, nclip;
    } cases[] = {{4319, 0, 0, 0}, {4320, 4, 0, 0}, {4321, 4, 4, 0},
                 {4322, 4, 4, 4}, {4323, 4, 0, 0}, {4324, 0, 0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.frame);
        tindrel_frame = c.frame;
        const std::string out = build();
        EXPECT_EQ(count_of(out, "[lpkeep] s=1 "), c.lpkeep) << out;
        EXPECT_EQ(count_of(out, "[culldbg] s=0 "), c.culldbg) << out;
        EXPECT_EQ(count_of(out, "[culldbg]"), c.culldbg) << "the kept faces face the camera";
        EXPECT_EQ(count_of(out, "[fardbg-drop] s=0 p=0 f="), c.nclip) << out;
        EXPECT_EQ(count_of(out, " r=nclip\n"), c.nclip) << out;
        if (c.lpkeep) {
            EXPECT_NE(out.find("[lpkeep] s=1 f=0 q=1 gf=0 v0=600,1050,1050 v1=600,1030,1050 "),
                      std::string::npos)
                << out;
        }
        if (c.culldbg) {
            // The pattern ends at the minus sign: the sign of the winding value is what culls the
            // face, and its size is left open.
            EXPECT_NE(out.find("[culldbg] s=0 f=0 hp=0 q=1 flip=0 abe=0 w3=00000000 nclip=-"),
                      std::string::npos)
                << out;
        }
    }
    // A box away from the faces prints none of them.
    terrain_native_diag_emit_reset_for_tests();
    set_switches({{"TINDREL_TERRAIN_CULLDBG", "4321,0,0,10,10"}});
    tindrel_frame = 4321;
    EXPECT_EQ(count_of(build(), "[culldbg]"), 0u);
}

// Calls the census directly, with no build. The first two flags sort a quad as near or excluded,
// and one with neither counts as lq: 50 near, 30 excluded, and 200 - 50 - 30 = 120. The other two
// count quads queued and deferred: 150 + 1 = 151 and 40 + 1 = 41.
TEST_F(TerrainBuildDiag, NearCensusPrintsEvery200Quads)
{
    setenv("TINDREL_TERRAIN_NEARDBG", "1", 1);
    env_switches_reread();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 199; i++)
        terrain_native_diag_near(i < 50, i >= 50 && i < 80, i < 150, i < 40);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    // This is the 200th quad and completes the window. The next call is near, yet the line says
    // near=50 and not 51, so the window is printed and emptied before that quad counts.
    terrain_native_diag_near(0, 0, 1, 1);
    terrain_native_diag_near(1, 0, 0, 0); // a new window
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[neardbg] visible straddling quads: near=50 excl=30 lq=120  queue: 41/151 "
              "deferred\n");
}

TEST_F(TerrainBuildDiag, CacheAndOcclusionWindowsOf120Builds)
{
    gf_terrain_sector_table({gf_terrain_sector(tb_sector(500, 200, 0, 4))});
    gf_terrain_visibility(0, 0xFF);
    set_switches({{"TINDREL_TERRAIN_CACHE_DBG", "1"}, {"TINDREL_TERRAIN_OCCL_DBG", "1"}});
    std::string out;
    // Stops one build short of 240, so that the second window is still open and its line can be
    // checked by itself below. One sector looked up once a build gives 119 lookups in the first
    // 119 builds: one miss, then 118 hits.
    for (int i = 0; i < 239; i++)
        out += build();
    TerrainBuildStats st;
    terrain_native_build_stats(&st);
    EXPECT_EQ(count_of(out, "[ter-cache]"), 1u) << out;
    // Printed as the 120th build begins: the first 119 builds' lookups.
    EXPECT_NE(out.find("[ter-cache] hit=118 miss=1\n"), std::string::npos) << out;
    // The triangle count can be taken from the last build, because the same level is drawn each
    // time and all builds give the same number.
    EXPECT_NE(out.find("[ter-occl f=4321] sectors-culled=0/window last-tris=" +
                       std::to_string(st.tris) + "\n"),
              std::string::npos)
        << out;
    // The 240th build closes the second window, builds 120 to 239. The sector has been cached
    // since the first build, so all 120 lookups hit.
    out = build();
    EXPECT_NE(out.find("[ter-cache] hit=120 miss=0\n"), std::string::npos) << out;
    EXPECT_EQ(count_of(out, "[ter-occl"), 1u) << out;
}

TEST_F(TerrainBuildDiag, TimersReportOnceTheClockPassesASecond)
{
    gf_terrain_sector_table({gf_terrain_sector(tb_sector(500, 200, 0, 4)),
                             gf_terrain_sector(tb_sector(520, 200, 0, 4))});
    gf_terrain_visibility(0, 0xFF);
    gf_terrain_visibility(1, 0xFF);
    setenv("TINDREL_TERRAIN_TIMERS", "1", 1);
    env_switches_reread();
    g_clock_us = 0;
    terrain_native_diag_set_clock_for_tests(test_clock);
    std::string out = build() + build();
    EXPECT_EQ(out.find("[terrain-tt"), std::string::npos) << "within the second";
    // Two builds at 10 us a read stay far below a second. Moving the clock by a whole second makes
    // the third build report, and its line covers all three: presents=3.
    g_clock_us += 1000000;
    out = build();
    TerrainBuildStats st;
    terrain_native_build_stats(&st);
    // Both sectors are built alike, so each has half of a build's triangles. The report averages
    // over the window, and as the three builds are equal the average is the count of one build.
    const std::string tris = std::to_string(st.tris / 2) + "tri";
    EXPECT_EQ(out.rfind("[terrain-tt f=4321] presents=3 nvis avg=2 max=2 walk avg=", 0), 0u) << out;
    EXPECT_NE(out.find(" | top s"), std::string::npos) << out;
    EXPECT_EQ(count_of(out, "us/" + tris), 2u) << "both sectors, their triangles a build: " << out;
    EXPECT_NE(out.find("tri  (per-present avgs over window)\n"), std::string::npos) << out;
    EXPECT_EQ(build().find("[terrain-tt"), std::string::npos) << "a new window";
}

// The line needs frame 1800 or later and prints once. Sector 1 alone is visible, which gives one
// candidate, one visible sector and none missing; group=-1 is the group that build() passes.
TEST_F(TerrainBuildDiag, VisibilityCensusOnceAfterFrame1799)
{
    gf_terrain_sector_table({gf_terrain_sector(tb_sector(500, 200, 0, 4)),
                             gf_terrain_sector(tb_sector(520, 200, 0, 4))});
    gf_terrain_visibility(1, 0xFF);
    setenv("TINDREL_TERRAIN_VISDBG", "1", 1);
    env_switches_reread();
    tindrel_frame = 1799;
    EXPECT_EQ(build().find("[terrain-vis]"), std::string::npos);
    tindrel_frame = 1800;
    const std::string out = build();
    EXPECT_EQ(out.rfind("[terrain-vis] frame=1800 group=-1 occCnt=0 candidates=1  vis4:3=1 "
                        "missingFromCandidates=0  n=2 (sectors=2 ws=0)\n", 0),
              0u)
        << out;
    EXPECT_EQ(build().find("[terrain-vis]"), std::string::npos) << "once";
}

TEST_F(TerrainBuildDiag, GapMapMarksTheCellsTheNativeTrianglesMiss)
{
    // The game drew one quad over the screen's left half; the native side two triangles of it.
    TerrainCapturePrim quad = {};
    quad.vertex_count = 4;
    const float qx[4] = {0, 256, 0, 256}, qy[4] = {0, 0, 256, 256};
    memcpy(quad.x, qx, sizeof qx);
    memcpy(quad.y, qy, sizeof qy);
    TerrainTri halves[3] = {};
    // The quad's corners run top left, top right, bottom left, bottom right. The first triangle
    // takes corners 0, 1, 2 and the second 1, 2, 3, so together they cover the quad exactly.
    const float tx[2][3] = {{0, 256, 0}, {256, 0, 256}}, ty[2][3] = {{0, 0, 256}, {0, 256, 256}};
    for (int t = 0; t < 2; t++)
        for (int k = 0; k < 3; k++)
            halves[t].x[k] = tx[t][k], halves[t].y[k] = ty[t][k];
    // A native triangle on the right half the game did not draw, and one far off screen.
    const float ox[3] = {300, 400, 300}, oy[3] = {10, 10, 100};
    memcpy(halves[2].x, ox, sizeof ox);
    memcpy(halves[2].y, oy, sizeof oy);
    // The first half with one corner pulled out to x = 5000. Such a triangle is left out of the
    // map and counted as skipped, so the cells of the first half show as gaps although it would
    // cover them.
    TerrainTri giant = halves[0];
    giant.x[1] = 5000;
    // One column more than the map is wide, for the zero that ends each row; the rows are appended
    // as C strings below.
    static char map[TERRAIN_GAP_ROWS][TERRAIN_GAP_COLUMNS + 1];
    // Cell (0, 0) lies in the quad's first triangle, cell (31, 35) in its second, cell (42, 2)
    // in the native-only triangle, cell (63, 0) in nothing.
    const struct {
        const char *name;
        std::vector<TerrainTri> tris;
        uint32_t skipped;
        char first, second, extra;
    } cases[] = {
        {"both halves", {halves[0], halves[1]}, 0, '.', '.', ' '},
        {"second half missing", {halves[0]}, 0, '.', '#', ' '},
        {"a native-only triangle", {halves[0], halves[1], halves[2]}, 0, '.', '.', 'o'},
        {"a giant first half skipped", {halves[1], giant}, 1, '#', '.', ' '},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at a value no case expects, which proves that the call writes the count even when
        // nothing was skipped.
        uint32_t skipped = 99;
        const uint32_t gaps =
            terrain_native_gap_map(&quad, 1, c.tris.data(), (uint32_t)c.tris.size(), map, &skipped);
        EXPECT_EQ(skipped, c.skipped);
        std::string all;
        for (const auto &row : map)
            all += row;
        // Fails if a row ends early: 36 rows of 64 cells have to give 2304 characters.
        EXPECT_EQ(all.size(), 64u * 36u);
        EXPECT_EQ(gaps, (uint32_t)count_of(all, "#"));
        EXPECT_EQ(gaps == 0, c.first != '#' && c.second != '#');
        EXPECT_EQ(map[0][0], c.first);
        // The array is indexed row first, so cell (31, 35) of the comment above is map[35][31].
        EXPECT_EQ(map[35][31], c.second);
        EXPECT_EQ(map[2][42], c.extra);
        EXPECT_EQ(map[0][63], ' ');
    }
}

TEST_F(TerrainBuildDiag, SectorDumpOnceWithItsRowsMapAndPixelBox)
{
    gf_terrain_sector_table({gf_terrain_sector(tb_sector(500, 200, 0, 4))});
    gf_terrain_visibility(0, 0xFF);
    // Three boxes: one over the whole picture, which lists each native triangle of the sector; one
    // with a number missing, which is taken as no box; and one away from the sector's triangles.
    const struct {
        const char *pixbox;
        bool lines;
    } cases[] = {{"0,0,511,255", true}, {"0,0,511", false}, {"400,200,500,250", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pixbox);
        // The dump prints once in a run, so each case has to arm it again.
        terrain_native_diag_build_reset_for_tests();
        set_switches({{"TINDREL_TERRAIN_SECTORDUMP", "1"},
                      {"TINDREL_TERRAIN_VERIFY_FRAME", "4321"},
                      {"TINDREL_TERRAIN_PIXBOX", c.pixbox}});
        tindrel_frame = 4320;
        EXPECT_EQ(build().find("[sectordump]"), std::string::npos) << "before the frame";
        tindrel_frame = 4321;
        const std::string out = build();
        TerrainBuildStats st;
        terrain_native_build_stats(&st);
        uint32_t nprims = 0;
        terrain_native_captured(&nprims);
        EXPECT_EQ(out.rfind("\n[sectordump] frame=4321  visible=1  nativeTris=" +
                                std::to_string(st.tris) + "  capturedPrims=" +
                                std::to_string(nprims) + "\n",
                            0),
                  0u)
            << out;
        EXPECT_NE(out.find("  vi   flags nHP  nLpV  nLpF  nHpV  nHpF  tris vfront  m3[min..max]  "
                           "tier       screen-bbox"),
                  std::string::npos)
            << out;
        // The row of sector 0 under the heading above: flags 0000, nHP 2, no LP vertices or faces,
        // 36 HP vertices and 4 HP faces.
        EXPECT_NE(out.find("  0    0000  2       0     0    36     4 "), std::string::npos) << out;
        EXPECT_NE(out.find("    500..500    HP       "), std::string::npos) << out;
        EXPECT_NE(out.find("  gap cells (PSX-covered, native-missing): 0 / 2304\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(count_of(out, "[pixbox-nat] s=0 f="), c.lines ? st.tris : 0u) << out;
        // Still frame 4321, so this shows that the dump stops because it has been printed and not
        // because the frame has passed.
        EXPECT_EQ(build().find("[sectordump]"), std::string::npos) << "once";
    }
}

TEST_F(TerrainBuildDiag, VisibilityLinesOfEveryModeOnTheBincheckFrames)
{
    // Four sectors, 0, 2 and 3 shown by the game; group 0 lists sectors 2 and 1.
    std::vector<uint32_t> at;
    for (uint32_t i = 0; i < 4; i++)
        at.push_back(gf_terrain_sector(tb_sector(500 + 10 * i, 200, 0, 4)));
    gf_terrain_sector_table(at);
    for (uint32_t i : {0u, 2u, 3u})
        gf_terrain_visibility(i, 0xFF);
    gf_terrain_occ_groups({{2, 1, 0xFF}});
    set_switches({{"TINDREL_TERRAIN_BINCHECK", "4321"}});
    // A copy of the current profile with one field changed; it lives outside the loop and is taken
    // out of use before the test ends.
    GameProfile wide = game_profile();
    wide.terrain_wide_vis_game = 1;
    const struct {
        const char *name;
        int frustum, widened, wide_game;
        const char *line;
    } cases[] = {
        {"game", 0, 0, 0, "[terrain-vis] frame=4321 mode=game admitted=3 of 4\n"},
        {"frustum", 1, 0, 0, "[terrain-vis] frame=4321 mode=frustum admitted=4 of 4 wx=1.0000 wy=1.0000\n"},
        {"group", 0, 1, 0, "[terrain-vis] frame=4321 mode=game(occ-group) admitted=2 of 4\n"},
        {"widened, the game's table", 0, 1, 1,
         "[terrain-vis] frame=4321 mode=game admitted=3 of 4\n"
         "[vis-aspect-indep] frame=4321 group=0 wideCandidates=2 dropped=1 kept=1\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        native_set_terrain_visibility(c.frustum);
        native_set_aspect(c.widened ? 16.0f / 9.0f : 0.0f);
        game_profile_set_for_test(c.wide_game ? &wide : nullptr);
        testing::internal::CaptureStderr();
        // Group 0 instead of the -1 that build() passes, since the widened cases need a group to
        // look up.
        terrain_native_build(gf_cpu(), 0);
        const std::string out = testing::internal::GetCapturedStderr();
        const size_t at_line = out.find("[terrain-vis]");
        ASSERT_NE(at_line, std::string::npos) << out;
        // Compares just as many characters as the expected text has, from the first visibility
        // line on. The last case thereby checks that its second line follows directly.
        EXPECT_EQ(out.substr(at_line, strlen(c.line)), c.line) << out;
        EXPECT_EQ(count_of(out, "[vis-aspect-indep]"), c.wide_game ? 1u : 0u) << out;
    }
    // TearDown does not touch the profile, the visibility mode or the aspect, so they are put back
    // here.
    game_profile_set_for_test(nullptr);
    native_set_terrain_visibility(0);
    native_set_aspect(0);
}
