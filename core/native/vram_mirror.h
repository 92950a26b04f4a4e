// core/native/vram_mirror.h: the native renderer's own copy of the console's VRAM, kept in step
// with RefCore's image by the three VRAM hooks (load, move, fill) and the changed-rectangle list,
// and turned into upload entries stamped with the scene that needs them. The hooks and the sync
// run on the simulation thread; the upload pass (the present thread) takes entries under the
// native VRAM mutex.
#pragma once
#include <cstddef>
#include <cstdint>

enum : int {
    VRAM_JOURNAL_MAX = 64,
    VRAM_CHANGED_MAX = 64,
    VRAM_UPLOAD_RING = 64,
    VRAM_ENTRY_RECTS = 64,
};

struct VramRect {
    int32_t x, y, w, h;
};

// One queued upload: the whole mirror (full) or its rectangles, whose pixels are staged in one
// heap block: each rectangle's h rows of w pixels packed, starting at a multiple of 4 bytes.
struct VramUploadEntry {
    int32_t scene_id;
    int32_t full;
    int32_t rect_count;
    VramRect rects[VRAM_ENTRY_RECTS];
    uint16_t *pixels; // owned by the entry; null for a full entry
    uint64_t pixel_bytes;
};

// Hands RefCore the hook table and starts the texture packs. Once, at bring-up (which also
// installs native_on_vram_changed with GR_SetVRAMChangedHook).
void vram_install_hooks(void);
// The mirror: 1024 x 512 u16 pixels, row pitch 2048 bytes.
uint16_t *vram_shadow(void);

// What the hooks do to the mirror (clipped at the right and bottom edges, never wrapped).
void vram_load_image(int x, int y, int w, int h, const uint16_t *pixels);
void vram_move_image(int sx, int sy, int w, int h, int dx, int dy);
void vram_clear_image(int x, int y, int w, int h, int r, int g, int b);

// Copies min(max, count) journal entries to dst and empties the journal; *overflow_out (when not
// null) = 1 when it overflowed or held more than max. The number copied.
int vram_journal_take(VramRect *dst, int max, int *overflow_out);

// RefCore's VRAM-changed hook: lists the clipped rectangle for the next sync.
void native_on_vram_changed(int x, int y, int w, int h);
// Once per produced scene, with the native VRAM mutex held: re-reads the changed rectangles (or
// the whole image after an overflow) from RefCore into the mirror and queues one upload entry.
void native_vram_sync(void);
// The native VRAM mutex.
void native_vram_lock(void);
void native_vram_unlock(void);

// The upload pass (under the lock): takes the oldest entry whose scene id is not above
// scene_id into out (its pixels now the caller's, freed with native_vram_entry_free). 1 when one
// was taken.
int native_vram_upload_take(int32_t scene_id, VramUploadEntry *out);
// The head entry's words (its pixels stay the queue's): 1, or 0 when the queue is empty. Under
// the native VRAM mutex.
int native_vram_upload_peek(VramUploadEntry *out);
void native_vram_entry_free(VramUploadEntry *e);
// Entries queued, and entries queued since start.
int native_vram_upload_count(void);
uint64_t native_vram_entries_queued(void);

// Verify census totals since start (TINDREL_VRAM_VERIFY).
struct VramVerifyCounts {
    long presents, dirty, ops, matched, mismatch, shadow_only, op_only, unverified;
};
void native_vram_verify_counts(VramVerifyCounts *out);

// Back to a fresh process (tests): mirror, journal, list, queue (blocks freed), census, switches.
void native_vram_reset_for_tests(void);
