// core/runtime/cd.h: the CD-ROM side of the runtime: the state the SDK's CD replacements keep,
// the read completion steps the VBL tick, VSync, the dispatcher and the hang watchdog run, the
// CD-ROM controller behind 0x1F801800..3 with its reference replay, and the three seams these
// reach the reference schedule, the game and the game module's overlays through (tables the
// program registers once at boot). Simulation thread (inside the game fiber).
#pragma once
#include "core/runtime/game_sdk.h"
#include "recomp/src/psx_cpu.h"
#include <cstddef>
#include <cstdint>

struct OpsIdleList;

// The CD replacements' state that savestates carry (with the rest of the SDK replacements').
struct CdThunk {
    uint32_t cd_read_callback; // guest handler, 0 = none
    uint32_t cd_mode;
    int32_t setloc_sector;
    uint32_t xa_filter_file;
    uint32_t xa_filter_channel;
    uint32_t cd_streaming;
    uint32_t deferred_owed_vbls;
    uint32_t deferred_pending;
    uint32_t sched_record;
    uint32_t sched_vbl; // 0 = no scheduled completion
    uint64_t sched_position;
    uint32_t load_open;
    uint32_t load_delay_budget;
    uint32_t music_start_sector;
    uint32_t music_start_vbl;
};
CdThunk *cd_thunk(void);

// ---- The reference schedule, as the CD paths ask it ----
// A null table or entry selects the reference schedule's own questions (psxtrace_schedule.h)
// where it has them and "no schedule" answers for the rest, so that without a schedule every
// read completes at once; tests install a double.
struct CdScheduleOps {
    int (*active)(void);
    uint32_t (*ref_vblank)(void);
    uint32_t (*current_record)(void);
    // 1 with the issue and target VBLANKs, the record and the synchronous flag.
    int (*answer_cdread)(int32_t sectors, uint32_t dst, uint32_t *issue_vbl, uint32_t *target_vbl,
                         uint32_t *record, int *synchronous);
    uint64_t (*cdread_position)(void);
    uint64_t (*sched_position)(void);
    // 1 with the reference's CdSync result and target VBLANK.
    int (*answer_cdsync)(int32_t mode, uint32_t caller, int32_t *result, uint32_t *target_vbl);
    int (*peek_cdsync)(uint32_t *caller, uint64_t *position);
    int (*anchor_window)(uint32_t record, uint32_t word, uint32_t *out_record);
    int (*anchor_stamp)(uint32_t record, uint32_t *stamp_vbl);
    void (*fail)(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
    uint32_t (*trace_record)(void);
    int (*trace_skip_to)(uint32_t record); // 1 when the trace moved
    // Moves the run forward to a reference VBLANK (VBL ticks), naming why.
    void (*advance_to_vbl)(CPUState *cpu, uint32_t target_vbl, const char *label);
};
// Copies the table.
void cd_schedule_set_ops(const CdScheduleOps *ops);
// Its entries still idle (core/host/base/ops_idle.h), read after boot by the program's listing.
void cd_schedule_idle_entries(OpsIdleList *out);

// ---- The game's side of the CD paths ----
struct CdGameHooks {
    uint32_t cd_state_address;     // the game's CD library state block; 0 = none
    uint32_t overlay_load_address; // 0 = none
    uint32_t cd_callback_address;  // variable holding the game's own CD callback; 0 = none
    void (*seek)(const uint8_t params[3]);
    void (*read)(uint8_t *host_buffer, uint32_t sectors);
    GameMusicAnswer (*music_lookup)(CPUState *cpu, uint32_t sector, int quiet);
    void (*after_callback)(CPUState *cpu, uint32_t callback);
    int (*load_in_progress)(void);
    uint32_t (*load_cap)(void);
    uint32_t (*completion_cdsync_caller)(void);
    uint32_t (*load_window_address)(void);
    uint32_t (*raw_threshold)(void);
};
// Copies the game's hooks (this game's are game_cd_hooks()). A null table, or a null entry,
// answers as a game with no CD state block, overlays, callback variable, music or loads (no
// raw-command threshold: 0xFFFFFFFF).
void cd_game_hooks_set(const CdGameHooks *hooks);
// Its entries still idle (core/host/base/ops_idle.h), read after boot by the program's listing.
void cd_game_hooks_idle_entries(OpsIdleList *out);
// The registered hooks with every entry set. Never null.
const CdGameHooks *cd_game_hooks(void);

// ---- The game module's overlays ----
struct CdOverlayOps {
    // Activates the compiled overlay whose magic word a read just put at the overlay load
    // address.
    void (*recomp_call_set_active_overlay_by_magic)(uint32_t magic);
};
// Copies the table; a null table or entry switches nothing (no game module).
void cd_overlay_set_ops(const CdOverlayOps *ops);
// Its entries still idle (core/host/base/ops_idle.h), read after boot by the program's listing.
void cd_overlay_idle_entries(OpsIdleList *out);

// The speculative-tick flag: raised by the frame loop while run-ahead or a rewind replay runs
// frames that will be rolled back (their music lookups stay out of the log).
void cd_set_speculative_tick(int on);

// ---- Read completion ----

// The configured load delay in VBLs (0 by default; negative counts as 0), and the delay in
// force (what a load started now waits).
void cdsched_set_load_delay(int vbls);
int cdsched_load_delay(void);
// The VBL tick's CD work for n VBLs, in order: on the run's first tick the raw-command
// threshold from the game's hook, the controller's VBL step, the VBL events, and the
// deferred-read step while a read is deferred.
void cd_vbl_tick(CPUState *cpu, uint32_t n);
// Its steps one by one (the anchor step runs the events with 0).
void cdsched_vbl_events(CPUState *cpu, uint32_t n);
int cdsched_deferred_pending(void);
void cdsched_deferred_step(CPUState *cpu, uint32_t n);
// Before and after a scheduled VSync advances the reference.
void cdsched_vsync_check(CPUState *cpu);
void cdsched_record_check(CPUState *cpu);
// The hang watchdog's spin step and the reference anchor step.
void cdsched_spin_step(CPUState *cpu);
void cdsched_anchor_step(CPUState *cpu, uint32_t hits_over_target);
// Back to a fresh run: no staging, no events, the deferral words 0 (tests, a second run).
void cdsched_reset(void);
// Drops the staged sectors and the pending status events of the run (a loaded state replaces
// the run they belong to); the saved CD words stay.
void cdsched_drop_reads(void);

// ---- The CD-ROM controller ----

// 1 for 0x1F801800..0x1F801803 (the byte read or written), else 0.
int cdrom_reg_read(uint32_t addr, uint8_t *value);
int cdrom_reg_write(uint32_t addr, uint8_t value);
// The controller's VBL step: the VBL total moves on by n and the next due interrupt shows.
void cdrom_vbl_step(uint32_t n);
// The game hook's raw-command threshold, set by the first VBL tick.
void cdrom_set_raw_threshold(uint32_t threshold);
// The disc image's length in sectors, which GetTD reports (the CD replacements set it).
void cdrom_set_image_sectors(int32_t sectors);
// Loads "<trace>.cdirq": 1 when loaded, 0 when missing or its first line is wrong.
int cdrom_replay_open(const char *trace_path);
// The parser behind it, over a whole text (need not end in a NUL): 1 when it was a replay.
int cdrom_replay_parse(const char *text, size_t len);
// The replay summary line (nothing when the controller saw nothing).
void cdrom_replay_summary(void);
// Back to an empty controller and no replay (tests, a second run).
void cdrom_reset(void);

// The drive model: the reference's answer to a command the CD replacements issue.
struct CdDriveRow {
    uint32_t record, vblank;
    uint8_t kind, status;
};
// 1 with the first interrupt row's response when the replay answers command c.
int cdrom_drive_query(uint8_t command, uint8_t out[16], uint32_t *count);
// The i-th interrupt row of the last answered command: 1 with it, 0 past the end.
int cdrom_drive_row(uint32_t i, CdDriveRow *row);
uint8_t cdrom_last_status(void);
void cdrom_last_answer(uint32_t *record, uint32_t *vblank);
