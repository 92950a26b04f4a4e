// core/native/subtick_view.h: the sub-tick view. For one in-between present it swaps the ten
// memory callbacks of the CPU context for its own, so that what the render paths' producers
// write lands in a private staging arena and the next tick starts from exactly the guest
// memory the game left; reads see the staged bytes. Also the present hook that brackets the
// canonical frame hook with the view.
// Simulation thread only (the present hook runs on the host fiber between two switches to the
// game fiber), no locks; every table is static, nothing is allocated per present. The view
// must be ended before the game fiber resumes.
#pragma once
#include "recomp/src/psx_cpu.h"
#include <cstdint>

enum : uint32_t {
    SUBTICK_VIEW_SPANS = 2048,         // staged spans per present
    SUBTICK_VIEW_ARENA_BYTES = 262144, // staging bytes per present
    SUBTICK_VIEW_ADDRESS_SET = 256,    // distinct written-through addresses the report keeps
};

// Stores the per-present frame hook (null: none) and installs interp_present_hook as the
// native renderer's present hook.
void interp_set_frame_hook(void (*hook)(CPUState *cpu));
// One present under the view: subtick_view_begin(cpu), the stored frame hook when set,
// native_scene_mark_intermediate(), subtick_view_end(cpu).
void interp_present_hook(CPUState *cpu);

// Starts a sub-tick present: forgets the last present's spans (its generation ends), clears
// the per-present counters and, with a context, saves its ten callbacks and installs the
// view's (psx_cpu_note_callbacks, so compiled code calls them). A present still open (or a
// context still holding the view's callbacks) is ended first, so the saved callbacks are never
// the view's own.
void subtick_view_begin(CPUState *cpu);
// Ends the present; with the context whose callbacks were saved, puts exactly the saved ten
// back and forgets them. Ending again, or with another context, changes nothing further.
void subtick_view_end(CPUState *cpu);
// 1 between subtick_view_begin and subtick_view_end.
bool subtick_view_active(void);

// Index of the staged span holding guest_addr (the latest staged when several do); -1 when
// none does or no present is open.
int32_t subtick_view_find_span(uint32_t guest_addr);
// A writable private copy of [guest_addr, guest_addr + length) for this present, the canonical
// bytes copied in first; later reads of this present through the view see what is written
// there, guest memory never does. A range inside a staged span gives that span's copy. Null
// when the view is off (TINDREL_SUBTICK_VIEW "0...", warned once), no present is open or length
// is 0; null and a counted refusal when the range starts in a span but ends past it, when it
// does not map to one stretch of guest memory as a whole, or when the present's 2048 spans or
// 256 KiB are used up (warned once in the process).
void *subtick_view_stage(uint32_t guest_addr, uint32_t length);
// Writes length bytes through the view: into staged spans, staging the unstaged granules on the
// way. Returns the bytes dropped (those the view refused to stage; all of them outside a
// present), which the exit report counts. Each piece copied into the staging is a staged write.
uint32_t subtick_view_write(uint32_t guest_addr, const void *bytes, uint32_t length);
// Reads length bytes as the view shows them: staged parts from the staging (served reads,
// during a present only), the rest from guest memory; bytes that do not map read as 0.
void subtick_view_read(uint32_t guest_addr, void *out, uint32_t length);
// Host pointer to read guest_addr from: during a present the staged copy when the address lies
// in a staged span (a served read), else psx_guest_ptr's answer (null when unmapped). Readers
// keep to the span or region themselves.
const void *subtick_view_ptr(uint32_t guest_addr);
// Host pointer to read all of [guest_addr, guest_addr + length) from, when the whole range reads
// from one place: one staged span, or one stretch of guest memory with no span in it. Null
// otherwise (and for length 0); such readers go through the callbacks.
const void *subtick_view_range_ptr(uint32_t guest_addr, uint32_t length);

// ---- statistics for the exit report ----

// Sub-tick presents begun in this process.
uint32_t subtick_view_present_count(void);
// Of the current or last present: spans staged, reads served from the staging, writes that
// went through to guest RAM. Null outs are skipped.
void subtick_view_counters(uint32_t *spans_staged, uint32_t *reads_served,
                           uint32_t *writes_through);
// Process totals: writes that landed in the staging, and bytes dropped by subtick_view_write.
uint32_t subtick_view_staged_writes(void);
uint32_t subtick_view_dropped_bytes(void);
// The exit report: warnings under "subtick-view" for the refusals, the dropped bytes, the
// unaligned loads that hit a span and the written-address set, each only when not 0.
void subtick_view_report(void);

// Tests: the view as at load (idle, no counts, no warning given yet, no saved callbacks).
void subtick_view_reset_for_tests(void);
