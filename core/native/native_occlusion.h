// core/native/native_occlusion.h: the occlusion grid: the opaque world's depth of a frame a few
// presents old, reduced to 64 x 48 cells with the camera it was drawn with, and the test the
// moby and terrain feeders ask whether a screen rectangle lies behind it. Tests, the scene camera
// and the hold run on the simulation thread; the grid update runs in the frame function on the
// display-owner thread. Every doubtful case answers visible.
#pragma once
#include <cstdint>

struct NativePrepassResult;

enum {
    NATIVE_OCCL_GRID_W = 64,
    NATIVE_OCCL_GRID_H = 48,
    NATIVE_OCCL_QUEUE = 16,
    NATIVE_OCCL_READBACK_BYTES = NATIVE_OCCL_GRID_W * NATIVE_OCCL_GRID_H * 4,
};

// A camera: position x, y, z and a 3 x 3 basis.
enum { NATIVE_CAMERA_FLOATS = 12 };
struct NativeOcclCamera {
    float v[NATIVE_CAMERA_FLOATS];
    int32_t valid;
};

// The outcome counters, in the order native_occl_counters copies them.
enum NativeOcclCounter {
    NATIVE_OCCL_NO_GRID,
    NATIVE_OCCL_HELD,
    NATIVE_OCCL_STALE,
    NATIVE_OCCL_NEAR,
    NATIVE_OCCL_EDGE, // never counted
    NATIVE_OCCL_VISIBLE,
    NATIVE_OCCL_HIDDEN,
    NATIVE_OCCL_OFFSCREEN,
    NATIVE_OCCL_CAMERA_GATE,
    NATIVE_OCCL_COUNTERS,
};

// The camera of the scene being built (12 floats), or null: none.
void native_set_scene_camera(const float *record);
// The live scene camera: 1 and its floats when valid, else 0.
int native_scene_camera(float out[NATIVE_CAMERA_FLOATS]);

// 1 when the rectangle (PSX screen pixels) at the view depth is hidden by the grid, else 0; the
// camera is the caller's current one (null or invalid: visible).
int native_occlusion_test(float x0, float y0, float x1, float y1, float view_depth,
                          const NativeOcclCamera *camera);
// One cell's view depth (row 0 at the top), 0 before the first grid.
float native_occl_cell(int col, int row);
// The largest grid depth under the rectangle of the last hidden answer.
float native_occl_last_depth(void);
// Presents since the grid's source frame was queued, or -1 without a grid.
int32_t native_occl_grid_age(void);
void native_occl_counters(uint32_t out[NATIVE_OCCL_COUNTERS]);
// Tests answer visible (held) for at least this many more presents.
void native_occl_hold(int32_t frames);
// The hold countdown left.
int32_t native_occl_hold_frames(void);

// The frame function's "occl" step: the countdown, the present counter, the downsampling draw of
// this frame's pre-pass into the grid target, the asynchronous read-back and the camera queue.
// Display-owner thread, inside a frame, outside a pass.
void native_occl_grid_update(void);
// Its parts, which the update runs in this order: the countdown and the present counter; a
// read-back (delivered 0: nothing new) taken into the grid with the oldest queued camera, unless
// that frame drew no grid (a read-back comes two frames after its copy, one per frame slot, so
// nothing new keeps the newest entry, whose copy is in the other slot); this frame's camera
// queued with the pre-pass mapping and whether the downsampling draw ran (drawn).
void native_occl_tick(void);
void native_occl_take_readback(int delivered, const uint8_t *rgba, uint32_t width, uint32_t height);
void native_occl_queue_camera(const NativePrepassResult *prepass, int drawn);
// The view depth of a 24-bit grid depth (3.4e38 above 0xFFFFEF: nothing drawn there).
float native_occl_decode(uint32_t d24);

void native_occl_reset_for_tests(void);
