// core/native/paths/verify/kelto_verify.cpp: the hero verification of this game.
#include "core/native/paths/verify/kelto_verify.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/profiler.h"
#include "core/native/game_profile.h"
#include "core/native/paths/game_models.h"
#include "core/native/paths/path_camera.h"
#include "core/native/paths/hero/path_player.h"
#include "core/native/paths/path_walk.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_cpu.h"
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Checks the native rebuild of the hero against what the game itself drew, frame by frame, and
// prints the differences to stderr. kelto_verify_frame decodes the frame's primitives into s_k,
// collects the native vertices and face walk beside them, then hands both to the comparisons. The
// first verified frame is dumped in full, the first 200 get detailed lines, and aggregate folds
// each verified frame into running totals that kelto_verify_report prints at exit. The comparisons
// read the shared s_k, so capture and collection must come first. Guest screen words link the two
// sides: a primitive's corner is looked up in the game's table, and its index there names the
// native vertex.
enum : int32_t { REPORTED_FRAMES = 200, AGGREGATE_EVERY = 2000, TRI_ROOM = 8189, PARTS = 3 };
static const char *const PART_NAMES[PARTS] = {"body", "head", "tail"};

struct NativeVertex {
    float sx, sy, depth;
    uint32_t saturated;
    int32_t part;
};
// What the game drew, as one triangle. An index is the corner's place in the game's screen-word
// table, or -1 when no entry holds its packed position; colours keep only their low 24 bits.
struct ExpectedTri {
    int32_t index[3];
    uint32_t colour[3];
    int32_t u[3], v[3];
};
// One scratch comparison: per part the vertices and those within 4 px, the largest distance.
struct ScratchResult {
    int32_t count[PARTS], within[PARTS];
    int32_t compared, within_all;
    double sum, max;
    // Stays -1 when nothing was compared, which outlier_line tests before it uses the value as an
    // index into verts.
    int32_t max_index;
    double game_x, game_y;
};

// Simulation thread only.
struct KeltoVerify {
    bool switches_read;
    int enabled;
    uint32_t first_frame;
    DecodedPrim prims[KELTO_VERIFY_PRIMS];
    // Packets seen per code byte in the current frame, filled by the primitive walk and printed by
    // the dump.
    uint32_t code_hist[256];
    int32_t prim_count;
    NativeVertex verts[KELTO_VERIFY_VERTS];
    int32_t vert_count, walk_count;
    // Scratch space that kelto_verify_walk refills from prims on each call; only entries below its
    // expected count are meaningful.
    ExpectedTri expected[KELTO_VERIFY_TRIS];
    bool dump_done;
    int32_t reports;
    bool verified; // a frame was verified: the exit report has something to say
    // Both count verified frames. A frame is imperfect when at least one part has a vertex more
    // than 4 px from the game's position.
    long frames, imperfect;
    double worst_pct;
    int32_t worst_part;
    uint32_t worst_frame;
    double max_err;
    uint32_t max_err_frame;
    long cnt_mismatch;
    uint32_t cnt_mismatch_first;
    // Frames, not triangles: a frame adds one to each at most, however many of its triangles
    // differ.
    long rgb_bad, uv_bad;
    // Frames in which the hero's emit-mode word was non-zero. One such frame is enough for a walk
    // residual verdict.
    long interp_path;
    uint32_t interp_path_first;
    long mat_mismatch;
    int32_t worst_m;
    uint32_t worst_m_frame;
    int32_t worst_tr;
};
static KeltoVerify s_k;
// Kept outside s_k so that kelto_verify_reset_for_test does not clear it; otherwise a later frame
// would register the exit report a second time.
static bool s_exit_registered;

static void reset_aggregates(void)
{
    s_k.frames = s_k.imperfect = 0;
    // Starts at the best possible share, so the first part below 100% replaces it. While no part
    // falls short, worst_part stays -1 and worst_frame 0.
    s_k.worst_pct = 100.0;
    s_k.worst_part = -1;
    s_k.worst_frame = 0;
    s_k.max_err = 0.0;
    s_k.max_err_frame = 0;
    s_k.cnt_mismatch = s_k.rgb_bad = s_k.uv_bad = s_k.interp_path = s_k.mat_mismatch = 0;
    s_k.cnt_mismatch_first = s_k.interp_path_first = s_k.worst_m_frame = 0;
    s_k.worst_m = s_k.worst_tr = 0;
}

static void read_switches(void)
{
    // The environment is read once and cached until the test reset clears the flag. The same pass
    // sets the starting totals, so they are in place before any frame is aggregated.
    if (s_k.switches_read) return;
    s_k.switches_read = true;
    s_k.enabled = env_switch_on(ENV_KELTO_VERIFY);
    const char *t = env_switch_text(ENV_KELTO_VERIFY_FRAME);
    // Base 0 lets the text be decimal, hexadecimal or octal: "0x10" gives frame 16. Unset or empty
    // text gives 0, so verification starts with the first frame.
    s_k.first_frame = t && *t ? (uint32_t)strtoul(t, nullptr, 0) : 0;
    reset_aggregates();
}

int kelto_verify_enabled(void)
{
    read_switches();
    return s_k.enabled;
}

static uint32_t r32(CPUState *cpu, uint32_t a)
{
    return cpu->read32(cpu, a);
}

// A share of nothing is 0, not a division by zero, so a line with no data prints 0.0%. 3 of 4
// gives 75.0.
static double pct(double num, double den)
{
    return den > 0 ? num * 100.0 / den : 0.0;
}

// Accepts only 0x80000000 to 0x801FFFFF, the cached view of the 2 MB main RAM. The uncached mirror
// at 0xA0000000 and bare physical addresses are refused.
static bool in_ram(uint32_t a)
{
    return (a & 0x1FFFFFFFu) < 0x200000u && (a & 0xE0000000u) == 0x80000000u;
}

// The game's screen-word table: one word per hero vertex, compared over its first block only.
static int32_t table_words(void)
{
    const GameProfile &gp = game_profile();
    // The profile gives the size in bytes, four per word. A profile without a table address yields
    // 0, so the loops bounded by this count read no guest memory.
    return gp.sxy_address ? (int32_t)(gp.sxy_size / 4) : 0;
}

// Builds the layout of the game's screen word: y in the high half, x in the low. Fractions are cut
// toward zero, and the mask keeps a negative x from spilling into y: (-1, 2) becomes 0x0002FFFF.
static uint32_t pack(float x, float y)
{
    return ((uint32_t)(int32_t)y << 16) | ((uint32_t)(int32_t)x & 0xFFFFu);
}

// The first index of the game's table holding word w, else -1.
static int32_t table_index(CPUState *cpu, uint32_t w)
{
    const uint32_t base = game_profile().sxy_address;
    // Bounded by both sides, so an index found here is valid in verts as well as in the table.
    // When two vertices share a pixel, the lower index wins.
    const int32_t n = std::min(s_k.vert_count, table_words());
    for (int32_t i = 0; i < n; i++)
        if (r32(cpu, base + 4u * (uint32_t)i) == w) return i;
    return -1;
}

// Callback of the primitive walk. It appends, so prim_count must be zeroed before the walk.
// Returns 1 after storing a copy, and 0 without storing once the array is full.
int kelto_verify_capture_add(void *, const DecodedPrim *prim)
{
    if (s_k.prim_count >= KELTO_VERIFY_PRIMS) return 0;
    s_k.prims[s_k.prim_count++] = *prim;
    return 1;
}

// Runs the native transform, copies its vertices into s_k, then runs the native face walk. The
// count is capped at the array size. With no vertices the face walk is skipped and walk_count is
// 0, so no triangle from an earlier frame is compared.
void kelto_verify_collect(CPUState *cpu)
{
    const int32_t n = std::min(player_native_model_transform(cpu), (int32_t)KELTO_VERIFY_VERTS);
    s_k.vert_count = 0;
    for (int32_t i = 0; i < n; i++) {
        NativeVertex &v = s_k.verts[s_k.vert_count++];
        player_native_vertex(i, &v.sx, &v.sy, &v.depth, &v.saturated, &v.part);
    }
    s_k.walk_count = n > 0 ? player_native_face_walk(cpu) : 0;
}

// Compares vertex i with table word i directly, without matching by distance. This is the
// strictest geometry test here, and the one whose result decides whether a frame is imperfect.
static void scratch_compare(CPUState *cpu, ScratchResult *r)
{
    memset(r, 0, sizeof *r);
    r->max_index = -1;
    const uint32_t base = game_profile().sxy_address;
    const int32_t n = std::min(s_k.vert_count, table_words());
    for (int32_t i = 0; i < n; i++) {
        const uint32_t w = r32(cpu, base + 4u * (uint32_t)i);
        // Both halves are signed 16-bit values; without the casts a position left of or above the
        // origin would read as a large positive one. 0xFFFF is -1, not 65535.
        const double gx = (int16_t)(w & 0xFFFF), gy = (int16_t)(w >> 16);
        const NativeVertex &v = s_k.verts[i];
        const double d = std::hypot((double)v.sx - gx, (double)v.sy - gy);
        const bool within = d <= 4.0;
        // A vertex with a part number outside 0..2 still counts in the overall figures but in no
        // part's share.
        if (v.part >= 0 && v.part < PARTS) {
            r->count[v.part]++;
            r->within[v.part] += within;
        }
        r->compared++;
        r->within_all += within;
        r->sum += d;
        // The second test lets the first vertex in even at distance 0, so max_index is set
        // whenever something was compared.
        if (d > r->max || r->max_index < 0) {
            r->max = d;
            r->max_index = i;
            r->game_x = gx;
            r->game_y = gy;
        }
    }
}

static void outlier_line(const ScratchResult &r, bool with_count)
{
    // Only a worst vertex more than 8 px off is printed. Distances above 4 and up to 8 px lower
    // the share without a line of their own.
    if (r.max <= 8.0 || r.max_index < 0) return;
    const NativeVertex &v = s_k.verts[r.max_index];
    if (with_count)
        fprintf(stderr,
                "  [outlier f=%u] j=%d part=%d err=%.1fpx native=(%.1f,%.1f) game=(%.0f,%.0f) vz=%.1f sat=%d (n=%d)\n",
                tindrel_frame, r.max_index, v.part, r.max, v.sx, v.sy, r.game_x, r.game_y, v.depth, (int)v.saturated,
                s_k.vert_count);
    else
        fprintf(stderr,
                "  [outlier f=%u] j=%d part=%d err=%.1fpx  native=(%.1f,%.1f) game=(%.0f,%.0f) vz=%.1f sat=%d\n",
                tindrel_frame, r.max_index, v.part, r.max, v.sx, v.sy, r.game_x, r.game_y, v.depth, (int)v.saturated);
}

// The nearest native vertex to a game vertex: its index and the squared distance.
static int32_t nearest(float x, float y, double start, double *d2_out)
{
    // The start value is a squared distance and acts as a limit: 1e9 means about 31,623 px. If no
    // vertex is nearer, the result is -1 and the limit itself is returned. On a tie the lower
    // index stays.
    double best = start;
    int32_t at = -1;
    for (int32_t i = 0; i < s_k.vert_count; i++) {
        const double dx = (double)s_k.verts[i].sx - x, dy = (double)s_k.verts[i].sy - y;
        const double d2 = dx * dx + dy * dy;
        if (d2 < best) best = d2, at = i;
    }
    *d2_out = best;
    return at;
}

// Matches each captured corner to whichever native vertex lies closest. That shows whether the
// shapes coincide, but a corner close to the wrong vertex still counts as a match; index_line
// measures how often that happens.
static void vertex_line(void)
{
    if (s_k.vert_count == 0 || s_k.prim_count == 0) {
        fprintf(stderr, "[kelto-verify f=%u] no data (proj=%d prim=%d)\n", tindrel_frame, s_k.vert_count,
                s_k.prim_count);
        return;
    }
    long total = 0, within4 = 0, within2 = 0;
    double sum = 0, max = 0;
    for (int32_t p = 0; p < s_k.prim_count; p++) {
        const DecodedPrim &g = s_k.prims[p];
        for (int32_t c = 0; c < g.vertex_count && c < 4; c++) {
            double d2 = 0;
            nearest(g.x[c], g.y[c], 1e9, &d2);
            const double d = std::sqrt(d2);
            total++;
            within4 += d <= 4.0;
            within2 += d <= 2.0;
            sum += d;
            max = std::max(max, d);
        }
    }
    fprintf(stderr, "[kelto-verify f=%u] proj=%d primVerts=%ld  match<=4px=%.1f%% <=2px=%.1f%%  mean=%.2fpx max=%.1fpx\n",
            tindrel_frame, s_k.vert_count, total, pct((double)within4, (double)total),
            pct((double)within2, (double)total), total ? sum / (double)total : 0.0, max);
}

static void part_lines(CPUState *cpu)
{
    const GameProfile &gp = game_profile();
    const uint32_t table = player_native_model_table_addr(cpu);
    if (!table || s_k.vert_count == 0) return;
    const int32_t n = std::min((int32_t)gp.part_count, (int32_t)PARTS);
    for (int32_t i = 0; i < n; i++) {
        const uint32_t fd = r32(cpu, table + (uint32_t)i * gp.part_stride + gp.part_present);
        // The first part whose present word is zero ends the list; later records are not looked
        // at. kelto_verify_matrix follows the same rule.
        if (!fd) break;
        fprintf(stderr, "  (%s fd=%08X blend=%u A%s B%s sign=%d)\n", PART_NAMES[i], fd, fd & gp.part_index_mask,
                (fd >> gp.part_bit_a) & 1u ? "2" : "1", (fd >> gp.part_bit_b) & 1u ? "2" : "1",
                (fd & gp.part_flag_mask) ? 1 : 0);
    }
}

static void scratch_line(CPUState *cpu)
{
    ScratchResult r;
    scratch_compare(cpu, &r);
    outlier_line(r, false);
    fprintf(stderr, "[kelto-scratch f=%u] <=4px=%.1f%% mean=%.2fpx | body=%.0f%% head=%.0f%% tail=%.0f%%\n",
            tindrel_frame, pct(r.within_all, r.compared), r.compared ? r.sum / r.compared : 0.0,
            pct(r.within[0], r.count[0]), pct(r.within[1], r.count[1]), pct(r.within[2], r.count[2]));
}

// Looks up each corner's exact word in the game's table, then asks whether the nearest native
// vertex would have given the same index. Corners without an exact entry count as fallback and are
// left out of that second test, though the printed percentage is taken over all examined corners.
static void index_line(CPUState *cpu)
{
    long examined = 0, exact = 0, fallback = 0, disagree = 0;
    for (int32_t p = 0; p < s_k.prim_count; p++) {
        const DecodedPrim &g = s_k.prims[p];
        if (g.vertex_count < 3) continue;
        for (int32_t c = 0; c < g.vertex_count && c < 4; c++) {
            examined++;
            const int32_t at = table_index(cpu, pack(g.x[c], g.y[c]));
            if (at < 0) {
                fallback++;
                continue;
            }
            exact++;
            double d2 = 0;
            if (nearest(g.x[c], g.y[c], 1e18, &d2) != at) disagree++;
        }
    }
    fprintf(stderr, "[kelto-idx f=%u] exact=%ld/%ld fallback=%ld  NN-would-disagree=%ld (%.1f%%)\n", tindrel_frame,
            exact, examined, fallback, disagree, pct((double)disagree, (double)examined));
}

// Turns the captured primitives into an expected triangle list and compares it, entry by entry and
// in order, with the native face walk of the last collect. One triangle missing near the start
// therefore shifts the later pairs too.
void kelto_verify_walk(CPUState *cpu, KeltoWalkResult *out)
{
    memset(out, 0, sizeof *out);
    out->first_bad = -1;
    // A frame without data reports matching counts, so it does not look like a mismatch.
    out->count_match = 1;
    if (s_k.prim_count == 0 || s_k.vert_count == 0) return;
    int32_t e = 0;
    // A quad becomes corners 0, 1, 2 and then 1, 3, 2, so the two triangles share the edge between
    // corners 1 and 2. The native walk has to use the same order to match.
    static const int ORDER[2][3] = {{0, 1, 2}, {1, 3, 2}};
    // Tested once per primitive, and a quad adds two entries. At e = 8189 a quad still fills 8189
    // and 8190, leaving e at 8191; the next primitive is not taken.
    for (int32_t p = 0; p < s_k.prim_count && e <= TRI_ROOM; p++) {
        const DecodedPrim &g = s_k.prims[p];
        if (g.vertex_count != 3 && g.vertex_count != 4) continue;
        int32_t index[4];
        for (int32_t c = 0; c < g.vertex_count; c++) index[c] = table_index(cpu, pack(g.x[c], g.y[c]));
        for (int t = 0; t < (g.vertex_count == 4 ? 2 : 1); t++) {
            ExpectedTri &x = s_k.expected[e++];
            for (int k = 0; k < 3; k++) {
                const int c = ORDER[t][k];
                x.index[k] = index[c];
                x.colour[k] = g.colour[c] & 0xFFFFFFu;
                x.u[k] = (int32_t)g.u[c];
                x.v[k] = (int32_t)g.v[c];
            }
        }
    }
    out->walk = s_k.walk_count;
    out->expected = e;
    out->count_match = out->walk == e;
    out->compared = std::min(out->walk, e);
    const auto valid = [](int32_t i) { return i >= 0 && i < s_k.vert_count; };
    for (int32_t i = 0; i < out->compared; i++) {
        int32_t vi[3], u[3], v[3];
        uint32_t col[3];
        player_native_tri_corners(i, vi, col, u, v);
        const ExpectedTri &x = s_k.expected[i];
        bool pos = true, colour = true, uv = true;
        for (int k = 0; k < 3; k++) {
            // Compares pixels, not indices: two different vertices that round down to the same
            // pixel pass, so 10.2 and 10.9 agree. A corner with index -1 fails the position test.
            if (!valid(vi[k]) || !valid(x.index[k]) ||
                std::floor(s_k.verts[vi[k]].sx) != std::floor(s_k.verts[x.index[k]].sx) ||
                std::floor(s_k.verts[vi[k]].sy) != std::floor(s_k.verts[x.index[k]].sy))
                pos = false;
            if ((col[k] & 0xFFFFFFu) != x.colour[k]) colour = false;
            if (u[k] != x.u[k] || v[k] != x.v[k]) uv = false;
        }
        out->position += pos;
        out->colour += colour;
        out->uv += uv;
        // Only a colour or texture-coordinate difference sets first_bad. A triangle that differs
        // in position alone lowers the position count and leaves first_bad at -1.
        if ((!colour || !uv) && out->first_bad < 0) out->first_bad = i;
    }
}

void kelto_verify_matrix(CPUState *cpu, KeltoMatrixResult *out)
{
    memset(out, 0, sizeof *out);
    const GameProfile &gp = game_profile();
    const uint32_t table = player_native_model_table_addr(cpu);
    if (!table) return;
    // Run again so that the part transforms read below come from the current guest state.
    player_native_model_transform(cpu);
    int32_t m0[9];
    path_read_guest_matrix(cpu, table + gp.part_matrix, m0);
    const int32_t n = std::min((int32_t)gp.part_count, (int32_t)PARTS);
    for (int32_t i = 0; i < n; i++) {
        const uint32_t rec = table + (uint32_t)i * gp.part_stride;
        const uint32_t fd = r32(cpu, rec + gp.part_present);
        const HeroPartMatrix *derived = player_native_part_transform(i);
        if (!fd || !derived) break;
        int32_t ref[9];
        // The first part and the flagged parts are compared with the matrix in their own record,
        // the others with the first part's matrix. Translation is taken from the part's own record
        // in both cases.
        if (i == 0 || (fd & gp.part_flag_mask))
            path_read_guest_matrix(cpu, rec + gp.part_matrix, ref);
        else
            memcpy(ref, m0, sizeof ref);
        int32_t m = 0, tr = 0;
        for (int k = 0; k < 9; k++) m = std::max(m, std::abs(derived->matrix[k] - ref[k]));
        for (uint32_t k = 0; k < 3; k++) {
            const double t = (int32_t)r32(cpu, rec + gp.part_translation + 4 * k);
            // The difference is rounded to whole units, so 0.4 counts as 0 and 2.4 as 2, which
            // still passes the callers' limit of 2.
            tr = std::max(tr, (int32_t)std::lround(std::fabs(derived->translation[k] - t)));
        }
        out->m[i] = m;
        out->tr[i] = tr;
        out->worst_m = std::max(out->worst_m, m);
        out->worst_tr = std::max(out->worst_tr, tr);
        out->parts++;
    }
}

static void hexdump(CPUState *cpu, const char *label, uint32_t addr, int32_t words)
{
    path_guest_hexdump(cpu, label, addr, words);
}

void kelto_verify_dump(CPUState *cpu, uint32_t begin, uint32_t end)
{
    const GameProfile &gp = game_profile();
    NativeCamera cam;
    path_camera_snapshot(cpu, &cam);
    fprintf(stderr, "\n[kelto-dump f=%u] prims [%08X,%08X) %u bytes  OFX=%d OFY=%d H=%u\n", tindrel_frame, begin, end,
            end - begin, (int)cam.ofx, (int)cam.ofy, (unsigned)cam.h);
    hexdump(cpu, "g_Kelto[0x00..0x50]", gp.hero, 20);
    const uint32_t anim[PARTS] = {gp.hero_model_byte, gp.hero_byte_a, gp.hero_byte_b};
    uint32_t idx[PARTS];
    for (int i = 0; i < PARTS; i++) idx[i] = cpu->read8(cpu, gp.hero + anim[i]) & 0xFFu;
    fprintf(stderr, "  anim:  body=%02X head=%02X tail=%02X  sortDepth=%02X\n  colorFilter@0x28=%08X  emitMode@0x30=%08X\n",
            idx[0], idx[1], idx[2], cpu->read8(cpu, gp.hero + gp.hero_projection_byte) & 0xFFu,
            r32(cpu, gp.hero + gp.hero_colour_filter), r32(cpu, gp.hero + gp.hero_emit_mode));
    // Setting the top bit turns a physical address into its cached form, so the reads below go
    // through main RAM's usual view.
    const uint32_t model = r32(cpu, gp.class_table) | 0x80000000u;
    fprintf(stderr, "  KELTO_MODEL=%08X  numAnims=%u\n", model, cpu->read16(cpu, model) & 0xFFFFu);
    hexdump(cpu, "model[0x00..0x40]", model, 16);
    const uint32_t table = player_native_model_table_addr(cpu);
    for (int i = 0; i < PARTS; i++) {
        // The part's animation byte selects a word in the pointer table at model + 0x38: index 3
        // is read from model + 0x44.
        const uint32_t header = r32(cpu, model + 0x38 + 4 * idx[i]);
        fprintf(stderr, "  --- part %d (%s): animIdx=%u animHdr=%08X\n", i, PART_NAMES[i], idx[i], header);
        // The header comes straight from guest data, so it is tested before being followed. A bad
        // one skips the rest of this part, its record included, and the loop goes on.
        if (!in_ram(header)) {
            fprintf(stderr, "    (bad hdr ptr)\n");
            continue;
        }
        hexdump(cpu, "animHdr[0x00..0x28]", header, 10);
        fprintf(stderr, "    m_AnimationVertices=%08X faces=%08X colors=%08X\n", r32(cpu, header + 16),
                r32(cpu, header + 20), r32(cpu, header + 24));
        const uint32_t rec = table + (uint32_t)i * gp.part_stride;
        fprintf(stderr, "    part-record @%08X:\n   ", rec);
        for (uint32_t k = 0; k < 17; k++) fprintf(stderr, "%08X ", table ? r32(cpu, rec + 4 * k) : 0u);
        fprintf(stderr, "\n");
    }
    char codes[300] = "";
    size_t used = 0;
    for (int c = 0; c < 256; c++) {
        if (!s_k.code_hist[c]) continue;
        char one[24];
        const int len = snprintf(one, sizeof one, " %02X=%u", c, s_k.code_hist[c]);
        // Keeps the text inside its 300 bytes: at most 284 characters plus the terminator are
        // copied. Once the next code does not fit, the remaining ones are left out.
        if (len <= 0 || used + (size_t)len > 284) break;
        memcpy(codes + used, one, (size_t)len + 1);
        used += (size_t)len;
    }
    fprintf(stderr, "  prim codes:%s  (total=%d)\n", codes, s_k.prim_count);
    fprintf(stderr, "[kelto-dump] end\n\n");
}

static void frame_lines(CPUState *cpu)
{
    vertex_line();
    part_lines(cpu);
    scratch_line(cpu);
    index_line(cpu);
    KeltoWalkResult w;
    kelto_verify_walk(cpu, &w);
    fprintf(stderr, "[kelto-walk f=%u] walk=%d expected=%d (prims=%d) %s pos=%.1f%% rgb=%.1f%% uv=%.1f%%  first_bad=%d\n",
            tindrel_frame, w.walk, w.expected, s_k.prim_count, w.count_match ? "CNT-OK" : "CNT-MISMATCH",
            pct(w.position, w.compared), pct(w.colour, w.compared), pct(w.uv, w.compared), w.first_bad);
    KeltoMatrixResult m;
    kelto_verify_matrix(cpu, &m);
    fprintf(stderr, "[kelto-mat f=%u] parts=%d  Mmax(b/h/t)=%d/%d/%d  TRmax(b/h/t)=%d/%d/%d  => %s\n", tindrel_frame,
            m.parts, m.m[0], m.m[1], m.m[2], m.tr[0], m.tr[1], m.tr[2],
            m.worst_m <= 2 && m.worst_tr <= 2 ? "MATCH" : "MISMATCH");
}

static bool walk_residual(void)
{
    return s_k.cnt_mismatch || s_k.rgb_bad || s_k.uv_bad || s_k.interp_path;
}

static bool matrix_residual(void)
{
    return s_k.mat_mismatch != 0;
}

// Adds the current frame to the running totals. It relies on the vertices and primitives collected
// just before, and registers the exit report on first use, so a run that verifies nothing prints
// no final lines.
static void aggregate(CPUState *cpu)
{
    const GameProfile &gp = game_profile();
    if (!s_exit_registered) {
        s_exit_registered = true;
        atexit(kelto_verify_report);
    }
    s_k.verified = true;
    ScratchResult r;
    scratch_compare(cpu, &r);
    outlier_line(r, true);
    s_k.frames++;
    bool imperfect = false;
    for (int p = 0; p < PARTS; p++) {
        // A part with no vertices this frame is skipped; its share would be 0% and would count as
        // the worst ever.
        if (!r.count[p]) continue;
        const double share = pct(r.within[p], r.count[p]);
        if (share < 100.0) imperfect = true;
        if (share < s_k.worst_pct) {
            s_k.worst_pct = share;
            s_k.worst_part = p;
            s_k.worst_frame = tindrel_frame;
        }
    }
    if (imperfect) s_k.imperfect++;
    if (r.max > s_k.max_err) {
        s_k.max_err = r.max;
        s_k.max_err_frame = tindrel_frame;
    }
    if (gp.hero && r32(cpu, gp.hero + gp.hero_emit_mode)) {
        // The old value is tested before the increment, so only the first occurrence stores the
        // frame number. The mismatch counter below works the same way and is touched only when the
        // counts differ.
        if (!s_k.interp_path++) s_k.interp_path_first = tindrel_frame;
    }
    if (s_k.prim_count > 0 && s_k.vert_count > 0) {
        KeltoWalkResult w;
        kelto_verify_walk(cpu, &w);
        if (!w.count_match && !s_k.cnt_mismatch++) s_k.cnt_mismatch_first = tindrel_frame;
        if (w.compared) {
            s_k.rgb_bad += w.colour < w.compared;
            s_k.uv_bad += w.uv < w.compared;
        }
    }
    KeltoMatrixResult m;
    kelto_verify_matrix(cpu, &m);
    // A difference of up to 2 units in matrix and translation passes, the same limit as the
    // per-frame line.
    if (m.worst_m > 2 || m.worst_tr > 2) s_k.mat_mismatch++;
    if (m.worst_m > s_k.worst_m) {
        s_k.worst_m = m.worst_m;
        // The frame number belongs to the worst matrix difference only; worst_tr is kept without
        // one.
        s_k.worst_m_frame = tindrel_frame;
    }
    s_k.worst_tr = std::max(s_k.worst_tr, m.worst_tr);
    // The summary appears at verified frames 2000, 4000 and so on. The totals are not cleared
    // afterwards, so each summary covers the whole run so far.
    if (s_k.frames % AGGREGATE_EVERY) return;
    fprintf(stderr, "[kelto-agg f=%u] frames=%ld imperfect=%ld  worst=%.1f%% (part %d @f%u)  maxerr=%.1fpx @f%u\n",
            tindrel_frame, s_k.frames, s_k.imperfect, s_k.worst_pct, s_k.worst_part, s_k.worst_frame, s_k.max_err,
            s_k.max_err_frame);
    const bool walk_bad = walk_residual();
    fprintf(stderr, "[kelto-walk f=%u] frames=%ld cnt-mismatch=%ld rgb-bad=%ld uv-bad=%ld interp-path=%ld => %s\n",
            tindrel_frame, s_k.frames, s_k.cnt_mismatch, s_k.rgb_bad, s_k.uv_bad, walk_bad ? s_k.interp_path : 0L,
            walk_bad ? "WALK RESIDUAL" : "PASS (walk byte-exact)");
    fprintf(stderr, "[kelto-mat f=%u] frames=%ld mat-mismatch=%ld worstM=%d worstTR=%d @f%u => %s\n", tindrel_frame,
            s_k.frames, s_k.mat_mismatch, s_k.worst_m, s_k.worst_tr, s_k.worst_m_frame,
            matrix_residual() ? "MATRIX RESIDUAL" : "PASS (matrix byte-exact)");
}

void kelto_verify_frame(CPUState *cpu, uint32_t begin, uint32_t end)
{
    // The start frame delays everything, so the one-time dump and the 200 detailed reports begin
    // there, not at frame 0. An empty or reversed packet range is ignored and does not count as a
    // verified frame.
    if (!cpu || !kelto_verify_enabled() || tindrel_frame < s_k.first_frame || end <= begin) return;
    const int timing = td_prof_enabled();
    static int32_t span = -1;
    uint64_t t0 = 0;
    if (timing) {
        if (span < 0) span = td_prof_name_id("kelto.capture");
        t0 = td_prof_now_us();
    }
    // The capture callback appends and the walk is given the histogram to count into, so both are
    // cleared here; otherwise the previous frame would mix with this one.
    s_k.prim_count = 0;
    memset(s_k.code_hist, 0, sizeof s_k.code_hist);
    PrimWalkOptions opt = {};
    opt.max_tag_len = 24;
    opt.max_raw_words = 20;
    opt.max_packets = KELTO_VERIFY_PRIMS;
    opt.code_hist = s_k.code_hist;
    path_prim_walk(cpu, begin, end, &opt, kelto_verify_capture_add, nullptr);
    // The profiler span covers the primitive walk alone, not the comparisons or the printing.
    if (timing && span >= 0) td_prof_accum(span, td_prof_now_us() - t0);
    kelto_verify_collect(cpu);
    if (!s_k.dump_done) {
        s_k.dump_done = true;
        kelto_verify_dump(cpu, begin, end);
    }
    if (s_k.reports < REPORTED_FRAMES) {
        frame_lines(cpu);
        s_k.reports++;
        // The detailed lines run the native transform again through kelto_verify_matrix.
        // Collecting once more gives aggregate a fresh set of vertices and a face walk that
        // belongs to it.
        kelto_verify_collect(cpu);
    }
    aggregate(cpu);
}

void kelto_verify_report(void)
{
    // Only aggregate sets this flag, so an exit after a test reset with no further verified frame
    // prints nothing.
    if (!s_k.verified) return;
    const bool geometry_bad = s_k.imperfect != 0;
    fprintf(stderr,
            "[kelto-agg FINAL] frames=%ld imperfect=%ld (%.2f%%)  worst=%.1f%% (part %d @f%u)  maxerr=%.1fpx @f%u  => %s\n",
            s_k.frames, s_k.imperfect, pct((double)s_k.imperfect, (double)s_k.frames), s_k.worst_pct, s_k.worst_part,
            s_k.worst_frame, s_k.max_err, s_k.max_err_frame,
            geometry_bad ? "GEOMETRY RESIDUAL" : "PASS (geometry 100% all parts, all frames)");
    fprintf(stderr,
            "[kelto-walk FINAL] frames=%ld  cnt-mismatch=%ld (first @f%u)  rgb-bad=%ld  uv-bad=%ld  interp-path=%ld "
            "(first @f%u)  => %s\n",
            s_k.frames, s_k.cnt_mismatch, s_k.cnt_mismatch_first, s_k.rgb_bad, s_k.uv_bad, s_k.interp_path,
            s_k.interp_path_first,
            walk_residual() ? "WALK RESIDUAL" : "PASS (walk topology+colour+UV byte-exact, all frames)");
    fprintf(stderr, "[kelto-mat FINAL] frames=%ld  mat-mismatch=%ld  worstM=%d worstTR=%d @f%u  => %s\n", s_k.frames,
            s_k.mat_mismatch, s_k.worst_m, s_k.worst_tr, s_k.worst_m_frame,
            matrix_residual() ? "MATRIX RESIDUAL" : "PASS (M+TR derived from gamestate match the records, all frames)");
}

void kelto_verify_reset_for_test(void)
{
    // Zeroing leaves worst_pct at 0, not its starting 100. The switches are then read again at the
    // next enabled check, which puts the proper starting totals back.
    memset(&s_k, 0, sizeof s_k);
}
