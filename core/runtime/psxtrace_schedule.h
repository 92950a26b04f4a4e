// core/runtime/psxtrace_schedule.h: the reference schedule's questions that the BIOS, the VBL
// tick and the SDK replacements ask, as the table the schedule registers once at boot; and
// psx_advance_to_vbl, which moves the run to a reference VBLANK. Without a table, or for a
// null entry, every question gets the answer for "no schedule". Simulation thread.
#pragma once
#include "recomp/src/psx_cpu.h"
#include <cstdint>

struct OpsIdleList;
struct PsxtraceEvent;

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
    // Moves the reference VBLANK counter on by n (a VBL ticked outside an answer).
    void (*psxtrace_ref_vblank_advance)(uint32_t n);
    // 1 with the reference VBLANK a VSync(mode) wait lasts until; 0: the wait runs on this
    // run's own count.
    int (*psxtrace_answer_vsync)(int32_t mode, uint32_t *target_vbl);
    // The value a VSync returns under the schedule, or -1 when it has none.
    int32_t (*psxtrace_vsync_counter)(void);
    // The value a VSync(-1) from caller returns with the VBLANK it moves to, or -1 (no answer).
    int32_t (*psxtrace_answer_vsync_query)(uint32_t caller, uint32_t *target_vbl);
    // 1 with the VBLANK a callback registration from caller moves to.
    int (*psxtrace_answer_registration)(uint32_t caller, uint32_t *target_vbl);
    // Whether the schedule has failed, and the one way to fail it (the first message is kept).
    int (*psxtrace_schedule_failed)(void);
    void (*psxtrace_schedule_fail)(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
    // The run's own timing events, for a capture of this run (ignored when not capturing).
    void (*psxtrace_capture)(const struct PsxtraceEvent *event);
    // 1 while this run is being captured as a reference trace (0 without a capture).
    int (*psxtrace_capturing)(void);
};

enum PsxtraceEventKind : uint32_t {
    PSXTRACE_EV_VSYNC_WAIT,   // mode, entry and return VBL
    PSXTRACE_EV_VSYNC_QUERY,  // value returned
    PSXTRACE_EV_REGISTRATION, // a VSync callback registered
    PSXTRACE_EV_SRAND,        // seed
    PSXTRACE_EV_CDREAD,       // sectors, destination, issue VBL
};
struct PsxtraceEvent {
    uint32_t kind;
    int32_t mode;         // the VSync mode, or the read's sector count
    uint32_t entry_vbl;   // tindrel_vbl at the call
    uint32_t return_vbl;  // tindrel_vbl at a wait's return
    int32_t value;        // a query's value
    uint32_t caller;      // ra of the call
    uint32_t word;        // the seed, or the read's destination
};
// Copies the table; null entries (or a null table) answer "no schedule".
void psxtrace_schedule_set_ops(const PsxtraceScheduleOps *ops);
// Its entries still idle (core/host/base/ops_idle.h), read after boot by the program's listing.
void psxtrace_schedule_idle_entries(OpsIdleList *out);
// The registered table with every entry set. Never null.
const PsxtraceScheduleOps *psxtrace_schedule(void);

// Ticks single VBLs until the reference VBLANK counter reaches target; a counter already past
// it fails the schedule (label names the call) once the reference anchor has been reached.
void psx_advance_to_vbl(CPUState *cpu, uint32_t target_vbl, const char *label);
