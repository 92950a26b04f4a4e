// core/native/paths/terrain/terrain_gpu_claim.cpp: the terrain GPU cache's slot records, veto, GPU path
// decision, camera block and per-sector claims.
#include "core/native/paths/terrain/terrain_gpu_claim.h"
#include "core/host/base/env_switches.h"
#include "core/native/game_lookups.h"
#include "core/native/game_profile.h"
#include "core/native/native_hdfold.h"
#include "core/native/native_mod_services.h"
#include "core/native/native_settings.h"
#include "core/native/paths/path_camera.h"
#include "core/native/paths/terrain/terrain_anim.h"
#include "core/native/paths/terrain/terrain_cache.h"
#include "core/native/paths/terrain/terrain_gpu_build.h"
#include "core/native/paths/terrain/terrain_texture.h"
#include "core/runtime/vbl.h"
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The last entry is never handed out by tercache_slot: its number, 511, is the slot value that
// marks a dead vertex in the face word (0x1ff).
TercacheSlot g_slots[TERCACHE_SECTORS];
// Totals run from one terrain_native_claim_reset to the next, except secs and build_claims, which
// terrain_native_claim_begin_build clears.
TercacheClaimCensus g_census;
// -1 means not computed yet; afterwards 0 or 1, held until a reread or a claim reset.
int g_veto = -1;
// Says whether g_last_canonical_frame holds a real frame, so a first canonical build at guest
// frame 0 does not count as a repeat.
int g_have_canonical;
uint32_t g_last_canonical_frame;

// A text row set and not empty, or a number row holding a number its getter takes: a refused
// text leaves the build's default, which the cache draws alike.
int in_force(EnvSwitch s)
{
    const EnvSwitchRow &row = env_switch_table()[s];
    // INT64_MIN is passed as the default, so getting it back means the row is unset or its text
    // was refused; the float row does the same with NAN.
    if (row.kind == ENV_KIND_INT) return env_switch_int(s, INT64_MIN) != INT64_MIN;
    if (row.kind == ENV_KIND_FLOAT) return !std::isnan(env_switch_float(s, NAN));
    const char *t = env_switch_text(s);
    return t && *t;
}

// Three groups of tests: switches that veto with any value in force, then text switches that veto
// only with certain values, then the switches from outside the terrain set. The result is cached
// by terrain_native_gpu_veto, so a switch changed later has no effect before a reread.
int compute_veto(void)
{
    static const EnvSwitch kSet[] = {
        ENV_TERRAIN_TIERCOLOR,     ENV_TERRAIN_NOTEX,         ENV_TERRAIN_FLAT,
        ENV_TERRAIN_TIERONLY,      ENV_TERRAIN_FARDBG,        ENV_TERRAIN_SECTORDUMP,
        ENV_TERRAIN_CALDBG,        ENV_TERRAIN_NEARQ,         ENV_TERRAIN_VERIFY,
        ENV_TERRAIN_CULLDBG,       ENV_TERRAIN_NEARDBG,       ENV_TERRAIN_BINDBG,
        ENV_TERRAIN_LPKEEP,        ENV_TERRAIN_LPKEEPDBG,     ENV_TERRAIN_FILL_DILATE,
        ENV_TERRAIN_FILL_FOGSLACK, ENV_TERRAIN_FILL_UP,       ENV_TERRAIN_FILL_THINPX,
        ENV_TERRAIN_GAPFILL_EXCL,  ENV_TERRAIN_FOGSCALE,      ENV_TERRAIN_HQSCALE,
        ENV_TERRAIN_NEARZ,         ENV_TERRAIN_HIDETAIL,      ENV_TERRAIN_TEXTBL,
        ENV_TERRAIN_PORTAL_CONFORM_DBG, ENV_TERRAIN_LP_FARCULL, ENV_TERRAIN_LP_ADMIT,
        ENV_TERRAIN_HP_DROP,       ENV_TERRAIN_LOD_FAITHFUL,  ENV_TERRAIN_NEARBAND_CONTEST,
    };
    for (EnvSwitch s : kSet)
        if (in_force(s))
            return 1;
    // Only the first character counts: "0" and "01" both veto, while "1" or an unset switch does
    // not.
    const char *dpcs = env_switch_text(ENV_TERRAIN_FOGDPCS);
    if (dpcs && dpcs[0] == '0')
        return 1;
    // The whole text is compared, so "3" passes and "03" vetoes.
    const char *cull = env_switch_text(ENV_TERRAIN_CULL);
    if (cull && strcmp(cull, "3") != 0)
        return 1;
    const char *truescope = env_switch_text(ENV_MOBY_TRUESCOPE);
    if (env_switch_on(ENV_PORTAL_GUARD) || (truescope && truescope[0] == '0') ||
        in_force(ENV_TRUE_W) || env_switch_on(ENV_NOTEX))
        return 1;
    return 0;
}

uint32_t gpu_tint_bits(void)
{
    // A refused text tints nothing (the row's range is 32-bit, so INT64_MIN is no value of it).
    const int64_t mode = env_switch_int(ENV_TERRAIN_GPU_TINT, INT64_MIN);
    if (mode == INT64_MIN)
        return 0;
    // The low three bits of the mode go to bits 26-28, and bit 29 says a tint is set, so mode 0
    // still differs from no tint. Mode 5 gives 0x34000000, mode 0 gives 0x20000000, and mode 9
    // wraps to mode 1.
    return ((uint32_t)mode & 7u) << 26 | 1u << 29;
}

// Counts one sector left to the CPU walk. counter must be a reason field of g_census; since the
// totals are raised here too, claims stays the sum of the reason counters.
void cpu_reason(uint64_t &counter)
{
    counter++;
    g_census.claims++;
    g_census.build_claims++;
}

// The sector's bounds wholly at view depth 16 or more.
bool bounds_in_front(const TerrainClaimFrame &f, const TerrainHostSector &rec)
{
    const TerrainBounds &b = rec.bounds;
    // An inverted box holds no geometry, so nothing of it can cross the near plane.
    if (b.min[0] > b.max[0])
        return true;
    const double origin[3] = {(double)rec.origin_x, (double)rec.origin_y, (double)rec.origin_z};
    // Bit i of c picks the maximum or minimum on axis i: c = 5 (binary 101) is max x, min y, max
    // z. Depth is linear in position, so if the eight corners pass, the whole box does.
    for (int c = 0; c < 8; c++) {
        double p[3];
        for (int i = 0; i < 3; i++)
            p[i] = origin[i] + ((c >> i) & 1 ? b.max[i] : b.min[i]) - f.camera[i];
        // The third matrix row gives depth. The matrix is 4.12 fixed point, so dividing by 4096
        // brings z back to the units of the camera position.
        const double z = (f.matrix[6] * p[0] + f.matrix[7] * p[1] + f.matrix[8] * p[2]) / 4096.0;
        if (z < 16)
            return false;
    }
    return true;
}

// Projects the sector's bounding sphere to a screen square and tests it against each portal's
// screen box. The half size is 1.5 times the projected radius plus 16: with h_eff 256, depth 1024
// and r 512, k is 0.25 and half is 208.
bool portal_overlap(const TerrainClaimFrame &f, const double v[3], double r)
{
    // The negated compare also catches a NaN depth and keeps the division below away from zero.
    // With conforming active the portal planes go out in the camera block, so overlapping sectors
    // need not go to the CPU walk.
    if (!(v[2] > 1) || f.conform_active)
        return false;
    const double k = f.h_eff / v[2];
    const double cx = v[0] * k + f.ofx, cy = v[1] * k + f.ofy, half = 1.5 * r * k + 16;
    for (int32_t i = 0; i < f.portal_count; i++) {
        const PortalPlane &p = f.planes[i];
        if (cx + half >= p.min_x && cx - half <= p.max_x && cy + half >= p.min_y &&
            cy - half <= p.max_y)
            return true;
    }
    return false;
}

// Whether a texture pack replaces a texture block of any HP face.
bool pack_replaces(const TerrainHostSector &rec)
{
    const NativeModServices *mods = native_mod_services();
    if (!rec.hp_faces)
        return false;
    // Each face can use two texture blocks, far and near, and either one being replaced is enough.
    // Untextured blocks are skipped, as they name no texture to look up.
    for (uint32_t i = 0; i < rec.hp_face_count; i++) {
        const TerrainFace &f = rec.hp_faces[i];
        const TerrainTexAttr *blocks[2] = {&f.far_block, &f.near_block};
        const float *us[2] = {f.far_u, f.near_u}, *vs[2] = {f.far_v, f.near_v};
        for (int k = 0; k < 2; k++) {
            const TerrainTexAttr &a = *blocks[k];
            if (!a.textured)
                continue;
            // The four corners may come in any order, so the block's texel rectangle is the
            // minimum and maximum over them.
            float u0 = us[k][0], u1 = us[k][0], v0 = vs[k][0], v1 = vs[k][0];
            for (int j = 1; j < 4; j++) {
                u0 = fminf(u0, us[k][j]);
                u1 = fmaxf(u1, us[k][j]);
                v0 = fminf(v0, vs[k][j]);
                v1 = fmaxf(v1, vs[k][j]);
            }
            TexKey key;
            // The key is only used when the resolve succeeds; the short circuit keeps an unfilled
            // key from reaching the second call.
            if (mods->texpack_resolve_draw(a.page_x, a.page_y, a.clut_x, a.clut_y, a.depth,
                                           (int)u0, (int)v0, (int)u1, (int)v1, &key) &&
                mods->texpack_has_replacement(&key))
                return true;
        }
    }
    return false;
}

} // namespace

TercacheSlot *tercache_slot(uint32_t i)
{
    return i < TERCACHE_SECTORS - 1 ? &g_slots[i] : nullptr;
}

// Only the ranges and the sector are cleared. A zero sector makes the next claim by a nonzero
// sector rebuild, and the generation carries on from its old value, unlike in
// terrain_native_claim_reset.
uint32_t tercache_slots_reset(void)
{
    uint32_t held = 0;
    for (TercacheSlot &s : g_slots) {
        if (s.sector)
            held++;
        terrain_native_release_ranges(&s.ranges);
        s.sector = 0;
    }
    return held;
}

int terrain_native_gpu_veto(void)
{
    if (g_veto < 0)
        g_veto = compute_veto();
    return g_veto;
}

void terrain_native_gpu_veto_reread(void)
{
    g_veto = -1;
}

void terrain_native_claim_reset(void)
{
    // The ranges are released before the slot is overwritten, because the slot's record is what
    // says which vertices to free.
    for (TercacheSlot &s : g_slots) {
        terrain_native_release_ranges(&s.ranges);
        s = TercacheSlot{};
    }
    g_census = TercacheClaimCensus{};
    g_veto = -1;
    g_have_canonical = 0;
    g_last_canonical_frame = 0;
}

void terrain_native_claim_begin_build(void)
{
    g_census.secs = 0;
    g_census.build_claims = 0;
}

void terrain_native_claim_census(TercacheClaimCensus *out)
{
    if (out)
        *out = g_census;
}

int terrain_native_gpu_path(CPUState *cpu, const NativeCamera *cam, int canonical, int textbl,
                            int picker, TerrainClaimFrame *frame, PortalPlane planes[6])
{
    frame->portal_without_planes = 0;
    frame->conform_active = 0;
    frame->portal_count = 0;
    frame->planes = planes;
    frame->repeat = 0;
    if (canonical) {
        // Compared before the stored frame is updated, and ahead of the early return below, so the
        // frame is tracked even in builds where the path is off. Builds that are not canonical
        // neither read nor change it.
        frame->repeat = g_have_canonical && g_last_canonical_frame == tindrel_frame;
        g_have_canonical = 1;
        g_last_canonical_frame = tindrel_frame;
    }
    if (!tercache_enabled() || !native_terrain_cache_allowed() || terrain_native_gpu_veto() ||
        textbl != 0 || picker || frame->repeat)
        return 0;
    const TerrainGameOps *ops = terrain_game_ops();
    if (ops && ops->portal_native_recent && ops->portal_native_recent()) {
        const int n = ops->portal_native_planes ? ops->portal_native_planes(cpu, cam, planes, 6) : 0;
        // A recent portal without planes does not turn the path off: the claims then send to the
        // CPU walk each sector that passes the near-plane step as not near, since overlap cannot
        // be tested.
        if (n <= 0) {
            frame->portal_without_planes = 1;
        } else {
            // planes has room for 6 entries, so a larger returned count is cut to that.
            frame->portal_count = n > 6 ? 6 : n;
            if (env_switch_on(ENV_TERRAIN_PORTAL_CONFORM)) {
                // The rim frames must be prepared before conform_active is set, because
                // terrain_native_gpu_camera reads them back by portal index when it sees the flag.
                terrain_native_rim_prepare(planes, frame->portal_count, cam->eff_h, cam->ofx,
                                           cam->ofy);
                frame->conform_active = 1;
            }
        }
    }
    return 1;
}

void terrain_native_gpu_camera(const TerrainCameraInputs *in, const TerrainClaimFrame *frame,
                               TercacheCamera *out)
{
    // Zeroing first matters for the early return below: without conforming, the portal and cover
    // counts and the plane arrays stay 0.
    memset(out, 0, sizeof *out);
    for (int i = 0; i < 9; i++)
        out->matrix[i] = (float)in->matrix[i];
    out->ofx = in->ofx;
    out->ofy = in->ofy;
    out->heff = in->h_eff;
    out->h = in->h;
    memcpy(out->pos, in->camera, sizeof out->pos);
    out->fog_scale = in->fog_scale;
    out->anim_alpha = in->anim_alpha;
    out->near_z = in->near_z;
    out->lod_base = in->lod_base;
    out->cull = in->cull;
    // The tint takes bits 26-29 of the variant word and is ORed in, so the caller's variant should
    // leave those bits clear.
    out->variant = in->variant | gpu_tint_bits();
    if (!frame || !frame->conform_active)
        return;
    const int32_t n = frame->portal_count;
    out->portal_count = n;
    out->rim_proj[0] = in->ofx;
    out->rim_proj[1] = in->ofy;
    out->rim_proj[2] = in->h_eff;
    out->rim_knobs[0] = terrain_native_rim_eps();
    out->rim_knobs[1] = terrain_native_rim_near();
    out->rim_knobs[2] = terrain_native_rim_reach();
    out->rim_knobs[3] = terrain_native_rim_angle_cos();
    const int cover = env_switch_on(ENV_PORTAL_TRANSP_COVER);
    // The count alone switches the cover off; the cover arrays are filled either way.
    out->cover_count = cover ? n : 0;
    const TerrainGameOps *ops = terrain_game_ops();
    out->plane_margin = ops && ops->terrain_native_plane_margin ? ops->terrain_native_plane_margin()
                                                                : 0.0;
    for (int32_t i = 0; i < n; i++) {
        const PortalPlane &p = frame->planes[i];
        const TerrainRimFrame *rf = terrain_native_rim_frame_of(i);
        out->planes[i][0] = p.a;
        out->planes[i][1] = p.b;
        out->planes[i][2] = p.c;
        // The fourth components carry scalars: here a flag that the portal has a valid rim frame,
        // and in rim_nrm the point count. With no valid frame the rim vectors, box and outline
        // stay zero.
        out->planes[i][3] = rf && rf->valid ? 1.0 : 0.0;
        out->rim_nrm[i][3] = p.point_count;
        if (rf && rf->valid) {
            for (int k = 0; k < 3; k++) {
                out->rim_o[i][k] = rf->origin[k];
                out->rim_u[i][k] = rf->u[k];
                out->rim_v[i][k] = rf->v[k];
                out->rim_nrm[i][k] = rf->n[k];
            }
            out->rim_bbox[i][0] = rf->umin;
            out->rim_bbox[i][1] = rf->umax;
            out->rim_bbox[i][2] = rf->vmin;
            out->rim_bbox[i][3] = rf->vmax;
            const int32_t pts = p.point_count < 16 ? p.point_count : 16;
            for (int32_t k = 0; k < pts; k++) {
                out->rim_outline[i][k][0] = rf->outline[k][0];
                out->rim_outline[i][k][1] = rf->outline[k][1];
            }
        }
        out->cover_planes[i][0] = p.a;
        out->cover_planes[i][1] = p.b;
        out->cover_planes[i][2] = p.c;
        // Bounds the copy to the 16 outline points handled here: -1 becomes 0 and 20 becomes 16.
        const int32_t cn = p.n < 0 ? 0 : p.n > 16 ? 16 : p.n;
        out->cover_points[i] = cn;
        out->cover_box[i][0] = p.min_x;
        out->cover_box[i][1] = p.min_y;
        out->cover_box[i][2] = p.max_x;
        out->cover_box[i][3] = p.max_y;
        for (int32_t k = 0; k < cn; k++) {
            out->cover_outline[i][k][0] = p.x[k];
            out->cover_outline[i][k][1] = p.y[k];
        }
    }
}

// The tests run in order, and the first that fails returns with its reason counted. The slot is
// not touched until the near-plane and portal steps have passed. generation is written only when
// the sector is to be drawn from the cache; on other results the caller's value stays as it was.
uint8_t terrain_native_gpu_claim(const TerrainClaimFrame *frame, uint32_t slot,
                                 TerrainHostSector *rec, uint32_t sector, int32_t sector_index,
                                 const double view[3], uint8_t *generation)
{
    const TerrainClaimFrame &f = *frame;
    const double r = rec->radius;
    // Half the depth span of the padded sphere. With r = 100 and depth_scale 1, em is 116: at vz =
    // -101 the far end is at 15, so nothing is drawn; at vz = 131 the near end is at 15 and the
    // closer tests follow; from vz = 132 the sphere is wholly in front.
    const double em = (r + 16) * f.depth_scale, vz = view[2];
    // 1-2. The near plane.
    if (vz + em < 16) {
        g_census.nodraw++;
        return TERRAIN_CACHE_NOTHING;
    }
    bool near = false;
    if (vz - em < 16) {
        if (rec->animated) {
            cpu_reason(g_census.near);
            return TERRAIN_CACHE_WALK;
        }
        // The sphere is larger than the geometry, so a sector whose sphere crosses the plane may
        // still have its box in front and then draws as an ordinary one.
        if (!bounds_in_front(f, *rec)) {
            if (!env_switch_on(ENV_TERRAIN_NEARVAR)) {
                cpu_reason(g_census.near);
                return TERRAIN_CACHE_WALK;
            }
            near = true;
        }
    }
    // 3. Portals.
    if (!near) {
        if (f.portal_without_planes || (f.portal_count > 0 && portal_overlap(f, view, r))) {
            cpu_reason(g_census.portal);
            return TERRAIN_CACHE_WALK;
        }
    }
    // 4-5. The slot.
    TercacheSlot *s = tercache_slot(slot);
    if (!s) {
        cpu_reason(g_census.arena);
        return TERRAIN_CACHE_WALK;
    }
    // Another sector drew from this slot earlier in the same frame. Rebuilding now would release
    // ranges that its claim has already promised to draw, so the newcomer goes to the CPU walk. A
    // holder last claimed in an earlier frame is simply replaced.
    if (s->sector != sector && s->sector && s->claimed && s->last_claim_frame == f.frame) {
        cpu_reason(g_census.slot);
        return TERRAIN_CACHE_WALK;
    }
    // 6-8. Seen values, texture packs, materials.
    if (rec->decode_serial != s->seen_serial || rec->texture_revision != s->seen_texture_revision) {
        // The seen values are kept apart from the values at build, since they only decide when the
        // pack check is stale. Clearing pack_generation makes a nonzero current generation differ,
        // so the faces are looked at again.
        s->seen_serial = rec->decode_serial;
        s->seen_texture_revision = rec->texture_revision;
        s->pack_generation = 0;
    }
    const NativeModServices *mods = native_mod_services();
    const int fold = native_hdfold_enabled();
    // With folding on, a replaced texture does not force the CPU walk; a changed pack generation
    // causes a rebuild instead.
    if (fold) {
        s->pack_replacement = 0;
        s->pack_generation = mods->texpack_generation();
    } else if (mods->texpack_generation() != s->pack_generation) {
        s->pack_generation = mods->texpack_generation();
        // The scan over the HP faces runs only when the generation has moved, and its answer is
        // kept in the slot for later frames.
        s->pack_replacement = mods->texpack_active() && pack_replaces(*rec) ? 1 : 0;
    }
    if (s->pack_replacement) {
        cpu_reason(g_census.tp);
        return TERRAIN_CACHE_WALK;
    }
    // Refreshed before the test below, which compares it with the value at build. That test also
    // retries unfinished slots: a pending fold when the fold epoch moves, a failed build when
    // tercache_build_count moves. near forces a rebuild only if the slot lacks the near variant.
    s->material_generation = mods->materials_generation();
    // 9. Reuse or rebuild.
    bool rebuild = (near && !s->near_variant) || s->sector != sector ||
                   rec->decode_serial != s->record_serial ||
                   rec->texture_revision != s->texture_revision ||
                   rec->anim_revision != s->anim_revision ||
                   (rec->animated && rec->refresh_serial != s->anim_serial_at_build) ||
                   (fold && (s->pack_generation != s->pack_generation_at_build ||
                             (s->status == TERRAIN_GPU_FOLD_PENDING &&
                              native_hdfold_epoch() != s->fold_epoch_at_build))) ||
                   s->material_generation != s->material_generation_at_build ||
                   (s->status == TERRAIN_GPU_BUILD_FAILED &&
                    tercache_build_count() != s->build_count_at_build);
    // Colours can change without any serial moving, so they are hashed, at most once per slot and
    // frame when the read succeeds. On an unreadable array last_check_frame stays old, so the next
    // claim tries again.
    if (!rebuild && s->last_check_frame != f.frame) {
        uint32_t hash = 0;
        if (terrain_native_colour_hash(f.cpu, rec, &hash) != 0) {
            cpu_reason(g_census.col);
            return TERRAIN_CACHE_WALK;
        }
        s->last_check_frame = f.frame;
        if (hash != s->colour_hash) {
            s->colour_hash = hash;
            rebuild = true;
        }
    }
    // 10. Rebuild.
    if (rebuild) {
        // Counted before the release, which clears the record; the numbers serve only the debug
        // line.
        uint32_t ranges = 0, vertices = 0;
        for (uint32_t c : s->ranges.count) {
            ranges += c != 0;
            vertices += c;
        }
        const uint32_t old_gen = s->generation;
        terrain_native_release_ranges(&s->ranges);
        // The generation has 3 bits, matching bits 29-31 of the face word, so 7 is followed by 0.
        s->generation = (uint8_t)((s->generation + 1) & 7);
        if (env_switch_on(ENV_TC_DBG))
            fprintf(stderr,
                    "[tcf] rebuild slot=%d sec=%u gen=%u->%u stamp=%08x var=%d->%d s=%u->%u "
                    "vert=%u->%u tex=%u->%u col=%d freed=%u/%u\n",
                    (int)slot, sector_index < 0 ? 0u : (uint32_t)sector_index, old_gen,
                    (uint32_t)s->generation, tindrel_frame, (int)s->near_variant, near ? 1 : 0,
                    s->sector, sector, s->record_serial, rec->decode_serial, s->texture_revision,
                    rec->texture_revision, s->status == 3 ? 1 : 0, ranges, vertices);
        // The inputs are recorded before the build is tried, so a failed or pending result is not
        // rebuilt at each claim while nothing has changed.
        s->sector = sector;
        s->record_serial = rec->decode_serial;
        s->texture_revision = rec->texture_revision;
        s->anim_revision = rec->anim_revision;
        s->anim_serial_at_build = rec->refresh_serial;
        s->pack_generation_at_build = s->pack_generation;
        s->build_count_at_build = tercache_build_count();
        s->fold_epoch_at_build = native_hdfold_epoch();
        s->material_generation_at_build = s->material_generation;
        s->last_check_frame = f.frame;
        uint32_t hash = 0;
        if (terrain_native_colour_hash(f.cpu, rec, &hash) != 0) {
            // The old ranges are already released here, so the slot has nothing to draw and the
            // switch below sends the sector to the CPU walk.
            s->status = 3;
        } else {
            s->colour_hash = hash;
            s->near_variant = near ? 1 : 0;
            s->status = (uint32_t)terrain_native_build_sector(f.cpu, slot, rec, f.hq_table,
                                                              sector_index, near,
                                                              s->generation, &s->ranges);
            // Counts build attempts, including those that end failed or pending.
            g_census.rebuilds++;
        }
    }
    // 11. The status.
    switch (s->status) {
    case TERRAIN_GPU_BUILT: {
        // Stamped only for a sector that will be drawn; the slot conflict test above relies on
        // this.
        s->last_claim_frame = f.frame;
        s->claimed = 1;
        *generation = s->generation;
        g_census.sectors++;
        g_census.secs++;
        // A slot built with the near variant keeps it after the sector moves away from the near
        // plane, and is reported as near until some other change rebuilds it.
        const bool as_near = near || s->near_variant;
        if (as_near)
            g_census.nvar++;
        return as_near ? TERRAIN_CACHE_NEAR : TERRAIN_CACHE_DRAWN;
    }
    case 3:
        cpu_reason(g_census.col);
        break;
    case TERRAIN_GPU_FOLD_PENDING:
        cpu_reason(g_census.tp);
        break;
    default:
        cpu_reason(g_census.arena);
        break;
    }
    return TERRAIN_CACHE_WALK;
}
