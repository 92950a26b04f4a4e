// core/native/interp_cuts.h: camera cuts between two tick snapshots and the decisions made on
// them. The cut test (a camera move of more than 5000 units, a view turn of more than about 90
// degrees, a game-state edge), the hold-or-snap verdict of a present that finds a cut, the
// freshness test of a tracked object's pair, the cut census lines (TINDREL_CUT_CENSUS), the
// region census (TINDREL_INTERP_REGION_CENSUS: how often each captured region changes) and a
// camera record interpolation built on the cut test. Simulation thread only.
#pragma once
#include "core/native/interp_capture.h"
#include "core/native/interp_objects.h"
#include <cstdint>

enum : uint32_t {
    CUT_KIND_CAMCUT = 0,
    CUT_KIND_CLASS = 1,
    CUT_KIND_TELEPORT = 2,
    CUT_KIND_COUNT = 3,
    INTERP_REGION_CENSUS_REPORT_BYTES = 1152,
};

// Where the camera lives inside a snapshot.
struct InterpCameraBinding {
    int32_t camera_index;     // region registry row of the camera
    int32_t game_state_index; // row whose first word is the game-state word; -1: none
    uint32_t position_offset; // three s32 within the camera region
    uint32_t matrix_offset;   // nine s16 4.12 within the camera region
};

struct InterpCutResult {
    double move_squared;
    double matrix_dot;
    uint32_t previous_state, current_state;
    uint32_t state_changed;
};

struct InterpCameraLerpResult {
    double alpha;
    double position[3]; // unrounded
    uint8_t cut;        // a cut was found
    uint8_t held;       // the cut is held: alpha 0
    uint8_t snapped;    // the cut snaps: the camera bytes are left alone
    const char *reason;
};

// "pos", "rot", "gs-edge" or null. previous/current: the camera region bytes (either null: no
// camera test); the state words are optional (both needed for the edge test); out optional.
const char *interp_camera_cut(const uint8_t *previous, const uint8_t *current,
                              uint32_t position_offset, uint32_t matrix_offset,
                              const uint32_t *previous_state, const uint32_t *current_state,
                              InterpCutResult *out);
// The record exists, 0 < previous < current and the gap is at most 1.5 tick periods.
bool interp_pair_fresh(const InterpRecord *record);
// Whether a held present may keep showing the object at address interpolated.
bool cut_census_pair_ok(uint32_t address, const uint8_t *record);
// Every marked live level object and every drawn moby passes cut_census_pair_ok.
bool cut_all_objects_pair(void);
// True = hold the pre-cut frame, false = snap. Counted as a camera cut.
bool cut_verdict(double span_ns, int64_t cut_time_ns, int32_t state_changed);

bool cut_census_enabled(void);
void cut_census_count(uint32_t kind, uint32_t object, int32_t held, const char *reason,
                      const int32_t *previous_position, const int32_t *shown_position);
void cut_census_line(uint32_t kind, uint32_t object, int32_t held, const char *reason,
                     const int32_t *previous_position, const int32_t *shown_position);
void cut_census_camera_line(const int32_t *position, const int16_t *row0, double alpha, int32_t cut);
// The census's reading of the latest snapshot pair at a canonical tick end.
void cut_census_locate_camera(const InterpCameraBinding *binding);
// holds[kind] and snaps[kind]; 0 for kinds above 2.
uint32_t cut_census_holds(uint32_t kind);
uint32_t cut_census_snaps(uint32_t kind);

// The region census: counts each mapped region's ticks and changed ticks, then runs the
// default per-tick object capture.
void interp_region_census_tick(void);
bool interp_region_census_enabled(void);
// With the region census on: registers the exit report (once) and returns the census wrapper;
// else returns per_tick.
InterpTickFn interp_region_census_arm(InterpTickFn per_tick);
// Writes the report into out (at most size bytes, NUL-terminated); its length.
uint32_t interp_region_census_format(char *out, uint32_t size);
// The exit report to standard error, written in one piece.
void interp_region_census_report(void);
// The ticks and changed ticks counted for registry row index (0 when none).
void interp_region_census_counts(uint32_t index, uint64_t *ticks, uint64_t *changed);

// Interpolates the camera record between previous and latest into out_camera (the camera
// region's bytes, already holding the live record) with cut handling; result optional.
void interp_camera_lerp(uint8_t *out_camera, const InterpSnapshot *previous,
                        const InterpSnapshot *latest, const InterpCameraBinding *binding,
                        uint32_t second_matrix_offset, InterpCameraLerpResult *result);

// Tests: counters, census copies and cached switches back to the start.
void interp_cuts_reset_for_tests(void);
