// core/native/fbsnap.h: framebuffer snapshots. The game draws some pictures off screen and
// copies them with MoveImage into its texture area; the native renderer never rasterises into
// VRAM, so this module remembers the game's drawing areas and the texture windows that received
// copies, asks the frame function to capture the native picture of an area or a window, keeps
// the captured RGBA images and finds the image (and the texel scale and offset) a textured quad
// samples. Image slots for readers: 0-3 the windows, 4-7 the areas. Simulation thread (the
// PutDrawEnv and MoveImage replacements on the game fiber, the capture step and the readers on
// the host side of the same thread).
#pragma once
#include <cstdint>

enum { FBSNAP_AREAS = 4, FBSNAP_WINDOWS = 4, FBSNAP_SLOTS = FBSNAP_WINDOWS + FBSNAP_AREAS };

// A drawing area: the clip rectangle of a draw environment the game installed.
struct FbsnapArea {
    int32_t clip_x, clip_y, clip_w, clip_h; // VRAM
    int32_t ofs_x, ofs_y;                   // the draw offset
    int32_t in_use;
    int32_t capture_requested;
    uint32_t request_frame;
    uint8_t *image; // RGBA, owned; null for none
    int32_t image_w, image_h;
    uint64_t image_id;
};

// A texture window: the VRAM destination of a move out of the drawing columns.
struct FbsnapWindow {
    int32_t x, y, w, h;
    // The copied rectangle in the source area's drawing coordinates (minus its offset); without
    // an area, its VRAM x and its y within its 256-row half.
    int32_t src_x, src_y;
    int32_t capture_requested;
    uint32_t request_frame;
    uint8_t *image; // RGBA, owned; null for none
    int32_t image_w, image_h;
    uint64_t image_id;
};

// TINDREL_FBSNAP: on unless it begins with "0" (read once, and again after fbsnap_reset).
bool fbsnap_enabled(void);
// Every draw environment the game installs (the PutDrawEnv replacement).
void fbsnap_note_draw_env(int x, int y, int w, int h, int ofs_x, int ofs_y, int isbg);
// The first area in use whose clip rectangle contains the rectangle; null when none.
FbsnapArea *fbsnap_find_area(int x, int y, int w, int h);
// A VRAM move, already clipped to VRAM (the VRAM mirror's MoveImage hook): true when a texture
// window now tracks it. The move itself goes on either way.
bool fbsnap_on_move(int sx, int sy, int w, int h, int dx, int dy);
// Some window or area has its capture requested.
bool fbsnap_pending(void);
// The first area (window) with a capture requested, its request cleared: its slot, the
// rectangle to capture in drawing coordinates and the frame whose scene to capture. False when
// none is requested.
bool fbsnap_next_area_request(uint32_t *slot, int32_t *x, int32_t *y, int32_t *w, int32_t *h,
                              uint32_t *frame);
bool fbsnap_next_window_request(uint32_t *slot, int32_t *x, int32_t *y, int32_t *w, int32_t *h,
                                uint32_t *frame);
// Hand over a captured image (malloc'ed RGBA, now this module's): the old image is freed and a
// new id drawn. A slot above 3, null pixels or a size that is not positive frees the pixels.
void fbsnap_store_area(uint32_t slot, uint8_t *pixels, int32_t w, int32_t h);
void fbsnap_deliver(uint32_t slot, uint8_t *pixels, int32_t w, int32_t h);
// The same as fbsnap_deliver; also counts a resolved window.
void fbsnap_store_window(uint32_t slot, uint8_t *pixels, int32_t w, int32_t h);
// The slot (0-7) of the captured image a 16-bit textured quad on page (page_x, page_y) with
// texels (u0, v0)-(u1, v1) samples, with the scale and offset that take a texel to the image's:
// image u = u * scale_u + offset_u. -1 when none does.
int32_t fbsnap_match_quad(int32_t page_x, int32_t page_y, int32_t bpp, int32_t u0, int32_t v0,
                          int32_t u1, int32_t v1, float *scale_u, float *scale_v, float *offset_u,
                          float *offset_v);
// A slot's RGBA pixels and size (null when the slot holds none or is out of range) and its
// image id (0 for a slot out of range).
const uint8_t *fbsnap_image(int32_t slot, int32_t *width, int32_t *height);
uint64_t fbsnap_image_id(int32_t slot);
void fbsnap_counters(uint32_t *moves, uint32_t *resolved, uint32_t *quads);
// Mean and standard deviation of (r + g + b) / 3 over the pixels; 0 and 0 for an empty image.
void fbsnap_luma_stats(const uint8_t *rgba, int32_t w, int32_t h, float *mean, float *spread);
// Frees every image and returns to the start state (renderer shutdown, tests); the switches
// are read again at their next use.
void fbsnap_reset(void);
