// core/host/base/identaudit.h: the identity audit: a presented frame made again from the game
// state must give the same pixels. It compares two captures of the native renderer's picture
// (the canonical one and one produced anew) over red, green and blue, prints one line per
// audited tick and a summary at exit, and dumps both pictures above a pixel threshold.
// The native renderer installs the operations; without them the audit never runs.
// Simulation thread (with the present thread paused around a run).
#pragma once
#include <cstddef>
#include <cstdint>

struct OpsIdleList;

struct IdentImage {
    uint8_t *rgba;              // malloc'ed by capture, freed by the audit
    int w, h;
};

struct IdentAuditOps {
    // 1 when the native renderer owns the display and a present hook is installed.
    int (*ready)(void);
    // Captures the current scene as RGBA (capture_pass 1: marked as a capture pass). 0 or -1.
    int (*capture)(int capture_pass, IdentImage *out);
    // Saves the scene, pins the interpolation clock to the object horizon, runs the present
    // hook again on game_state and unpins the clock.
    void (*represent)(void *game_state);
    // Restores the scene saved by represent.
    void (*restore)(void);
    // Writes an RGBA picture as PNG: 0 or -1.
    int (*write_png)(const char *path, const uint8_t *rgba, int w, int h);
};

struct IdentResult {
    uint32_t frame, tick, px;
    int32_t maxch;
};

// The audit's operations (null: none, the audit never runs). Start-up.
void identaudit_set_ops(const IdentAuditOps *ops);
// Its entries still idle (core/host/base/ops_idle.h), read after boot by the program's listing.
void identaudit_idle_entries(OpsIdleList *out);
// Reads TINDREL_IDENT_AUDIT (first frame; unset, empty or negative: off) and
// TINDREL_IDENT_AUDIT_DUMP (pixel threshold; unset or empty: never) once; 1 when on.
int identaudit_enabled(void);
// Audits this frame (see the file's comment); tmpl is the screenshot template or null.
void identaudit_run(void *game_state, uint32_t frame, uint32_t tick, const char *tmpl);
// The exit summary on stdout (only with results); registered at exit on the first result.
void identaudit_report(void);
// The dump paths of a frame: tmpl expanded with (frame, 0), then "-identaudit-canon" and
// "-identaudit-ident" before the extension (appended without one).
void identaudit_dump_paths(const char *tmpl, uint32_t frame, char *canon, char *ident,
                           size_t size);
// Tests: the results so far, and back to a fresh process (switches unread, no results).
size_t identaudit_results(const IdentResult **out);
void identaudit_reset(void);
