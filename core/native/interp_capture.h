// core/native/interp_capture.h: the interpolation regions and tick snapshots. A registry of up
// to 8 named guest regions (the camera, the hero, the game state), copied once per tick by the
// frame loop into a ring of three snapshots; ticks whose bytes did not change are held or stored
// as repeats, each snapshot carries a capture time (the clock or fixed steps), flagged regions
// are re-copied after run-ahead, and the canonical frame driver asks for the snapshot pair and
// the interpolation factor. Messages under "interp". Simulation thread only, no locks;
// snapshots are read by reference.
#pragma once
#include <cstdint>

enum : uint32_t {
    INTERP_MAX_REGIONS = 8,              // rows of the registry
    INTERP_MAX_SNAPSHOT_BYTES = 32768,   // the rows' lengths together
    INTERP_REGION_RECOMMIT = 1,          // flag: re-copied into the latest snapshot after run-ahead
};

// One registry row. name is not owned (the caller's text lives as long as the registry).
struct InterpRegion {
    const char *name;
    uint32_t address, length, flags;
};

// One tick's copy of every region, in registry order.
struct InterpSnapshot {
    uint32_t tick;       // the guest frame counter at capture
    int64_t time_ns;
    uint32_t length;     // total region bytes, the same in all three
    uint8_t valid;
    uint32_t region_offsets[INTERP_MAX_REGIONS];
    uint8_t bytes[INTERP_MAX_SNAPSHOT_BYTES];
};

// The per-tick object capture the tracker runs (interp_objects.h).
typedef void (*InterpTickFn)(void);

// ---- Registry ----

// Appends a row; its index, or -1 for a null name, address or length 0, or a full registry.
int32_t interp_region_add(const char *name, uint32_t address, uint32_t length, uint32_t flags);
// Appends each row with a name, an address and a length while the registry has room, skipping
// the others; the index of the first row appended, -1 when none (also for null or count 0).
int32_t interp_region_add_table(const InterpRegion rows[], uint32_t count);
// Index of the first row named exactly name; -1 when none (also for null).
int32_t interp_region_find(const char *name);
// The registry's rows and their count (for the census and tests).
const InterpRegion *interp_regions(uint32_t *count);
// The game adapter's registration at start-up: "g_Camera" (the profile's camera, camera_length
// bytes, flag 1) first when the profile has a camera, the length is not 0 and there is room;
// then the game's rows; the registry handed to the capture; the game tick callback stored for
// the per-tick object capture (null: none); the object tracker configured with its default
// per-tick capture, the profile's object size and 4096 slots.
void interp_register_regions(const InterpRegion rows[], uint32_t count, uint32_t camera_length,
                             InterpTickFn game_tick);
// Hands table (count rows; count 0 when null) to the capture, for interp_capture_init.
void interp_set_regions(const InterpRegion *table, uint32_t count);

// ---- Capture ----

// Once per process (later calls return 0 at once): subscribes interp_on_discontinuity to state
// restores and lays the snapshots out. 1 when the table breaks a limit (logged; the capture
// stays uninitialised and every capture call returns at once), else 0 (also without regions,
// logged: the capture is then initialised and captures nothing).
int interp_capture_init(void);
// Clears the initialised and enabled flags.
void interp_capture_shutdown(void);
void interp_capture_enable(bool on);
bool interp_capture_enabled(void);
// Forgets the three snapshots (expected step back to 2) and counts a reset.
void interp_capture_reset(void);
// The state-restore subscriber: interp_capture_reset and interp_obj_reset.
void interp_on_discontinuity(void);
uint32_t interp_reset_count(void);
// Snapshots every region for tick (the guest frame counter) at time_ns, the capture time the
// frame loop chose. An unmapped region captures zeros.
void interp_capture_tick(uint32_t tick, int64_t time_ns);
// Fixed-step time stamps: switching on restarts the step counter at 0.
void interp_set_fixed_step(bool on, int64_t step_ns);
bool interp_fixed_step_enabled(void);
int64_t interp_fixed_step_ns(void);
// The capture clock: the pinned time when not 0, else pacer_now_ns. 0 unpins.
void interp_set_fixed_now(int64_t ns);
int64_t interp_now_ns(void);
// True when initialised, enabled, with regions, TINDREL_RA_CAM_COMMIT on (unset: off, the
// capture keeps the led camera) and some row flagged.
bool interp_ra_commit_wanted(void);
// Copies each flagged region from live guest memory over its bytes in the latest snapshot when
// that is valid (unmapped regions are left alone). After run-ahead restored the real state.
void interp_ra_commit(void);

// ---- Queries ----

// The latest snapshot when valid, else null; its time, else 0. Null and 0 before init (the
// enabled flag is not tested).
const InterpSnapshot *interp_latest_snapshot(void);
int64_t interp_latest_capture_time(void);
// Initialised, enabled, latest and previous valid and of equal length.
bool interp_have_pair(void);
// alpha = (now - previous time) / period clamped to [0, 1] with the previous and latest
// snapshots (each output optional); false unless the pair exists and period_ns > 0.
bool interp_pair_alpha(int64_t now_ns, int64_t period_ns, double *alpha,
                       const InterpSnapshot **previous, const InterpSnapshot **latest);
// As interp_pair_alpha, and the oldest snapshot of the ring when valid (else null).
bool interp_triple_alpha(int64_t now_ns, int64_t period_ns, double *alpha,
                         const InterpSnapshot **oldest, const InterpSnapshot **previous,
                         const InterpSnapshot **latest);
// True when the last capture calls were held so long that the latest snapshot lags behind
// the ticks by more than the step between the last two snapshots (more than 1 without a pair).
bool interp_capture_stalled(void);
uint64_t interp_capture_count(void);
uint64_t interp_held_count(void);

// Tests: the capture and the registry back to a fresh process (the next init subscribes again).
void interp_capture_reset_for_tests(void);

// ---- This game's regions ----

// Registers this game's four regions after "g_Camera" (272 bytes), with
// kelto_capture_tick_objects as the game tick callback. Start-up, before the run loop.
void kelto_register_interp_regions(void);
