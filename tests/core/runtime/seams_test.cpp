// The runtime's upward tables: without a table every seam gives its idle answers, a registered
// entry is the one called, and a null entry in a registered table keeps the idle answer.
#include "core/runtime/cd.h"
#include "core/runtime/memory.h"
#include "core/runtime/mods_services.h"
#include "core/runtime/native_services.h"
#include "core/runtime/psxtrace_schedule.h"
#include "core/runtime/refx_sound_pads.h"
#include "core/runtime/sdk.h"
#include "recomp/src/psx_runtime.h"
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

const uint32_t BUF = 0x80100000;

void unregister_all()
{
    sdk_spu_set_ops(nullptr);
    sdk_pad_set_ops(nullptr);
    native_services_set_ops(nullptr);
    mods_services_set_ops(nullptr);
    psxtrace_schedule_set_ops(nullptr);
    cd_game_hooks_set(nullptr);
    cd_overlay_set_ops(nullptr);
}

class Seams : public testing::Test {
  protected:
    CPUState *cpu = psx_cpu_context();
    void SetUp() override
    {
        psx_cpu_reset(cpu);
        sdk_reset();
        unregister_all();
    }
    void TearDown() override { unregister_all(); }
    uint8_t *ram(uint32_t addr) { return psx_ram_base() + (addr & 0x1FFFFF); }
};

TEST_F(Seams, WithoutTablesEverySeamAnswersIdle)
{
    // The absent SPU: a read fills the guest buffer with zeros and reports its length.
    memset(ram(BUF), 0xAB, 64);
    cpu->gpr[4] = BUF, cpu->gpr[5] = 64;
    psyq_SpuRead(cpu);
    EXPECT_EQ(cpu->gpr[2], 64u);
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(ram(BUF)[i], 0) << "byte " << i;
    cpu->gpr[4] = 1;
    psyq_SpuGetKeyStatus(cpu);
    EXPECT_EQ(cpu->gpr[2], 0u) << "no voice is keyed";
    cpu->gpr[4] = 1;
    psyq_SpuIsTransferCompleted(cpu);
    EXPECT_EQ(cpu->gpr[2], 1u);
    EXPECT_EQ(sdk_spu_set_mute(1), 0);
    EXPECT_EQ(sdk_spu_set_mute(0), 0) << "the absent SPU's mute stays off";
    sdk_xa_set_gain_override(0.0f);
    sdk_spu_hold_capture(1);
    sdk_spu_hold_capture(0);

    // No pad in either port.
    for (uint32_t port : {0x00u, 0x10u}) {
        cpu->gpr[4] = port;
        psyq_PadGetState(cpu);
        EXPECT_EQ(cpu->gpr[2], 0u) << "port " << port;
    }

    // An idle native renderer keeps every packet and isolates nothing.
    const NativeServices *n = native_services();
    EXPECT_EQ(n->render_path_isolating_for_ot(), 0);
    EXPECT_EQ(n->render_path_filter_prim(0x80012345u), 1);

    // No mod system: the empty tag, no override plays, no custom song.
    const ModServices *m = mods_services();
    EXPECT_STREQ(m->mods_modset_tag(), "");
    EXPECT_EQ(m->musicwav_start_track(3, 100), 0);
    double loop = -1.0;
    EXPECT_EQ(m->custom_level_music(10, &loop), nullptr);
    EXPECT_EQ(loop, 0.0);

    // No reference schedule: inactive, and outside every known range.
    const PsxtraceScheduleOps *s = psxtrace_schedule();
    EXPECT_EQ(s->psxtrace_schedule_active(), 0);
    int known = 1;
    EXPECT_EQ(s->psxtrace_padcmd_vblank(5, &known), 1);
    EXPECT_EQ(known, 0);
    uint32_t seed = 7;
    EXPECT_EQ(s->psxtrace_answer_srand(&seed), 0);

    // A game with no CD state block, overlays, music or loads.
    const CdGameHooks *g = cd_game_hooks();
    EXPECT_EQ(g->cd_state_address, 0u);
    EXPECT_EQ(g->overlay_load_address, 0u);
    EXPECT_EQ(g->raw_threshold(), 0xFFFFFFFFu);
    EXPECT_EQ(g->load_in_progress(), 0);
    EXPECT_EQ(g->music_lookup(cpu, 100, 1).track, -1);
}

int s_calls;
int pad_stable(int)
{
    s_calls++;
    return 6;
}
int keep_none(uint32_t)
{
    s_calls++;
    return 0;
}
const char *tag_mod(void)
{
    s_calls++;
    return "mod@1";
}
int schedule_on(void)
{
    s_calls++;
    return 1;
}
uint32_t cap_four(void)
{
    s_calls++;
    return 4;
}

TEST_F(Seams, RegisteredEntriesAreCalledAndNullEntriesStayIdle)
{
    s_calls = 0;
    const PadOps pads = {.PadGetState = pad_stable};
    sdk_pad_set_ops(&pads);
    cpu->gpr[4] = 0;
    psyq_PadGetState(cpu);
    EXPECT_EQ(cpu->gpr[2], 6u);
    cpu->gpr[4] = 0, cpu->gpr[5] = 1, cpu->gpr[6] = 0;
    psyq_PadInfoMode(cpu);
    EXPECT_EQ(cpu->gpr[2], 0u) << "the table has no PadInfoMode: idle";

    const NativeServices native = {.render_path_filter_prim = keep_none};
    native_services_set_ops(&native);
    EXPECT_EQ(native_services()->render_path_filter_prim(0x80012345u), 0);
    EXPECT_EQ(native_services()->render_path_isolating_for_ot(), 0);

    const ModServices mods = {.mods_modset_tag = tag_mod};
    mods_services_set_ops(&mods);
    EXPECT_STREQ(mods_services()->mods_modset_tag(), "mod@1");
    EXPECT_EQ(mods_services()->musicwav_start_named("song", 1), 0);

    const PsxtraceScheduleOps sched = {.psxtrace_schedule_active = schedule_on};
    psxtrace_schedule_set_ops(&sched);
    EXPECT_EQ(psxtrace_schedule()->psxtrace_schedule_active(), 1);
    EXPECT_EQ(psxtrace_schedule()->psxtrace_ref_vblank(), 0u);

    const CdGameHooks game = {.cd_state_address = 0x80074E38u, .load_cap = cap_four};
    cd_game_hooks_set(&game);
    EXPECT_EQ(cd_game_hooks()->cd_state_address, 0x80074E38u);
    EXPECT_EQ(cd_game_hooks()->load_cap(), 4u);
    EXPECT_EQ(cd_game_hooks()->raw_threshold(), 0xFFFFFFFFu);
    EXPECT_EQ(s_calls, 5);

    // Registering null again restores the idle answers.
    unregister_all();
    EXPECT_STREQ(mods_services()->mods_modset_tag(), "");
    EXPECT_EQ(cd_game_hooks()->load_cap(), 0u);
    EXPECT_EQ(psxtrace_schedule()->psxtrace_schedule_active(), 0);
}

} // namespace
