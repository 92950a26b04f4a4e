// The frame build's diagnostics on a guest level: the CAMDBG camera line of every build (the
// guest's position words, signed angle halves, the in-between flag) and the walk census record
// handed to the glitch marks after every build.
#include "core/host/base/env_switches.h"
#include "core/host/base/workpool.h"
#include "core/native/game_profile.h"
#include "core/native/native_ui_services.h"
#include "core/native/paths/terrain_anim.h"
#include "core/native/paths/terrain_build.h"
#include "core/native/paths/terrain_cache.h"
#include "core/runtime/vbl.h"
#include "tests/core/native/paths/terrain_build_fixture.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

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
        unsetenv("TINDREL_TERRAIN_CAMDBG");
        env_switches_reread();
        g_walks.clear();
        NativeUiServices ops = {};
        ops.glitch_mark_record_walk = record_walk;
        native_ui_services_set_ops(&ops);
        tb_level();
        tindrel_frame = 4321;
    }
    void TearDown() override
    {
        unsetenv("TINDREL_TERRAIN_CAMDBG");
        env_switches_reread();
        native_ui_services_set_ops(nullptr);
        terrain_inter_active = false;
        terrain_native_cache_reset();
        terrain_native_build_reset_for_tests();
    }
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
    gf_write32(gp.camera_angles, 0xFFF00123u);     // pitch: the high half, signed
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

} // namespace
