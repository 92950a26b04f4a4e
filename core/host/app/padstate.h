// core/host/app/padstate.h: the pad staging: the PSX pad record of each of the four ports for
// the VBL the frame loop runs, staged once per VBL (from the pad-0 latch, the latched pad
// slots, a replayed log entry or a test pattern) and, after the tick, port 0 replaced by what
// the game's pad buffer held. The frame loop's checks, the input log and the mods' pad_read
// service read it. Simulation thread.
#pragma once
#include "core/host/app/input.h"
#include <cstdint>

// All four records released (buttons 0xFFFF, sticks 0x80, valid 0); tick is stored.
void padstate_reset(uint32_t tick);
// Port 0..3 (others ignored): the buttons (active low), the four stick bytes (right x, right
// y, left x, left y; null: 0x80 each) and valid 1.
void padstate_set(int port, uint16_t buttons, const uint8_t *sticks);
void padstate_set_port0(uint16_t buttons, const uint8_t *sticks);
// The four records in port order (INPUT_PORTS of them).
const PsxPadRecord *padstate_records(void);
// 1 and a copy of the record for ports 0..3; otherwise a released record and 0.
int padstate_get(int port, PsxPadRecord *out);
// The tick passed to the last padstate_reset.
uint32_t padstate_tick(void);
// Writes the released record (buttons 0xFFFF, sticks 0x80, valid 0).
void padframe_set_released(PsxPadRecord *out);
