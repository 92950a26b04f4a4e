// The frame build's diagnostics on a guest level: the CAMDBG camera line of every build (the
// guest's position words, signed angle halves, the in-between flag), the walk census record
// handed to the glitch marks after every build, and the bin check against an injected HP list.
#include "core/host/base/env_switches.h"
#include "core/host/base/workpool.h"
#include "core/native/game_profile.h"
#include "core/native/native_ui_services.h"
#include "core/native/paths/terrain_anim.h"
#include "core/native/paths/terrain_build.h"
#include "core/native/paths/terrain_cache.h"
#include "core/native/paths/terrain_diag.h"
#include "recomp/src/psx_runtime.h"
#include "core/runtime/vbl.h"
#include "tests/core/native/paths/terrain_build_fixture.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Runs terrain_native_build on a small guest level and checks what its diagnostics leave behind:
// text on stderr, caught by the fixture's build, and the census records that record_walk collects
// in g_walks. The switches named here are environment variables that the program holds once read,
// so a test sets the variable, calls env_switches_reread and then builds. The fixture clears these
// names before and after a test. The frame number in the output comes from tindrel_frame, which
// the tests set by hand.
const char *const SWITCHES[] = {"TINDREL_TERRAIN_CAMDBG",    "TINDREL_TERRAIN_BINCHECK",
                                "TINDREL_TERRAIN_ALLVIS",    "TINDREL_TERRAIN_FARDBG",
                                "TINDREL_TERRAIN_FARDBG_N",  "TINDREL_TERRAIN_FARDBG_LEAN"};

// A global because the service table takes a plain function pointer, which can't carry a test's
// own state.
std::vector<NativeWalkCensus> g_walks;

void record_walk(const NativeWalkCensus *r)
{
    g_walks.push_back(*r);
}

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
        // The re-read must follow the unsetenv calls, or switches held from an earlier test would
        // stay on.
        env_switches_reread();
        terrain_native_diag_reset_for_tests();
        g_walks.clear();
        NativeUiServices ops = {};
        ops.glitch_mark_record_walk = record_walk;
        native_ui_services_set_ops(&ops);
        tb_level();
        tindrel_frame = 4321;
    }
    void TearDown() override
    {
        for (const char *s : SWITCHES)
            unsetenv(s);
        env_switches_reread();
        terrain_native_diag_reset_for_tests();
        native_ui_services_set_ops(nullptr);
        terrain_inter_active = false;
        terrain_native_cache_reset();
        terrain_native_build_reset_for_tests();
    }
    static std::string build(void)
    {
        // googletest allows one stderr capture at a time, so build must not be called inside
        // another.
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
    // 0xFFF0 as a signed half is -16. The low half 0x0123 belongs to neither printed angle and
    // would show as 291 if the wrong half were read.
    gf_write32(gp.camera_angles, 0xFFF00123u);     // pitch: the high half, signed
    // 0xFF00 as a signed half is -256; the high half 0x1234 would show as 4660.
    gf_write32(gp.camera_angles + 4, 0x1234FF00u); // yaw: the low half, signed
    std::string out = build();
    EXPECT_NE(out.find("[cam f=4321] pos=(0, 16000, 16000) yaw=-256 pitch=-16 sub=0\n"),
              std::string::npos)
        << out;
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
    ASSERT_EQ(g_walks.size(), 1u);
    TerrainBuildStats st;
    // The census is checked against the stats of the same build, so no triangle count has to be
    // written down here.
    terrain_native_build_stats(&st);
    const NativeWalkCensus &w = g_walks[0];
    EXPECT_EQ(w.zero, 0.0f);
    EXPECT_EQ(w.frame, 4321u);
    EXPECT_EQ(w.sectors, 1);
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
    // The first argument comes back as cbin in the output: 500.0 for sector 0 and 510.0 for sector
    // 1.
    for (uint32_t i = 0; i < 3; i++)
        at.push_back(gf_terrain_sector(tb_sector(500 + 10 * i, 200, 0, 4)));
    gf_terrain_sector_table(at);
    gf_terrain_visibility(0, 0xFF);
    gf_terrain_visibility(1, 0xFF);
    const uint32_t list = psx_runtime_g_velk_image_base + 0x1C00;
    // The low bits are dropped when the list is matched, so this still counts as sector 0.
    gf_write32(list, at[0] | 3);
    // Matches no sector, yet counts as an entry: the header prints hpList=2.
    gf_write32(list + 4, 0x80123450u);
    // Zero ends the list, so the address of sector 1 behind it has no effect and sector 1 gets
    // listHP=0.
    gf_write32(list + 8, 0);
    gf_write32(list + 12, at[1]); // after the end
    setenv("TINDREL_TERRAIN_ALLVIS", "1", 1);
    // The value is the first frame to check, and the check covers that frame and the next: 4320
    // and 4321.
    setenv("TINDREL_TERRAIN_BINCHECK", "4320", 1);
    env_switches_reread();
    tindrel_frame = 4319;
    EXPECT_EQ(build().find("[bincheck"), std::string::npos) << "before the frame";
    for (uint32_t f : {4320u, 4321u}) {
        tindrel_frame = f;
        const std::string out = build();
        EXPECT_NE(out.find("[bincheck-hdr] frame=" + std::to_string(f) + " hpList=2\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("[bincheck] s=0 nativeHP=1 listHP=1 vis=1 flags=0000 cbin=500.0 rad=200\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("[bincheck] s=1 nativeHP=1 listHP=0 vis=1 "), std::string::npos) << out;
        EXPECT_NE(out.find("[bincheck] s=2 nativeHP=1 listHP=0 vis=0 "), std::string::npos) << out;
        size_t n = 0;
        for (size_t p = out.find(" MISMATCH"); p != std::string::npos; p = out.find(" MISMATCH", p + 1))
            n++;
        // Sector 1 is the one mismatch. Sector 0 agrees with the list, and sector 2 differs too
        // but is hidden (vis=0), which leaves it unmarked.
        EXPECT_EQ(n, 1u) << out;
        EXPECT_NE(out.find("s=1 nativeHP=1 listHP=0 vis=1 flags=0000 cbin=510.0 rad=200 MISMATCH\n"),
                  std::string::npos)
            << out;
    }
    tindrel_frame = 4322;
    EXPECT_EQ(build().find("[bincheck"), std::string::npos) << "after the two frames";
}

TEST_F(TerrainBuildDiag, FardbgRunsForTheChosenNumberOfBuilds)
{
    gf_terrain_sector_table({gf_terrain_sector(tb_sector(500, 200, 0, 4))});
    gf_terrain_visibility(0, 0xFF);
    // FARDBG gives the first frame and FARDBG_N the number of builds; unset or 0 counts as one
    // build.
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
        // Puts the count of builds back; without it a case would go on from what the previous one
        // had used up.
        terrain_native_build_reset_for_tests();
        for (const char *s : SWITCHES)
            unsetenv(s);
        setenv("TINDREL_TERRAIN_FARDBG", c.first, 1);
        if (c.builds) setenv("TINDREL_TERRAIN_FARDBG_N", c.builds, 1);
        if (c.lean) setenv("TINDREL_TERRAIN_FARDBG_LEAN", c.lean, 1);
        env_switches_reread();
        tindrel_frame = c.frame;
        std::string out;
        // Five builds exceed the largest limit of 3, and the frame stays fixed, so the limit
        // itself has to stop the output.
        for (int i = 0; i < 5; i++)
            out += build();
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
        // With a single sector in the table there is one end line per header.
        EXPECT_EQ(sectors, (size_t)c.headers) << out;
        if (c.headers && !c.lean) {
            EXPECT_GT(tris, 0u);
            EXPECT_NE(out.find("[fardbg-hdr] frame=10 walk=0 sub=0 "), std::string::npos) << out;
        }
        if (c.lean) EXPECT_EQ(tris, 0u);
    }
}

} // namespace
