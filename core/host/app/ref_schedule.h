// core/host/app/ref_schedule.h: the reference schedule: the sidecar files beside a reference
// trace (".vsync", ".loads", ".srand", ".watch", ".padcmd", ".sio0", ".cdsync") read into
// rows, and the answers the VBL tick, VSync, srand and the CD paths take from them so that
// this run keeps the reference's VBL timing. Inactive until the trace reader loads the
// sidecars; the first disagreement fails it once, and from then on nothing is answered.
// Simulation thread only.
#pragma once
#include "core/runtime/cd.h"
#include "core/runtime/psxtrace_schedule.h"
#include <cstddef>
#include <cstdint>

// Loads the sidecars of trace_path: 1 when ".vsync", ".loads" or ".srand" loaded (the schedule
// is then active), else 0.
int psxtrace_load_schedule(const char *trace_path);
// The same from texts in memory (tests, the fuzz target); a null text is an absent file. The
// order is the suffix table's.
enum { SCHED_SIDECAR_COUNT = 7 };
int psxtrace_load_schedule_texts(const char *label, const char *const texts[SCHED_SIDECAR_COUNT],
                                 const size_t lens[SCHED_SIDECAR_COUNT]);
// The per-record reference VBLANKs (copied).
void psxtrace_set_anchor_stamps(const uint32_t *stamps, uint32_t count);

int psxtrace_schedule_active(void);
void psxtrace_schedule_fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int psxtrace_schedule_failure(const char **message);
uint32_t psxtrace_ref_vblank(void);
void psxtrace_ref_vblank_advance(uint32_t n);
uint32_t psxtrace_current_record(void);
uint64_t psxtrace_sched_position(void);
uint64_t psxtrace_cdread_position(void);
int psxtrace_in_load_window(void);

int psxtrace_answer_vsync(int32_t mode, uint32_t *target_vbl);
int32_t psxtrace_vsync_counter(void);
int32_t psxtrace_answer_vsync_query(uint32_t caller, uint32_t *target_vbl);
int psxtrace_answer_registration(uint32_t caller, uint32_t *target_vbl);
int psxtrace_anchor_stamp(uint32_t record, uint32_t *stamp_vbl);
int psxtrace_anchor_window(uint32_t record, uint32_t word, uint32_t *out_record);
int psxtrace_answer_cdread(int32_t sectors, uint32_t dst, uint32_t *issue_vbl,
                           uint32_t *target_vbl, uint32_t *record, int *synchronous);
int psxtrace_answer_cdsync(int32_t mode, uint32_t caller, int32_t *result, uint32_t *target_vbl);
int psxtrace_peek_cdsync(uint32_t *caller, uint64_t *position);
int psxtrace_answer_srand(uint32_t *seed);
int psxtrace_padcmd_vblank(uint32_t vblank, int *known);
int psxtrace_sio0_vblank(uint32_t vblank, int *known);
void psxtrace_schedule_report(void);

// Whether a watched-word value means the game is loading. This game's hook says no; tests set
// one that answers (null: the default).
void psxtrace_set_load_classifier(int (*is_loading)(uint32_t word));

// The tables the program registers: the runtime's questions and the CD paths'.
const PsxtraceScheduleOps *psxtrace_schedule_ops(void);
const CdScheduleOps *psxtrace_cd_schedule_ops(void);

// Back to an inactive schedule with nothing loaded (tests, a second run).
void psxtrace_schedule_reset(void);
