// core/native/paths/terrain/terrain_geometry.h: the terrain triangle writer and geometry helpers: the
// near-plane clip (pushing the plane out while clipped vertices would land far off screen), the
// projection of a triangle to PSX screen pixels with the optional whole-pixel snap, the append
// of `TerrainTri` records stamped with the texture attributes and the current face; the game's
// sector cull test and the point-in-triangle test.
// The writer runs on the pool workers, each on its own `TerrainEmitBuffer`; the projection is set
// by the build before they start; the verification vertices are written only by the
// single-threaded verification build.
#pragma once
#include "core/native/paths/terrain/terrain_format.h"
#include <cstdint>

enum : uint32_t {
    TERRAIN_VIEW_SCRATCH = 256,
    TERRAIN_CAPTURE_VERTICES = 196608,
    TERRAIN_MAX_PUSHES = 16,
};

// One screen-space terrain triangle.
struct TerrainTri {
    float x[3], y[3]; // PSX pixels
    double z[3];      // view depths
    uint32_t rgb[3];
    float u[3], v[3];
    uint32_t textured;
    uint32_t page_x, page_y, clut_x, clut_y;
    uint32_t depth, blend, flags;
    uint16_t tile; // 0xFFFF when untextured
    uint32_t lp_flag;
    uint8_t near_queue, hq, pass2, fill_class;
    uint16_t sector, face;
    uint8_t tile_change;
    float depth_key;
    uint16_t depth_offset;
};
static_assert(sizeof(TerrainTri) == 144, "TerrainTri is 144 bytes");

// The current face, copied into every triangle appended for it.
struct TerrainFaceState {
    uint32_t lp_flag; // LP and fill passes 1, HP pass 0
    uint8_t near_queue, fill_pass, fill_class, tile_change, hq;
    uint16_t sector, face;
    float depth_key;
    uint16_t depth_offset;
};

// A projected vertex of the emission.
struct TerrainViewVertex {
    float sx, sy;
    double x, y, z, z2;
    int32_t in_front; // z > 0
};

// A corner's colour and texture coordinates.
struct TerrainCornerAttr {
    uint32_t colour;
    float u, v;
};

// The face emission's counters of one worker.
struct TerrainEmitStats {
    uint32_t faces_walked, bad_index, culled, nearhq_quads, nearhq_tris, textured_faces;
    uint32_t queue_found, queue_missed, sectors;
};

// One worker's output: its triangle array (capacity fixed by the caller), the current face, the
// writer's and the emission's statistics and the vertex capture switch.
struct TerrainEmitBuffer {
    TerrainTri *tris;
    uint32_t count, capacity;
    TerrainViewVertex scratch[TERRAIN_VIEW_SCRATCH];
    TerrainFaceState face;
    uint32_t textured_tris, near_clipped, clip_culled;
    TerrainEmitStats stats;
    int capture;
};

// The frame's projection and near plane.
struct TerrainProjection {
    double h, cx, cy;
    double near_depth;
};
void terrain_native_set_projection(const TerrainProjection *p);
const TerrainProjection *terrain_native_projection(void);

void terrain_native_emit_indexed(TerrainEmitBuffer *buf, const TerrainViewVertex *vv, uint32_t a,
                                 uint32_t b, uint32_t c, const TerrainCornerAttr *ca,
                                 const TerrainCornerAttr *cb, const TerrainCornerAttr *cc,
                                 const TerrainTexAttr *attr);
// Appends zero, one or two triangles.
void terrain_native_clip_near(TerrainEmitBuffer *buf, const TerrainClipVertex *v0,
                              const TerrainClipVertex *v1, const TerrainClipVertex *v2,
                              const TerrainTexAttr *attr);
void terrain_native_write_tri(TerrainEmitBuffer *buf, const TerrainClipVertex *v0,
                              const TerrainClipVertex *v1, const TerrainClipVertex *v2,
                              const TerrainTexAttr *attr);

// The verification vertices (while a buffer's capture switch is on): count and arrays.
struct TerrainCaptureVertices {
    uint32_t count;
    uint32_t colour[TERRAIN_CAPTURE_VERTICES];
    float sx[TERRAIN_CAPTURE_VERTICES], sy[TERRAIN_CAPTURE_VERTICES];
    double depth[TERRAIN_CAPTURE_VERTICES];
};
const TerrainCaptureVertices *terrain_native_capture(void);
void terrain_native_capture_reset(void);

// 1 when the sphere at view (x, y, z) of radius r lies outside the game's view.
int terrain_native_sector_outside(int32_t x, int32_t y, int32_t z, int32_t radius,
                                  double horizontal, double vertical);
// 1 when (px, py) lies in the triangle or on its edges, either winding.
int terrain_native_point_in_tri(double px, double py, double ax, double ay, double bx, double by,
                                double cx, double cy);
