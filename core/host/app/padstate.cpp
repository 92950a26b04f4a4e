// core/host/app/padstate.cpp: the four staged pad records of the VBL.
#include "core/host/app/padstate.h"
#include <cstring>

struct PadStaging {               // simulation thread
    PsxPadRecord port[INPUT_PORTS];
    uint32_t tick;
};
// Matches what padframe_set_released writes, so reads before the first padstate_reset already see
// released buttons (all bits set), centred sticks (0x80) and valid 0.
static PadStaging s_stage = {{{0xFFFF, {0x80, 0x80, 0x80, 0x80}, 0, 0},
                              {0xFFFF, {0x80, 0x80, 0x80, 0x80}, 0, 0},
                              {0xFFFF, {0x80, 0x80, 0x80, 0x80}, 0, 0},
                              {0xFFFF, {0x80, 0x80, 0x80, 0x80}, 0, 0}},
                             0};

void padframe_set_released(PsxPadRecord *out)
{
    if (!out) return;
    out->buttons = 0xFFFF;
    memset(out->sticks, 0x80, sizeof out->sticks);
    out->valid = 0;
    out->spare = 0;
}

// The only writer of the tick; padstate_set leaves it unchanged.
void padstate_reset(uint32_t tick)
{
    for (PsxPadRecord &r : s_stage.port) padframe_set_released(&r);
    s_stage.tick = tick;
}

// An out-of-range port is dropped without a report. Null sticks mean centred ones, and the record
// still becomes valid.
void padstate_set(int port, uint16_t buttons, const uint8_t *sticks)
{
    if (port < 0 || port >= INPUT_PORTS) return;
    PsxPadRecord &r = s_stage.port[port];
    r.buttons = buttons;
    if (sticks) memcpy(r.sticks, sticks, sizeof r.sticks);
    else memset(r.sticks, 0x80, sizeof r.sticks);
    r.valid = 1;
    r.spare = 0;
}

void padstate_set_port0(uint16_t buttons, const uint8_t *sticks)
{
    padstate_set(0, buttons, sticks);
}

// Points at the live staging, so later sets and resets show through it; padstate_get copies
// instead.
const PsxPadRecord *padstate_records(void) { return s_stage.port; }

int padstate_get(int port, PsxPadRecord *out)
{
    // A bad port still fills out with a released record, so a caller ignoring the 0 reads no stale
    // input.
    if (port < 0 || port >= INPUT_PORTS) {
        padframe_set_released(out);
        return 0;
    }
    if (out) *out = s_stage.port[port];
    return 1;
}

uint32_t padstate_tick(void) { return s_stage.tick; }
