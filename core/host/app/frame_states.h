// core/host/app/frame_states.h: the frame loop's savestate services around its fiber switch:
// the one-shot state save and load on a frame, mod savestate requests, the stress options,
// the rewind ring's keyframes and the rewind step, the session handoff step, and run-ahead
// with its prediction check. Loop thread, while the game fiber waits.
#pragma once
#include "recomp/src/psx_cpu.h"
#include <cstddef>
#include <cstdint>

struct HostOptions;

// Set-up before the first pass: the rewind window (--rewind, clamped to 0..600) and the
// run-ahead request (--runahead, through the session's live value a later setting changes).
void frame_states_setup(const HostOptions *o);
// Marks that the game fiber has yielded (states may be taken from now on) or ended.
void frame_states_fiber_ran(int yielded, int game_returned);
// Before the pass's fiber switch, in every pass: mod-set change and run-ahead arming, the slot
// keys, mod requests, rewind, the one-shot save and load; with a VBL due also the stress and
// the handoff step. vbls_due: the VBLs due in this pass (0: none; more than 1 when the loop
// fell behind its schedule). Returns the pace VBL flags of what it did (rewound).
uint32_t frame_states_pass(const HostOptions *o, CPUState *cpu, int vbls_due);
// After a pass that rewound: how many of the VBLs due its step took back (two frames each,
// at most 30); 0 after a pass that did not rewind.
int frame_states_rewind_vbls(void);
// After a pass that rewound (a rewind steps once a VBL, with a VBL due): 1 when the step's
// replay submitted the picture of the frame it reached, with its primitive count through
// prims (may be null); that picture is then the pass's canonical present. Clears the mark.
int frame_states_rewind_picture_take(uint32_t *prims);
// After a fiber switch that moved the frame counter: the run-ahead speculation with its
// prediction check. submitted: the game submitted a frame in this VBL. Returns the pace VBL
// flags of what it did (speculated).
uint32_t frame_states_after_vbl(CPUState *cpu, int submitted);
// The exit report's lines (the prediction check's counts); frees what the services hold.
void frame_states_finish(void);
// Back to a fresh process (tests).
void frame_states_reset(void);

// 64-bit FNV-1a over guest RAM, the scratchpad and the mods' arena bytes.
uint64_t host_state_hash(void);

// Differing byte ranges of two images: a range starts at a differing byte and ends after 16
// equal bytes, at 4,095 bytes or at the end. At most max ranges; returns the count.
struct RaDiffRange {
    uint32_t offset, length;
};
int ra_diff_ranges(const uint8_t *led, const uint8_t *committed, size_t size, RaDiffRange *out,
                   int max);
