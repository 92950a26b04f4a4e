// core/runtime/rewind.cpp: the rewind ring of keyframes.
#include "core/runtime/rewind.h"
#include "core/host/base/log.h"
#include "core/runtime/discontinuity.h"
#include "core/runtime/mods_state.h"
#include <cstdint>
#include <cstdlib>

// Keeps a ring of in-memory machine snapshots. rewind_configure sizes it, and rewind_keyframe,
// called per frame, either captures into the slot at the write position or readies that slot's
// memory ahead of time. Clearing and dropping only reset valid flags, so the lookups scan the
// whole ring and judge by flag and frame, not by slot order.
static const char TAG[] = "rewind";
// A new slot's snapshot (about 3 MiB) is ready in 48 of the 59 frames between keyframes.
static const size_t PREPARE_BYTES_PER_FRAME = 64 * 1024;

struct RewindRing {         // simulation thread
    RewindKeyframe *slots;  // count entries, calloc'd
    uint32_t count;         // 0: rewind off
    uint32_t position;      // next slot written
    uint32_t next_frame;    // the frame at or after which the next keyframe is captured
    int subscribed;
};
static RewindRing s_ring;

// Leaves subscribed alone, so a second rewind_configure does not subscribe the ring twice.
static void free_ring(void)
{
    for (uint32_t i = 0; i < s_ring.count; i++) savestate_mem_free(s_ring.slots[i].snapshot);
    free(s_ring.slots);
    s_ring.slots = nullptr;
    s_ring.count = 0;
    s_ring.position = 0;
    s_ring.next_frame = 0;
}

// Allocates the snapshot of the slot the next keyframe goes to and touches up to budget bytes
// of it, so a keyframe frame copies into memory already in use.
static void prepare_next(size_t budget)
{
    RewindKeyframe *k = &s_ring.slots[s_ring.position];
    // A failed allocation is tried again on the next call.
    if (!k->snapshot && !(k->snapshot = savestate_mem_new())) return;
    savestate_mem_prepare(k->snapshot, budget);
}

void rewind_configure(int seconds)
{
    free_ring();
    if (seconds <= 0) return;
    if (seconds > (int)REWIND_MAX_SECONDS) seconds = (int)REWIND_MAX_SECONDS;
    // One more than the seconds, since n keyframes span n - 1 intervals: 10 s gives 11 keyframes
    // covering 600 frames.
    const uint32_t count = (uint32_t)seconds + 1;
    s_ring.slots = (RewindKeyframe *)calloc(count, sizeof *s_ring.slots);
    if (!s_ring.slots) return;
    s_ring.count = count;
    if (!s_ring.subscribed && discontinuity_subscribe(rewind_on_discontinuity) == 0)
        s_ring.subscribed = 1;
    tindrel_logf(TD_LOG_INFO, TAG, "window %d s (%d keyframes x ~3.1 MiB + arena)", seconds,
                 (int)count);
    // The first keyframe is due at once (next_frame is 0), with no frames before it to spread the
    // work over, so its slot is prepared without a budget.
    prepare_next(SIZE_MAX);
}

int rewind_enabled(void) { return s_ring.count > 0; }
uint32_t rewind_slot_count(void) { return s_ring.count; }

void rewind_clear(void)
{
    for (uint32_t i = 0; i < s_ring.count; i++) s_ring.slots[i].valid = 0;
    s_ring.position = 0;
    // With 0 here the next allowed frame captures immediately, whatever its number.
    s_ring.next_frame = 0;
}

void rewind_on_discontinuity(void) { rewind_clear(); }

void rewind_keyframe(CPUState *cpu, uint32_t frame, int allowed, uint32_t input_log_length)
{
    if (!s_ring.count) return;
    if (!allowed) {
        rewind_clear();
        return;
    }
    // After a capture at frame 100 next_frame is 160, so frames 101 to 159 only prepare.
    if (frame < s_ring.next_frame) {
        prepare_next(PREPARE_BYTES_PER_FRAME);
        return;
    }
    RewindKeyframe *k = &s_ring.slots[s_ring.position];
    if (!k->snapshot && !(k->snapshot = savestate_mem_new())) return;
    mods_state()->guest_arena_check_immutable("rewind keyframe");
    // On failure neither position nor next_frame moves: the slot's earlier keyframe is given up
    // and the next frame tries the same slot again.
    if (savestate_mem_save(k->snapshot, cpu, frame) != 0) {
        k->valid = 0;
        return;
    }
    k->frame = frame;
    k->input_log_length = input_log_length;
    k->valid = 1;
    s_ring.next_frame = frame + REWIND_KEYFRAME_FRAMES;
    // In a full ring the new position holds the oldest keyframe, which the next capture
    // overwrites.
    s_ring.position = (s_ring.position + 1) % s_ring.count;
}

RewindKeyframe *rewind_find_keyframe(uint32_t target)
{
    RewindKeyframe *best = nullptr;
    for (uint32_t i = 0; i < s_ring.count; i++) {
        RewindKeyframe *k = &s_ring.slots[i];
        if (!k->valid || k->frame > target) continue;
        if (!best || k->frame > best->frame) best = k;
    }
    return best;
}

RewindKeyframe *rewind_oldest_keyframe(void)
{
    RewindKeyframe *oldest = nullptr;
    for (uint32_t i = 0; i < s_ring.count; i++) {
        RewindKeyframe *k = &s_ring.slots[i];
        if (k->valid && (!oldest || k->frame < oldest->frame)) oldest = k;
    }
    return oldest;
}

// The write position stays, so dropped slots can leave holes between valid ones.
void rewind_drop_after(uint32_t frame)
{
    for (uint32_t i = 0; i < s_ring.count; i++)
        if (s_ring.slots[i].valid && s_ring.slots[i].frame > frame) s_ring.slots[i].valid = 0;
}

void rewind_reset(void)
{
    free_ring();
    s_ring.subscribed = 0;
}
