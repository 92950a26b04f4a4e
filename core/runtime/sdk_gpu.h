// core/runtime/sdk_gpu.h: what the GPU replacements (psyq_DrawOTag, the image, environment and
// geometry calls, exported through recomp/src/psx_runtime.h) offer the rest of the program.
// Simulation thread.
#pragma once
#include "refcore/refx_gpu.h"
#include <cstddef>
#include <cstdint>

enum : uint32_t {
    OT_SCRATCH_BYTES = 0x100000u, // host chain bytes per DrawOTag call
    OT_MAX_RECORDS = 8192u,       // ordering-table entries visited per call, kept or dropped
    OT_RECENT_COUNT = 8u,
};

// Guest address of the slot-th most recent ordering table (0 the newest); 0 above 7.
uint32_t thunk_recent_ot(int slot);

// Primitives submitted by DrawOTag since start.
uint64_t psx_gpu_prims_total(void);

// The host chain the last DrawOTag built: its first record (the terminator when none), the
// record count and the scratch bytes used. Valid until the next call.
const RefX_OTTag *sdk_gpu_last_chain(uint32_t *records, size_t *bytes);

// Run-ahead's pictures, through the reference renderer's held pictures: while holding is on,
// what DrawOTag draws on the display is kept until something would see it, or dropped unseen
// when the next picture after sdk_gpu_replace_held_picture replaces it; off draws what is kept.
// The chains' uploads and VRAM copies happen either way. Frame loop.
void sdk_gpu_hold_pictures(int on);
void sdk_gpu_replace_held_picture(void);

// Back to a fresh process: counters, ring and high-water marks cleared, an open dump closed,
// the environment switches read again at the next call. For tests.
void sdk_gpu_reset(void);
