// core/mods/mod_runtime.h: the mods' control step on every game tick (schedules, the hot-reload
// poll, configuration reloads, live toggles), hot reload, the per-mod time budget, the
// generation counter and mod-set tag, the run-ahead and rewind gates and the views the menus
// and the developer overlay read. Simulation thread, except where a declaration says otherwise.
#pragma once
#include "core/mods/mod_config.h"
#include "recomp/src/psx_cpu.h"
#include "sdk/tindrel_mod_ui.h"
#include <cstddef>
#include <cstdint>

struct ModRecord;

// The per-tick step (tick counts from 1).
void mods_tick(CPUState *cpu, uint32_t tick);
// Queues a live enable or disable, applied on the next tick. 0, or -1 (empty id, no memory).
// Any thread that owns no other mod state (the menus queue from the simulation thread).
int mod_toggle_request(const char *id, int enable);
// Hot reload of one started code mod: a new object from a source change, or a staged copy of
// the running one; the running object stays whenever the new one cannot be made ready.
void mod_reload(ModRecord *rec);
// SHA-256 hex of "<folder>/config.toml" into out, or "-" when it cannot be read.
void mod_config_key(const char *folder, char out[65]);

// Adds ns to the owner's tick (present 0) or present time.
void mod_timer_add(const char *owner, uint64_t ns, int present);
// Warns about mods above 4 ms per tick over the window (TINDREL_MOD_TIMERS: every mod's line),
// then zeroes the rows.
void mod_timers_report(uint32_t ticks);

// Incremented by every applied live toggle and every successful hot reload. Any thread.
uint32_t mods_generation(void);
// The started simulation-changing mods as "a@1+b@2" (sorted by id), "" for none. Cached until
// the next successful start or hot reload.
const char *mods_modset_tag(void);
void mods_modset_tag_invalidate(void);
// 1, or 0 with the first enabled code mod that declares no runahead (state) posture.
int mods_runahead_capable(const char **offender);
int mods_rewind_capable(const char **offender);

// Service slot 15's line for this tick (the 25th and later only mark the block truncated).
void mod_status_append(ModRecord *mod, const char *line);

// The boot's reading of TINDREL_MODS_TOGGLE and TINDREL_MODS_CFG_APPLY.
void mods_read_schedules(void);

// ---- views for the settings menu and the developer overlay ----
struct ModInfo {
    const char *id, *name, *version;
    int32_t enabled, started, sim_mutative, has_ui, own_window, has_assets, has_sources;
    int32_t config_rows;
    uint64_t imgui_calls;
    uint32_t imgui_errors; // the last section's errors, for the overlay's refusal
};
struct ModConfigView {
    const void *row; // the ModConfigRow
    char type;
    const char *label, *group, *help;
    double min, max;
    const char *const *items;
    int32_t item_count;
    int64_t int_value;
    double num_value;
    const char *str_value;
};
// 1 with *out filled, 0 for a bad index.
int mod_get_info(size_t index, ModInfo *out);
int mod_config_row_count(size_t index);
// 1 with *out filled (valid until the next call), 0 for a bad index or row.
int mod_get_config_row(size_t index, size_t row, ModConfigView *out);
// Writes the edits into the mod's config.toml and marks it for the next tick's reload. 0, or
// -1 (bad index, count below 1, write failure).
int mod_config_apply(size_t index, int count, const ConfigWrite *edits);
// The overlay's views of an enabled mod, drawn with its widgets inside an ImGui frame: the
// status lines of the last tick ("%s" each, then "... (ui_status block truncated)" greyed when
// lines were dropped) and the section inline unless it wants its own window; and a section
// that wants its own window, run with the no-input flag. A bad index or a disabled mod draws
// nothing.
void mod_draw_status(size_t index, const ModUiWidgets *widgets);
void mod_ui_window_draw(size_t index, const ModUiWidgets *widgets, int no_input);
// Enabled mods whose UI section wants a window of its own. Any thread.
int mods_ui_window_count(void);
// Detaches a misbehaving section. 0, or -1 for a bad index. Any thread.
int mod_ui_section_refuse(size_t index, const char *reason);
// Runs one mod's UI section with the overlay's widgets: render-pure and inside the UI-section
// guard opened for registry index with the no-input flag, so the mod's ImGui calls reach the
// context only here; what the section left open is closed after it. Keeps the section's
// forwarded-call count and its errors (refused and left-open calls) in the record (read by
// mod_get_info); the first non-zero count is logged once. The thread that builds the overlay's
// frame; a null record or section does nothing.
void mod_ui_section_run(ModRecord *rec, int32_t index, ModUiSectionFn section, const ModUiWidgets *widgets,
                        int no_input);

// Who answers whether the current level belongs to the mod (a disable waits until the level
// is left); null (the default) asks the content registry.
void mod_runtime_set_level_probe(int (*inside_own_level)(const char *id));

// Drops schedules, queue, timers, tag and counters (tests).
void mod_runtime_reset(void);
