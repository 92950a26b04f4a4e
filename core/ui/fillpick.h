// core/ui/fillpick.h: the fill-tag picker, a developer tool for curating which low-poly (LP)
// terrain faces the terrain path draws as cover where the high-poly terrain leaves a gap. With
// the picker on, the terrain path reports the LP face under the screen-centre crosshair; FILL,
// NOFILL and clear verdicts form a pick list (at most 1024 faces) that the terrain path consults
// at once and that is rewritten to the session file after every change. The inspector window
// and the crosshair are drawn into the developer overlay's frame. One lock guards the state:
// the terrain path calls from the simulation thread, the keys from the host loop, the inspector
// from the overlay's recording thread.
#pragma once
#include "core/native/native_ui_services.h"
#include <cstddef>
#include <cstdint>

enum { FILLPICK_MAX_ENTRIES = 1024, FILLPICK_PATH_MAX = 1024, FILLPICK_LABEL_BYTES = 24 };

// One pick-list entry: verdict 1 FILL, 0 NOFILL, -1 clear; previous -1: none.
struct FillPickVerdict {
    uint32_t level;
    int32_t sector, face;
    int32_t verdict, previous;
    char label[FILLPICK_LABEL_BYTES];
};
static_assert(sizeof(FillPickVerdict) == 44, "a pick-list entry is 44 bytes");

// For the terrain path.
int fillpick_enabled(void);
int fillpick_preview_active(void); // enabled and preview
uint32_t fillpick_generation(void);
void fillpick_set_target(const FillPickTarget *target); // null clears it
int fillpick_get_target(FillPickTarget *out);            // a copy; the valid flag
int fillpick_verdict_of(uint32_t level, int32_t sector, int32_t face); // or -1

// For the host and the overlay.
void fillpick_set_enabled(int on);
void fillpick_toggle(void);
void fillpick_set_preview(int on);
void fillpick_record_verdict(int verdict);
void fillpick_undo(void);
int fillpick_session_count(void);
// Row in undo order (oldest change first): 1, or 0 past the end. Any output may be null; label
// holds FILLPICK_LABEL_BYTES.
int fillpick_session_row(int row, uint32_t *level, char *label, int32_t *sector, int32_t *face,
                         int32_t *verdict);
const char *fillpick_session_path(void);
// Rewrites the session file: 1, or 0 after the warning "cannot write %s".
int fillpick_write_session(void);
// Everything back to the start of a run (tests).
void fillpick_reset(void);

// The sightline line of the inspector for a target: its text and colour (0 orange: the LP
// punches through, 1 grey: hidden anyway, 2 green: the only cover).
int fillpick_sightline(const FillPickTarget *t, char *buf, size_t size);
// The crosshair and the "fill-tag inspector (P)" window; inside an ImGui frame while the
// picker is on.
void fillpick_draw_inspector(void);
// Tests: the screen rectangle (x0, y0, x1, y1) of a button of the last drawn inspector.
int fillpick_test_rect(const char *label, float out[4]);
