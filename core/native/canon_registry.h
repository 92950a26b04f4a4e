// core/native/canon_registry.h: host copies of the guest data a canonical draw call used (the
// moby colour table and records, the shaded mobys, the scratchpad's projected coordinates, the
// hero's segment and frame tables) and three camera slots, stamped with the canonical frame
// (epoch) that took them, so that an in-between present redraws from the same bytes. The moby
// and hero paths capture at their draw calls; the frame hook installs the current epoch's
// copies into the sub-tick view for its legs and clears them after. Run-ahead's led frame (the
// one the window shows, host_led_picture) captures into a bank of its own: the presents of its
// epoch install its rows and cameras, and the committed frame's copies stay as they were taken.
// Simulation thread only.
#pragma once
#include "core/host/base/game_addresses.h"
#include "core/native/interp_cuts.h"
#include "recomp/src/psx_cpu.h"
#include <cstdint>

enum : uint32_t {
    CANON_ROW_COUNT = 6,
    CANON_SLOT_COUNT = 3,                     // capture slots and camera slots alike
    CANON_CAMERA_BYTES = 52,                  // matrix A, matrix B, position
    CANON_MODEL_BASE = kelto_velk_image_base, // the base of the capture offsets
};

struct CanonCaptureRow {
    const char *name;
    uint32_t base, length, slot, phase;
    uint8_t *capture; // length bytes
    uint8_t *save;    // length bytes
    uint32_t valid;   // captured at least once
    uint32_t swapped; // installed for the present
    uint8_t *staged;  // the view's copy while installed, else null
    uint32_t length_warned;
};

// ---- Capture ----
void canon_capture_row(CanonCaptureRow *row);
void canon_capture_offset(CPUState *cpu, uint32_t offset, uint32_t length);
void canon_capture_sxy(CPUState *cpu);
void canon_capture_recs(void);
void canon_save_camera(CPUState *cpu, uint32_t slot);

// ---- Queries ----
uint32_t canon_capture_epoch(void);
bool canon_is_current_epoch(uint32_t epoch);
bool canon_slot0_current(void);
bool canon_slot2_current(void);
// Capture slot (0..2) was stamped in the current epoch.
bool canon_slot_current(uint32_t slot);
// Row index (0..5) by name; null when none.
CanonCaptureRow *canon_capture_row_named(const char *name);

// ---- In-between use ----
// The camera bytes of the present in progress (the live block or its staged copy); null ends
// the present. Owned by the frame hook.
void canon_set_present_camera(uint8_t *camera);
int canon_swap_in_camera(uint32_t slot);
void canon_restore_camera(void);
bool canon_camera_swapped(void);
// The camera binding the registry and the frame hook share: "g_Camera" and "g_GameState"
// (found once by name), position offset 40, matrix offset 0.
const InterpCameraBinding *canon_camera_binding(void);
// The end of a canonical frame: the cut census walk, the slot cameras' changed flags, the epochs.
void canon_tick_end(void);

// Installs every mapped row for a present (live bytes saved, a view copy staged); nothing
// unless some row was ever captured.
void canon_install_captures(void);
// Writes the current epoch's captures of the rows of phase (0 or 1) over the installed bytes.
void canon_install_phase(uint32_t phase);
// Clears every installed row: an unstaged row gets its saved bytes back.
void canon_clear_captures(void);

// Tests: epochs, stamps, copies and cameras back to the start.
void canon_registry_reset_for_tests(void);
