// core/native/paths/terrain/terrain_gpu_build.cpp: a host sector record's faces written into the GPU
// cache's arena lists, then allocated and uploaded.
#include "core/native/paths/terrain/terrain_gpu_build.h"
#include "core/native/game_profile.h"
#include "core/native/native_hdfold.h"
#include "core/native/native_mod_services.h"
#include "core/native/paths/terrain/terrain_anim.h"
#include "core/native/paths/terrain/terrain_cache.h"
#include "core/native/paths/terrain/terrain_format.h"
#include "core/native/paths/terrain/terrain_texture.h"
#include <cmath>
#include <cstring>

namespace {

// A triangle face's corner for vertex k by its UV rotation.
const uint8_t kRotation[4][3] = {{0, 1, 2}, {1, 3, 0}, {3, 2, 1}, {2, 0, 3}};

// One corner of an HP quad as hq_subquads needs it: both scaled positions, the near colour and the
// near texture bytes, so that midpoints can be made from pairs of them.
struct Point {
    int16_t pos[3], prev[3];
    uint32_t colour;
    uint8_t near_uv[2];
};

// The state of one sector build. Once failed is set, write_tri does nothing and the face loops
// stop; fold_pending stops the HP work. Either flag keeps the lists from being uploaded.
struct Builder {
    CPUState *cpu;
    const TerrainHostSector *rec;
    uint32_t slot, generation;
    int kind_offset, near;
    TerrainGpuList lists[TERCACHE_ARENAS];
    int failed, fold_pending;
};

uint8_t uv_byte(float f)
{
    // Rounds to the nearest integer before clamping, so 254.6 gives 255 and 256 is held at 255
    // where the cast alone would wrap it to 0.
    const long v = lround(f);
    return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
}

// The class of a block's semi-transparency (0 opaque, else mode + 1).
int face_class(int c, int lp)
{
    if (c >= 1 && c <= 3)
        return c;
    // Blend 4 shares class 0 with opaque HP faces.
    if (c == 4)
        return 0;
    // Blend 0 ends here: opaque LP faces get class 4 of their own, opaque HP faces class 0.
    return lp ? 4 : 0;
}

int32_t material_slot(uint32_t texture, int32_t env_anim, int32_t low_poly)
{
    const int32_t m = native_mod_services()->material_select_terrain(texture, env_anim, low_poly);
    // The slot is later shifted into the top byte of a texture word, so only 1 to 255 can be kept;
    // other answers become 0.
    return m > 0 && m < 256 ? m : 0;
}

void scaled(const TerrainVertex &v, int16_t out[3])
{
    // The product has to fit 16 bits, which holds for coordinates from -8192 to 8191: 8191 becomes
    // 32764.
    out[0] = (int16_t)(v.x * 4);
    out[1] = (int16_t)(v.y * 4);
    out[2] = (int16_t)(v.z * 4);
}

// The position and second position of vertex i of an array (and its previous array).
void positions(const TerrainVertex *cur, const TerrainVertex *prev, int blend, uint32_t i,
               int16_t pos[3], int16_t second[3])
{
    scaled(cur[i], pos);
    // Without blending or a previous array both positions are equal, so the vertex shows no
    // movement between them.
    if (blend && prev)
        scaled(prev[i], second);
    else
        memcpy(second, pos, 3 * sizeof(int16_t));
}

void write_tri(Builder &b, int cls, const TerrainGpuFaceIn &face, const TerrainGpuVertexIn vin[4],
               int i0, int i1, int i2, int second)
{
    if (b.failed)
        return;
    const TerrainGpuVertexIn tri[3] = {vin[i0], vin[i1], vin[i2]};
    if (terrain_native_gpu_write_tri(b.lists, cls, b.kind_offset, b.near, &face, tri, second) != 0)
        b.failed = 1;
}

void corners_of(const int16_t pos[4][3], const int16_t prev[4][3], TerrainGpuFaceIn &face)
{
    for (int k = 0; k < 4; k++)
        for (int i = 0; i < 3; i++) {
            // Corner k fills entries 3k to 3k + 2, so the y of corner 2 is entry 7. Both triangles
            // of a quad carry all four corners.
            face.corners[3 * k + i] = pos[k][i];
            face.prev_corners[3 * k + i] = prev[k][i];
        }
}

// The fold slot of a block's triangles (quads: both sets must agree); -1 ends the build.
int fold_slot(const TerrainTexAttr &attr, const float u[4], const float v[4], const int a[3],
              const int *b2)
{
    // An untextured block takes slot 0 without a lookup, so it can never hold up the build.
    if (!attr.textured)
        return 0;
    const float ua[3] = {u[a[0]], u[a[1]], u[a[2]]}, va[3] = {v[a[0]], v[a[1]], v[a[2]]};
    if (!b2)
        return terrain_native_hdfold_face(&attr, ua, va, nullptr, nullptr);
    const float ub[3] = {u[b2[0]], u[b2[1]], u[b2[2]]}, vb[3] = {v[b2[0]], v[b2[1]], v[b2[2]]};
    return terrain_native_hdfold_face(&attr, ua, va, ub, vb);
}

// Writes the LP faces with one material and one colour per corner. It does not touch fold_pending,
// so only a failed write ends the loop early.
void lp_faces(Builder &b, int blend, int32_t lp_material, int32_t sector_index)
{
    const TerrainHostSector &r = *b.rec;
    if (!r.lp_faces || !r.lp_vertices)
        return;
    TerrainColourArray colours;
    terrain_native_colour_array(&colours, r.lp_colours, r.lp_colour_count);
    for (uint32_t fi = 0; fi < r.lp_face_count && !b.failed; fi++) {
        const TerrainFace &f = r.lp_faces[fi];
        const int n = f.quad ? 4 : 3;
        bool ok = true;
        // Checking n corners is enough: a triangle has vi[3] equal to vi[2], so the four position
        // reads below stay within the array.
        for (int k = 0; k < n; k++)
            ok = ok && f.vi[k] < r.lp_vertex_count;
        // Only the bad face is dropped; fi still counts it, so the face index given to
        // terrain_native_artfix stays the one in the sector's list.
        if (!ok)
            continue;
        int16_t pos[4][3], prev[4][3];
        for (int k = 0; k < 4; k++)
            positions(r.lp_vertices, r.prev_lp, blend, f.vi[k], pos[k], prev[k]);
        TerrainGpuFaceIn face = {};
        corners_of(pos, prev, face);
        face.face = terrain_native_face_word(&f, 0, b.slot, b.generation, 0);
        face.tex[0] = terrain_native_tex_key(&f.far_block) | (uint32_t)lp_material << 24;
        face.texid = f.far_block.blend ? 0x4000 : 0;
        uint32_t fix = 0;
        // A non-zero answer puts the one colour in fix on all four corners, and the colour array
        // is not read for this face.
        const int fixed = terrain_native_artfix(b.cpu, sector_index, (int32_t)fi, &fix);
        TerrainGpuVertexIn vin[4] = {};
        for (int k = 0; k < 4; k++) {
            memcpy(vin[k].pos, pos[k], sizeof vin[k].pos);
            memcpy(vin[k].prev, prev[k], sizeof vin[k].prev);
            const uint32_t c =
                fixed ? fix : terrain_native_colour_entry(b.cpu, &colours, f.colour_offset[k]);
            vin[k].col_far = vin[k].col_near = c & 0xffffff;
        }
        const int cls = face_class(f.far_block.blend, 1);
        // LP quads are in strip order: the triangles 0, 1, 2 and 1, 2, 3 share the diagonal from 1
        // to 2. HP quads below use another order.
        write_tri(b, cls, face, vin, 0, 1, 2, 0);
        if (f.quad)
            write_tri(b, cls, face, vin, 1, 2, 3, 1);
    }
}

// Cuts an HP quad into four quadrants at its edge midpoints, each with its own HQ texture record.
// They are written in addition to the whole quad, which hp_faces has already put in the lists.
void hq_subquads(Builder &b, const TerrainFace &f, const TerrainGpuFaceIn &whole,
                 const Point q[4], uint32_t hq_table, int32_t material)
{
    const auto mid = [](const Point &a, const Point &c) {
        Point m = {};
        for (int i = 0; i < 3; i++) {
            // The sum is formed as int, so two 16-bit values cannot overflow it. The shift rounds
            // down: 5 and 8 give 6.
            m.pos[i] = (int16_t)((a.pos[i] + c.pos[i]) >> 1);
            m.prev[i] = (int16_t)((a.prev[i] + c.prev[i]) >> 1);
        }
        m.colour = terrain_native_colour_average(a.colour, c.colour);
        return m;
    };
    // Neighbouring quadrants use the same midpoint objects, so their shared edges match exactly.
    // The centre comes from m01 and m23: (50, 0) and (50, 100) give (50, 50).
    const Point m01 = mid(q[0], q[1]), m12 = mid(q[1], q[2]), m23 = mid(q[2], q[3]),
                m30 = mid(q[3], q[0]), c = mid(m01, m23);
    // The corners q run round the quad, while each quadrant here is in strip order, to suit the
    // triangles 0, 1, 2 and 1, 2, 3. Row s must stay paired with quadrant record s.
    const Point *sub[4][4] = {{&q[0], &m01, &m30, &c},
                              {&m01, &q[1], &c, &m12},
                              {&m30, &c, &q[3], &m23},
                              {&c, &m12, &m23, &q[2]}};
    for (uint32_t s = 0; s < 4 && !b.failed; s++) {
        TerrainTexAttr attr;
        float u[4], v[4];
        const uint32_t record = terrain_native_hq_quadrant(hq_table, f.tile, s);
        terrain_native_tex_decode(b.cpu, record, f.semi, &attr, u, v);
        terrain_native_face_uv(b.cpu, record, u, v);
        // The copy keeps the whole quad's corners and face word; only the texture words and texid
        // are replaced for the quadrant.
        TerrainGpuFaceIn face = whole;
        face.tex[0] = terrain_native_tex_key(&attr) | (uint32_t)material << 24;
        face.tex[1] = attr.clut_word & 0xffff;
        face.tex[2] = face.tex[3] = 0;
        // The tile sits from bit 5, the quadrant in bits 1 and 2, and bit 0 marks a quadrant as
        // against a whole face. Tile 3 with s = 2 gives 0x60 + 0x1000 + 4 + 1 = 0x1065, or 0x5065
        // when blended.
        face.texid = (uint16_t)(((uint32_t)f.tile << 5) | 0x1000 | 2 * s | 1 |
                                (attr.blend ? 0x4000 : 0));
        if (native_hdfold_enabled()) {
            static const int t0[3] = {0, 1, 2}, t1[3] = {1, 2, 3};
            const int slot = fold_slot(attr, u, v, t0, t1);
            // Quadrants already written stay in the lists, but a pending build uploads nothing and
            // the lists are freed at the end.
            if (slot < 0) {
                b.fold_pending = 1;
                return;
            }
            face.tex[1] |= (uint32_t)slot << 16;
        }
        TerrainGpuVertexIn vin[4] = {};
        for (int k = 0; k < 4; k++) {
            const Point &p = *sub[s][k];
            memcpy(vin[k].pos, p.pos, sizeof vin[k].pos);
            memcpy(vin[k].prev, p.prev, sizeof vin[k].prev);
            vin[k].col_far = vin[k].col_near = p.colour & 0xffffff;
            vin[k].uv[0] = uv_byte(u[k]);
            vin[k].uv[1] = uv_byte(v[k]);
            vin[k].uv[2] = p.near_uv[0];
            vin[k].uv[3] = p.near_uv[1];
            vin[k].corner = (uint8_t)k;
        }
        const int cls = attr.blend >= 1 && attr.blend <= 3 ? attr.blend : 0;
        write_tri(b, cls, face, vin, 0, 1, 2, 0);
        write_tri(b, cls, face, vin, 1, 2, 3, 1);
    }
}

// Writes the HP faces with separate far and near colours and textures, then the HQ quadrants of
// those that split. A face whose fold slot is not available stops the loop and leaves the build
// pending.
void hp_faces(Builder &b, int blend, uint32_t hq_table)
{
    const TerrainHostSector &r = *b.rec;
    if (!r.hp_faces || !r.hp_vertices)
        return;
    const GameProfile &gp = game_profile();
    TerrainColourArray col_a, col_b;
    terrain_native_colour_array(&col_a, r.hp_colours_a, r.hp_colour_count);
    terrain_native_colour_array(&col_b, r.hp_colours_b, r.hp_colour_count);
    const int fold = native_hdfold_enabled();
    for (uint32_t fi = 0; fi < r.hp_face_count && !b.failed && !b.fold_pending; fi++) {
        const TerrainFace &f = r.hp_faces[fi];
        const int n = f.quad ? 4 : 3;
        bool ok = true;
        for (int k = 0; k < n; k++)
            ok = ok && f.vi[k] < r.hp_vertex_count;
        if (!ok)
            continue;
        const bool textured = f.texture_byte != 0xff;
        // Only quads split, and only with an HQ table. A zero skip mask in the profile excludes no
        // face; otherwise a face with one of its bits in w3 stays whole.
        const bool split =
            f.quad && hq_table && !(gp.face_flag_skip && (f.hp_w3 & gp.face_flag_skip));
        int16_t pos[4][3], prev[4][3];
        for (int k = 0; k < 4; k++)
            positions(r.hp_vertices, r.prev_hp, blend, f.vi[k], pos[k], prev[k]);
        TerrainGpuFaceIn face = {};
        corners_of(pos, prev, face);
        face.face = terrain_native_face_word(&f, 1, b.slot, b.generation, split);
        // An untextured face asks with 0xffffffff in place of a tile; a tile that has changed at
        // least once is reported as animated.
        const int32_t material =
            material_slot(textured ? (uint32_t)f.tile : 0xffffffffu, f.tex_change != 0, 0);
        face.tex[0] = terrain_native_tex_key(&f.far_block) | (uint32_t)material << 24;
        face.tex[1] = f.far_block.clut_word & 0xffff;
        face.tex[2] = terrain_native_tex_key(&f.near_block);
        face.tex[3] = f.near_block.clut_word & 0xffff;
        if (textured)
            face.texid = (uint16_t)(((uint32_t)f.tile << 5) | 0x1000 |
                                    (f.far_block.blend ? 0x4000 : 0));
        if (fold) {
            // These triples follow the diagonal from 1 to 3 used by the write_tri calls below; the
            // two must change together.
            static const int q0[3] = {0, 1, 3}, q1[3] = {1, 3, 2};
            const int *rot = nullptr;
            int tri[3];
            if (!f.quad) {
                for (int k = 0; k < 3; k++)
                    tri[k] = kRotation[f.uv_rotation & 3][k];
                rot = tri;
            }
            // A triangle looks up the slot with its rotated texture corners, the same ones its
            // vertices receive below.
            const int far_slot = fold_slot(f.far_block, f.far_u, f.far_v, f.quad ? q0 : rot,
                                           f.quad ? q1 : nullptr);
            const int near_slot = fold_slot(f.near_block, f.near_u, f.near_v, f.quad ? q0 : rot,
                                            f.quad ? q1 : nullptr);
            if (far_slot < 0 || near_slot < 0) {
                b.fold_pending = 1;
                return;
            }
            // The low 16 bits already hold the clut word, so the slot goes above it.
            face.tex[1] |= (uint32_t)far_slot << 16;
            face.tex[3] |= (uint32_t)near_slot << 16;
        }
        TerrainGpuVertexIn vin[4] = {};
        Point q[4] = {};
        for (int k = 0; k < 4; k++) {
            // Holding kk at 2 for a triangle also keeps it inside the three-entry rows of
            // kRotation.
            const int kk = k < n ? k : 2;
            // A triangle's fourth corner repeats its third (vertex index 3 equals index 2).
            memcpy(vin[k].pos, pos[k], sizeof vin[k].pos);
            memcpy(vin[k].prev, prev[k], sizeof vin[k].prev);
            const uint32_t a = terrain_native_colour_entry(b.cpu, &col_a, f.colour_offset[kk]);
            vin[k].col_far = terrain_native_colour_entry(b.cpu, &col_b, f.colour_offset[kk]);
            vin[k].col_near = a;
            // A quad takes its texture corners in order. A triangle goes through the table: with
            // rotation 1, corners 0, 1 and 2 read entries 1, 3 and 0.
            const int c = f.quad ? kk : kRotation[f.uv_rotation & 3][kk];
            vin[k].uv[0] = uv_byte(f.far_u[c]);
            vin[k].uv[1] = uv_byte(f.far_v[c]);
            vin[k].uv[2] = uv_byte(f.near_u[c]);
            vin[k].uv[3] = uv_byte(f.near_v[c]);
            memcpy(q[k].pos, pos[k], sizeof q[k].pos);
            memcpy(q[k].prev, prev[k], sizeof q[k].prev);
            q[k].colour = a;
            q[k].near_uv[0] = vin[k].uv[2];
            q[k].near_uv[1] = vin[k].uv[3];
        }
        const int cls = face_class(f.far_block.blend, 0);
        // HP corners run round the quad, so the halves are 0, 1, 3 and 1, 3, 2. For a triangle,
        // corner 3 stands in for corner 2, which it repeats.
        write_tri(b, cls, face, vin, 0, 1, 3, 0);
        if (f.quad)
            write_tri(b, cls, face, vin, 1, 3, 2, 1);
        if (split)
            hq_subquads(b, f, face, q, hq_table, material);
    }
}

} // namespace

// Builds all triangles in host lists first, then allocates, then uploads, so a failed or pending
// build sends no data to the cache. On TERRAIN_GPU_BUILT, out tells the caller which ranges the
// sector holds; a sector without usable faces is also built, with all counts 0.
int terrain_native_build_sector(CPUState *cpu, uint32_t slot, const TerrainHostSector *rec,
                                uint32_t hq_table, int32_t sector_index, int near_variant,
                                uint32_t generation, TerrainGpuRanges *out)
{
    *out = TerrainGpuRanges{};
    if (!rec)
        return TERRAIN_GPU_BUILD_FAILED;
    Builder b = {};
    b.cpu = cpu;
    b.rec = rec;
    b.slot = slot;
    // Only the low three bits are kept, so generation 9 is stored as 1.
    b.generation = generation & 7;
    const int animated = rec->animated != 0;
    b.kind_offset = animated ? 5 : 0;
    // Animation takes precedence: an animated sector never gets the near variant, even when the
    // caller asks for it.
    b.near = near_variant && !animated;
    for (int a = 5; a < 10; a++)
        b.lists[a].has_anim = (uint8_t)animated;
    for (int a = 10; a < 15; a++)
        b.lists[a].has_near = (uint8_t)b.near;
    int blend = 0;
    // All four arrays must be present, and a non-zero answer for either the LP or the HP pair
    // turns blending off for both, so the two levels of detail behave alike.
    if (animated && rec->lp_vertices && rec->prev_lp && rec->hp_vertices && rec->prev_hp)
        blend = !terrain_native_vertices_moved(rec->lp_vertices, rec->prev_lp,
                                               rec->lp_vertex_count) &&
                !terrain_native_vertices_moved(rec->hp_vertices, rec->prev_hp,
                                               rec->hp_vertex_count);
    lp_faces(b, blend, material_slot(0xffffffffu, 0, 1), sector_index);
    hp_faces(b, blend, hq_table);
    // A failure outranks a pending fold when both flags are set.
    int status = b.failed ? TERRAIN_GPU_BUILD_FAILED
                 : b.fold_pending ? TERRAIN_GPU_FOLD_PENDING
                                  : TERRAIN_GPU_BUILT;
    if (status == TERRAIN_GPU_BUILT) {
        for (int a = 0; a < TERCACHE_ARENAS; a++) {
            const uint32_t count = b.lists[a].count;
            if (!count)
                continue;
            uint32_t first = 0;
            int buffer = 0;
            // A range enters out only after its allocation succeeds, so the release covers exactly
            // the arenas done before this one.
            if (tercache_range_alloc(a, (int32_t)count, &first, &buffer) != 0) {
                terrain_native_release_ranges(out);
                status = TERRAIN_GPU_BUILD_FAILED;
                break;
            }
            out->first[a] = first;
            out->count[a] = count;
            if (buffer)
                out->buffer_mask |= (uint16_t)(1u << a);
        }
    }
    // Runs only when every non-empty list has its range, so no upload has to be undone.
    if (status == TERRAIN_GPU_BUILT)
        for (int a = 0; a < TERCACHE_ARENAS; a++) {
            const TerrainGpuList &l = b.lists[a];
            if (!l.count)
                continue;
            const int buffer = (out->buffer_mask >> a) & 1;
            tercache_upload_vertices(a, buffer, out->first[a], l.records, l.count);
            if (l.has_anim && l.anim)
                tercache_upload_anim(a, buffer, out->first[a], l.anim, l.count);
            if (l.has_near && l.near)
                tercache_upload_near(a, buffer, out->first[a], l.near, l.count);
        }
    // Reached on each outcome once the builder exists, so the lists are freed after a failed or
    // pending build too. It must stay after the uploads, which read from them.
    for (TerrainGpuList &l : b.lists)
        terrain_native_gpu_list_free(&l);
    return status;
}
