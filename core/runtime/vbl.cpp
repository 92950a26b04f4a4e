// core/runtime/vbl.cpp: the VBL tick, VSync and VSyncCallback, and guest callbacks.
#include "core/runtime/vbl.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/functrace.h"
#include "core/host/base/fiber.h"
#include "core/host/base/log.h"
#include "core/host/base/ops_idle.h"
#include "core/runtime/audio_dump.h"
#include "core/runtime/bios.h"
#include "core/runtime/cd.h"
#include "core/runtime/dispatch.h"
#include "core/runtime/game_sdk.h"
#include "core/runtime/ops_take.h"
#include "core/runtime/psxtrace_schedule.h"
#include "core/runtime/sdk.h"
#include "recomp/src/psx_runtime.h"

// Runs the guest's vertical blank: the counter, the work of each tick, VSync, VSyncCallback and
// the calls into guest handlers. A VSync wait becomes ticks, either directly through psx_vbl_tick
// or, when a reference schedule answers, through psx_advance_to_vbl, which ticks blank by blank up
// to a target position. A tick drives sound, card, handlers, pad and CD in a fixed order and may
// switch to the host fiber in between. Schedule, host and reference hooks are tables that start
// out with idle answers, so their entries are called without a null check.
static const char TAG[] = "thunks";

std::atomic<uint32_t> tindrel_vbl;
// Counts yields to the host rather than blanks: a tick during the fast boot normally leaves it
// alone, and a tick of several blanks adds at most one.
uint32_t tindrel_frame;

struct VblState {          // simulation thread; zero is a fresh run except fast_boot_off
    int fast_boot_off;      // 0: the fast boot is on
    // One-shot flag: psx_frame_submitted_take returns it and clears it, so a submission is
    // reported once.
    int frame_submitted;
    uint32_t prims;
    uint32_t vsync_callback; // guest address, 0 = none
    uint32_t vsync_calls;
    // VSync waits whose target was already reached on entry; used to thin out their log line.
    uint32_t charged_nothing;
    uint32_t stop_points;   // calls of psx_stop_point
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
// Says yes, unlike the other defaults: without a schedule, psx_vbl_tick then runs the pad
// countdown for each blank. A 0 here would stop the countdown and have the old pad bytes written
// back on every tick.
static int no_vblank(uint32_t, int *known)
{
    *known = 0;
    return 1;
}
static void no_advance(uint32_t) {}
static int no_answer(int32_t, uint32_t *)
{
    return 0;
}
// Negative means no answer, as 0 would be a valid counter value; psyq_VSync then returns its own
// blank count.
static int32_t no_counter(void)
{
    return -1;
}
// Negative for the same reason: the VSync query falls back to the counter read on entry.
static int32_t no_query(uint32_t, uint32_t *)
{
    return -1;
}
static int no_registration(uint32_t, uint32_t *)
{
    return 0;
}
static void no_fail(const char *, ...) {}
static void no_capture(const PsxtraceEvent *) {}
static int no_capturing(void)
{
    return 0;
}
static const PsxtraceScheduleOps NO_SCHEDULE = {
    .psxtrace_schedule_active = no_active,
    .psxtrace_ref_vblank = no_u32,
    .psxtrace_current_record = no_u32,
    .psxtrace_sched_position = no_u32,
    .psxtrace_answer_srand = no_srand,
    .psxtrace_padcmd_vblank = no_vblank,
    .psxtrace_sio0_vblank = no_vblank,
    .psxtrace_ref_vblank_advance = no_advance,
    .psxtrace_answer_vsync = no_answer,
    .psxtrace_vsync_counter = no_counter,
    .psxtrace_answer_vsync_query = no_query,
    .psxtrace_answer_registration = no_registration,
    .psxtrace_schedule_failed = no_active,
    .psxtrace_schedule_fail = no_fail,
    .psxtrace_capture = no_capture,
    .psxtrace_capturing = no_capturing,
};
static PsxtraceScheduleOps s_schedule = NO_SCHEDULE; // filled by psxtrace_schedule_set_ops

void psxtrace_schedule_set_ops(const PsxtraceScheduleOps *ops)
{
    // Starts again from the defaults, so no entry of an earlier registration survives; a null
    // table just puts the idle answers back.
    s_schedule = NO_SCHEDULE;
    if (!ops) return;
    // Entries are taken one by one, so a new member of the table needs its own line here, or the
    // registered function is ignored and the default keeps answering.
    ops_take(&s_schedule.psxtrace_schedule_active, ops->psxtrace_schedule_active);
    ops_take(&s_schedule.psxtrace_ref_vblank, ops->psxtrace_ref_vblank);
    ops_take(&s_schedule.psxtrace_current_record, ops->psxtrace_current_record);
    ops_take(&s_schedule.psxtrace_sched_position, ops->psxtrace_sched_position);
    ops_take(&s_schedule.psxtrace_answer_srand, ops->psxtrace_answer_srand);
    ops_take(&s_schedule.psxtrace_padcmd_vblank, ops->psxtrace_padcmd_vblank);
    ops_take(&s_schedule.psxtrace_sio0_vblank, ops->psxtrace_sio0_vblank);
    ops_take(&s_schedule.psxtrace_ref_vblank_advance, ops->psxtrace_ref_vblank_advance);
    ops_take(&s_schedule.psxtrace_answer_vsync, ops->psxtrace_answer_vsync);
    ops_take(&s_schedule.psxtrace_vsync_counter, ops->psxtrace_vsync_counter);
    ops_take(&s_schedule.psxtrace_answer_vsync_query, ops->psxtrace_answer_vsync_query);
    ops_take(&s_schedule.psxtrace_answer_registration, ops->psxtrace_answer_registration);
    ops_take(&s_schedule.psxtrace_schedule_failed, ops->psxtrace_schedule_failed);
    ops_take(&s_schedule.psxtrace_schedule_fail, ops->psxtrace_schedule_fail);
    ops_take(&s_schedule.psxtrace_capture, ops->psxtrace_capture);
    ops_take(&s_schedule.psxtrace_capturing, ops->psxtrace_capturing);
}

void psxtrace_schedule_idle_entries(OpsIdleList *out)
{
    OPS_IDLE_NOTE(out, s_schedule, NO_SCHEDULE, psxtrace_schedule_active);
    OPS_IDLE_NOTE(out, s_schedule, NO_SCHEDULE, psxtrace_ref_vblank);
    OPS_IDLE_NOTE(out, s_schedule, NO_SCHEDULE, psxtrace_current_record);
    OPS_IDLE_NOTE(out, s_schedule, NO_SCHEDULE, psxtrace_sched_position);
    OPS_IDLE_NOTE(out, s_schedule, NO_SCHEDULE, psxtrace_answer_srand);
    OPS_IDLE_NOTE(out, s_schedule, NO_SCHEDULE, psxtrace_padcmd_vblank);
    OPS_IDLE_NOTE(out, s_schedule, NO_SCHEDULE, psxtrace_sio0_vblank);
    OPS_IDLE_NOTE(out, s_schedule, NO_SCHEDULE, psxtrace_ref_vblank_advance);
    OPS_IDLE_NOTE(out, s_schedule, NO_SCHEDULE, psxtrace_answer_vsync);
    OPS_IDLE_NOTE(out, s_schedule, NO_SCHEDULE, psxtrace_vsync_counter);
    OPS_IDLE_NOTE(out, s_schedule, NO_SCHEDULE, psxtrace_answer_vsync_query);
    OPS_IDLE_NOTE(out, s_schedule, NO_SCHEDULE, psxtrace_answer_registration);
    OPS_IDLE_NOTE(out, s_schedule, NO_SCHEDULE, psxtrace_schedule_failed);
    OPS_IDLE_NOTE(out, s_schedule, NO_SCHEDULE, psxtrace_schedule_fail);
    OPS_IDLE_NOTE(out, s_schedule, NO_SCHEDULE, psxtrace_capture);
    OPS_IDLE_NOTE(out, s_schedule, NO_SCHEDULE, psxtrace_capturing);
}

// Points at the static copy, not at the registered table, so a pointer held by a caller stays
// valid and sees later registrations.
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

void psx_vbl_idle_entries(OpsIdleList *out)
{
    OPS_IDLE_NOTE(out, s_host, NO_HOST, vbl_stop_due);
}

int psx_stop_due(void) { return s_host.vbl_stop_due(); }

void psx_stop_point(void)
{
    // Only every 256th call goes on to ask the host, which keeps a stop point cheap in a tight
    // guest loop. Calls 256, 512 and so on pass; the pace survives the counter's wrap, since 2^32
    // is a multiple of 256.
    if ((++s_vbl.stop_points & 255u) != 0) return;
    // Switches without psx_frame_yield, so the frame counter does not move for a stop in the
    // middle of a frame.
    if (co_host_fiber() && s_host.vbl_stop_due()) co_switch_to_host();
}

static int not_running(void)
{
    return 0;
}
static int no_vsync(int)
{
    return 0;
}
static const VblReferenceOps NO_REFERENCE = {.RefX_IsRunning = not_running, .VSync = no_vsync};
static VblReferenceOps s_reference = NO_REFERENCE; // filled by psx_vbl_set_reference_ops

void psx_vbl_set_reference_ops(const VblReferenceOps *ops)
{
    s_reference = NO_REFERENCE;
    if (!ops) return;
    ops_take(&s_reference.RefX_IsRunning, ops->RefX_IsRunning);
    ops_take(&s_reference.VSync, ops->VSync);
}

void psx_vbl_reference_idle_entries(OpsIdleList *out)
{
    OPS_IDLE_NOTE(out, s_reference, NO_REFERENCE, RefX_IsRunning);
    OPS_IDLE_NOTE(out, s_reference, NO_REFERENCE, VSync);
}

int psx_fast_boot_active(void) { return !s_vbl.fast_boot_off; }

void psx_fast_boot_end(uint32_t drawing_prims)
{
    // Only the first call after a reset acts; a later one would otherwise set the running frame
    // counter back to 0.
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

// Returns the sum since the last take and starts a new one, so each primitive is counted for one
// reader only.
uint32_t psx_prim_count_take(void)
{
    const uint32_t v = s_vbl.prims;
    s_vbl.prims = 0;
    return v;
}

uint32_t psx_vsync_callback(void) { return s_vbl.vsync_callback; }
void psx_vsync_callback_set(uint32_t guest_addr) { s_vbl.vsync_callback = guest_addr; }
// Hands out the live table of PSX_INTERRUPT_LINES words, not a copy: thunk_state_load writes the
// restored handlers straight through this pointer. The DMA table works the same way.
uint32_t *psx_interrupt_callbacks(void) { return s_vbl.interrupt_callbacks; }
uint32_t *psx_dma_callbacks(void) { return s_vbl.dma_callbacks; }

void psx_vbl_reset(void)
{
    // Clears the guest callbacks and both tables too, and turns the fast boot on again, as
    // fast_boot_off becomes 0. The registered hook tables lie outside the struct and stay.
    s_vbl = VblState{};
    tindrel_vbl.store(0, std::memory_order_relaxed);
    tindrel_frame = 0;
}

void psx_frame_yield(void)
{
    // Without a host fiber there is nothing to switch to, and the frame counter stays where it is.
    if (!co_host_fiber()) return;
    // Raised before the switch, so the host already sees the number of the frame it is handed.
    tindrel_frame++;
    // Host time is not charged to the guest functions being traced.
    functrace_pause();
    // Returns only when the host switches back to this fiber.
    co_switch_to_host();
    functrace_resume();
}

void psx_invoke_guest_callback(CPUState *cpu, uint32_t guest_addr, uint32_t arg)
{
    // Address 0 means no handler is registered, so the tick can pass its slots on unchecked.
    if (!cpu || !guest_addr) return;
    // The handler runs in the middle of other guest code, so the result, argument and
    // return-address registers are kept here and put back at the end, even when no body was found.
    // Other registers keep what the handler leaves in them.
    const uint32_t v0 = cpu->gpr[2], v1 = cpu->gpr[3], a0 = cpu->gpr[4], a1 = cpu->gpr[5],
                   a2 = cpu->gpr[6], a3 = cpu->gpr[7], ra = cpu->gpr[31];
    cpu->gpr[4] = arg;
    cpu->gpr[5] = 0;
    cpu->gpr[31] = PSX_CALLBACK_RA;
    const bool dbg = env_switch_on(ENV_CB_DEBUG) != 0;
    const PsxtraceScheduleOps *ref = psxtrace_schedule();
    if (dbg)
        tindrel_logf(TD_LOG_INFO, TAG, "DBG callback 0x%08X enter pos=%u sp=0x%08X", guest_addr,
                     ref->psxtrace_ref_vblank(), cpu->gpr[29]);
    // The module's dispatch directly: a callback is never a BIOS entry or a stub miss.
    if (!psx_recomp_module()->dispatch_fn(cpu, guest_addr))
        tindrel_logf(TD_LOG_WARN, TAG, "callback 0x%08X has no compiled body", guest_addr);
    if (dbg)
        tindrel_logf(TD_LOG_INFO, TAG, "DBG callback 0x%08X leave pos=%u sp=0x%08X", guest_addr,
                     ref->psxtrace_ref_vblank(), cpu->gpr[29]);
    cpu->gpr[2] = v0;
    cpu->gpr[3] = v1;
    cpu->gpr[4] = a0;
    cpu->gpr[5] = a1;
    cpu->gpr[6] = a2;
    cpu->gpr[7] = a3;
    cpu->gpr[31] = ra;
}

// Runs count blanks as one tick. Sound, card, pad countdown and CD are given the full count, while
// the host switch and the guest handlers happen at most once.
void psx_vbl_tick(CPUState *cpu, uint32_t count)
{
    // Comes first, so the handlers and the host see the counter with these blanks already
    // included.
    tindrel_vbl.fetch_add(count, std::memory_order_relaxed);
    // 44,100 Hz / 60: the sound the blanks would have played, then into the dump.
    sdk_spu_tick(735u * count);
    audio_dump_step();
    for (uint32_t i = 0; i < count; i++) bios_card_tick(cpu);
    // The pad buffer as it was before this tick: a pad still switching modes shows no poll.
    const uint32_t pad = sdk_pad_buffer_address();
    uint8_t pad_kept[8] = {};
    // A pad address of 0 means no buffer: nothing is read here and nothing is written back below.
    for (uint32_t i = 0; pad && i < 8; i++) pad_kept[i] = (uint8_t)cpu->read8(cpu, pad + i);
    // After the fast boot the host gets control once per tick, before the callbacks of the
    // blank run, as the console would run them right after the wait. During it only when a stop
    // is due: a game that never draws its first frame can still be stopped. Without a host
    // fiber a one-VBL tick waits for the reference layer's next VBlank instead.
    if (co_host_fiber()) {
        if (s_vbl.fast_boot_off || s_host.vbl_stop_due()) psx_frame_yield();
    } else if (s_vbl.fast_boot_off && count == 1 && s_reference.RefX_IsRunning()) {
        s_reference.VSync(0);
    }
    // Called once however large count is: VSync(3) without a schedule calls each handler once,
    // while the card is ticked three times.
    psx_invoke_guest_callback(cpu, s_vbl.vsync_callback, 0);
    psx_invoke_guest_callback(cpu, s_vbl.interrupt_callbacks[PSX_VBLANK_INTERRUPT_LINE], 0);
    // The words the game's own interrupt code refreshes every blank.
    game_per_vbl_fix(cpu);
    int polled = 0;
    const PsxtraceScheduleOps *ref = psxtrace_schedule();
    for (uint32_t i = 0; i < count; i++) {
        int known;
        // The position is advanced only after the tick, so the blanks being run are the next ones:
        // at position 100 with a count of 2 this asks about 101 and 102.
        if (ref->psxtrace_padcmd_vblank(ref->psxtrace_ref_vblank() + i + 1, &known))
            polled |= sdk_pad_countdown_vbl();
    }
    // When no blank polled the pad, whatever was written to these 8 bytes during the tick is
    // undone. One poll among the blanks is enough to keep the new bytes.
    for (uint32_t i = 0; pad && !polled && i < 8; i++) cpu->write8(cpu, pad + i, pad_kept[i]);
    cd_vbl_tick(cpu, count);
}

// Brings the guest up to a reference position; does nothing when it is already there. The label
// only names the caller in the failure text.
void psx_advance_to_vbl(CPUState *cpu, uint32_t target, const char *label)
{
    const PsxtraceScheduleOps *ref = psxtrace_schedule();
    uint32_t r = ref->psxtrace_ref_vblank();
    // Blanks already run cannot be taken back, so being ahead never ticks. It fails the schedule
    // only once the anchor count is reached and no failure has been reported before.
    if (r > target) {
        // Before the anchor the boot may run ahead of the reference; it is charged there.
        if (psx_anchor_hit_count() >= psx_anchor_hit_target() && !ref->psxtrace_schedule_failed())
            ref->psxtrace_schedule_fail("%s: tindrel at reference VBLANK %u, target %u (ahead by %u)",
                                        label, r, target, r - target);
        return;
    }
    // One blank per tick, so each gets its own handler calls and host switch: from 10 to 13 makes
    // three ticks. The loop counts in r itself and so ends even if the schedule's advance does
    // nothing, as no_advance does.
    for (; r < target; r++) {
        psx_vbl_tick(cpu, 1);
        ref->psxtrace_ref_vblank_advance(1);
    }
}

// The event carries the caller's entry count and the counter as it is now, so for a wait the two
// show how many blanks went by.
static void capture(uint32_t kind, int32_t mode, uint32_t entry, int32_t value, uint32_t caller)
{
    PsxtraceEvent e = {kind, mode, entry, tindrel_vbl.load(std::memory_order_relaxed), value,
                       caller, 0};
    psxtrace_schedule()->psxtrace_capture(&e);
}

// The mode in a0 picks the path: negative asks for the counter, 0 waits one blank and n waits n
// blanks, unless an active schedule supplies the target position instead. The result goes back in
// v0.
extern "C" void psyq_VSync(CPUState *cpu)
{
    const int32_t mode = (int32_t)cpu->gpr[4];
    const uint32_t ra = cpu->gpr[31];
    const uint32_t vbl_in = tindrel_vbl.load(std::memory_order_relaxed);
    const uint32_t call = ++s_vbl.vsync_calls;
    // Logs calls 1, 1025, 2049 and so on, as a game may call this many times per frame.
    if ((call & 1023u) == 1u)
        tindrel_logf(TD_LOG_INFO, TAG, "VSync(%d) vbl=%d frame=%u (call #%u)", mode, (int)vbl_in,
                     tindrel_frame, call);
    const PsxtraceScheduleOps *ref = psxtrace_schedule();
    const int active = ref->psxtrace_schedule_active();
    if (mode < 0) {
        uint32_t target = 0;
        const int32_t value = active ? ref->psxtrace_answer_vsync_query(ra, &target) : -1;
        if (value >= 0) {
            // The schedule may place the query after blanks that have not run here yet; they are
            // run first, so their handlers have taken effect before the guest sees the value.
            if (target > ref->psxtrace_ref_vblank()) psx_advance_to_vbl(cpu, target, "VSync(-1)");
            cpu->gpr[2] = (uint32_t)value;
        } else {
            // With no answer the query runs no tick and returns the counter as it stood on entry.
            cpu->gpr[2] = vbl_in;
        }
        capture(PSXTRACE_EV_VSYNC_QUERY, mode, vbl_in, (int32_t)cpu->gpr[2], ra);
        return;
    }
    uint32_t target = 0;
    if (active && ref->psxtrace_answer_vsync(mode, &target)) {
        cdsched_vsync_check(cpu);
        // The target lies at or behind the present position, so the advance below runs no blank
        // and the guest's wait returns at once.
        if (target <= ref->psxtrace_ref_vblank()) {
            const uint32_t n = ++s_vbl.charged_nothing;
            if ((n & 1023u) == 1u)
                tindrel_logf(TD_LOG_INFO, TAG, "VSync(%d) charged nothing: pos=%u ra=0x%08X (#%u)",
                             mode, ref->psxtrace_ref_vblank(), ra, n);
        }
        psx_advance_to_vbl(cpu, target, "VSync");
    } else {
        // Mode 0 counts as one blank, mode 3 as three, all in a single tick.
        const uint32_t n = mode ? (uint32_t)mode : 1u;
        psx_vbl_tick(cpu, n);
        // An active schedule that gave no answer must still learn of these blanks, or its position
        // would fall behind the guest. On the other path psx_advance_to_vbl has already moved it.
        if (active) ref->psxtrace_ref_vblank_advance(n);
    }
    const int32_t counter = active ? ref->psxtrace_vsync_counter() : -1;
    // The schedule's counter wins when there is one; otherwise the guest gets the total of blanks
    // after the wait.
    cpu->gpr[2] = counter >= 0 ? (uint32_t)counter : tindrel_vbl.load(std::memory_order_relaxed);
    if (active) cdsched_record_check(cpu);
    capture(PSXTRACE_EV_VSYNC_WAIT, mode, vbl_in, 0, ra);
}

extern "C" void psyq_VSyncCallback(CPUState *cpu)
{
    const uint32_t handler = cpu->gpr[4];
    const uint32_t ra = cpu->gpr[31];
    const PsxtraceScheduleOps *ref = psxtrace_schedule();
    uint32_t target = 0;
    // Blanks due before the registration run while the old handler is still in place; the new one
    // is stored only afterwards, so it is not called for them.
    if (ref->psxtrace_schedule_active() && ref->psxtrace_answer_registration(ra, &target))
        psx_advance_to_vbl(cpu, target, "callback registration");
    capture(PSXTRACE_EV_REGISTRATION, 0, tindrel_vbl.load(std::memory_order_relaxed), 0, ra);
    tindrel_logf(TD_LOG_INFO, TAG, "VSyncCallback registered: 0x%08X", handler);
    s_vbl.vsync_callback = handler;
    // The guest gets 0 back, not the handler that was replaced.
    cpu->gpr[2] = 0;
    game_vsync_callback_mirror(cpu, handler); // the game reads its own variable too
}
