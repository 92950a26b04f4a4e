// tests/core/host/app/frame_loop_guest.cpp: the frame loop's test game (see the header).
#include "tests/core/host/app/frame_loop_guest.h"
#include "core/host/app/display.h"
#include "core/host/app/frame_loop.h"
#include "core/host/app/session.h"
#include "core/host/app/game_host.h"
#include "core/host/base/pacer.h"
#include "core/runtime/dispatch.h"
#include "core/runtime/memory.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_runtime.h"
#include <gtest/gtest.h>

namespace {

constexpr uint32_t OT = 0x80030000u;
GuestPlan s_plan;

// Terminator, a flat triangle (4 words) and a tile (3 words), head at OT + 4.
void write_frame(CPUState *cpu)
{
    psx_write32(cpu, OT, 0x00FFFFFFu);
    psx_write32(cpu, OT + 4, (4u << 24) | ((OT + 24) & 0xFFFFFFu));
    psx_write32(cpu, OT + 8, 0x20u << 24);
    psx_write32(cpu, OT + 24, (3u << 24) | (OT & 0xFFFFFFu));
    psx_write32(cpu, OT + 28, 0x60u << 24);
}

void game_loop(CPUState *cpu)
{
    write_frame(cpu);
    for (;;) {
        cpu->gpr[4] = OT + 4;
        psyq_DrawOTag(cpu);
        // The quit comes during the VBL whose tick brings the frame counter to the mark.
        if (s_plan.quit_at_frame && tindrel_frame + 1 == s_plan.quit_at_frame) host_request_quit();
        for (int v = 0; v < (s_plan.vsyncs_per_frame > 1 ? s_plan.vsyncs_per_frame : 1); v++) {
            cpu->gpr[4] = 0;
            psyq_VSync(cpu);
        }
        if (s_plan.after_vsync) s_plan.after_vsync();
        if (s_plan.stall_at_frame && tindrel_frame == s_plan.stall_at_frame)
            pacer_sleep_until(pacer_now_ns() + s_plan.stall_ns);
    }
}

// A game stuck before its first frame: it waits VBLs and never draws, so the fast boot never
// ends. It gives up after 20 s, so a loop that cannot stop it ends as "game-returned".
void no_frame_loop(CPUState *cpu)
{
    const int64_t give_up = pacer_now_ns() + 20 * 1000000000ll;
    for (uint32_t n = 1; pacer_now_ns() < give_up; n++) {
        if (s_plan.quit_at_vsync && n == s_plan.quit_at_vsync) host_request_quit();
        cpu->gpr[4] = 0;
        psyq_VSync(cpu);
    }
}

int dispatch(CPUState *cpu, uint32_t addr)
{
    switch (addr) {
    case GUEST_NO_FRAME:
        no_frame_loop(cpu);
        return 1;
    case GUEST_GAME:
        game_loop(cpu);
        return 1;
    case GUEST_RETURNS:
        cpu->gpr[2] = 0x1234u;
        return 1;
    default:
        return 0;
    }
}
const RecompModuleDescriptor MODULE = {TINDREL_RECOMP_ABI_VERSION, "test", "", dispatch};

} // namespace

void guest_prepare(HostOptions *opts, uint32_t entry, const GuestPlan &plan)
{
    cli_options_init(opts);
    opts->headless = 1;
    psx_cpu_reset(psx_cpu_context());
    psx_vbl_reset();
    host_frame_loop_reset();
    display_set_ops(nullptr);
    kelto_skip_reset();
    s_plan = plan;
    ASSERT_EQ(tindrel_recomp_register(&MODULE), 0);
    host_set_boot_entry(entry, 0, 0);
}

LoopRun guest_run_loop(const HostOptions *opts)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    LoopRun r;
    r.result = host_frame_loop(opts);
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
}
