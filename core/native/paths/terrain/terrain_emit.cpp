// core/native/paths/terrain/terrain_emit.cpp: the per-sector face emission: projection, admission, fog,
// texture variant, drop rules, back-face cull, colours, quad splits and near-HQ grids.
#include "core/native/paths/terrain/terrain_emit.h"
#include "core/native/game_profile.h"
#include "core/native/native_settings.h"
#include "core/native/paths/path_camera.h"
#include "core/native/paths/terrain/terrain_cache.h"
#include "core/native/paths/terrain/terrain_checks.h"
#include "core/native/paths/terrain/terrain_fill.h"
#include "core/native/paths/terrain/terrain_texture.h"
#include "core/native/paths/terrain/terrain_tunables.h"
#include "core/native/paths/terrain/terrain_anim.h"
#include "core/native/paths/terrain/terrain_build.h"
#include "core/native/paths/terrain/terrain_textrack.h"
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

// Turns cached host sectors into screen triangles, one sector per worker call. A sector is either
// handed to a registered entry function or walked here, pass by pass: its vertices are projected
// into the worker's scratch array, then each face is tested, coloured and emitted into the
// worker's buffer. The passes run LP, HP, fill and reuse the same scratch, so a pass must finish
// with its projected vertices before the next begins. Workers share the context and the cached
// records, which are only read, and meet in atomic counters for captured vertices and the census.
static std::atomic<TerrainSectorEntryFn> s_entry{nullptr};
static TerrainEmitVertices s_vertices;

void terrain_native_set_sector_entry(TerrainSectorEntryFn fn)
{
    // The release store pairs with the acquire load in cached_entry, so a worker that sees the
    // function also sees what was written before it was set.
    s_entry.store(fn, std::memory_order_release);
}

TerrainEmitVertices *terrain_native_emit_vertices(void)
{
    return &s_vertices;
}

// The order is part of the diagnostics: the value is stored as the pass number of TerrainFaceDiag,
// where 0 is LP, 1 HP and 2 fill.
enum PassKind { PASS_LP, PASS_HP, PASS_FILL };

// Corner slot of each face vertex under the HP UV rotation.
static const uint8_t ROTATION_SLOTS[4][4] = {{0, 1, 2, 3}, {1, 3, 0, 2}, {3, 2, 1, 0}, {2, 0, 3, 1}};

// Working state of one sector: what it reads, its colour arrays, and totals that add up over all
// its passes. It is cleared with memset, so its members have to remain plain data.
struct SectorWalk {
    const TerrainEmitContext *ctx;
    TerrainEmitBuffer *buf;
    const TerrainHostSector *sec;
    const TerrainSectorBin *bin;
    uint16_t s;
    TerrainColourArray lp_colours, hp_a, hp_b;
    int32_t vertices_walked, faces_walked, in_front;
    double min_z, max_z;
    float min_x, min_y, max_x, max_y;
    // Set when the buffer is nearly full. The current pass ends at once and the sector's later
    // passes are skipped.
    int stopped;
};

// Projects a pass's vertices into buf->scratch, where faces find them by vertex index, and widens
// the sector's depth and screen bounds. Vertices beyond the scratch size are left out; walk_pass
// uses the same limit when it checks face indices.
static void project_pass(SectorWalk &w, int hp, const TerrainVertex *verts, uint32_t n)
{
    const TerrainEmitContext &c = *w.ctx;
    const TerrainHostSector &sec = *w.sec;
    TerrainViewVertex *vv = w.buf->scratch;
    n = std::min<uint32_t>(n, TERRAIN_VIEW_SCRATCH);
    for (uint32_t i = 0; i < n; i++) {
        double off[3];
        // An animated sector takes its position from the animation state by pass and index, so hp
        // has to match the vertex array handed in.
        if (sec.animated) {
            float p[3];
            terrain_native_anim_position(&sec, hp, i, p);
            off[0] = p[0], off[1] = p[1], off[2] = p[2];
        } else {
            off[0] = verts[i].x, off[1] = verts[i].y, off[2] = verts[i].z;
        }
        // The matrix takes its input in the order y, z, x, with the first two measured from vertex
        // to camera. With the camera at (100, 50, 20) and a vertex at (130, 40, 25), a is 10, b is
        // -5 and d is 30.
        const double a = c.camera[1] - (sec.origin_y + off[1]);
        const double b = c.camera[2] - (sec.origin_z + off[2]);
        const double d = (sec.origin_x + off[0]) - c.camera[0];
        double vx, vy, vz;
        path_matrix_apply(c.matrix, a, b, d, &vx, &vy, &vz);
        // The floor avoids a division by zero or a flipped sign at or behind the camera. Screen
        // positions of such vertices are huge and have no meaning, so users have to test z or
        // in_front first.
        const double dz = std::max(vz, 1e-9);
        TerrainViewVertex &v = vv[i];
        v.x = vx;
        v.y = vy;
        v.z = vz;
        v.z2 = vz;
        v.sx = (float)(vx * c.h_eff / dz + c.ofx);
        v.sy = (float)(vy * c.h_eff / dz + c.ofy);
        v.in_front = vz > 0;
        // Only vertices in front count towards the bounds. If a sector has none, the depths keep
        // their start values of 1e30 and -1e30.
        if (!v.in_front) continue;
        w.in_front++;
        w.min_z = std::min(w.min_z, vz);
        w.max_z = std::max(w.max_z, vz);
        w.min_x = std::min(w.min_x, v.sx);
        w.min_y = std::min(w.min_y, v.sy);
        w.max_x = std::max(w.max_x, v.sx);
        w.max_y = std::max(w.max_y, v.sy);
        if (c.capture) {
            // fetch_add gives each vertex its own index across the workers. The count keeps rising
            // after the arrays are full, so a reader has to cap it at TERRAIN_EMIT_VERTICES.
            const uint32_t k = s_vertices.count.fetch_add(1, std::memory_order_relaxed);
            if (k < TERRAIN_EMIT_VERTICES) {
                s_vertices.x[k] = v.sx;
                s_vertices.y[k] = v.sy;
            }
        }
    }
}

static int in_queue(const TerrainEmitContext &c, uint32_t address)
{
    if (!c.queue_cells || !c.queue_count) return 0;
    // The binary search needs queue_cells in ascending order; an unsorted list would miss
    // addresses without any error.
    return std::binary_search(c.queue_cells, c.queue_cells + c.queue_count, address);
}

static double clamp_screen(double v)
{
    return v < -1024.0 ? -1024.0 : v > 1023.0 ? 1023.0 : v;
}

// Integer-precision snap of a near-HQ point: its floored projection.
static void snap_point(TerrainClipVertex &p, const TerrainProjection &pr)
{
    const double z = std::max(p.z, 1e-9);
    // floor rounds towards minus infinity on both sides of zero, so 12.7 becomes 12 and -0.3
    // becomes -1. A cast to int would turn -0.3 into 0 and make the pixel at zero twice as wide.
    p.sx = (float)std::floor(p.x * pr.h / z + pr.cx);
    p.sy = (float)std::floor(p.y * pr.h / z + pr.cy);
    p.pre_projected = 1;
}

// The edge point's screen position: the nearest point of the snapped edge a-b to its own
// projection.
static void snap_edge(TerrainClipVertex &p, const TerrainClipVertex &a, const TerrainClipVertex &b,
                      const TerrainProjection &pr)
{
    const double z = std::max(p.z, 1e-9);
    const double px = p.x * pr.h / z + pr.cx, py = p.y * pr.h / z + pr.cy;
    const double ex = (double)b.sx - a.sx, ey = (double)b.sy - a.sy;
    const double len = ex * ex + ey * ey;
    double t = 0.5;
    // t is the projection of the point onto the edge, kept within its ends. For a at (10, 10), b
    // at (20, 10) and an own position of (15.4, 10.7), t is 0.54 and the result is (15.4, 10):
    // still on the line that an unsplit neighbour would draw. An edge of zero length has no
    // direction, so it takes the middle.
    if (len > 0) t = std::clamp(((px - a.sx) * ex + (py - a.sy) * ey) / len, 0.0, 1.0);
    p.sx = (float)(a.sx + t * ex);
    p.sy = (float)(a.sy + t * ey);
    p.pre_projected = 1;
}

// Replaces one HP quad by a two by two grid, each quarter with its own texture record, and sends
// its eight triangles through the near clip. It reads the projected corners from scratch and
// relies on the face state that walk_pass has already put in the buffer.
static void near_hq(SectorWalk &w, const TerrainFace &f)
{
    const TerrainEmitContext &c = *w.ctx;
    TerrainEmitBuffer *buf = w.buf;
    buf->stats.nearhq_quads++;
    TerrainClipVertex p[4];
    terrain_native_colour_array(&w.hp_a, w.sec->hp_colours_a, w.sec->hp_colour_count);
    for (int k = 0; k < 4; k++) {
        const TerrainViewVertex &v = buf->scratch[f.vi[k]];
        // Clearing leaves pre_projected at 0, which is how the snapping below tells corners it has
        // placed from those it has not.
        memset(&p[k], 0, sizeof p[k]);
        p[k].x = v.x;
        p[k].y = v.y;
        p[k].z = v.z;
        // Only the first colour array is used here. The blend with the second one by depth, which
        // walk_pass does for ordinary HP faces, is left out.
        p[k].colour =
            terrain_native_colour_entry(c.cpu, &w.hp_a, f.colour_offset[k]) & 0xFFFFFF;
    }
    TerrainClipVertex e01, e32, e03, e12, centre;
    // The corners run round the quad, so its sides are 0-1, 1-2, 2-3 and 3-0. Midpoints are taken
    // in view space before any snapping, so the depth and colour of the new points do not depend
    // on the rounding.
    terrain_native_midpoint(&e01, &p[0], &p[1]);
    terrain_native_midpoint(&e32, &p[3], &p[2]);
    terrain_native_midpoint(&e03, &p[0], &p[3]);
    terrain_native_midpoint(&e12, &p[1], &p[2]);
    terrain_native_midpoint(&centre, &e01, &e32);
    if (native_get_vertex_precision() == 1) {
        const TerrainProjection &pr = *terrain_native_projection();
        // A corner nearer than the near plane is not snapped, since the clip will cut the triangle
        // there and make new points.
        for (auto &q : p)
            if (q.z >= c.nearz) snap_point(q, pr);
        struct Edge {
            TerrainClipVertex *e;
            int a, b;
        } edges[4] = {{&e01, 0, 1}, {&e32, 3, 2}, {&e03, 0, 3}, {&e12, 1, 2}};
        // An edge point follows its edge only if both ends were snapped; otherwise there is no
        // fixed screen line to put it on.
        for (const Edge &e : edges)
            if (p[e.a].pre_projected && p[e.b].pre_projected) snap_edge(*e.e, p[e.a], p[e.b], pr);
        if (p[0].pre_projected && p[1].pre_projected && p[2].pre_projected && p[3].pre_projected)
            snap_point(centre, pr);
    }
    // Each row lists a quarter as two rows of two points, so points 1 and 2 are its diagonal. The
    // two clip calls below share that diagonal: 0, 1, 2 and 1, 2, 3.
    const TerrainClipVertex *grid[4][4] = {{&p[0], &e01, &e03, &centre},
                                           {&e01, &p[1], &centre, &e12},
                                           {&e03, &centre, &p[3], &e32},
                                           {&centre, &e12, &e32, &p[2]}};
    const uint32_t before = buf->count;
    for (uint32_t k = 0; k < 4; k++) {
        TerrainTexAttr attr;
        float u[4], v[4];
        const uint32_t record = terrain_native_hq_quadrant(c.hq_table, f.tile, k);
        terrain_native_tex_decode(c.cpu, record, f.semi, &attr, u, v);
        terrain_native_face_uv(c.cpu, record, u, v);
        // The scroll moves v only, with one offset for the quarters along side 0-1 (k of 0 and 1)
        // and another for those along side 3-2.
        if (const TerrainScroll *sc = terrain_native_scroll(f.tile))
            for (float &vk : v)
                vk += k < 2 ? sc->hq_v : sc->hq_v2;
        TerrainClipVertex q[4];
        for (int j = 0; j < 4; j++) {
            // The grid points are shared between quarters, but the texture coordinates belong to
            // one quarter, so each works on its own copy.
            q[j] = *grid[k][j];
            q[j].u = u[j];
            q[j].v = v[j];
        }
        terrain_native_clip_near(buf, &q[0], &q[1], &q[2], &attr);
        terrain_native_clip_near(buf, &q[1], &q[2], &q[3], &attr);
    }
    // Counted as a difference because the near clip may drop or add triangles, so it need not be
    // eight.
    buf->stats.nearhq_tris += buf->count - before;
}

// The texture variant of a textured HP face under CLUT fog.
static void clut_fog(const TerrainEmitContext &c, const TerrainFace &f, const double z[4],
                     int32_t fog_ref, TerrainTexAttr &attr, const float **u, const float **v,
                     int *half, int *level)
{
    const double s = c.fog_scale;
    int32_t n = 0;
    if (!game_profile().terrain_state_bit9) {
        int64_t sum = 0;
        for (int k = 0; k < 4; k++)
            sum += (int64_t)std::trunc(z[k] * s);
        // The sum shifted by 7 and multiplied by 32 is the mean scaled depth, cut to a multiple of
        // 32. With a sum of 24000 and fog_ref 9000 that is 5984, so level is 1080 and n is 4. A
        // mean 4096 or more before fog_ref gives level 0 or less, the near case; levels 1 to 255
        // leave n at 0 with the far block.
        const int64_t level = (sum >> 7) * 32 - fog_ref + 4096;
        if (level <= 0) {
            if (f.near_block.textured) {
                // The near block brings its own texture coordinates, so attr, u and v have to
                // change together. Without a textured near block the face stays with the far one.
                attr = f.near_block;
                *u = f.near_u;
                *v = f.near_v;
                *half = 1;
            }
        } else if (level >= 256) {
            n = level <= 4095 ? (int32_t)(level >> 8) : 15;
        }
    } else {
        // Here the nearest corner decides, not the mean. With fog_ref 9000 and a nearest scaled
        // depth of 8000, m is 1000 and n is 15 - 3 = 12. A face wholly at or beyond fog_ref gives
        // 15, and one with a corner 4095 or more before it gives 0.
        int64_t m = 0;
        for (int k = 0; k < 4; k++)
            m = std::max<int64_t>(m, std::clamp<int64_t>(fog_ref - (int64_t)std::trunc(z[k] * s),
                                                         0, 4095));
        n = 15 - (int32_t)(m >> 8);
    }
    if (n >= 1) {
        // Bits 6 and up of the word hold the palette's row and the low 6 bits its column in steps
        // of 16. Adding 64 per level therefore moves down one row and keeps the column: word
        // 0x1E05 is row 120, x 80, and with n at 3 it becomes row 123, x 80.
        attr.clut_word += (uint32_t)n * 64;
        attr.clut_y = (int32_t)((attr.clut_word >> 6) & 0x1FF);
        attr.clut_x = (int32_t)(attr.clut_word & 0x3F) * 16;
        attr.flags = (uint32_t)n;
    } else {
        attr.flags &= 0xFF;
    }
    // Set after the branch because the n case has just overwritten all the flags. The low byte
    // carries the level there, so further marks have to stay above bit 7.
    attr.flags |= 0x100;
    if (f.fog_shift) attr.flags |= 0x200;
    *level = n;
}

// The face's far-debug and face-map lines.
static void face_lines(SectorWalk &w, PassKind kind, const TerrainFace &f,
                       const TerrainFaceDiag &d, int front0, int32_t fog_ref,
                       const TerrainTexAttr &attr, int half, int level, int diagnostics_only)
{
    const TerrainEmitContext &c = *w.ctx;
    // The fill pass goes over the LP faces a second time, so it is left out to keep each face to
    // one line.
    if ((c.diag & TERRAIN_DIAG_FARDBG) && kind != PASS_FILL) {
        uint32_t colours[4][3];
        // Only the first d.corners rows are filled; for a triangle the fourth has no value.
        for (int k = 0; k < d.corners; k++) {
            if (kind == PASS_HP) {
                const uint32_t a =
                    terrain_native_colour_entry(c.cpu, &w.hp_a, f.colour_offset[k]) & 0xFFFFFF;
                const uint32_t b =
                    terrain_native_colour_entry(c.cpu, &w.hp_b, f.colour_offset[k]) & 0xFFFFFF;
                colours[k][0] = a;
                colours[k][1] = b;
                colours[k][2] = terrain_native_fog_colour(a, b, d.v[k]->z, fog_ref);
            } else {
                colours[k][0] = colours[k][1] = 0;
                colours[k][2] =
                    terrain_native_colour_entry(c.cpu, &w.lp_colours, f.colour_offset[k]) &
                    0xFFFFFF;
            }
        }
        terrain_checks().terrain_native_diag_fardbg_face(d, f.fog_shift, front0, fog_ref, f.semi, half, level,
                                        attr, colours);
    }
    if ((c.diag & TERRAIN_DIAG_FACEMAP) && kind == PASS_LP)
        terrain_checks().terrain_native_diag_facemap(d, f.fill_flag, f.floor_flag, f.fog_shift, front0,
                                    !diagnostics_only);
}

static void dropped(const TerrainEmitContext &c, PassKind kind, const TerrainFaceDiag &d,
                    const char *reason)
{
    if ((c.diag & TERRAIN_DIAG_FARDBG) && kind != PASS_FILL) terrain_checks().terrain_native_diag_drop(d, reason);
}

// Runs one pass over a sector's faces. For each face the order is: index check, face state,
// texture variant, facing, diagnostics, drop rules, near-HQ choice, cull, then colours and
// triangles. Later steps use earlier results, such as front0 and straddle in the near-HQ choice.
// With diagnostics_only set, a face goes no further than the picker and the debug lines.
static void walk_pass(SectorWalk &w, PassKind kind, const TerrainVertex *verts, uint32_t nv,
                      const TerrainFace *faces, uint32_t nf, int diagnostics_only)
{
    const TerrainEmitContext &c = *w.ctx;
    const GameProfile &gp = game_profile();
    TerrainEmitBuffer *buf = w.buf;
    const int hp = kind == PASS_HP;
    project_pass(w, hp, verts, nv);
    w.vertices_walked += (int32_t)nv;
    w.faces_walked += (int32_t)nf;
    const uint32_t usable = std::min<uint32_t>(nv, TERRAIN_VIEW_SCRATCH);
    const TerrainViewVertex *vv = buf->scratch;
    const double s = c.fog_scale;
    if (!diagnostics_only || c.diag) {
        if (hp) {
            terrain_native_colour_array(&w.hp_a, w.sec->hp_colours_a, w.sec->hp_colour_count);
            terrain_native_colour_array(&w.hp_b, w.sec->hp_colours_b, w.sec->hp_colour_count);
        } else {
            terrain_native_colour_array(&w.lp_colours, w.sec->lp_colours,
                                        w.sec->lp_colour_count);
        }
    }
    for (uint32_t fi = 0; fi < nf; fi++) {
        // Room is checked once per face, before anything is emitted, so the slack must cover the
        // most triangles a single face can produce, including a split and clipped near-HQ quad.
        if (buf->count + TERRAIN_EMIT_SLACK >= buf->capacity) {
            w.stopped = 1;
            return;
        }
        const TerrainFace &f = faces[fi];
        // All four indices are checked for triangles too, because the code below reads the
        // position and depth of the fourth slot for every face.
        if (std::max(f.vi[0], f.vi[1]) >= usable || std::max(f.vi[2], f.vi[3]) >= usable) {
            buf->stats.bad_index++;
            continue;
        }
        buf->stats.faces_walked++;
        if (f.far_block.textured) buf->stats.textured_faces++;
        const int32_t fog_ref = c.fog_ref_base + (f.fog_shift ? 8192 : 0);
        const TerrainViewVertex *p[4] = {&vv[f.vi[0]], &vv[f.vi[1]], &vv[f.vi[2]], &vv[f.vi[3]]};
        const double z[4] = {p[0]->z, p[1]->z, p[2]->z, p[3]->z};
        const double sum = z[0] + z[1] + z[2] + z[3];
        const int corners = f.quad ? 4 : 3;

        // The emit and clip calls are given the buffer but not these values, so the state has to
        // be complete before the first of them.
        TerrainFaceState &st = buf->face;
        st.lp_flag = hp ? 0 : 1;
        st.fill_pass = kind == PASS_FILL;
        // 0 is no fill face, 1 a fill face and 2 a fill face under preview.
        st.fill_class = hp ? 0 : f.fill_flag ? (f.fill_preview ? 2 : 1) : 0;
        st.sector = w.s;
        st.face = (uint16_t)fi;
        st.tile_change = f.tex_change != 0;
        // Four times the sum is sixteen times the mean depth: four corners at depth 100 give 1600.
        // For a triangle the fourth slot's depth counts as well.
        st.depth_key = (float)(4.0 * sum);
        st.depth_offset =
            hp ? (uint16_t)(f.kind * gp.face_field_c) : (uint16_t)(f.kind * gp.face_field_b + gp.face_field_a);
        st.hq = hp ? (uint8_t)terrain_native_hq_face(z[0], z[1], z[2], z[3], f.hp_w3) : 0;
        // A face that passes the HQ depth test loses its depth offset, unless the profile asks to
        // keep it.
        if (st.hq && !gp.terrain_hq_depth_keep) st.depth_offset = 0;
        st.near_queue = 0;

        // A copy, because clut_fog may change the palette and flags, while the cached face is
        // shared with the other workers and has to stay as decoded.
        TerrainTexAttr attr = f.far_block;
        const float *tu = f.far_u, *tv = f.far_v;
        int half = 0, level = 0;
        if (hp && c.clutfog && w.bin->fog_reach && !c.textbl && f.far_block.textured)
            clut_fog(c, f, z, fog_ref, attr, &tu, &tv, &half, &level);

        int near = 0, near_eff = 0;
        for (int k = 0; k < corners; k++) {
            // The two tests differ only in the projection distance. With h at 320, a corner nearer
            // than 40 sets near. Only near affects the code below; near_eff just feeds its
            // counter.
            near |= z[k] < c.h / 8.0;
            near_eff |= z[k] < c.h_eff / 8.0;
        }
        if (near) fov_census_count(fov_census.terrain_unr);
        if (near_eff) fov_census_count(fov_census.terrain_unr_eff);
        double x[4], y[4];
        for (int k = 0; k < 4; k++) {
            // Faces with a near corner keep their full screen positions and the rest are held to
            // -1024 to 1023 for the facing test. Only these local copies are clamped; the
            // triangles use the vertices in scratch.
            x[k] = near ? p[k]->sx : clamp_screen(p[k]->sx);
            y[k] = near ? p[k]->sy : clamp_screen(p[k]->sy);
        }
        int front0, front1;
        double nclip;
        if (hp) {
            const int a = f.quad ? 3 : 2;
            // HP corners run round the quad, so its halves are 0, 1, 3 and 1, 2, 3. For (0,0),
            // (10,0), (10,10), (0,10), nclip is 100 and m below is -100, so both halves face
            // front. The flip bit turns both signs, and an area of zero counts as front.
            nclip = (x[1] - x[0]) * (y[a] - y[0]) - (x[a] - x[0]) * (y[1] - y[0]);
            if (f.flip) nclip = -nclip;
            front0 = nclip >= 0;
            if (!f.quad) {
                front1 = 0;
            } else if (f.bit12) {
                front1 = 1;
            } else {
                const double m = (x[1] - x[2]) * (y[3] - y[2]) - (y[1] - y[2]) * (x[3] - x[2]);
                front1 = f.flip ? m >= 0 : m <= 0;
            }
        } else {
            // LP corners run in strip order, so the second half winds the other way and is front
            // when negative. For (0,0), (10,0), (0,10), (10,10) the values are 100 and -100, both
            // front. Unlike HP, an area of zero is not front.
            nclip = (x[1] - x[0]) * (y[2] - y[0]) - (x[2] - x[0]) * (y[1] - y[0]);
            front0 = nclip > 0;
            front1 = f.quad && (x[1] - x[3]) * (y[2] - y[3]) - (y[1] - y[3]) * (x[2] - x[3]) < 0;
            // This also applies to LP triangles, so such a face escapes the cull below whatever
            // its winding. For HP, bit12 has this effect on quads only.
            if (f.bit12) front1 = 1;
        }

        // The picker is asked before the drop rules and the cull, so faces that end up not drawn
        // can still be picked.
        if (c.picker && kind != PASS_FILL) {
            const int lp = !hp;
            const int32_t id2 = lp ? (int32_t)f.floor_flag : 0, id3 = lp ? (int32_t)f.fill_flag : 0;
            terrain_native_fillpick_probe(lp, w.s, (int32_t)fi, id2, id3, p[0]->sx, p[0]->sy, z[0],
                                          p[1]->sx, p[1]->sy, z[1], p[2]->sx, p[2]->sy, z[2]);
            if (f.quad)
                terrain_native_fillpick_probe(lp, w.s, (int32_t)fi, id2, id3, p[1]->sx, p[1]->sy,
                                              z[1], p[2]->sx, p[2]->sy, z[2], p[3]->sx, p[3]->sy,
                                              z[3]);
        }
        const TerrainFaceDiag fd = {w.s, (int)kind, (int)fi, f.quad, corners,
                                    {p[0], p[1], p[2], p[3]}};
        if (c.diag) face_lines(w, kind, f, fd, front0, fog_ref, attr, half, level, diagnostics_only);
        if (diagnostics_only) continue;

        // Drop rules.
        const int gap_face = c.gapfill && f.fill_flag;
        if (kind == PASS_LP) {
            if (w.bin->gap_only && !f.fill_flag) {
                dropped(c, kind, fd, "gaponly");
                continue;
            }
            // Dividing the sum by 32 gives an eighth of the mean depth: four corners at 4000
            // compare as 500 with far_cull.
            if (!c.extended_lod && c.lp_farcull && c.far_cull > 0 && sum / 32.0 >= c.far_cull) {
                dropped(c, kind, fd, "farcull");
                continue;
            }
            if (c.lp_admit && !gap_face) {
                // Admits by mean depth, with a band where one corner decides. For fog_ref_base
                // 16384 and surface_class 0, a is 480. A mean depth of 3760 gives xa -10, inside
                // the band, so at least one corner must reach the limit of 3840. From a mean of
                // 3840 the face passes at once, and at 3584 or less it is dropped. Each step of
                // surface_class brings the limit 64 nearer.
                const int32_t a = (c.fog_ref_base >> 5) - 32;
                const double xa = sum / 32.0 + 8.0 * f.surface_class - a;
                int admit = xa > -32.0;
                if (admit && xa < 0) {
                    const double limit = 8.0 * (a - 8.0 * f.surface_class);
                    admit = 0;
                    for (int k = 0; k < corners; k++)
                        admit |= z[k] >= limit;
                }
                if (!admit) {
                    dropped(c, kind, fd, "admit");
                    continue;
                }
            }
        }
        // b counts the corners at or beyond the fog reference, where HP hands over to LP. In the
        // plain setting HP goes only when all corners are beyond it and a covered LP face only
        // when none is. Faces that cross the line are kept on both sides, so no gap opens between
        // the two levels.
        if (c.lod_handoff && kind != PASS_FILL) {
            int b = 0;
            for (int k = 0; k < corners; k++)
                b += fog_ref - (int64_t)std::trunc(z[k] * s) <= 0;
            if (hp) {
                // With hp_drop set, the mean decides instead of the corners, and it is compared
                // with the base value without the shift of 8192.
                if (c.hp_drop ? sum * s >= 4.0 * c.fog_ref_base : b == corners) {
                    dropped(c, kind, fd, "hpdrop");
                    continue;
                }
            } else if (w.bin->hp_covered && b == 0 && !c.lp_admit) {
                // A gap-filling face stays even inside the range that HP covers, since it stands
                // for ground that HP may not draw. The lpkeep setting keeps all the others too.
                if (!c.lpkeep && !gap_face) {
                    dropped(c, kind, fd, "lpfar");
                    continue;
                }
                if (c.diag & TERRAIN_DIAG_LPKEEP) {
                    int32_t world[4][3];
                    for (int k = 0; k < 4; k++) {
                        const TerrainVertex &v = verts[f.vi[k]];
                        world[k][0] = w.sec->origin_x + v.x;
                        world[k][1] = w.sec->origin_y + v.y;
                        world[k][2] = w.sec->origin_z + v.z;
                    }
                    terrain_checks().terrain_native_diag_lpkeep(fd, f.fill_flag, world);
                }
            }
        }
        if (kind == PASS_FILL) {
            if (f.lp_semi_class) continue;
            int over = 0, all_in = 1;
            for (int k = 0; k < corners; k++) {
                // d says how far the corner lies before the fog reference, at a fixed scale of 4.
                // With fog_ref 9000 and z 2200 it is 200. One corner above fill_fogslack drops the
                // face; if every d is 0 or less it passes without the test below.
                const int64_t d = fog_ref - (int64_t)std::trunc(4.0 * z[k]);
                over |= d > c.fill_fogslack;
                all_in &= d <= 0;
            }
            if (over) continue;
            if (!all_in) {
                int front = 1;
                double lo = 1e30, hi = -1e30;
                for (int k = 0; k < corners; k++) {
                    front &= p[k]->in_front;
                    lo = std::min(lo, (double)p[k]->sy);
                    hi = std::max(hi, (double)p[k]->sy);
                }
                // A face between the two limits is kept only as a thin strip, at most fill_thinpx
                // high on screen. A corner behind the camera has no usable sy, so it drops the
                // face before the height can matter.
                if (!front || hi - lo > c.fill_thinpx) continue;
            }
        }

        // Straddle and near-HQ selection.
        int straddle = 0, any_front = 0;
        for (int k = 0; k < corners; k++) {
            straddle |= z[k] <= 0;
            any_front |= z[k] > 0;
        }
        int selected = 0;
        if (hp) {
            // Faces take 16 bytes each in game memory, so the queue entry for face 3 is the
            // address of the face list plus 48.
            st.near_queue = (uint8_t)in_queue(c, w.sec->hp_faces_addr + 16 * fi);
            const int eligible = f.quad && c.nearhq && c.hq_table;
            if (c.nearq) {
                // With nearq on, membership of the queue alone selects. Otherwise depth and facing
                // choose, and the queue only serves to count how often both agree.
                selected = eligible && st.near_queue;
            } else if (eligible && (straddle || front0)) {
                selected = c.extended_lod
                               ? any_front && !(f.hp_w3 & gp.face_flag_skip)
                               : terrain_native_hq_face(z[0], z[1], z[2], z[3], f.hp_w3);
                if (selected) {
                    if (st.near_queue)
                        buf->stats.queue_found++;
                    else
                        buf->stats.queue_missed++;
                }
            }
            if (c.diag) {
                if ((c.diag & TERRAIN_DIAG_NEARDBG) && f.quad && straddle && any_front)
                    terrain_checks().terrain_native_diag_near(selected, (f.hp_w3 & gp.face_flag_skip) != 0,
                                             c.queue_count != 0, st.near_queue);
                if ((c.diag & TERRAIN_DIAG_CALDBG) && front0) {
                    double lo = z[0];
                    for (int k = 1; k < corners; k++)
                        lo = std::min(lo, z[k]);
                    terrain_checks().terrain_native_cal_face(st.near_queue, sum, lo);
                }
            }
        }

        // Back-face cull.
        const uint32_t pass_bit = hp ? 1u : 2u;
        if ((c.diag & TERRAIN_DIAG_CULLDBG) && !front0 && !front1)
            terrain_checks().terrain_native_diag_cull(fd, f.flip, f.semi, f.hp_w3, nclip, straddle, z);
        // A quad is culled only as a whole, when both halves face away. Faces with a corner at or
        // behind the camera are exempt, because the sign of their screen area cannot be relied on.
        // In the cull mask, 1 stands for HP and 2 for LP, so 3 culls both.
        if ((c.cull & pass_bit) && kind != PASS_FILL && !straddle && !front0 && !front1) {
            buf->stats.culled++;
            dropped(c, kind, fd, "nclip");
            continue;
        }

        if (selected) {
            dropped(c, kind, fd, "nearhq");
            near_hq(w, f);
            // The grid takes the face's place. Going on would draw the plain quad over it.
            continue;
        }

        // Colours and triangles.
        TerrainCornerAttr ca[4];
        // Rotation changes which texture corner a vertex takes, not its position or colour. With
        // rotation 1, vertices 0, 1, 2, 3 take corners 1, 3, 0, 2. LP faces use the unrotated row.
        const uint8_t *slots = hp ? ROTATION_SLOTS[f.uv_rotation & 3] : ROTATION_SLOTS[0];
        for (int k = 0; k < 4; k++) {
            uint32_t colour;
            if (hp) {
                const uint32_t a =
                    terrain_native_colour_entry(c.cpu, &w.hp_a, f.colour_offset[k]) & 0xFFFFFF;
                const uint32_t b =
                    terrain_native_colour_entry(c.cpu, &w.hp_b, f.colour_offset[k]) & 0xFFFFFF;
                // The blend is worked out per corner from its own depth, so a face across the fog
                // range fades from one colour array to the other.
                colour = terrain_native_fog_colour(a, b, z[k], fog_ref);
            } else {
                colour = terrain_native_colour(
                    terrain_native_colour_entry(c.cpu, &w.lp_colours, f.colour_offset[k]));
            }
            ca[k].colour = colour;
            ca[k].u = tu[slots[k]];
            ca[k].v = tv[slots[k]];
        }
        if (hp && f.texture_byte != TERRAIN_UNTEXTURED)
            if (const TerrainScroll *sc = terrain_native_scroll(f.tile))
                for (auto &k : ca)
                    k.v += sc->far_v;
        if (!hp) {
            uint32_t fix;
            // The fixed colour replaces all four corners before the grade is applied, so with
            // lp_fit on it is graded like any other LP colour.
            if (terrain_native_artfix(c.cpu, w.s, (int32_t)fi, &fix))
                for (auto &k : ca)
                    k.colour = fix;
            if (c.lp_fit)
                for (auto &k : ca)
                    k.colour = terrain_native_colour_grade(w.sec, k.colour);
        }
        if (hp) {
            if (f.quad) {
                // The quad is split along the diagonal 1-3, the same halves the facing test used.
                // Changing one without the other would cull by triangles that are not drawn.
                terrain_native_emit_indexed(buf, vv, f.vi[0], f.vi[1], f.vi[3], &ca[0], &ca[1],
                                            &ca[3], &attr);
                terrain_native_emit_indexed(buf, vv, f.vi[1], f.vi[3], f.vi[2], &ca[1], &ca[3],
                                            &ca[2], &attr);
            } else {
                terrain_native_emit_indexed(buf, vv, f.vi[0], f.vi[1], f.vi[2], &ca[0], &ca[1],
                                            &ca[2], &attr);
            }
        } else {
            // LP triangles take corner slots 0, 1, 2 in their own vertex order.
            TerrainCornerAttr first[3] = {ca[0], ca[1], ca[2]};
            terrain_native_emit_indexed(buf, vv, f.vi[0], f.vi[1], f.vi[2], &first[0], &first[1],
                                        &first[2], &attr);
            if (f.quad) {
                TerrainCornerAttr second[3] = {ca[1], ca[2], ca[3]};
                for (int k = 0; k < 3; k++) {
                    // The second triangle starts again at texture slots 0, 1, 2 while its colours
                    // come from corners 1, 2, 3, so both halves show the same texture triangle.
                    second[k].u = tu[k];
                    second[k].v = tv[k];
                }
                terrain_native_emit_indexed(buf, vv, f.vi[1], f.vi[2], f.vi[3], &second[0],
                                            &second[1], &second[2], &attr);
            }
        }
    }
}

// Emits no triangles. It packs the sector's draw choices into a flag word and passes that with
// slot, origin and colour fit to the registered function. Without a registered function nothing
// happens.
static void cached_entry(const TerrainEmitContext &c, const TerrainHostSector &sec,
                         const TerrainSectorBin &bin, uint8_t cache_byte, uint32_t position)
{
    uint32_t flags = TERRAIN_ENTRY_ON;
    if (bin.draw_hp) flags |= TERRAIN_ENTRY_HP;
    if (bin.draw_lp) flags |= TERRAIN_ENTRY_LP;
    if (bin.hp_covered) flags |= TERRAIN_ENTRY_COVERED;
    if (bin.gap_only) flags |= TERRAIN_ENTRY_GAP;
    if (bin.fill_pass) flags |= TERRAIN_ENTRY_FILL;
    if (bin.fog_reach) flags |= TERRAIN_ENTRY_FOG;
    if (cache_byte == 3) flags |= TERRAIN_ENTRY_NEAR;
    // Three bits of the generation fit in the flags, so 9 is passed on as 1 and values repeat
    // after eight steps.
    const uint32_t gen = c.generations ? c.generations[position] & 7u : 0;
    flags |= gen << TERRAIN_ENTRY_GEN_SHIFT;
    float fit[6];
    const float *attached = nullptr;
    if (c.lp_fit) {
        // The sector's own fit comes first and the level's fit is the fallback. With neither, the
        // pointer is null and the FIT flag stays off. The numbers sit in a local array, so the
        // receiver has to copy them before it returns.
        if (sec.fit.state == 1) {
            memcpy(fit, sec.fit.gain, sizeof sec.fit.gain);
            memcpy(fit + 3, sec.fit.offset, sizeof sec.fit.offset);
            attached = fit;
        } else if (terrain_native_level_fit(fit, fit + 3)) {
            attached = fit;
        }
    }
    if (attached) flags |= TERRAIN_ENTRY_FIT;
    const TerrainSectorEntryFn fn = s_entry.load(std::memory_order_acquire);
    const TerrainHostSector *first = terrain_native_cache_slot(0);
    // The slot number is the record's distance from slot 0. A record outside the slot array, such
    // as a kept one, gets 511 instead of a number that belongs to another sector.
    const uint32_t slot = &sec >= first && &sec < first + TERRAIN_CACHE_SLOTS
                              ? (uint32_t)(&sec - first)
                              : TERRAIN_CACHE_NEVER;
    if (fn)
        fn(slot, (float)sec.origin_x, (float)sec.origin_y, (float)sec.origin_z, flags, attached);
}

void terrain_native_emit_sector(TerrainEmitBuffer *buf, const TerrainEmitContext *ctx,
                                uint32_t position)
{
    const TerrainHostSector *sec = ctx->sectors[position];
    if (!sec) return;
    const TerrainSectorBin &bin = ctx->bins[position];
    const uint8_t cache_byte = ctx->cache_bytes ? ctx->cache_bytes[position] : 0;
    buf->stats.sectors++;
    const int fardbg = (ctx->diag & TERRAIN_DIAG_FARDBG) != 0;
    const uint16_t index = ctx->sector_index[position];
    if (fardbg)
        fprintf(stderr,
                "[fardbg-sec] s=%d flags=%04X cbin=%.1f rad=%d lodThr=%d fogRefBase=%d drawHP=%d "
                "drawLP=%d nLpF=%d nHpF=%d\n",
                (int)index, sec->flags, bin.cbin, (int)sec->radius, ctx->fog_ref_base >> 2,
                ctx->fog_ref_base, bin.draw_hp, bin.draw_lp, (int)sec->lp_face_count,
                (int)sec->hp_face_count);
    // A cache byte of 2 ends here with neither triangles nor an entry. A byte of 0 goes on to the
    // walk, and any other value sends a cached entry, where 3 adds the NEAR flag.
    if (cache_byte == 2) return;
    if (cache_byte) {
        cached_entry(*ctx, *sec, bin, cache_byte, position);
        return;
    }
    SectorWalk w;
    memset(&w, 0, sizeof w);
    w.ctx = ctx;
    w.buf = buf;
    w.sec = sec;
    w.bin = &bin;
    w.s = ctx->sector_index[position];
    // The bounds start inside out, so the first vertex in front replaces them all. The cleared
    // zeros would otherwise count as a real depth and position.
    w.min_z = 1e30;
    w.max_z = -1e30;
    w.min_x = w.min_y = 1e30f;
    w.max_x = w.max_y = -1e30f;
    const uint32_t start = buf->count;
    const int has_lp = sec->lp_vertices && sec->lp_faces;
    if (has_lp && bin.draw_lp) {
        walk_pass(w, PASS_LP, sec->lp_vertices, sec->lp_vertex_count, sec->lp_faces,
                  sec->lp_face_count, 0);
    } else if (has_lp && (ctx->picker || (ctx->diag & TERRAIN_DIAG_FACEMAP)) &&
               !(sec->flags & game_profile().terrain_flag_a) && sec->lp_face_count > 0) {
        // The LP faces are not drawn in this bin, but the picker and the face map still need them,
        // so they are walked for diagnostics only.
        walk_pass(w, PASS_LP, sec->lp_vertices, sec->lp_vertex_count, sec->lp_faces,
                  sec->lp_face_count, 1);
    }
    if (!w.stopped && bin.draw_hp && sec->hp_vertices && sec->hp_faces &&
        sec->hp_vertex_count && sec->hp_face_count)
        walk_pass(w, PASS_HP, sec->hp_vertices, sec->hp_vertex_count, sec->hp_faces,
                  sec->hp_face_count, 0);
    // The fill pass projects the LP vertices again because the HP pass may have overwritten the
    // scratch. Animated sectors are left out.
    if (!w.stopped && bin.fill_pass && !sec->animated && has_lp)
        walk_pass(w, PASS_FILL, sec->lp_vertices, sec->lp_vertex_count, sec->lp_faces,
                  sec->lp_face_count, 0);
    if (ctx->census && ctx->census_count) {
        // Each worker claims its own row, so rows come in the order in which sectors finish, not
        // by position. Sectors past the array's size raise the count but are not stored.
        const uint32_t k = ctx->census_count->fetch_add(1, std::memory_order_relaxed);
        if (k < TERRAIN_CENSUS_SECTORS) {
            TerrainSectorCensus &e = ctx->census[k];
            e.sector = w.s;
            e.flags = (int32_t)sec->flags;
            e.passes = (bin.draw_lp ? 1 : 0) | (bin.draw_hp ? 2 : 0);
            e.lp_vertices = (int32_t)sec->lp_vertex_count;
            e.lp_faces = (int32_t)sec->lp_face_count;
            e.hp_vertices = (int32_t)sec->hp_vertex_count;
            e.hp_faces = (int32_t)sec->hp_face_count;
            e.vertices_walked = w.vertices_walked;
            e.faces_walked = w.faces_walked;
            e.tris = (int32_t)(buf->count - start);
            e.vertices_in_front = w.in_front;
            e.origin_x = sec->origin_x;
            e.origin_y = sec->origin_y;
            e.origin_z = sec->origin_z;
            e.min_depth = w.min_z;
            e.max_depth = w.max_z;
            e.min_x = w.min_x;
            e.min_y = w.min_y;
            e.max_x = w.max_x;
            e.max_y = w.max_y;
        }
    }
    if (fardbg)
        fprintf(stderr, "[fardbg-secend] s=%d tris=%d nv=%d nf=%d vfront=%d drawHP=%d drawLP=%d\n",
                (int)w.s, (int)(buf->count - start), w.vertices_walked, w.faces_walked, w.in_front,
                bin.draw_hp, bin.draw_lp);
    if (ctx->diag & TERRAIN_DIAG_BINDBG)
        terrain_checks().terrain_native_diag_bindbg(w.s, sec->flags, bin.cbin, (int32_t)sec->radius, w.min_z,
                                   w.max_z, ctx->fog_ref_base >> 2, bin.draw_hp, bin.draw_lp,
                                   bin.fill_pass);
    if (ctx->diag & TERRAIN_DIAG_BINCHECK)
        terrain_checks().terrain_native_bin_check(ctx->cpu, w.s, sec->address, sec->flags, sec->radius, bin.cbin,
                                 bin.draw_hp, ctx->extended_lod);
}

void terrain_native_sector_worker(uint32_t position, uint32_t worker,
                                  const TerrainEmitContext *ctx)
{
    TerrainEmitSpan &span = ctx->spans[position];
    // Cleared before the null test, so a position without a sector reads as an empty span and not
    // as the one left from the previous build.
    span.count = 0;
    if (!ctx->sectors[position]) return;
    TerrainEmitBuffer *buf = &ctx->buffers[worker];
    span.worker = (uint8_t)worker;
    // A sector's triangles lie in one run because a worker appends to its own buffer and finishes
    // one sector before the next. If the buffer holds 120 triangles before and 150 after, the span
    // is first 120, count 30.
    span.first = buf->count;
    terrain_native_emit_sector(buf, ctx, position);
    span.count = buf->count - span.first;
}
