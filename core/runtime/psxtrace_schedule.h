// core/runtime/psxtrace_schedule.h: the reference schedule's questions that the BIOS, the VBL
// tick and the SDK replacements ask, as the table the schedule registers once at boot. Without
// a table (no trace reader yet), or for a null entry, every question gets the answer for "no
// schedule". Simulation thread.
#pragma once
#include <cstdint>

struct PsxtraceScheduleOps {
    // 1 while a reference schedule is loaded and active.
    int (*psxtrace_schedule_active)(void);
    // The reference VBLANK counter (0 without a schedule).
    uint32_t (*psxtrace_ref_vblank)(void);
    // The current reference record and the position of the last answered VSync or CdSync row
    // (0 without a schedule).
    uint32_t (*psxtrace_current_record)(void);
    uint32_t (*psxtrace_sched_position)(void);
    // 1 with the next srand seed of the reference; 0 when there is none to give.
    int (*psxtrace_answer_srand)(uint32_t *seed);
    // Whether the reference sent controller commands (read the pads) in that VBLANK, and
    // whether it ran its controller and card handler there: known = 1 inside the range the
    // schedule knows; outside it, or without a schedule, known = 0 and the answer 1.
    int (*psxtrace_padcmd_vblank)(uint32_t vblank, int *known);
    int (*psxtrace_sio0_vblank)(uint32_t vblank, int *known);
};
// Copies the table; null entries (or a null table) answer "no schedule".
void psxtrace_schedule_set_ops(const PsxtraceScheduleOps *ops);
// The registered table with every entry set. Never null.
const PsxtraceScheduleOps *psxtrace_schedule(void);
