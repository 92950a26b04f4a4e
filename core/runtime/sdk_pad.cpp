// core/runtime/sdk_pad.cpp: the SDK's pad calls, forwarded to the reference pads (the table the
// program registers) with host pointers, and the countdown that imitates the pad library's mode
// switches: while it runs the library refuses another switch and reports the pad as still changing
// mode.
#include "core/runtime/ops_take.h"
#include "core/host/base/ops_idle.h"
#include "core/runtime/refx_sound_pads.h"
#include "core/runtime/sdk.h"
#include "core/runtime/sdk_internal.h"
#include "recomp/src/psx_runtime.h"

enum : uint32_t {
    PAD_BUFFER_BYTES = 8,
    PAD_STABLE = 6,          // PadGetState: the pad is ready
    PAD_CHANGING = 5,        // PadGetState: a mode switch is under way
    COUNTDOWN_MAIN_MODE = 7, // VBLs a main-mode switch takes
    COUNTDOWN_ACT_ALIGN = 6, // VBLs an actuator alignment takes
};

struct PadThunks { // simulation thread
    uint32_t buffer;   // guest address of the first pad buffer
    uint32_t countdown, start;
};
static PadThunks s_pad;

// ---- No pad in either port ----

static void no_init(uint8_t *, uint8_t *) {}
static void no_com(void) {}
static int no_state(int)
{
    return 0;
}
static int no_info(int, int, int)
{
    return 0;
}
static int no_align(int, const uint8_t *)
{
    return 0;
}
static void no_act(int, const uint8_t *, int) {}
static const PadOps NO_PADS = {
    .PadInitDirect = no_init,
    .PadStartCom = no_com,
    .PadStopCom = no_com,
    .PadGetState = no_state,
    .PadInfoMode = no_info,
    .PadSetActAlign = no_align,
    .PadSetAct = no_act,
};
static PadOps s_ops = NO_PADS; // the registered table, filled by sdk_pad_set_ops

void sdk_pad_set_ops(const PadOps *ops)
{
    s_ops = NO_PADS;
    if (!ops) return;
    ops_take(&s_ops.PadInitDirect, ops->PadInitDirect);
    ops_take(&s_ops.PadStartCom, ops->PadStartCom);
    ops_take(&s_ops.PadStopCom, ops->PadStopCom);
    ops_take(&s_ops.PadGetState, ops->PadGetState);
    ops_take(&s_ops.PadInfoMode, ops->PadInfoMode);
    ops_take(&s_ops.PadSetActAlign, ops->PadSetActAlign);
    ops_take(&s_ops.PadSetAct, ops->PadSetAct);
}

void sdk_pad_idle_entries(OpsIdleList *out)
{
    OPS_IDLE_NOTE(out, s_ops, NO_PADS, PadInitDirect);
    OPS_IDLE_NOTE(out, s_ops, NO_PADS, PadStartCom);
    OPS_IDLE_NOTE(out, s_ops, NO_PADS, PadStopCom);
    OPS_IDLE_NOTE(out, s_ops, NO_PADS, PadGetState);
    OPS_IDLE_NOTE(out, s_ops, NO_PADS, PadInfoMode);
    OPS_IDLE_NOTE(out, s_ops, NO_PADS, PadSetActAlign);
    OPS_IDLE_NOTE(out, s_ops, NO_PADS, PadSetAct);
}

void psyq_PadInitDirect(CPUState *cpu)
{
    const uint32_t p1 = cpu->gpr[4], p2 = cpu->gpr[5];
    s_ops.PadInitDirect(sdk_guest_range(p1, PAD_BUFFER_BYTES),
                        sdk_guest_range(p2, PAD_BUFFER_BYTES));
    s_pad.buffer = p1;
    game_pad_mirror(cpu, p1, p2);
}

void psyq_PadStartCom(CPUState *cpu)
{
    s_ops.PadStartCom();
}
void psyq_PadStopCom(CPUState *cpu)
{
    s_ops.PadStopCom();
}

void psyq_PadGetState(CPUState *cpu)
{
    const int r = s_ops.PadGetState((int)cpu->gpr[4]);
    if (r == (int)PAD_STABLE && s_pad.countdown > 0)
        cpu->gpr[2] = s_pad.countdown == s_pad.start ? PAD_STABLE : PAD_CHANGING;
    else
        cpu->gpr[2] = (uint32_t)r;
}

void psyq_PadInfoMode(CPUState *cpu)
{
    cpu->gpr[2] = (uint32_t)s_ops.PadInfoMode((int)cpu->gpr[4], (int)cpu->gpr[5], (int)cpu->gpr[6]);
}

void psyq_PadSetMainMode(CPUState *cpu)
{
    if (s_pad.countdown > 0) {
        cpu->gpr[2] = 0;
        return;
    }
    s_pad.countdown = s_pad.start = COUNTDOWN_MAIN_MODE;
    cpu->gpr[2] = 1;
}

void psyq_PadSetActAlign(CPUState *cpu)
{
    if (s_pad.countdown > 0) {
        cpu->gpr[2] = 0;
        return;
    }
    // The SDK's actuator table is six bytes.
    const int r = s_ops.PadSetActAlign((int)cpu->gpr[4], sdk_guest_range(cpu->gpr[5], 6));
    cpu->gpr[2] = (uint32_t)r;
    if (r) s_pad.countdown = s_pad.start = COUNTDOWN_ACT_ALIGN;
}

void psyq_PadSetAct(CPUState *cpu)
{
    int len = (int)cpu->gpr[6];
    uint32_t left = 0;
    const uint8_t *act = sdk_guest_region(cpu->gpr[5], &left);
    if (len < 0) len = 0;
    if ((uint32_t)len > left) len = (int)left;
    s_ops.PadSetAct((int)cpu->gpr[4], act, len);
}

uint32_t sdk_pad_buffer_address(void) { return s_pad.buffer; }

int sdk_pad_countdown_vbl(void)
{
    uint32_t &c = s_pad.countdown;
    if (c > 2) {
        const int poll = s_pad.start < c + 2;
        c--;
        return poll;
    }
    c = c == 2 ? 1 : 0;
    return 1;
}

void sdk_pad_countdown_get(uint32_t *countdown, uint32_t *start)
{
    *countdown = s_pad.countdown;
    *start = s_pad.start;
}

void sdk_pad_countdown_set(uint32_t countdown, uint32_t start)
{
    s_pad.countdown = countdown;
    s_pad.start = start;
}

void sdk_pad_reset(void) { s_pad = PadThunks{}; }
