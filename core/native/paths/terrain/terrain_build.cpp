// core/native/paths/terrain/terrain_build.cpp: the terrain frame build: camera, switches, visibility,
// the per-sector pass with the LOD decision, the eviction check, the fan-out and the merge; the
// deferred-queue census.
#include "core/native/paths/terrain/terrain_build.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/profiler.h"
#include "core/host/base/workpool.h"
#include "core/native/game_lookups.h"
#include "core/native/game_profile.h"
#include "core/native/native_hdfold.h"
#include "core/native/native_mod_services.h"
#include "core/native/native_occlusion.h"
#include "core/native/native_settings.h"
#include "core/native/native_toggles.h"
#include "core/native/native_ui_services.h"
#include "core/native/paths/path_camera.h"
#include "core/native/paths/terrain/terrain_anim.h"
#include "core/native/paths/terrain/terrain_cache.h"
#include "core/native/paths/terrain/terrain_checks.h"
#include "core/native/paths/terrain/terrain_driver.h"
#include "core/native/paths/terrain/terrain_textrack.h"
#include "core/native/paths/terrain/terrain_fill.h"
#include "core/native/paths/terrain/terrain_gpu_cache.h"
#include "core/native/paths/terrain/terrain_gpu_claim.h"
#include "core/native/native_scene_ring.h"
#include "core/native/subtick_view.h"
#include "core/native/paths/terrain/terrain_texture.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_cpu.h"
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// CONFLICT_MESSAGE_FRAMES is the least number of guest frames between two eviction-conflict
// messages. FANOUT_MIN_DEFAULT is the face count from which a walk goes to the worker pool when
// the fan-out switch gives no other number.
enum : uint32_t {
    CONFLICT_MESSAGE_FRAMES = 600,
    FANOUT_MIN_DEFAULT = 400,
};

// What a build's triangles follow from that can differ between two presents of one tick: the
// guest memory of the terrain stays as the game left it until the next tick.
struct BuildInputs {
    // gather_inputs sets this to 1, but the end of a whole build overwrites it in the stored copy.
    // It stays set there only when the build did not take the GPU path and the shared triangle
    // array exists, so there is something to keep.
    int valid;
    // The canonical frame this build belongs to, counted ahead for a canonical build. With the
    // counter at 7, a canonical build records 8 and then raises the counter to 8, so an in-between
    // build of the same tick also records 8 and matches.
    uint32_t canonical_frame;
    int32_t group;
    uint32_t table_hash; // the sector table's pointers and the game's visibility bytes
    int32_t matrix[9], matrix2[9];
    double eff_pos[3], ofx, ofy, h, eff_h;
    float stretch;
    uint32_t stretched;
    uint32_t lod_word, cull_word, level_word;
    int extended, visibility, textbl, texpack;
    float fog_setting;
    uint32_t fill_generation;
    // Compared by address and length, not by content, so rewriting the table in place does not by
    // itself make two builds differ.
    const uint8_t *captured;
    int32_t captured_length;
};

// The one static instance holds what survives from build to build. Two index spaces meet here:
// records, addresses, bins, cache_bytes, spans and generations go by position in the visible list,
// while views, occl_verdict and occl_frame go by sector index. visible maps the first to the
// second.
struct BuildState {
    // Allocated once and then reused. In a serial build worker 0 writes straight into it; in a
    // parallel build the merge copies the workers' spans into it.
    TerrainTri *shared;
    uint32_t shared_count;
    TerrainEmitBuffer buffers[TERRAIN_EMIT_WORKERS];
    TerrainTri *worker_tris[TERRAIN_EMIT_WORKERS];
    uint16_t visible[TERRAIN_MAX_SECTORS];
    uint32_t nvis;
    TerrainHostSector *records[TERRAIN_MAX_SECTORS];
    uint32_t addresses[TERRAIN_MAX_SECTORS];
    TerrainSectorBin bins[TERRAIN_MAX_SECTORS];
    uint8_t cache_bytes[TERRAIN_MAX_SECTORS];
    TerrainEmitSpan spans[TERRAIN_MAX_SECTORS];
    TerrainEmitContext ctx;
    TerrainSectorView views[TERRAIN_MAX_SECTORS];
    // The occlusion answer of the last canonical build, by sector index. It counts only while
    // occl_frame for the same sector equals the current canonical_frame.
    uint8_t occl_verdict[TERRAIN_MAX_SECTORS];
    uint32_t occl_frame[TERRAIN_MAX_SECTORS];
    TerrainQueueCensus queue;
    // A borrowed pointer. Null goes together with a captured_length of -1, and the visibility code
    // tests just the length.
    const uint8_t *captured;
    int32_t captured_length;
    int first_build_done;
    uint32_t canonical_frame;
    // -1 means no build has run yet. The level word is an unsigned 32-bit value widened to 64
    // bits, so even 0xFFFFFFFF cannot be mistaken for it.
    int64_t last_level;
    // Three gain sums followed by three offset sums, gathered in the sector pass and averaged at
    // the start of the next whole build.
    double fit_sums[6];
    uint32_t fit_samples;
    uint32_t conflicts_pending;
    int64_t conflict_message_frame;
    // The parallel pass: the position of this pass holding each cache slot (its pass serial
    // tells this pass's from older ones) and the first position not yet walked.
    uint32_t slot_position[TERRAIN_CACHE_SLOTS];
    uint32_t slot_pass[TERRAIN_CACHE_SLOTS];
    uint32_t pass_serial;
    // Positions below walked have been handed to a walk. walked_faces is the face total at that
    // moment, so the running total minus walked_faces is the work still waiting.
    uint32_t walked, walked_faces;
    TerrainBuildStats stats;
    // The GPU cache: the path of this build, its claim inputs, the slots' generations per
    // position.
    int gpu;
    TerrainClaimFrame claim;
    PortalPlane planes[6];
    uint8_t generations[TERRAIN_MAX_SECTORS];
    // Far debug: builds done, done for the run.
    uint32_t fardbg_builds;
    int fardbg_done;
    // The inputs of the last whole build, which an in-between build finding them unchanged
    // keeps the triangles of.
    BuildInputs last_inputs;
};
static BuildState s_build = {};
static bool s_build_init = false;

static BuildState &state(void)
{
    // The first access sets the fields whose idle value is not zero. The message frame starts at
    // -600, so a conflict at frame 0 already passes the 600-frame test and gets printed.
    if (!s_build_init) {
        s_build.captured_length = -1;
        s_build.last_level = -1;
        s_build.conflict_message_frame = -(int64_t)CONFLICT_MESSAGE_FRAMES;
        s_build_init = true;
    }
    return s_build;
}

// ---- Switches ----

static int flag_fresh(EnvSwitch s)
{
    return env_switch_on_fresh(s);
}

// Any of the diagnostic switches present keeps the walk serial.
static int diagnostics_present(void)
{
    static const EnvSwitch DIAG[] = {
        ENV_TERRAIN_TIMERS,   ENV_TERRAIN_SECTORDUMP, ENV_TERRAIN_FARDBG,  ENV_TERRAIN_FACEMAP,
        ENV_TERRAIN_CALDBG,   ENV_TERRAIN_NEARQ,      ENV_TERRAIN_FOGDBG,  ENV_TERRAIN_CULLDBG,
        ENV_TERRAIN_BINDBG,   ENV_TERRAIN_BINCHECK,   ENV_TERRAIN_NEARDBG, ENV_TERRAIN_LPKEEPDBG,
        ENV_TERRAIN_VERIFY,
    };
    // The test is whether the switch has text, not what the text says.
    for (EnvSwitch s : DIAG)
        if (env_switch_text(s)) return 1;
    return 0;
}

// ---- Far debug ----

// TINDREL_TERRAIN_FARDBG = N: from guest frame N (1: the first build) for
// TINDREL_TERRAIN_FARDBG_N builds.
static int fardbg_begin(const BuildState &b)
{
    // With N = 500, frames up to 499 are skipped and reporting starts at 500. With N = 1 the frame
    // test is skipped. fardbg_done ends the reports until the test reset clears it.
    const long first = env_switch_int(ENV_TERRAIN_FARDBG, 0);
    if (b.fardbg_done || first <= 0) return 0;
    if (first != 1 && tindrel_frame < (uint32_t)first) return 0;
    return 1;
}

static void fardbg_report(BuildState &b, const TerrainEmitContext &ctx, uint32_t cull_raw)
{
    uint32_t nprims = 0;
    const TerrainCapturePrim *prims = terrain_native_captured(&nprims);
    const int lean = env_switch_on(ENV_TERRAIN_FARDBG_LEAN);
    fprintf(stderr,
            "[fardbg-hdr] frame=%u walk=%d sub=%d alpha=%.4f occl=%ld gridage=%d prims=%u "
            "sampled=%d fogRefBase=%d cullS2=%d cullRaw=0x%X\n",
            tindrel_frame, (int)b.fardbg_builds, terrain_inter_active ? 1 : 0,
            (double)terrain_inter_alpha, (long)b.stats.occluded, (int)native_occl_grid_age(),
            nprims, lean ? 0 : (int)nprims, ctx.fog_ref_base, ctx.far_cull, cull_raw);
    const uint32_t *hist = terrain_native_code_histogram();
    for (int c = 0; c < 256; c++)
        if (hist[c]) fprintf(stderr, "[fardbg-hist] code=%02X n=%u\n", c, hist[c]);
    if (!lean) {
        for (uint32_t p = 0; p < nprims; p++) {
            const TerrainCapturePrim &r = prims[p];
            // The line prints the raw vertex count, but the loop over the vertices is held to 0 to
            // 4, so an odd count in the capture cannot run past a quad.
            const int nv = std::min(std::max(r.vertex_count, 0), 4);
            fprintf(stderr, "[fardbg-prim] code=%02X n=%d", r.code, r.vertex_count);
            for (int k = 0; k < nv; k++)
                fprintf(stderr, " c%d=%.0f,%.0f,%06X", k, r.x[k], r.y[k], r.rgb[k]);
            fputc('\n', stderr);
        }
        for (uint32_t t = 0; b.shared && t < b.shared_count; t++) {
            const TerrainTri &r = b.shared[t];
            fprintf(stderr,
                    "[fardbg-tri] s=%d f=%d tier=%d fill=%d tex=%d v0=%.2f,%.2f,%.1f,%06X "
                    "v1=%.2f,%.2f,%.1f,%06X v2=%.2f,%.2f,%.1f,%06X\n",
                    (int)r.sector, (int)r.face, (int)r.lp_flag, (int)r.fill_class,
                    (int)r.textured, r.x[0], r.y[0], r.z[0], r.rgb[0], r.x[1], r.y[1], r.z[1],
                    r.rgb[1], r.x[2], r.y[2], r.z[2], r.rgb[2]);
        }
    }
    // Counted after the report, so the walk number in the header starts at 0. A build count below
    // 1 is taken as 1, which gives at least one report before fardbg_done is set.
    b.fardbg_builds++;
    const long builds = std::max<int64_t>(1, env_switch_int(ENV_TERRAIN_FARDBG_N, 1));
    if ((long)b.fardbg_builds >= builds) b.fardbg_done = 1;
}

// ---- Deferred-queue census ----

void terrain_native_queue_census(CPUState *cpu)
{
    // Scans the two guest tables the profile names, skipping one with address 0. A table ends at
    // its first zero word or after TERRAIN_QUEUE_WORDS words. Words above zero as signed numbers
    // count as headers; words with the top bit set count as cells and go into the list.
    TerrainQueueCensus &q = state().queue;
    memset(&q, 0, sizeof q);
    const GameProfile &gp = game_profile();
    const uint32_t regions[2] = {gp.terrain_table_a, gp.terrain_table_b};
    for (int r = 0; r < 2; r++) {
        if (!regions[r]) continue;
        for (uint32_t i = 0; i < TERRAIN_QUEUE_WORDS; i++) {
            const uint32_t w = cpu->read32(cpu, regions[r] + 4 * i);
            if (!w) break;
            if ((int32_t)w > 0) {
                q.headers[r]++;
            } else {
                q.cells[r]++;
                // The two low bits are cleared before listing, so 0x80012346 is stored as
                // 0x80012344. When the list is full further cells still raise the per-table count
                // but are not stored, so the two cells counts can add up to more than q.count.
                if (q.count < TERRAIN_QUEUE_CELLS) q.list[q.count++] = w & ~3u;
            }
        }
    }
    // The two tables' cells end up in one ascending list; duplicates stay in it.
    if (q.count > 1) std::sort(q.list, q.list + q.count);
}

const TerrainQueueCensus *terrain_native_queue(void)
{
    return &state().queue;
}

void terrain_native_set_captured_vis(const uint8_t *table, int32_t length)
{
    // A null table or a negative length both mean no capture, and both fields are then put into
    // that state together. A length of 0 with a real table is still a capture, one that admits no
    // sector. The bytes are not copied, so the table has to outlive the builds that read it.
    BuildState &b = state();
    b.captured = length >= 0 ? table : nullptr;
    b.captured_length = table ? length : -1;
}

const TerrainTri *terrain_native_tris(uint32_t *count)
{
    BuildState &b = state();
    // Before the shared array has been allocated the count is 0 and the pointer null. The pointer
    // leads to the live array, which the next whole build overwrites.
    if (count) *count = b.shared ? b.shared_count : 0;
    return b.shared;
}

const TerrainSectorView *terrain_native_sector_view(uint32_t index)
{
    return index < TERRAIN_MAX_SECTORS ? &state().views[index] : nullptr;
}

void terrain_native_build_stats(TerrainBuildStats *out)
{
    *out = state().stats;
}

const uint16_t *terrain_native_visible_list(uint32_t *count)
{
    if (count) *count = state().nvis;
    return state().visible;
}

const TerrainSectorBin *terrain_native_bins(void)
{
    return state().bins;
}

void terrain_native_build_reset_for_tests(void)
{
    // Allocated triangle arrays stay, since the next build can use them again. Clearing
    // first_build_done makes that build serial, and clearing last_inputs.valid stops an in-between
    // build from keeping triangles made before the reset.
    BuildState &b = state();
    b.first_build_done = 0;
    b.canonical_frame = 0;
    b.last_level = -1;
    b.conflicts_pending = 0;
    b.conflict_message_frame = -(int64_t)CONFLICT_MESSAGE_FRAMES;
    b.captured = nullptr;
    b.captured_length = -1;
    memset(b.occl_frame, 0, sizeof b.occl_frame);
    memset(b.occl_verdict, 0, sizeof b.occl_verdict);
    memset(&b.queue, 0, sizeof b.queue);
    memset(b.fit_sums, 0, sizeof b.fit_sums);
    b.fit_samples = 0;
    b.fardbg_builds = 0;
    b.fardbg_done = 0;
    b.last_inputs.valid = 0;
    b.stats.kept = 0;
}

// ---- Visibility ----

// The displayed view: the camera matrix the terrain is projected with. The second matrix (the
// LOD view) may lack the camera's pitch, and a test under it drops the ground below the horizon.
struct Frustum {
    // Set when the profile has a sector radius mask. Without it the frustum test is skipped,
    // whatever the visibility setting says.
    int exists;
    int32_t matrix[9];
    double camera[3];
    double scale; // the camera matrix's largest row length: sector radii grow with it
    // Horizontal and vertical widening of the view for the outside test; both are 1 for an
    // unstretched view.
    double wx, wy;
};

static void centre_view(CPUState *cpu, uint32_t sector, const int32_t m[9], const double cam[3],
                        double out[3], uint32_t *radius)
{
    TerrainSectorHeader h;
    terrain_native_read_header(cpu, sector, &h);
    // The guest axes are reordered on the way in: y goes first and z second, both as camera minus
    // centre, then x as centre minus camera. out[2] is the depth. Both matrices go through this
    // one mapping, so the displayed view and the LOD view treat positions alike.
    path_matrix_apply(m, cam[1] - h.centre_y, cam[2] - h.centre_z, h.centre_x - cam[0], &out[0],
                      &out[1], &out[2]);
    if (radius) *radius = h.radius;
}

static uint32_t visibility(CPUState *cpu, uint32_t table, uint32_t n, int32_t group,
                           const Frustum &fr, int widened, uint16_t *out, TerrainVisMode *mode)
{
    // Picks the first source that applies: the all-sectors switch, the host frustum test, the
    // game's own visibility, the occlusion group's list, and last the whole table. It writes
    // sector indices to out and returns how many; mode tells the diagnostics which source was
    // used.
    BuildState &b = state();
    const GameProfile &gp = game_profile();
    uint32_t count = 0;
    if (env_switch_on(ENV_TERRAIN_ALLVIS)) {
        *mode = TERRAIN_VIS_ALLVIS;
        for (uint32_t i = 0; i < n; i++)
            out[count++] = (uint16_t)i;
        return count;
    }
    if (fr.exists && native_get_terrain_visibility() == 1) {
        *mode = TERRAIN_VIS_FRUSTUM;
        for (uint32_t i = 0; i < n && count < TERRAIN_MAX_SECTORS; i++) {
            const uint32_t sector = terrain_native_sector_at(cpu, table, i);
            if (!sector) continue;
            double v[3];
            uint32_t radius;
            centre_view(cpu, sector, fr.matrix, fr.camera, v, &radius);
            // The transformed centre grows with the camera matrix, so the radius has to grow as
            // well. With a scale of 1.5 a radius of 1000 is tested as 1500; left at 1000, sectors
            // at the screen edge would drop out too early.
            const int32_t r = (int32_t)std::lround(radius * fr.scale);
            if (terrain_native_sector_outside((int32_t)v[0], (int32_t)v[1], (int32_t)v[2], r,
                                              fr.wx, fr.wy))
                continue;
            out[count++] = (uint16_t)i;
        }
        return count;
    }
    uint32_t groups = 0, list_table = 0, list = 0;
    list_table = terrain_native_occ_groups(cpu, &groups);
    // The group number comes from the caller, so it must be non-negative and below the group
    // count, and the table must exist, before the guest pointer at that index is read.
    const int have_group = groups && group >= 0 && (uint32_t)group < groups && list_table;
    if (have_group) list = terrain_native_pointer(cpu->read32(cpu, list_table + 4 * (uint32_t)group));
    *mode = TERRAIN_VIS_GAME;
    // The game's answer was made for its own view width, so a widened view uses it only if the
    // profile says so.
    if (!widened || gp.terrain_wide_vis_game) {
        for (uint32_t i = 0; i < n; i++) {
            int admit;
            // A captured table replaces the game's live bytes. Sectors past its end count as
            // hidden: with a length of 3, sector 3 is not admitted.
            if (b.captured_length >= 0)
                admit = (int32_t)i < b.captured_length && b.captured[i] != 0;
            else
                admit = terrain_native_visible(cpu, i);
            if (admit) out[count++] = (uint16_t)i;
        }
    } else if (list) {
        *mode = TERRAIN_VIS_OCC_GROUP;
        count = terrain_native_occ_group(cpu, list_table, (uint32_t)group, n, out);
    } else {
        // A widened view without a group list takes the whole table rather than risk holes at the
        // sides. The mode still reads TERRAIN_VIS_GAME here.
        for (uint32_t i = 0; i < n; i++)
            out[count++] = (uint16_t)i;
    }
    return count;
}

// ---- LOD decision ----

struct LodRule {
    int faithful, handoff, gapfill, holefill, extended;
    // The LOD distance word divided by 16 in two shifts: a word of 16384 gives a fog_ref_base of
    // 4096 and a threshold of 1024.
    int32_t threshold; // B >> 2
    double fog_scale;
};

static void lod_decide(const LodRule &r, const TerrainHostSector &sec, double cbin,
                       TerrainSectorBin &bin)
{
    const GameProfile &gp = game_profile();
    const double radius = sec.radius;
    const double l = r.threshold;
    // A sector has a face set when the profile's flag for leaving it out is clear and its face
    // count is above zero. The decisions below rest on these two values, so a set that is missing
    // is not chosen.
    const int has_lp = !(sec.flags & gp.terrain_flag_a) && sec.lp_face_count > 0;
    const int has_hp = !(sec.flags & gp.terrain_flag_b) && sec.hp_face_count > 0;
    const int forced = (sec.flags & gp.terrain_flag_c) != 0;
    memset(&bin, 0, sizeof bin);
    bin.cbin = cbin;
    // Both sets overlap around the threshold. With l = 1024 and a radius of 300, cbin 400 draws HP
    // alone (100 < 1024, 956 is not above 1024), cbin 1000 draws both (700 and 1556), and cbin
    // 1400 draws LP alone (1100 is not below 1024). A forced sector draws its LP at each distance.
    if (r.faithful && !r.extended) {
        bin.draw_hp = has_hp && l > cbin - radius;
        bin.draw_lp = has_lp && (forced || cbin + radius + 256 > l);
    } else {
        // Outside the faithful rule distance plays no part: HP is drawn wherever it exists, and LP
        // steps in when HP is missing or the sector is forced.
        bin.draw_hp = has_hp;
        bin.draw_lp = has_lp && (forced || !has_hp);
    }
    if (has_lp) {
        if (!bin.draw_lp) {
            // LP was not chosen above, but two switches can still bring it in as a helper. Handoff
            // adds it beside HP and marks hp_covered; otherwise gap filling adds it with gap_only
            // set, provided the record has gap faces. Handoff wins when both would apply.
            if (r.handoff && !r.extended && !r.faithful && bin.draw_hp) {
                bin.draw_lp = 1;
                bin.hp_covered = 1;
            } else if (r.gapfill && sec.gap_faces) {
                bin.draw_lp = 1;
                bin.gap_only = 1;
            }
        }
        // The fill pass is for sectors whose far edge, plus 256, lies past the threshold. With
        // extended LOD it is left out wherever HP is drawn.
        bin.fill_pass = r.holefill && cbin + radius + 256 > l && (!r.extended || !bin.draw_hp);
    }
    // True when the near edge of the sector lies inside the fog distance. With l = 1024 that
    // distance is 4096 at a fog scale of 1 and 2048 at a scale of 2. The division is why
    // terrain_native_fog_scale must return a value above zero.
    bin.fog_reach = (4.0 / r.fog_scale) * l > cbin - radius;
}

// ---- The walk ----

struct WalkRange {
    const TerrainEmitContext *ctx;
    uint32_t first;
};

static void worker_item(int item, int worker, void *user)
{
    const WalkRange *r = static_cast<const WalkRange *>(user);
    // Pool items count from 0, so the range's first position is added to get the position in the
    // visible list.
    terrain_native_sector_worker(r->first + (uint32_t)item, (uint32_t)worker, r->ctx);
}

// Walks the positions from the first not yet walked up to end: fanned out over the pool when
// they hold at least fanout_min faces, else in order as worker 0. 1 when fanned out. Nothing is
// walked once a position's record no longer holds its sector (an eviction conflict, counted).
static int walk_positions(BuildState &b, uint32_t end, uint32_t faces, uint32_t fanout_min)
{
    static const int id_walk = td_prof_name_id("ter.walk");
    const uint32_t first = b.walked;
    // Moved forward before the early returns, so the positions count as dealt with even when a
    // conflict stops the walk. That loses nothing, because the build then repeats the whole pass
    // serially.
    b.walked = end;
    if (end <= first || b.stats.conflicts) return 0;
    // The check covers the full range before a worker starts. A cache slot reused for another
    // sector has a different address, and walking it would emit the wrong sector's faces at this
    // position. Null records are sectors that were skipped on purpose.
    for (uint32_t p = first; p < end; p++)
        if (b.records[p] && b.records[p]->address != b.addresses[p]) b.stats.conflicts++;
    if (b.stats.conflicts) return 0;
    td_prof_begin(id_walk);
    const int fanned = faces >= fanout_min;
    if (fanned) {
        // The range lives on this stack frame and the workers get a pointer to it, so the pool
        // call has to finish its items before it returns.
        WalkRange r = {&b.ctx, first};
        workpool_parallel_for((int)(end - first), worker_item, &r);
    } else {
        for (uint32_t p = first; p < end; p++)
            terrain_native_sector_worker(p, 0, &b.ctx);
    }
    td_prof_end();
    b.stats.walks++;
    return fanned;
}

static int ensure_shared(BuildState &b)
{
    // A failed allocation leaves null and is tried again by the next whole build. Readers of the
    // array therefore check the pointer as well as the count.
    if (!b.shared)
        b.shared = static_cast<TerrainTri *>(malloc(sizeof(TerrainTri) * TERRAIN_EMIT_CAPACITY));
    return b.shared != nullptr;
}

static void reset_buffers(BuildState &b, int serial, uint32_t workers)
{
    // Must run before each sector pass, since the pass appends to these buffers. In serial mode
    // worker 0 writes into the shared array, which saves the merge copy. In parallel mode a
    // worker's own array is allocated the first time it is needed and kept afterwards.
    for (uint32_t w = 0; w < TERRAIN_EMIT_WORKERS; w++) {
        TerrainEmitBuffer &buf = b.buffers[w];
        buf.count = 0;
        buf.textured_tris = buf.near_clipped = buf.clip_culled = 0;
        memset(&buf.stats, 0, sizeof buf.stats);
        buf.capture = serial && w == 0 ? b.ctx.capture : 0;
        if (serial && w == 0) {
            buf.tris = b.shared;
            buf.capacity = b.shared ? (uint32_t)TERRAIN_EMIT_CAPACITY : 0u;
            continue;
        }
        if (!serial && w < workers && !b.worker_tris[w])
            b.worker_tris[w] =
                static_cast<TerrainTri *>(malloc(sizeof(TerrainTri) * TERRAIN_EMIT_CAPACITY));
        buf.tris = b.worker_tris[w];
        // A worker without an array gets capacity 0, so a failed allocation leaves it no room for
        // triangles.
        buf.capacity = buf.tris ? (uint32_t)TERRAIN_EMIT_CAPACITY : 0u;
    }
}

// The state's entry of a cached sector, written by the emission workers.
static void entry_into_state(uint32_t slot, float x, float y, float z, uint32_t flags,
                             const float *fit)
{
    tercache_set_sector((int)slot, x, y, z, flags, fit);
}

// The shaders' feature word of a build.
static uint32_t gpu_variant(const TerrainEmitContext &ctx, const LodRule &lod, int extended)
{
    // Packs the build's switches into bits that must agree with the shaders' reading of the word.
    // For example near HQ with an HQ table plus CLUT fog gives 0x3, and extended LOD sets bits 5
    // and 8 together, 0x120.
    uint32_t v = 0;
    if (ctx.nearhq && ctx.hq_table) v |= 1u << 0;
    if (ctx.clutfog) v |= 1u << 1;
    if (ctx.cull & 1) v |= 1u << 2;
    if (ctx.lod_handoff) v |= 1u << 3;
    if (lod.gapfill) v |= 1u << 4;
    if (extended) v |= 1u << 5 | 1u << 8;
    if (ctx.cull & 2) v |= 1u << 6;
    const char *bias = env_switch_text_fresh(ENV_TERRAIN_OT_BIAS);
    // Bit 7 is on by default when occlusion is available; switch text starting with the character
    // 0 turns it off.
    if (!(bias && bias[0] == '0') && native_occlusion_available()) v |= 1u << 7;
    if (game_profile().terrain_state_bit9) v |= 1u << 9;
    return v;
}

// The camera block's texture scroll: the tiles that scroll in this build.
static void terrain_native_gpu_scroll(float scroll[128][4])
{
    // Writes the entries of tiles that have a scroll and leaves the others as they were, so it has
    // to run after the camera block has been filled.
    for (uint32_t t = 0; t < 128; t++)
        if (const TerrainScroll *s = terrain_native_scroll(t)) {
            scroll[t][0] = s->far_v;
            scroll[t][1] = s->hq_v;
            scroll[t][2] = s->hq_v2;
            scroll[t][3] = 0;
        }
}

// The values one sector pass needs, fixed before it starts. After an eviction conflict the same
// object drives the second, serial pass, so both passes see the same camera, tables and switches.
struct PassInput {
    CPUState *cpu;
    uint32_t table, raw_count, lq_table, hq_table;
    int textbl, hidetail, canonical, occl, timers;
    const int32_t *matrix2;
    const LodRule *lod;
    double camera[3];
    double h_eff, ofx, ofy;
    NativeOcclCamera occl_camera;
    uint32_t fanout_min;
};

// One per-sector pass over the visible list: the face total. In parallel mode a lookup that
// would take the slot of a record still waiting for the walk has the waiting positions walked
// first, so every record the walk reads is its position's.
static uint32_t sector_pass(BuildState &b, const PassInput &in, int serial)
{
    TerrainEmitContext &ctx = b.ctx;
    uint32_t faces = 0;
    // The per-pass counters start over here because a build with a conflict runs the pass twice,
    // and the second run must not add to the first.
    b.stats.occluded = 0;
    b.stats.lod_hp = b.stats.lod_lp = 0;
    b.stats.fanned = 0;
    b.stats.walks = 0;
    b.stats.conflicts = 0;
    b.walked = b.walked_faces = 0;
    // A new serial makes the older slot_pass entries stale at once, without clearing the slot
    // arrays.
    b.pass_serial++;
    const TerrainHostSector *slots = terrain_native_cache_slot(0);
    for (uint32_t p = 0; p < b.nvis; p++) {
        const uint16_t s = b.visible[p];
        if (in.timers && serial) terrain_checks().terrain_native_diag_timer_sector(s, b.buffers[0].count);
        // The position is emptied before anything can skip it. A sector with no address or one
        // found hidden then keeps a null record and an empty span, which the walk check and the
        // merge pass over.
        b.records[p] = nullptr;
        b.cache_bytes[p] = 0;
        memset(&b.bins[p], 0, sizeof b.bins[p]);
        b.spans[p] = TerrainEmitSpan{0, 0, 0};
        const uint32_t sector = terrain_native_sector_at(in.cpu, in.table, s);
        b.addresses[p] = sector;
        if (!sector) continue;
        if (!serial) {
            const TerrainHostSector *slot = terrain_native_lookup_slot(in.cpu, sector);
            const uint32_t i = (uint32_t)(slot - slots);
            // The lookup below may overwrite the slot this sector maps to. If position 5 of this
            // pass holds that slot for another sector and walked is still 0, then at position 12
            // the positions 0 to 11 are walked first and walked becomes 12. Only after that may
            // the slot change.
            if (slot->address != sector && b.slot_pass[i] == b.pass_serial &&
                b.slot_position[i] >= b.walked) {
                b.stats.fanned |=
                    (uint32_t)walk_positions(b, p, faces - b.walked_faces, in.fanout_min);
                b.walked_faces = faces;
            }
        }
        TerrainHostSector *rec =
            terrain_native_sector_lookup(in.cpu, sector, in.lq_table, in.hq_table, in.textbl,
                                         in.hidetail, in.table, in.raw_count);
        terrain_native_texture_refresh(in.cpu, rec, in.lq_table, in.hq_table, in.textbl,
                                       in.hidetail);
        double v[3];
        uint32_t radius;
        centre_view(in.cpu, sector, ctx.matrix, in.camera, v, &radius);
        // The view is stored before the occlusion test, so a hidden sector also gets one for this
        // build. The serial lets a reader tell it from a view left by an earlier build.
        if (s < TERRAIN_MAX_SECTORS) {
            TerrainSectorView &view = b.views[s];
            view.x = (float)v[0];
            view.y = (float)v[1];
            view.z = (float)v[2];
            view.radius = (float)radius;
            view.animated = (uint8_t)(rec->animated != 0);
            view.serial = terrain_native_build_serial();
        }
        if (in.occl) {
            const double r = radius;
            // The sector's near edge must lie more than 1 in front of the camera. This keeps the
            // projection below from dividing by a zero or negative depth; nearer sectors are
            // treated as not hidden.
            const int ahead = v[2] > r + 1;
            int hidden = 0;
            if (in.canonical) {
                if (ahead) {
                    // Tests a screen square around the sector. With h_eff 320, depth 3200 and
                    // radius 100, k is 0.1 and half is 0.1 * 100 * 1.5 + 8 = 23 pixels. The depth
                    // passed on is that of the near edge, (3200 - 100) * 16 = 49600, so a sector
                    // is not hidden on the strength of its centre.
                    const double k = in.h_eff / v[2];
                    const double cx = v[0] * k + in.ofx, cy = v[1] * k + in.ofy;
                    const double half = k * r * 1.5 + 8;
                    hidden = native_occlusion_test((float)(cx - half), (float)(cy - half),
                                                   (float)(cx + half), (float)(cy + half),
                                                   (float)((v[2] - r) * 16), &in.occl_camera);
                }
                // Stored for sectors close to the camera too, as not hidden, so the in-between
                // builds of this frame find a current verdict for them.
                b.occl_verdict[s] = (uint8_t)hidden;
                b.occl_frame[s] = b.canonical_frame;
            } else if (ahead && b.occl_frame[s] == b.canonical_frame) {
                hidden = b.occl_verdict[s];
            }
            if (hidden) {
                b.stats.occluded++;
                continue;
            }
        }
        // The record and the slot stamps are set only after the occlusion test. The slot of a
        // hidden sector is thus not marked as waiting, and a later sector can take it without
        // forcing an early walk.
        b.records[p] = rec;
        b.slot_position[rec - slots] = p;
        b.slot_pass[rec - slots] = b.pass_serial;
        if (ctx.lp_fit) terrain_native_fog_fit(rec);
        double lv[3];
        // The LOD distance is the depth under the second matrix, not under the displayed view used
        // for the occlusion test. lv[2] becomes cbin in lod_decide.
        centre_view(in.cpu, sector, in.matrix2, in.camera, lv, nullptr);
        lod_decide(*in.lod, *rec, lv[2], b.bins[p]);
        b.generations[p] = 0;
        if (b.gpu) {
            // Comes after the LOD decision for this position. A non-zero result marks the sector
            // as handled by the GPU cache and keeps its faces out of the total below.
            b.cache_bytes[p] = terrain_native_gpu_claim(&b.claim, (uint32_t)(rec - slots), rec,
                                                        sector, (int32_t)s, v, &b.generations[p]);
        }
        const GameProfile &gp = game_profile();
        const int has_lp = !(rec->flags & gp.terrain_flag_a) && rec->lp_face_count > 0;
        // Only records with a fit in state 1 are added, and fit_samples rises with them, so the
        // later division uses the number of sectors really summed.
        if (ctx.lp_fit && has_lp && rec->fit.state == 1) {
            for (int k = 0; k < 3; k++) {
                b.fit_sums[k] += rec->fit.gain[k];
                b.fit_sums[3 + k] += rec->fit.offset[k];
            }
            b.fit_samples++;
        }
        b.stats.lod_hp += b.bins[p].draw_hp;
        b.stats.lod_lp += b.bins[p].draw_lp;
        // Counts both face sets whatever the LOD decision was. The total steers the fan-out choice
        // and the statistics; it is not the number of faces drawn.
        if (!b.cache_bytes[p]) faces += rec->lp_face_count + rec->hp_face_count;
        // A serial pass walks the sector while its record has just been looked up, so a later
        // lookup that reuses the slot cannot harm it. That is why the serial path needs no
        // conflict check.
        if (serial) terrain_native_sector_worker(p, 0, &ctx);
    }
    return faces;
}

// ---- Keeping the last build ----

static const uint32_t FNV_START = 0x811C9DC5u;

// FNV-1a over n guest bytes as the present sees them, on from h (h itself for no table).
static uint32_t fnv_guest(CPUState *cpu, uint32_t h, uint32_t addr, uint32_t n)
{
    // Returning h unchanged lets hashes be chained: the visibility bytes continue from the sector
    // table's hash, and a profile without a visibility table keeps the first hash as it is.
    if (!addr || !n) return h;
    const uint8_t *host = (const uint8_t *)subtick_view_range_ptr(addr, n);
    for (uint32_t i = 0; i < n; i++) {
        h ^= host ? host[i] : cpu->read8(cpu, addr + i) & 0xFFu;
        h *= 16777619u;
    }
    return h;
}

static void gather_inputs(CPUState *cpu, const NativeCamera &cam, int32_t group, int canonical,
                          BuildInputs *in)
{
    // Collects the values by reading guest memory, the camera and the settings, without changing
    // the build state. It has to run before canonical_frame is raised, because it adds that step
    // itself.
    const BuildState &b = state();
    const GameProfile &gp = game_profile();
    memset(in, 0, sizeof *in);
    in->valid = 1;
    in->canonical_frame = b.canonical_frame + (canonical ? 1u : 0u);
    uint32_t n = 0;
    const uint32_t table = terrain_native_sector_table(cpu, &n);
    // Four bytes per sector, so the pointers are hashed and not the sector data behind them.
    // Changes in that data are covered by comparing canonical_frame.
    in->table_hash = fnv_guest(cpu, FNV_START, table, 4 * n);
    if (gp.terrain_vis_table) in->table_hash = fnv_guest(cpu, in->table_hash, gp.terrain_vis_table, n);
    in->group = group;
    memcpy(in->matrix, cam.matrix, sizeof in->matrix);
    path_read_guest_matrix(cpu, gp.camera_matrix_b, in->matrix2);
    memcpy(in->eff_pos, cam.eff_pos, sizeof in->eff_pos);
    in->ofx = cam.ofx;
    in->ofy = cam.ofy;
    in->h = cam.h;
    in->eff_h = cam.eff_h;
    in->stretch = cam.stretch;
    in->stretched = cam.stretched;
    in->lod_word = gp.terrain_lod_distance ? cpu->read32(cpu, gp.terrain_lod_distance)
                                           : gp.terrain_lod_constant;
    in->cull_word = gp.terrain_cull_distance ? cpu->read32(cpu, gp.terrain_cull_distance) : 0;
    in->level_word = gp.level_word ? cpu->read32(cpu, gp.level_word) : 0;
    in->extended = g_nolod_extended.load(std::memory_order_relaxed) != 0;
    in->fog_setting = g_nolod_fog_scale.load(std::memory_order_relaxed);
    in->visibility = native_get_terrain_visibility();
    in->textbl = (int)env_switch_int_fresh(ENV_TERRAIN_TEXTBL, 0);
    in->texpack = native_mod_services()->texpack_active();
    in->fill_generation = native_ui_services()->fillpick_generation();
    in->captured = b.captured;
    in->captured_length = b.captured_length;
}

static int same_inputs(const BuildInputs &a, const BuildInputs &c)
{
    // Numbers are compared exactly, so the smallest camera movement leads to a whole build. A
    // field added to BuildInputs has to be filled in gather_inputs and compared here, or a change
    // in it would leave old triangles on screen.
    return a.valid && c.valid && a.canonical_frame == c.canonical_frame &&
           a.table_hash == c.table_hash && a.group == c.group &&
           !memcmp(a.matrix, c.matrix, sizeof a.matrix) &&
           !memcmp(a.matrix2, c.matrix2, sizeof a.matrix2) &&
           a.eff_pos[0] == c.eff_pos[0] && a.eff_pos[1] == c.eff_pos[1] &&
           a.eff_pos[2] == c.eff_pos[2] && a.ofx == c.ofx && a.ofy == c.ofy && a.h == c.h &&
           a.eff_h == c.eff_h && a.stretch == c.stretch && a.stretched == c.stretched &&
           a.lod_word == c.lod_word && a.cull_word == c.cull_word &&
           a.level_word == c.level_word && a.extended == c.extended &&
           a.fog_setting == c.fog_setting && a.visibility == c.visibility &&
           a.textbl == c.textbl && a.texpack == c.texpack &&
           a.fill_generation == c.fill_generation && a.captured == c.captured &&
           a.captured_length == c.captured_length;
}

// Diagnostics that print something of every build.
static int build_lines_wanted(void)
{
    static const EnvSwitch LINES[] = {
        ENV_TERRAIN_CAMDBG,  ENV_TERRAIN_NEARCEN,  ENV_TERRAIN_PIXBOX,     ENV_TERRAIN_VISDBG,
        ENV_TERRAIN_CACHE_DBG, ENV_TERRAIN_OCCL_DBG, ENV_TERRAIN_VANIMDBG, ENV_TERRAIN_TANIMDBG,
        ENV_TERRAIN_GPU_CENSUS, ENV_TERRAIN_GPU_DBG,
    };
    for (EnvSwitch s : LINES)
        if (env_switch_text(s)) return 1;
    return 0;
}

// An in-between build may keep the last build's triangles when nothing it would read differs:
// the same tick (the game changes its terrain only when it runs its frame), sector table,
// visibility, camera and settings, no vertex animation to blend and no texture scroll to
// shift at this present's time, no GPU draw state to fill for the scene and no diagnostics that
// want a walk of their own.
static int can_keep(const BuildState &b, const BuildInputs &now)
{
    if (!same_inputs(b.last_inputs, now)) return 0;
    // With the same inputs, vertex animation and texture scroll can still change between two
    // presents, because they are blended at the present's own time. They block keeping only when
    // their in-between mode is on and something uses them.
    if (terrain_inter_vanim && terrain_native_vertex_anim_entries()) return 0;
    if (terrain_inter_tanim && terrain_native_scroll_in_use()) return 0;
    if (tercache_enabled() || diagnostics_present() || build_lines_wanted() ||
        native_ui_services()->fillpick_enabled())
        return 0;
    const TerrainGameOps *ops = terrain_game_ops();
    // These are the same conditions that turn on verify in terrain_native_build, where they ask
    // for a queue census. Change the two places together.
    return !(ops && ops->portal_native_recent && ops->portal_native_recent()) &&
           !env_switch_on(ENV_TERRAIN_CALDBG) && !env_switch_on(ENV_TERRAIN_NEARQ) &&
           !flag_fresh(ENV_TERRAIN_VERIFY);
}

double terrain_native_fog_scale(void)
{
    // With the depth-cue switch on, a setting of 2 gives 4 / 2 = 2, and a setting of 0 or less
    // gives 4. The scale switch overrides that. A result of zero or less becomes 1, since
    // lod_decide divides by it.
    double fog_scale = 1.0;
    if (env_switch_on(ENV_TERRAIN_FOGDPCS)) {
        const float setting = g_nolod_fog_scale.load(std::memory_order_relaxed);
        fog_scale = setting > 0 ? 4.0 / setting : 4.0;
    }
    // A refused TINDREL_TERRAIN_FOGSCALE (said once by the getter) leaves the setting's scale.
    fog_scale = env_switch_float(ENV_TERRAIN_FOGSCALE, fog_scale);
    return fog_scale > 0 ? fog_scale : 1.0;
}

void terrain_native_build(CPUState *cpu, int32_t group)
{
    // Runs in a fixed order: camera and inputs, the choice to keep the last build, switches and
    // level change, visibility, the GPU cache's state, the sector pass with its walks, the merge,
    // then statistics. Later steps read what earlier ones left in BuildState, so moving a block
    // needs a look at both sides.
    BuildState &b = state();
    const GameProfile &gp = game_profile();
    static const int id_prepass = td_prof_name_id("ter.prepass");
    static const int id_faces = td_prof_name_id("ter.faces");
    static const int id_par = td_prof_name_id("ter.par");
    static const int id_merge = td_prof_name_id("ter.merge");

    // Camera.
    NativeCamera cam;
    path_camera_snapshot(cpu, &cam);
    CameraBasis basis;
    path_camera_basis(&cam, &basis);
    float record[NATIVE_CAMERA_FLOATS];
    // Three position floats followed by the basis rows. The scene camera is set before the keep
    // test, so it follows the present even when the triangles stay. The same record later serves
    // as the occlusion camera.
    memcpy(record, basis.position, sizeof basis.position);
    memcpy(record + 3, basis.rows, sizeof basis.rows);
    native_set_scene_camera(record);

    const int canonical = !terrain_inter_active;
    BuildInputs inputs;
    gather_inputs(cpu, cam, group, canonical, &inputs);
    // A canonical build goes through the whole build even with equal inputs; only an in-between
    // one may return here. The census then repeats the last build's counts, with the closing 1
    // marking an in-between present.
    if (!canonical && can_keep(b, inputs)) {
        // The build serial stays: the sector views and blends of the kept build remain its own.
        b.stats.kept = 1;
        const NativeWalkCensus walk = {0.0f, tindrel_frame, (int32_t)b.stats.emit.sectors,
                                       (int32_t)b.shared_count, (int32_t)b.stats.emit.nearhq_quads,
                                       (int32_t)b.stats.emit.nearhq_tris, (int32_t)b.stats.occluded,
                                       1};
        native_ui_services()->glitch_mark_record_walk(&walk);
        return;
    }
    b.stats.kept = 0;
    terrain_native_set_build_serial(terrain_native_build_serial() + 1);

    terrain_native_texture_records(cpu);
    terrain_checks().terrain_native_diag_build_begin();
    terrain_checks().terrain_native_vhash_census();

    // Raised after gather_inputs, which has already counted this step, and before the sector pass,
    // which stamps its occlusion verdicts with the new number.
    if (canonical) b.canonical_frame++;
    terrain_checks().terrain_native_cal_reset();
    std::atomic<uint32_t> *census_count = nullptr;
    TerrainSectorCensus *census = terrain_checks().terrain_native_diag_census_arm(tindrel_frame, &census_count);

    // Verification flag and the queue census.
    const TerrainGameOps *ops = terrain_game_ops();
    const int verify = (ops && ops->portal_native_recent && ops->portal_native_recent()) ||
                       env_switch_on(ENV_TERRAIN_CALDBG) || env_switch_on(ENV_TERRAIN_NEARQ) ||
                       flag_fresh(ENV_TERRAIN_VERIFY);
    if (verify)
        terrain_native_queue_census(cpu);
    else
        b.queue.count = 0;

    // Switches, fog scale and LOD rule.
    const int extended = g_nolod_extended.load(std::memory_order_relaxed) != 0;
    const double fog_scale = terrain_native_fog_scale();
    terrain_native_fog_configure(fog_scale, env_switch_on(ENV_TERRAIN_FOGDPCS),
                                 flag_fresh(ENV_TERRAIN_FOGDBG));
    LodRule lod;
    lod.extended = extended;
    lod.faithful = env_switch_on(ENV_TERRAIN_LOD_FAITHFUL);
    lod.handoff = flag_fresh(ENV_TERRAIN_LOD_HANDOFF);
    lod.gapfill = flag_fresh(ENV_TERRAIN_GAPFILL);
    lod.holefill = flag_fresh(ENV_TERRAIN_HOLEFILL);
    lod.fog_scale = fog_scale;

    TerrainEmitContext &ctx = b.ctx;
    // The context is cleared for each whole build, so a field not set further down reads as zero
    // rather than as the last build's value.
    memset(&ctx, 0, sizeof ctx);
    ctx.cpu = cpu;
    memcpy(ctx.matrix, cam.matrix, sizeof ctx.matrix);
    int32_t matrix2[9];
    path_read_guest_matrix(cpu, gp.camera_matrix_b, matrix2);
    double row_max = 0;
    for (int r = 0; r < 3; r++) {
        // The matrix is fixed point with 4096 as one, so a row of (4096, 0, 0) has length 1.0. The
        // longest row becomes camera_scale and the third row depth_scale. A length near zero is
        // replaced by 1 so that later scaling does not collapse.
        const double len = std::sqrt((double)cam.matrix[3 * r] * cam.matrix[3 * r] +
                                     (double)cam.matrix[3 * r + 1] * cam.matrix[3 * r + 1] +
                                     (double)cam.matrix[3 * r + 2] * cam.matrix[3 * r + 2]) /
                           4096.0;
        row_max = std::max(row_max, len);
        if (r == 2) b.stats.depth_scale = len < 1e-6 ? 1.0 : len;
    }
    b.stats.camera_scale = row_max < 1e-6 ? 1.0 : row_max;
    ctx.h = cam.h;
    ctx.h_eff = cam.eff_h;
    ctx.ofx = cam.ofx;
    ctx.ofy = cam.ofy;

    const int picker = native_ui_services()->fillpick_enabled() != 0;
    if (picker) terrain_native_fillpick_setup();

    for (int k = 0; k < 3; k++)
        ctx.camera[k] = cam.eff_pos[k] / 16.0;
    const uint32_t lod_word = gp.terrain_lod_distance ? cpu->read32(cpu, gp.terrain_lod_distance)
                                                      : gp.terrain_lod_constant;
    // The cast to signed comes before the shift, so a word with its top bit set gives a negative
    // base and not a huge positive one.
    ctx.fog_ref_base = (int32_t)lod_word >> 2;
    lod.threshold = ctx.fog_ref_base >> 2;
    ctx.clutfog = env_switch_on(ENV_TERRAIN_CLUTFOG);
    if (ctx.clutfog)
        native_mod_services()->texpack_set_fog_range((float)(fog_scale / 61440.0),
                                                     (float)((4096.0 - ctx.fog_ref_base) / 3840.0));
    else
        native_mod_services()->texpack_set_fog_range(0, 0);
    ctx.lp_fit = env_switch_on(ENV_TEXPACK_LP_FIT) && native_mod_services()->texpack_active();

    // Level change.
    const int64_t level = gp.level_word ? (int64_t)cpu->read32(cpu, gp.level_word) : 0;
    // A new level drops the cache slots, the kept sectors and the fit sums, since these belong to
    // the old level. The first build sets the level directly; later changes go through a request.
    if (level != b.last_level) {
        tercache_slots_reset();
        terrain_native_cache_release_kept(); // the last level's sectors
        if (b.last_level != -1)
            tercache_request_level((int32_t)level);
        else
            tercache_set_level((int32_t)level);
        b.last_level = level;
        memset(b.fit_sums, 0, sizeof b.fit_sums);
        b.fit_samples = 0;
        native_hdfold_reset();
    }
    // Applies the average fit gathered by the previous whole build, so a level's fit lags one
    // build behind. Two sectors with gains of 0.9 and 1.1 give 1.0. The sums are then cleared for
    // the pass below.
    if (b.fit_samples > 0) {
        float gain[3], offset[3];
        for (int k = 0; k < 3; k++) {
            gain[k] = (float)(b.fit_sums[k] / b.fit_samples);
            offset[k] = (float)(b.fit_sums[3 + k] / b.fit_samples);
        }
        terrain_native_set_level_fit(gain, offset, 1);
    }
    memset(b.fit_sums, 0, sizeof b.fit_sums);
    b.fit_samples = 0;

    const uint32_t cull_raw = gp.terrain_cull_distance ? cpu->read32(cpu, gp.terrain_cull_distance) : 0;
    ctx.far_cull = gp.terrain_cull_distance ? (int32_t)cull_raw >> 7 : 0;
    terrain_native_texture_track(cpu);
    ctx.textbl = (int32_t)env_switch_int_fresh(ENV_TERRAIN_TEXTBL, 0);
    ctx.nearhq = env_switch_on(ENV_TERRAIN_NEARHQ);

    uint32_t n = 0;
    const uint32_t table = terrain_native_sector_table(cpu, &n);
    const uint32_t raw_count =
        gp.terrain_sector_count ? cpu->read32(cpu, gp.terrain_sector_count) : 0;
    terrain_native_vertex_anim(cpu, table, raw_count);

    Frustum fr;
    fr.exists = gp.sector_radius_mask != 0;
    memcpy(fr.matrix, ctx.matrix, sizeof fr.matrix);
    memcpy(fr.camera, ctx.camera, sizeof fr.camera);
    fr.scale = b.stats.camera_scale;
    // A stretched view passes the widening on to the frustum test, with the field-of-view factor
    // divided out on both axes: a stretch of 1.5 with a factor of 1 gives wx 1.5 and wy 1.
    fr.wx = cam.stretched ? cam.stretch / cam.fov_factor : 1.0;
    fr.wy = cam.stretched ? 1.0 / cam.fov_factor : 1.0;
    TerrainVisMode vis_mode = TERRAIN_VIS_GAME;
    // Without a sector table the list is empty. The rest of the build still runs and ends with
    // zero triangles.
    b.nvis = table ? visibility(cpu, table, n, group, fr, cam.stretched != 0, b.visible, &vis_mode)
                   : 0;
    const TerrainVisChoice vis = {vis_mode, b.nvis, n,     raw_count,       fr.wx,
                                  fr.wy,    group,  cam.stretched != 0, b.visible};
    terrain_checks().terrain_native_diag_visibility(cpu, vis);

    terrain_native_cache_tick();
    uint32_t unused;
    terrain_native_artfix(cpu, -1, -1, &unused);
    if (env_switch_on(ENV_TERRAIN_CAMDBG)) {
        int32_t pos[3];
        for (int k = 0; k < 3; k++)
            pos[k] = (int32_t)cpu->read32(cpu, gp.camera_position + 4 * (uint32_t)k);
        // Yaw is the low half of the second angle word and pitch the high half of the first. The
        // 16-bit casts keep the sign: 0xFFF0 prints as -16.
        const int16_t yaw = (int16_t)(cpu->read32(cpu, gp.camera_angles + 4) & 0xFFFF);
        const int16_t pitch = (int16_t)(cpu->read32(cpu, gp.camera_angles) >> 16);
        fprintf(stderr, "[cam f=%u] pos=(%d, %d, %d) yaw=%d pitch=%d sub=%d\n", tindrel_frame,
                pos[0], pos[1], pos[2], yaw, pitch, terrain_inter_active ? 1 : 0);
    }

    ctx.lod_handoff = lod.handoff && !extended;
    ctx.extended_lod = extended;
    ctx.hq_table = terrain_native_hq_table(cpu);
    ctx.fog_scale = fog_scale;
    // The default of 3 sets bits 0 and 1, the two that gpu_variant passes on to the shaders.
    ctx.cull = (uint32_t)env_switch_int_fresh(ENV_TERRAIN_CULL, 3);
    ctx.nearq = env_switch_on(ENV_TERRAIN_NEARQ);
    ctx.gapfill = lod.gapfill;
    ctx.lpkeep = env_switch_on(ENV_TERRAIN_LPKEEP);
    ctx.lp_farcull = flag_fresh(ENV_TERRAIN_LP_FARCULL);
    ctx.lp_admit = flag_fresh(ENV_TERRAIN_LP_ADMIT);
    ctx.hp_drop = flag_fresh(ENV_TERRAIN_HP_DROP);
    ctx.fill_fogslack = (int32_t)env_switch_int(ENV_TERRAIN_FILL_FOGSLACK, 0);
    ctx.fill_thinpx = env_switch_float(ENV_TERRAIN_FILL_THINPX, 16.0);
    ctx.nearz = env_switch_float(ENV_TERRAIN_NEARZ, 1.0);
    ctx.picker = picker;
    // From here the context points into the static BuildState instead of holding copies. What
    // sector_pass writes for a position is what the worker reads, so a position must be complete
    // before it is walked.
    ctx.count = b.nvis;
    ctx.sector_index = b.visible;
    ctx.sectors = b.records;
    ctx.bins = b.bins;
    ctx.cache_bytes = b.cache_bytes;
    ctx.queue_cells = b.queue.list;
    ctx.queue_count = b.queue.count;
    ctx.spans = b.spans;
    ctx.buffers = b.buffers;

    TerrainProjection proj = {cam.eff_h, cam.ofx, cam.ofy, ctx.nearz};
    terrain_native_set_projection(&proj);

    const int fardbg = fardbg_begin(b);
    const int facemap = terrain_checks().terrain_native_diag_facemap_begin(tindrel_frame);
    ctx.diag = terrain_checks().terrain_native_diag_emit_mask(tindrel_frame, fardbg, facemap, b.nvis);
    ctx.census = census;
    ctx.census_count = census_count;

    // The GPU cache's path and draw state.
    b.gpu = terrain_native_gpu_path(cpu, &cam, canonical, ctx.textbl, picker, &b.claim, b.planes);
    terrain_native_claim_begin_build();
    terrain_checks().terrain_native_diag_gpu_begin();
    // While the cache is being replaced its slots are reset before this build can claim them; the
    // reset's result goes to the diagnostics.
    if (tercache_replacing())
        terrain_checks().terrain_native_diag_gpu_rebake(tercache_slots_reset());
    if (b.gpu) {
        b.claim.cpu = cpu;
        b.claim.frame = tindrel_frame;
        b.claim.hq_table = ctx.hq_table;
        memcpy(b.claim.matrix, ctx.matrix, sizeof b.claim.matrix);
        memcpy(b.claim.camera, ctx.camera, sizeof b.claim.camera);
        b.claim.h_eff = cam.eff_h;
        b.claim.ofx = cam.ofx;
        b.claim.ofy = cam.ofy;
        b.claim.depth_scale = b.stats.depth_scale;
        TerrainCameraInputs ci = {};
        memcpy(ci.matrix, ctx.matrix, sizeof ci.matrix);
        ci.ofx = cam.ofx;
        ci.ofy = cam.ofy;
        ci.h_eff = cam.eff_h;
        ci.h = cam.h;
        memcpy(ci.camera, ctx.camera, sizeof ci.camera);
        ci.fog_scale = fog_scale;
        // Vertex animation is blended by the in-between alpha only in an in-between build with
        // that blending on. Otherwise 1.0 is passed.
        ci.anim_alpha = terrain_inter_active && terrain_inter_vanim ? terrain_inter_alpha : 1.0;
        ci.near_z = ctx.nearz;
        ci.lod_base = ctx.fog_ref_base;
        ci.cull = ctx.far_cull;
        ci.variant = gpu_variant(ctx, lod, extended);
        TercacheCamera camera_block;
        // The camera block has to be complete, scroll included, and the entry callback set before
        // the frame begins. The claims and walks of the sector pass come after that.
        terrain_native_gpu_camera(&ci, &b.claim, &camera_block);
        terrain_native_gpu_scroll(camera_block.scroll);
        terrain_native_set_sector_entry(entry_into_state);
        tercache_begin_frame(&camera_block, native_scene_id(), terrain_inter_active ? 1 : 0);
    } else if (tercache_enabled() && !b.claim.repeat) {
        tercache_begin_state(native_scene_id(), terrain_inter_active ? 1 : 0);
    }
    ctx.generations = b.generations;

    // Worker setup.
    const uint32_t workers =
        std::min<uint32_t>((uint32_t)std::max(workpool_worker_count(), 1), TERRAIN_EMIT_WORKERS);
    // A diagnostic switch, the picker, the first build or fewer than two workers make the walk
    // serial. first_build_done is set a few lines further down, so the test here still sees the
    // old value.
    int serial = diagnostics_present() || picker || !b.first_build_done || workers < 2;
    // The verification report reads the vertices of a serial walk.
    ctx.capture = serial && flag_fresh(ENV_TERRAIN_VERIFY);
    if (ctx.capture) {
        terrain_native_capture_reset();
        terrain_native_emit_vertices()->count.store(0, std::memory_order_relaxed);
    }
    b.first_build_done = 1;
    // A negative switch value becomes 0, and with 0 each walk that has positions goes to the pool.
    const uint32_t fanout_min =
        (uint32_t)std::max<int64_t>(0, env_switch_int(ENV_TERRAIN_FANOUT_MIN, FANOUT_MIN_DEFAULT));
    ensure_shared(b);

    PassInput in;
    in.cpu = cpu;
    in.table = table;
    in.raw_count = raw_count;
    in.lq_table = terrain_native_lq_table(cpu);
    in.hq_table = ctx.hq_table;
    in.textbl = ctx.textbl;
    in.hidetail = (int)std::max<int64_t>(0, env_switch_int(ENV_TERRAIN_HIDETAIL, 0));
    in.canonical = canonical;
    // The picker turns occlusion off, so sectors behind others stay in the walk and can be picked.
    in.occl = flag_fresh(ENV_TERRAIN_OCCL) && !picker;
    in.timers = terrain_checks().terrain_native_diag_timers_on();
    const int64_t walk_start = in.timers ? terrain_checks().terrain_native_diag_now_us() : 0;
    in.matrix2 = matrix2;
    in.lod = &lod;
    memcpy(in.camera, ctx.camera, sizeof in.camera);
    in.h_eff = cam.eff_h;
    in.ofx = cam.ofx;
    in.ofy = cam.ofy;
    in.occl_camera.valid = 1;
    memcpy(in.occl_camera.v, record, sizeof record);
    in.fanout_min = fanout_min;

    td_prof_begin(id_prepass);
    reset_buffers(b, serial, workers);
    uint32_t faces = sector_pass(b, in, serial);
    td_prof_end();
    int fanned = 0;
    if (!serial) {
        // Walks what the pass left waiting, which is the whole list when no slot clash forced an
        // earlier walk. fanned is set if this walk or one of the forced ones went to the pool.
        fanned =
            walk_positions(b, b.nvis, faces - b.walked_faces, fanout_min) | (int)b.stats.fanned;
        if (b.stats.conflicts) {
            const uint32_t conflicts = b.stats.conflicts;
            b.conflicts_pending += conflicts;
            // Conflicts between messages are added up, so a message tells the number since the
            // last one and not just this build's.
            if ((int64_t)tindrel_frame - b.conflict_message_frame >= CONFLICT_MESSAGE_FRAMES) {
                fprintf(stderr,
                        "[terrain-walk] tsc eviction conflict (nvis=%d) x%d -- serial fallback\n",
                        (int)b.nvis, (int)b.conflicts_pending);
                b.conflicts_pending = 0;
                b.conflict_message_frame = tindrel_frame;
            }
            // Setting serial changes the merge below as well, which then takes worker 0's count.
            // The buffers are reset first, so triangles from the broken parallel pass are dropped
            // and nothing is emitted twice.
            serial = 1;
            fanned = 0;
            td_prof_begin(id_prepass);
            reset_buffers(b, serial, workers);
            faces = sector_pass(b, in, serial);
            td_prof_end();
            // The second pass has cleared this counter, so the first pass's number is put back for
            // the statistics.
            b.stats.conflicts = conflicts;
        }
    }
    td_prof_counter(id_faces, faces);
    td_prof_counter(id_par, fanned ? 1 : 0);

    td_prof_begin(id_merge);
    if (serial) {
        b.shared_count = b.buffers[0].count;
    } else {
        uint32_t total = 0;
        // Copies the spans in position order, so the triangle order does not depend on which
        // worker took which sector. If 10 places are left and a span holds 25 triangles, take is
        // 10 and the loop ends at the capacity.
        for (uint32_t p = 0; p < b.nvis && total < TERRAIN_EMIT_CAPACITY && b.shared; p++) {
            const TerrainEmitSpan &sp = b.spans[p];
            if (!sp.count) continue;
            const uint32_t take = std::min(sp.count, TERRAIN_EMIT_CAPACITY - total);
            memcpy(b.shared + total, b.buffers[sp.worker].tris + sp.first,
                   sizeof(TerrainTri) * take);
            total += take;
        }
        b.shared_count = total;
    }
    td_prof_end();
    const int64_t walk_us = in.timers ? terrain_checks().terrain_native_diag_now_us() - walk_start : 0;

    b.stats.visible = b.nvis;
    b.stats.faces = faces;
    b.stats.tris = b.shared_count;
    b.stats.fanned = (uint32_t)fanned;
    memset(&b.stats.emit, 0, sizeof b.stats.emit);
    b.stats.textured_tris = b.stats.near_clipped = b.stats.clip_culled = 0;
    // Sums over the whole set of buffers, including workers that had nothing to do; reset_buffers
    // has set those to zero.
    for (const TerrainEmitBuffer &buf : b.buffers) {
        b.stats.textured_tris += buf.textured_tris;
        b.stats.near_clipped += buf.near_clipped;
        b.stats.clip_culled += buf.clip_culled;
        TerrainEmitStats &e = b.stats.emit;
        e.faces_walked += buf.stats.faces_walked;
        e.bad_index += buf.stats.bad_index;
        e.culled += buf.stats.culled;
        e.nearhq_quads += buf.stats.nearhq_quads;
        e.nearhq_tris += buf.stats.nearhq_tris;
        e.textured_faces += buf.stats.textured_faces;
        e.queue_found += buf.stats.queue_found;
        e.queue_missed += buf.stats.queue_missed;
        e.sectors += buf.stats.sectors;
    }
    terrain_checks().terrain_native_diag_nearcen(b.stats);
    if (fardbg) fardbg_report(b, ctx, cull_raw);
    const NativeWalkCensus walk = {0.0f,
                                   tindrel_frame,
                                   (int32_t)b.stats.emit.sectors,
                                   (int32_t)b.shared_count,
                                   (int32_t)b.stats.emit.nearhq_quads,
                                   (int32_t)b.stats.emit.nearhq_tris,
                                   (int32_t)b.stats.occluded,
                                   terrain_inter_active ? 1 : 0};
    native_ui_services()->glitch_mark_record_walk(&walk);
    const TerrainDiagBuildEnd end = {&b.stats, b.shared,     b.shared_count, walk_us,
                                     cam.ofx,  cam.ofy,      cam.eff_h,      extended,
                                     facemap,  ctx.fog_ref_base};
    terrain_checks().terrain_native_diag_build_end(end);
    // Closed only after the walks are over, because the workers write sector entries into the
    // state while they run.
    if (b.gpu) {
        tercache_end_state();
        static const int id_secs = td_prof_name_id("tc.secs");
        static const int id_claims = td_prof_name_id("tc.claims");
        TercacheClaimCensus cc;
        terrain_native_claim_census(&cc);
        td_prof_counter(id_secs, cc.secs);
        td_prof_counter(id_claims, cc.build_claims);
        terrain_checks().terrain_native_diag_gpu_end(terrain_inter_active ? 1 : 0);
    }
    if (picker) terrain_native_fillpick_report(cpu);
    // Stores the inputs gathered at the start, for whole in-between builds as well as canonical
    // ones. A GPU-path build is marked invalid, so the next in-between build does not keep it.
    b.last_inputs = inputs;
    b.last_inputs.valid = !b.gpu && b.shared;
}
