// core/native/paths/terrain/terrain_geometry.cpp: the triangle writer with its near-plane clip, the
// sector cull test and the point-in-triangle test.
#include "core/native/paths/terrain/terrain_geometry.h"
#include "core/native/native_settings.h"
#include "core/native/paths/path_walk.h"
#include <algorithm>
#include <cmath>
#include <cstring>

// Turns view-space terrain triangles into screen-space records in a caller's buffer. Corners
// picked by index become clip vertices; the near clip drops, cuts or passes them; what remains is
// projected and appended with the buffer's current face state, which must be filled in beforehand.
// The clip and the writer both read the one projection kept here, so it has to be set before
// triangles are sent through. The cull test and the point test stand apart and work from their
// arguments alone.
static TerrainProjection s_proj = {1.0, 0.0, 0.0, 1.0};
static TerrainCaptureVertices s_capture;

void terrain_native_set_projection(const TerrainProjection *p)
{
    s_proj = *p;
}

const TerrainProjection *terrain_native_projection(void)
{
    return &s_proj;
}

const TerrainCaptureVertices *terrain_native_capture(void)
{
    return &s_capture;
}

void terrain_native_capture_reset(void)
{
    s_capture.count = 0;
}

static double screen(double c, double z, double centre)
{
    // The floor of 1e-9 keeps the division finite at zero or negative depth. With h = 256, centre
    // 160, c = 10 and z = 20 the result is 10 * 256 / 20 + 160 = 288.
    return c * s_proj.h / std::max(z, 1e-9) + centre;
}

void terrain_native_write_tri(TerrainEmitBuffer *buf, const TerrainClipVertex *v0,
                              const TerrainClipVertex *v1, const TerrainClipVertex *v2,
                              const TerrainTexAttr *attr)
{
    // A full buffer drops the triangle silently, before a counter, the capture or a record is
    // touched.
    if (buf->count >= buf->capacity) return;
    TerrainTri *t = &buf->tris[buf->count++];
    const TerrainClipVertex *v[3] = {v0, v1, v2};
    const int snap = native_get_vertex_precision() == 1;
    for (int k = 0; k < 3; k++) {
        float sx, sy;
        if (v[k]->pre_projected) {
            sx = v[k]->sx;
            sy = v[k]->sy;
        } else {
            sx = (float)screen(v[k]->x, v[k]->z, s_proj.cx);
            sy = (float)screen(v[k]->y, v[k]->z, s_proj.cy);
        }
        if (snap) {
            // From 2^23 up a float has no fraction bits, so floor would change nothing there.
            // Floor, unlike truncation, moves negatives down: -0.5 becomes -1.
            if (std::fabs(sx) < 8388608.0f) sx = std::floor(sx);
            if (std::fabs(sy) < 8388608.0f) sy = std::floor(sy);
        }
        t->x[k] = sx;
        t->y[k] = sy;
        t->z[k] = v[k]->z;
        t->rgb[k] = v[k]->colour;
        t->u[k] = v[k]->u;
        t->v[k] = v[k]->v;
        // Once the capture arrays are full, further vertices are left out of them while the
        // triangle itself is still written.
        if (buf->capture && s_capture.count < TERRAIN_CAPTURE_VERTICES) {
            const uint32_t i = s_capture.count++;
            s_capture.colour[i] = v[k]->colour;
            s_capture.sx[i] = sx;
            s_capture.depth[i] = v[k]->z;
            s_capture.sy[i] = sy;
        }
    }
    t->textured = (uint32_t)attr->textured;
    t->page_x = (uint32_t)attr->page_x;
    t->page_y = (uint32_t)attr->page_y;
    t->clut_x = (uint32_t)attr->clut_x;
    t->clut_y = (uint32_t)attr->clut_y;
    t->depth = (uint32_t)attr->depth;
    t->blend = (uint32_t)attr->blend;
    t->flags = attr->flags;
    t->tile = attr->textured ? (uint16_t)attr->tile : 0xFFFF;
    const TerrainFaceState &f = buf->face;
    t->lp_flag = f.lp_flag;
    t->near_queue = f.near_queue;
    t->hq = f.hq;
    t->pass2 = f.fill_pass;
    t->fill_class = f.fill_class;
    t->sector = f.sector;
    t->face = f.face;
    t->tile_change = f.tile_change;
    t->depth_key = f.depth_key;
    t->depth_offset = f.depth_offset;
    if (attr->textured) buf->textured_tris++;
}

static ClipVertex to_clip(const TerrainClipVertex &v)
{
    ClipVertex c;
    memset(&c, 0, sizeof c);
    c.x = v.x;
    c.y = v.y;
    c.z = v.z;
    c.colour = v.colour;
    c.u = v.u;
    c.v = v.v;
    return c;
}

static TerrainClipVertex lerp(const TerrainClipVertex &p, const TerrainClipVertex &q, double n)
{
    const ClipVertex a = to_clip(p), b = to_clip(q);
    ClipVertex r;
    path_vertex_lerp(&r, &a, &b, n);
    TerrainClipVertex out;
    // The zeroed result has pre_projected 0, so the writer projects a cut vertex from its new view
    // position.
    memset(&out, 0, sizeof out);
    out.x = r.x;
    out.y = r.y;
    out.z = r.z;
    out.colour = r.colour;
    out.u = r.u;
    out.v = r.v;
    return out;
}

// Cuts the triangle at depth n; when a cut vertex would land too far from the screen centre, n
// doubles and the original corners are cut again. n starts from the frame's near depth on each
// call, so a push never carries over to the next triangle.
void terrain_native_clip_near(TerrainEmitBuffer *buf, const TerrainClipVertex *v0,
                              const TerrainClipVertex *v1, const TerrainClipVertex *v2,
                              const TerrainTexAttr *attr)
{
    const TerrainClipVertex *v[3] = {v0, v1, v2};
    double n = s_proj.near_depth;
    TerrainClipVertex out[4];
    uint32_t count;
    int clipped;
    for (uint32_t pushes = 0;; pushes++) {
        count = 0;
        clipped = 0;
        for (int e = 0; e < 3; e++) {
            const TerrainClipVertex &p = *v[e], &q = *v[(e + 1) % 3];
            const bool pin = p.z >= n, qin = q.z >= n;
            // Emitting a kept corner and then the crossing on its outgoing edge preserves the
            // winding. One corner in front gives three vertices, two give four, which is the most
            // a single plane can leave.
            if (pin && count < 4) out[count++] = p;
            if (pin != qin && count < 4) {
                out[count++] = lerp(p, q, n);
                clipped = 1;
            }
        }
        // Also reached after a push, when the moved plane has passed the whole triangle.
        if (count < 3) {
            buf->clip_culled++;
            return;
        }
        if (!clipped) break;
        // After 16 doublings n is 65536 times the near depth, and that cut is taken however far
        // out it lands.
        if (pushes >= TERRAIN_MAX_PUSHES) {
            buf->near_clipped++;
            break;
        }
        int exceeds = 0;
        for (uint32_t k = 0; k < count && !exceeds; k++) {
            // Only vertices lying exactly on the plane are measured; corners beyond it never cause
            // a push. With h = 256 and n = 1, a cut at x = 10 lies 2560 pixels out, over 2048, so
            // n becomes 2.
            if (out[k].z != n) continue;
            const float sx = (float)screen(out[k].x, out[k].z, s_proj.cx);
            const float sy = (float)screen(out[k].y, out[k].z, s_proj.cy);
            exceeds = std::fabs(sx - s_proj.cx) > 2048.0 || std::fabs(sy - s_proj.cy) > 2048.0;
        }
        if (!exceeds) {
            buf->near_clipped++;
            break;
        }
        n *= 2;
    }
    terrain_native_write_tri(buf, &out[0], &out[1], &out[2], attr);
    // Four vertices split as a fan from the first, which keeps both halves in the same winding.
    if (count == 4) terrain_native_write_tri(buf, &out[0], &out[2], &out[3], attr);
}

void terrain_native_emit_indexed(TerrainEmitBuffer *buf, const TerrainViewVertex *vv, uint32_t a,
                                 uint32_t b, uint32_t c, const TerrainCornerAttr *ca,
                                 const TerrainCornerAttr *cb, const TerrainCornerAttr *cc,
                                 const TerrainTexAttr *attr)
{
    const uint32_t idx[3] = {a, b, c};
    const TerrainCornerAttr *ct[3] = {ca, cb, cc};
    TerrainClipVertex v[3];
    for (int k = 0; k < 3; k++) {
        memset(&v[k], 0, sizeof v[k]);
        v[k].x = vv[idx[k]].x;
        v[k].y = vv[idx[k]].y;
        v[k].z = vv[idx[k]].z;
        v[k].colour = ct[k]->colour;
        v[k].u = ct[k]->u;
        v[k].v = ct[k]->v;
    }
    terrain_native_clip_near(buf, &v[0], &v[1], &v[2], attr);
}

static int32_t clamp16(int32_t c)
{
    return c < -32768 ? -32768 : c > 32767 ? 32767 : c;
}

int terrain_native_sector_outside(int32_t x, int32_t y, int32_t z, int32_t radius,
                                  double horizontal, double vertical)
{
    const int64_t cx = clamp16(x), cy = clamp16(y), cz = clamp16(z), r = radius;
    // The sphere ends at or before the eye plane, so the side tests are not needed.
    if (r + cz <= 0) return 1;
    const int64_t ax = cx < 0 ? -cx : cx, ay = cy < 0 ? -cy : cy;
    // Shifting the centre by about 0.78 r sideways and 0.59 r in depth moves the 3/4-slope side
    // plane out by roughly the radius. With r = 1024, cz = 1000 and horizontal 1, the shift is 800
    // and the limit 1608 * 3 = 4824, so ax from 2006 up is outside.
    if ((double)((ax - ((r >> 1) + (r >> 2) + (r >> 5))) * 4) >=
        (double)(((r >> 1) + (r >> 4) + (r >> 5) + cz) * 3) * horizontal)
        return 1;
    if ((double)((ay - (r - (r >> 3))) * 32) >=
        (double)(((r >> 1) - (r >> 4) + cz) * 17) * vertical)
        return 1;
    return 0;
}

int terrain_native_point_in_tri(double px, double py, double ax, double ay, double bx, double by,
                                double cx, double cy)
{
    // Three equal corners give three zero edge values everywhere: such a triangle holds only
    // its one point.
    if (ax == bx && ax == cx && ay == by && ay == cy) return px == ax && py == ay;
    const double e1 = (px - bx) * (ay - by) - (py - by) * (ax - bx);
    const double e2 = (px - cx) * (by - cy) - (py - cy) * (bx - cx);
    const double e3 = (px - ax) * (cy - ay) - (py - ay) * (cx - ax);
    // Each value tells on which side of one edge the point lies; equal signs mean inside, and
    // accepting both signs covers both windings.
    return (e1 >= 0 && e2 >= 0 && e3 >= 0) || (e1 <= 0 && e2 <= 0 && e3 <= 0);
}
