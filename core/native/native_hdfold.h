// core/native/native_hdfold.h: the hdfold atlas: the texture packs' HD replacements of terrain
// faces folded into one 2048 x 2048 texture. The terrain path resolves a face on the simulation
// thread (a placement, packed on shelves and queued for upload) and draws with the placement's
// 16-float record; the frame function uploads the queued tiles on the display-owner thread. The
// upload queue is shared under the hdfold mutex.
#pragma once
#include "core/rhi/rhi_vulkan.h"
#include <cstdint>

enum {
    NATIVE_HDFOLD_PLACEMENTS = 416,
    NATIVE_HDFOLD_QUEUE = 512,
    NATIVE_HDFOLD_ATLAS_SIZE = 2048,
    NATIVE_HDFOLD_UPLOADS_PER_FRAME = 96,
    NATIVE_HDFOLD_RECORD_FLOATS = 16,
};

// The GPU record of one placement, as its floats lie (the shaders read the array):
// u origin, v origin (the face's texel that maps to the image's top-left corner), the identity
// size (the stock texels the image stands for), the atlas position, the image size, the fog
// gain (rgb), the non-integer-scale flag, the fog offset (rgb, full scale 1) and a zero.
struct NativeHdfoldRecord {
    float u_origin, v_origin, id_w, id_h;
    float atlas_x, atlas_y, image_w, image_h;
    float fog_gain[3], non_integer_scale;
    float fog_offset[3], zero;
};
static_assert(sizeof(NativeHdfoldRecord) == NATIVE_HDFOLD_RECORD_FLOATS * 4, "16 floats");

// On unless TINDREL_TERRAIN_HDFOLD, TINDREL_TEXPACK_FOG_CONT or TINDREL_TEXPACK_FOG_FIT begins
// with '0' (decided at the first call), and only while a texture pack is active.
int native_hdfold_enabled(void);
// Forgets every placement and empties the queue; the atlas keeps its texels.
void native_hdfold_reset(void);
// The face's placement number 1..416; 0 when it has no HD replacement (or hdfold is off); -1
// when it cannot be placed (table, atlas or queue full, image larger than the atlas).
int native_hdfold_resolve_face(int tp_x, int tp_y, int clut_x, int clut_y, int bpp,
                               const float u[3], const float v[3]);
// The records of the placements in order (record n - 1 of placement n), their count and the
// terrain's fog range ((0, 0) without one); either out pointer may be null.
const NativeHdfoldRecord *native_hdfold_slots(int32_t *count, float fog_range[2]);
rhi_texture *native_hdfold_atlas(void);
// Moves on with every new placement and whenever the queue has been drained.
uint32_t native_hdfold_epoch(void);
// Creates the atlas when it is missing (bring-up).
void native_hdfold_prime_atlas(rhi_device *dev);
// The frame's upload step: at most 96 queued tiles, the atlas made first when missing (a failed
// creation drops the queue; each dropped tile is queued again at the next resolve of its
// placement). Display-owner thread, inside a frame, outside a pass.
void native_hdfold_upload(void);
// Tiles waiting for upload.
int32_t native_hdfold_queued(void);
// Destroys the atlas (shutdown, the device idle).
void native_hdfold_shutdown(rhi_device *dev);

void native_hdfold_reset_for_tests(void);
