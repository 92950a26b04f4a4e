// core/native/native_scene_ring.h: the scene ring. The simulation thread publishes finished
// scenes with the instant they should be shown; the present thread picks the one nearest its own
// present instant and renders it. 48 slots, each owning a copy of its scene (triangles, words,
// layout and the side records the passes read), kept untouched until the GPU can no longer read
// the frame that showed it. The ring functions work on the ring alone, with or without a
// renderer; every state change and count is taken under one constant-initialised mutex.
#pragma once
#include <cstdint>

struct SceneTri;
struct Native2dVertex;
struct NativeWalkRecord;

enum { SCENE_RING_SLOTS = 48 };

// The slot being presented, as the passes read it: its triangles, words, layout and side
// records. Null while no ring slot is presented (the passes then read the live scene). Valid
// for the duration of the ring render; display-owner thread.
struct NativePresentedSlot {
    const SceneTri *tris;
    int32_t count;
    uint32_t back_color, color_word, freeze_word, drawenv_clear;
    int hud_inline, actor_front;
    int32_t frame;
    uint32_t stamp;    // the marked scene id at publication, else the scene frame
    int intermediate;  // produced by the present hook, not a canonical scene
    int interpolated;
    double alpha;
    int64_t target_ns;
    int32_t layout[8]; // display x, y, width, height, clip x, y, width, rows
    const uint8_t *shadow_decal; // the scene's shadow-decal parameter block, null while invalid
    const uint8_t *aux;          // the scene's auxiliary portal records at publication
    int32_t aux_count;
    float aux_value;             // the value stored beside them (the portal plane margin)
    const float *camera;         // the scene camera (position, 3 x 3 basis), null while invalid
    const Native2dVertex *mod_overlay; // the mods' overlay text vertices at publication
    int32_t mod_overlay_count;
    int32_t mod_frame, mod_tick; // the mods' present information
    float mod_alpha;
    const NativeWalkRecord *walk; // the latest terrain-walk record at publication
    const void *materials;        // the mods' material snapshot at publication
};
const NativePresentedSlot *native_ring_presented_slot(void);

// ---- scene ids (simulation thread) ----

// Marks the scene being produced: the pending id := the next sequence number with bit 31 set.
void native_mark_scene_id(void);
// The pending scene id while one is marked, else the guest frame counter.
uint32_t native_scene_id(void);
// Clears the pending id (publish does, also when it refuses).
void native_scene_id_clear(void);

// ---- production (simulation thread) ----

// Copies the live scene into a free slot: the slot index 0..47, or -1 when the ring is full
// (counted as refused) or the slot's triangle array cannot grow (not counted). target_ns is on
// the pacer clock; intermediate says the present hook produced the scene.
int native_scene_ring_publish(int64_t target_ns, int intermediate, double alpha,
                              int interpolated);
// 48 minus the slots in use.
int native_scene_ring_free(void);

// ---- presenting (present thread; the pacing code reads) ----

// The smallest target time among published slots; 0 when none is.
int64_t native_scene_ring_oldest(void);
// The published slot nearest target_ns (the lower index on a tie), now presenting; published
// slots older than it are freed as superseded, newer ones stay. -1 when none is published.
int native_scene_ring_pick(int64_t target_ns);
// A slot's target, alpha and flags through the pointers that are not null; nothing for an index
// outside 0..47.
void native_scene_ring_slot_info(int index, int64_t *target_ns, double *alpha,
                                 int *interpolated, int *intermediate);
// Frees every published slot, counting each as superseded (eager presenting was disengaged).
void native_scene_ring_drop_published(void);
// Frees every presented slot whose present frame + 2 <= current_frame (the RHI keeps two frames
// in flight). The frame function calls it right after its frame began.
void native_scene_ring_release(uint64_t current_frame);
int native_scene_ring_published(void); // slots waiting
int native_scene_ring_used(void);      // slots not free
// 1 when a slot in use carries that scene stamp (its terrain arenas stay alive).
int native_scene_ring_holds(uint32_t stamp);
// At exit, when anything was published: the counters as one info line under "scene-ring".
void native_scene_ring_report(void);

struct SceneRingCounters {
    uint32_t published, presented, superseded, refused;
};
void native_scene_ring_counters(SceneRingCounters *out);

// ---- the ring render's side (present thread) ----

// Makes a presenting slot the scene the passes draw (index -1: none again). 1 when it is one.
int native_scene_ring_select(int index);
// Ends a presenting slot's render: presented (at RHI frame present_frame) when shown, else free
// again. Counts a present only when shown.
void native_scene_ring_finish(int index, int shown, uint64_t present_frame);

// Back to a fresh process: every slot free, counters and sequence at their start (tests; no
// other thread may use the ring).
void native_scene_ring_reset_for_tests(void);
// A slot's triangle capacity (tests and the benchmark).
uint32_t native_scene_ring_capacity(int index);
