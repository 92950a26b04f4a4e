// core/runtime/vbl.cpp: the VBL tick, VSync and VSyncCallback, and guest callbacks.
#include "core/runtime/vbl.h"
#include "core/host/base/functrace.h"
#include "core/host/base/fiber.h"
#include "core/host/base/log.h"
#include "core/runtime/bios.h"
#include "core/runtime/cd.h"
#include "core/runtime/dispatch.h"
#include "core/runtime/game_sdk.h"
#include "core/runtime/ops_take.h"
#include "core/runtime/psxtrace_schedule.h"
#include "core/runtime/sdk.h"
#include "recomp/src/psx_runtime.h"

static const char TAG[] = "thunks";

std::atomic<uint32_t> tindrel_vbl;
uint32_t tindrel_frame;

struct VblState {          // simulation thread; zero is a fresh run except fast_boot_off
    int fast_boot_off;      // 0: the fast boot is on
    int frame_submitted;
    uint32_t prims;
    uint32_t vsync_callback; // guest address, 0 = none
    uint32_t vsync_calls;
    uint32_t interrupt_callbacks[PSX_INTERRUPT_LINES];
    uint32_t dma_callbacks[PSX_DMA_CHANNELS];
};
static VblState s_vbl;

// ---- The reference schedule's questions: "no schedule" until one registers ----

static int no_active(void)
{
    return 0;
}
static uint32_t no_u32(void)
{
    return 0;
}
static int no_srand(uint32_t *)
{
    return 0;
}
static int no_vblank(uint32_t, int *known)
{
    *known = 0;
    return 1;
}
static const PsxtraceScheduleOps NO_SCHEDULE = {
    .psxtrace_schedule_active = no_active,
    .psxtrace_ref_vblank = no_u32,
    .psxtrace_current_record = no_u32,
    .psxtrace_sched_position = no_u32,
    .psxtrace_answer_srand = no_srand,
    .psxtrace_padcmd_vblank = no_vblank,
    .psxtrace_sio0_vblank = no_vblank,
};
static PsxtraceScheduleOps s_schedule = NO_SCHEDULE; // filled by psxtrace_schedule_set_ops

void psxtrace_schedule_set_ops(const PsxtraceScheduleOps *ops)
{
    s_schedule = NO_SCHEDULE;
    if (!ops) return;
    ops_take(&s_schedule.psxtrace_schedule_active, ops->psxtrace_schedule_active);
    ops_take(&s_schedule.psxtrace_ref_vblank, ops->psxtrace_ref_vblank);
    ops_take(&s_schedule.psxtrace_current_record, ops->psxtrace_current_record);
    ops_take(&s_schedule.psxtrace_sched_position, ops->psxtrace_sched_position);
    ops_take(&s_schedule.psxtrace_answer_srand, ops->psxtrace_answer_srand);
    ops_take(&s_schedule.psxtrace_padcmd_vblank, ops->psxtrace_padcmd_vblank);
    ops_take(&s_schedule.psxtrace_sio0_vblank, ops->psxtrace_sio0_vblank);
}

const PsxtraceScheduleOps *psxtrace_schedule(void)
{
    return &s_schedule;
}

static int never_due(void)
{
    return 0;
}
static const VblHostOps NO_HOST = {.vbl_stop_due = never_due};
static VblHostOps s_host = NO_HOST; // filled by psx_vbl_set_ops

void psx_vbl_set_ops(const VblHostOps *ops)
{
    s_host = NO_HOST;
    if (ops) ops_take(&s_host.vbl_stop_due, ops->vbl_stop_due);
}

int psx_fast_boot_active(void) { return !s_vbl.fast_boot_off; }

void psx_fast_boot_end(uint32_t drawing_prims)
{
    if (s_vbl.fast_boot_off) return;
    s_vbl.fast_boot_off = 1;
    // No yield happened during the fast boot, so the frame counter starts here.
    tindrel_frame = 0;
    tindrel_logf(TD_LOG_INFO, "boot",
                 "fast-boot ended at vbl=%d (first OT with %u drawing primitives); "
                 "tindrel_frame anchored to 0",
                 (int)tindrel_vbl.load(std::memory_order_relaxed), drawing_prims);
}

void psx_frame_submitted_set(void) { s_vbl.frame_submitted = 1; }

int psx_frame_submitted_take(void)
{
    const int v = s_vbl.frame_submitted;
    s_vbl.frame_submitted = 0;
    return v;
}

void psx_prim_count_add(uint32_t n) { s_vbl.prims += n; }

uint32_t psx_prim_count_take(void)
{
    const uint32_t v = s_vbl.prims;
    s_vbl.prims = 0;
    return v;
}

uint32_t psx_vsync_callback(void) { return s_vbl.vsync_callback; }
void psx_vsync_callback_set(uint32_t guest_addr) { s_vbl.vsync_callback = guest_addr; }
uint32_t *psx_interrupt_callbacks(void) { return s_vbl.interrupt_callbacks; }
uint32_t *psx_dma_callbacks(void) { return s_vbl.dma_callbacks; }

void psx_vbl_reset(void)
{
    s_vbl = VblState{};
    tindrel_vbl.store(0, std::memory_order_relaxed);
    tindrel_frame = 0;
}

void psx_frame_yield(void)
{
    if (!co_host_fiber()) return;
    tindrel_frame++;
    // Host time is not charged to the guest functions being traced.
    functrace_pause();
    co_switch_to_host();
    functrace_resume();
}

void psx_invoke_guest_callback(CPUState *cpu, uint32_t guest_addr, uint32_t arg)
{
    if (!cpu || !guest_addr) return;
    const uint32_t v0 = cpu->gpr[2], v1 = cpu->gpr[3], a0 = cpu->gpr[4], a1 = cpu->gpr[5],
                   a2 = cpu->gpr[6], a3 = cpu->gpr[7], ra = cpu->gpr[31];
    cpu->gpr[4] = arg;
    cpu->gpr[5] = 0;
    cpu->gpr[31] = PSX_CALLBACK_RA;
    // The module's dispatch directly: a callback is never a BIOS entry or a stub miss.
    if (!psx_recomp_module()->dispatch_fn(cpu, guest_addr))
        tindrel_logf(TD_LOG_WARN, TAG, "callback 0x%08X has no compiled body", guest_addr);
    cpu->gpr[2] = v0;
    cpu->gpr[3] = v1;
    cpu->gpr[4] = a0;
    cpu->gpr[5] = a1;
    cpu->gpr[6] = a2;
    cpu->gpr[7] = a3;
    cpu->gpr[31] = ra;
}

void psx_vbl_tick(CPUState *cpu, uint32_t count)
{
    tindrel_vbl.fetch_add(count, std::memory_order_relaxed);
    for (uint32_t i = 0; i < count; i++) bios_card_tick(cpu);
    // The pad buffer as it was before this tick: a pad still switching modes shows no poll.
    const uint32_t pad = sdk_pad_buffer_address();
    uint8_t pad_kept[8] = {};
    for (uint32_t i = 0; pad && i < 8; i++) pad_kept[i] = (uint8_t)cpu->read8(cpu, pad + i);
    // After the fast boot the host gets control once per tick, before the callbacks of the
    // blank run, as the console would run them right after the wait. During it only when a stop
    // is due: a game that never draws its first frame can still be stopped.
    if (s_vbl.fast_boot_off || s_host.vbl_stop_due()) psx_frame_yield();
    psx_invoke_guest_callback(cpu, s_vbl.vsync_callback, 0);
    // The words the game's own interrupt code refreshes every blank.
    game_per_vbl_fix(cpu);
    int polled = 0;
    const PsxtraceScheduleOps *ref = psxtrace_schedule();
    for (uint32_t i = 0; i < count; i++) {
        int known;
        if (ref->psxtrace_padcmd_vblank(ref->psxtrace_ref_vblank() + i + 1, &known))
            polled |= sdk_pad_countdown_vbl();
    }
    for (uint32_t i = 0; pad && !polled && i < 8; i++) cpu->write8(cpu, pad + i, pad_kept[i]);
    cd_vbl_tick(cpu, count);
}

extern "C" void psyq_VSync(CPUState *cpu)
{
    const int32_t mode = (int32_t)cpu->gpr[4];
    const uint32_t vbl_in = tindrel_vbl.load(std::memory_order_relaxed);
    const uint32_t call = ++s_vbl.vsync_calls;
    if ((call & 1023u) == 1u)
        tindrel_logf(TD_LOG_INFO, TAG, "VSync(%d) vbl=%d frame=%u (call #%u)", mode, (int)vbl_in,
                     tindrel_frame, call);
    if (mode < 0) {
        cpu->gpr[2] = vbl_in;
        return;
    }
    psx_vbl_tick(cpu, mode ? (uint32_t)mode : 1u);
    cpu->gpr[2] = tindrel_vbl.load(std::memory_order_relaxed);
}

extern "C" void psyq_VSyncCallback(CPUState *cpu)
{
    const uint32_t handler = cpu->gpr[4];
    tindrel_logf(TD_LOG_INFO, TAG, "VSyncCallback registered: 0x%08X", handler);
    s_vbl.vsync_callback = handler;
    cpu->gpr[2] = 0;
    game_vsync_callback_mirror(cpu, handler); // the game reads its own variable too
}
