// core/native/paths/moby/moby_shaded.cpp: the shaded moby pass and its HUD routing.
#include "core/native/paths/moby/moby_shaded.h"
#include "core/host/base/env_switches.h"
#include "core/native/canon_curves.h"
#include "core/native/game_profile.h"
#include "core/native/native_census.h"
#include "core/native/native_toggles.h"
#include "core/native/paths/game_models.h"
#include "core/native/paths/moby/moby_capture.h"
#include "core/native/paths/moby/moby_drawlist.h"
#include "core/native/paths/moby/moby_faceset.h"
#include "core/native/paths/moby/moby_feed.h"
#include "core/native/paths/moby/moby_helpers.h"
#include "core/native/paths/moby/moby_idle.h"
#include "core/native/paths/moby/moby_split.h"
#include "core/native/paths/moby/moby_tables.h"
#include "core/native/paths/path_camera.h"
#include "core/runtime/guest_window.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_cpu.h"
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Draws the game's shaded object list into the triangle sink in two phases. The route call first
// captures each listed object: it picks a camera, finds an interpolated position, projects the
// vertices and stores a record. It then walks the records, chooses a HUD or actor route, colours
// the faces and emits triangles. Records point into one shared vertex array by first index and
// count, so both counters are reset together at the start of a pass. The light row must be set
// between the phases, because face colours read it.
enum : uint32_t {
    OBJ_ANGLE_TOP = 71,
    OBJ_FLAGS = 81,
    OBJ_SCALE = 87,
    VERTEX_COLOURS = 256,
    GREY = 0x808080u,
};

static ShadedMobyRecord s_recs[SHADED_RECORDS];
static int32_t s_rec_count;
static const char *s_route[SHADED_RECORDS];
static MobyProjVertex s_verts[SHADED_VERTICES];
static int32_t s_vert_count;
// Scratch colours for the record being emitted, filled only when it has no colour table and
// overwritten by the next such record.
static uint32_t s_vcolour[VERTEX_COLOURS];
// How each sink triangle was coloured: 0 unlit, 1 flat-lit, 2 normal-lit. It is indexed by the
// triangle's position in the sink.
static uint8_t s_kind[MOBY_MAIN_SINK_TRIS];
static ShadedCensus s_census;
static uint32_t s_idle_print;
static bool s_idle_printed;
static int32_t s_miss_lines;
static int64_t s_miss_window_us;

static bool kseg0(uint32_t a)
{
    return (a & 0x80000000u) != 0;
}

static int32_t sext9(uint32_t v)
{
    // Moves bit 8 up to the sign bit and shifts back arithmetically: 0x0FF stays 255, 0x100
    // becomes -256 and 0x1FF becomes -1.
    return (int32_t)((v & 0x1FFu) << 23) >> 23;
}

static void decode_vertex(CPUState *cpu, uint32_t at, double q[3])
{
    const uint32_t b0 = cpu->read8(cpu, at), b1 = cpu->read8(cpu, at + 1), b2 = cpu->read8(cpu, at + 2);
    // Three bytes hold the vertex, and neighbouring fields share a bit: bits 7 to 15 give the
    // first coordinate, bits 15 to 23 the second, and the lowest byte doubled the third. Bytes 10,
    // 02, FF (hex) make 0xFF0210, which decodes to 4, -2 and 32.
    const uint32_t p = b0 | b1 << 8 | b2 << 16;
    q[0] = sext9(p >> 7);
    q[1] = sext9(p >> 15);
    q[2] = (double)((int8_t)b0 * 2);
}

// A switch holding a frame number N: on in frames N..N+span.
static bool frame_window(EnvSwitch sw, uint32_t frame, long long span)
{
    if (!env_switch_on(sw)) return false;
    const long long n = env_switch_int(sw, 0);
    // Compared as 64-bit values so that N plus the span cannot wrap. With N = 100 and a span of 5,
    // frames 100 to 105 are on.
    return (long long)frame >= n && (long long)frame <= n + span;
}

static void interp_miss(CPUState *cpu, uint32_t obj)
{
    if (!env_switch_on(ENV_SHADED_INTERP_MISS)) return;
    const int64_t now = native_now_us();
    // At most 12 lines are printed in a window of about one second, and the first line after a
    // quiet start opens the window.
    if (s_miss_lines == 0 || now - s_miss_window_us > 999999) {
        s_miss_window_us = now;
        s_miss_lines = 0;
    }
    if (s_miss_lines >= 12) return;
    s_miss_lines++;
    const GameProfile &gp = game_profile();
    fprintf(stderr, "[shaded-interp-MISS vbl=%u] moby=%08x cls=%03x pos=(%d,%d,%d)\n", tindrel_frame, obj,
            cpu->read16(cpu, obj + gp.object_class) & 0xFFFFu, (int32_t)cpu->read32(cpu, obj + gp.object_position),
            (int32_t)cpu->read32(cpu, obj + gp.object_position + 4), (int32_t)cpu->read32(cpu, obj + gp.object_position + 8));
}

static int32_t s32_at(const uint8_t *b, uint32_t off)
{
    return (int32_t)((uint32_t)b[off] | (uint32_t)b[off + 1] << 8 | (uint32_t)b[off + 2] << 16 |
                     (uint32_t)b[off + 3] << 24);
}

// A billboard between ticks: its tracked pair (same class, planar step squared at most 4096,
// not stale) blended at the present's time, one tick behind. False outside interpolation.
static bool billboard_lerp(uint32_t key, double out[3])
{
    const int64_t now = moby_native_present_ns();
    // A present time of 0 means no interpolated present is being built, so the caller keeps the
    // raw position.
    if (now == 0) return false;
    const InterpRecord *r = interp_obj_find(key);
    if (!r || !r->pair_valid || !r->previous || !r->current) return false;
    if (r->previous_time_ns == 0 || r->previous_time_ns >= r->current_time_ns) return false;
    const GameProfile &gp = game_profile();
    const uint32_t size = interp_obj_record_size();
    // The tracked copies are only as long as the record size, so the class and position fields
    // must fit before they are read.
    if (gp.object_class + 2 > size || gp.object_position + 12 > size) return false;
    const uint8_t *a = r->previous, *b = r->current;
    if ((a[gp.object_class] | a[gp.object_class + 1] << 8) != (b[gp.object_class] | b[gp.object_class + 1] << 8))
        return false;
    int64_t pa[3], pb[3];
    for (uint32_t i = 0; i < 3; i++) {
        pa[i] = s32_at(a, gp.object_position + 4 * i);
        pb[i] = s32_at(b, gp.object_position + 4 * i);
    }
    const int64_t dx = pb[0] - pa[0], dy = pb[1] - pa[1];
    // A jump is not blended. The limit is 64 units in the plane: a step of (64, 0) gives 4096 and
    // passes, (65, 0) gives 4225 and fails. The third coordinate has no limit.
    if (dx * dx + dy * dy > 4096) return false;
    if (moby_native_pair_stale(r->previous_time_ns, r->current_time_ns)) return false;
    // The weight runs from the newer sample's time, which puts the picture one tick behind. With
    // samples at 100 and 130 and a present at 145, the weight is 15/30 = 0.5, halfway between the
    // two. Clamping prevents any extrapolation.
    double w = (double)(now - r->current_time_ns) / (double)(r->current_time_ns - r->previous_time_ns);
    w = w < 0 ? 0 : w > 1 ? 1 : w;
    for (uint32_t i = 0; i < 3; i++)
        out[i] = (double)pa[i] + (double)(pb[i] - pa[i]) * w;
    return true;
}

// The projection set-up for one object. Depths times vscale are back in a scale common to all
// objects, whatever scale the object itself was projected at.
struct Capture {
    const NativeCamera *cam;
    double t[3];
    double ofx, ofy;
    double vscale, bias;
    bool bill;
};

static bool in_range(CPUState *cpu, uint32_t obj, uint32_t v, const NativeCamera *shaded)
{
    // The top bit marks a billboard, which has a screen position and therefore no distance to
    // test. The extended-detail switch lifts the limit for everything else.
    if ((v & 0x80u) || g_nolod_extended.load()) return true;
    const GameProfile &gp = game_profile();
    // The range byte counts steps of 256 quarter units, and flag bit 0 adds 512. A byte of 10
    // gives 2560, or 3072 with the flag.
    const int64_t t = 256 * (int64_t)v + ((cpu->read8(cpu, obj + OBJ_FLAGS) & 1u) ? 512 : 0);
    int64_t o[3], c[3];
    for (uint32_t i = 0; i < 3; i++) {
        o[i] = (int32_t)cpu->read32(cpu, obj + gp.object_position + 4 * i);
        c[i] = (int64_t)shaded->eff_pos[i];
    }
    const int64_t d[3] = {(o[0] - c[0]) >> 2, (c[1] - o[1]) >> 2, (c[2] - o[2]) >> 2};
    // A box test, strict on both sides: an offset equal to the limit is already out.
    for (int64_t x : d)
        if (!(x > -t && x < t)) return false;
    return true;
}

static void capture_one(CPUState *cpu, uint32_t obj)
{
    const GameProfile &gp = game_profile();
    const MobyGameOps &ops = moby_game_ops();
    const NativeCamera *shaded = moby_native_camera();
    const NativeCamera *console = moby_native_console_camera();
    const uint32_t v = cpu->read8(cpu, obj + ops.obj_range);
    // A range byte of 0 means the object is not shown, so it is left out without counting as out
    // of range.
    if (v == 0) return;
    if (!in_range(cpu, obj, v, shaded)) {
        s_census.out_of_range++;
        return;
    }
    ShadedMobyRecord r{};
    r.object = obj;
    r.klass = (int32_t)(cpu->read16(cpu, obj + gp.object_class) & 0xFFFFu);
    const uint32_t entry = cpu->read32(cpu, gp.class_table + 4u * (uint32_t)r.klass);
    // The table entry's top bit tells the model layouts apart, so the raw entry is kept for the
    // test below while reads go through the address with the bit set.
    r.model = entry | 0x80000000u;
    const int32_t nv = (int32_t)cpu->read8(cpu, r.model);
    r.face_count = (int32_t)cpu->read8(cpu, r.model + 1);
    const uint32_t vpos = cpu->read32(cpu, r.model + 4) | 0x80000000u;
    r.faces = cpu->read32(cpu, r.model + 12) | 0x80000000u;
    // A colour table exists only when the entry lacks its top bit and the vertices start 16 bytes
    // into the model. Otherwise colour_table stays 0, and the unlit faces use colours computed per
    // vertex.
    if (!kseg0(entry) && (vpos & 0x7FFFFFFFu) == entry + 16) {
        r.colour_table = cpu->read32(cpu, r.model + 8) | 0x80000000u;
        // The table is taken to run up to the face list. If that gives nothing, a negative size or
        // more than 8191 bytes, 2048 is used as the bound instead.
        const int64_t size = (int64_t)r.faces - (int64_t)r.colour_table;
        r.colour_table_size = size > 8191 || size <= 0 ? 2048 : (int32_t)size;
    }
    const uint32_t colour = ops.obj_colour ? cpu->read32(cpu, obj + ops.obj_colour) : 0;
    // The colour word's top ten bits are a signed byte offset, so the material can lie before the
    // table's address as well as after it.
    r.material = ops.material_table ? cpu->read32(cpu, ops.material_table + (uint32_t)((int32_t)colour >> 22)) : 0;

    const bool hud = guest_hud_static_object_contains(obj) || guest_hud_object_contains(obj);
    Capture c{};
    const int32_t pz = (int32_t)cpu->read32(cpu, obj + gp.object_position + 8);
    c.bill = (v & 0x80u) != 0;
    int32_t base[9];
    if (!c.bill) {
        // HUD objects keep the console camera, so a widened view does not move them.
        c.cam = hud ? console : shaded;
        memcpy(base, c.cam->matrix, sizeof base);
        c.ofx = c.cam->ofx;
        c.ofy = c.cam->ofy;
    } else {
        c.cam = console;
        // Compares the object's signed depth byte with its depth in steps of 128. The result later
        // sends the billboard to a HUD route even if no HUD list holds it.
        r.near_ot = (int32_t)(int8_t)cpu->read8(cpu, obj + OBJ_ANGLE_TOP) >= (pz >> 7);
        if (!hud && !r.near_ot) fov_census_count(fov_census.bb_untagged);
        // Billboards do not turn with the camera. The base is a 4.12 diagonal that leaves two axes
        // at 1.0 and scales the vertical one to 2560/4096 = 0.625.
        const int32_t diag[9] = {4096, 0, 0, 0, 2560, 0, 0, 0, 4096};
        memcpy(base, diag, sizeof base);
        c.ofx = (int32_t)cpu->read32(cpu, obj + gp.object_position);
        c.ofy = (int32_t)cpu->read32(cpu, obj + gp.object_position + 4);
    }
    moby_native_idle(cpu, base, obj, r.matrix);

    int32_t raw[3];
    for (uint32_t i = 0; i < 3; i++)
        raw[i] = (int32_t)cpu->read32(cpu, obj + gp.object_position + 4 * i);
    const bool trace = frame_window(ENV_SHADED_POSTRACE, tindrel_frame, 5);
    const uint32_t key = ops.object_key ? ops.object_key(obj) : obj;
    double p[3];
    const bool hit = canon_lookup_position(key, p) != 0;
    // The canonical position is preferred, and the billboard blend is tried only when that lookup
    // fails. With neither, the raw position of the current tick is used.
    const bool moved = hit || (c.bill && billboard_lerp(key, p));
    if (!moved) {
        for (uint32_t i = 0; i < 3; i++)
            p[i] = raw[i];
        if (!c.bill) interp_miss(cpu, obj);
    }
    if (c.bill) {
        // The billboard's position is already in screen space, so it becomes the projection centre
        // and the sideways translation is zero.
        c.ofx = p[0];
        c.ofy = p[1];
        c.t[0] = c.t[1] = 0;
        // The depth is halved here and doubled again by vscale, so the stored depth comes out in
        // the object's own units.
        c.t[2] = moved ? p[2] / 2 : (double)(pz / 2);
        c.vscale = 2;
        if (trace)
            fprintf(stderr, "[bb-pos vbl=%u] moby=%08x key=%08x cls=%03x bf=(%.2f,%.2f,%.2f) raw=(%d,%d,%d)\n",
                    tindrel_frame, obj, key, (uint32_t)r.klass, p[0], p[1], p[2], raw[0], raw[1], raw[2]);
    } else {
        if (trace)
            fprintf(stderr, "[gem-pos vbl=%u] moby=%08x hit=%d fp=(%.2f,%.2f,%.2f) raw=(%d,%d,%d)\n", tindrel_frame,
                    obj, hit ? 1 : 0, p[0], p[1], p[2], raw[0], raw[1], raw[2]);
        const double *e = c.cam->eff_pos;
        // The camera's axis order differs from the world's: its first two axes take the negated
        // second and third world coordinates, and its third takes the first. The matrix rows below
        // expect that order.
        const double d[3] = {(e[1] - p[1]) / 4, (e[2] - p[2]) / 4, (p[0] - e[0]) / 4};
        for (int k = 0; k < 3; k++) {
            const int32_t *m = c.cam->matrix + 3 * k;
            c.t[k] = 2 * (m[0] * d[0] + m[1] * d[1] + m[2] * d[2]) / 4096;
        }
        const uint32_t s = cpu->read8(cpu, obj + OBJ_SCALE);
        if (s) {
            // A smaller scale byte draws the object larger: the vertices stay as they are and the
            // translation shrinks. At 16 the translation is halved, which doubles the size on
            // screen, and vscale becomes 4. The translation's depth times vscale is the same for
            // every scale, so objects still sort against each other.
            for (double &x : c.t)
                x *= s / 32.0;
            c.vscale = 64.0 / s;
        } else {
            c.vscale = 2;
        }
        if (env_switch_on(ENV_SHADED_OTBIAS)) c.bias = fmax(c.t[2] * c.vscale, 0.0);
    }

    r.first_vertex = s_vert_count;
    double dmin = 0, dmax = 0, qmin = 0, qmax = 0, smallest = 1e30;
    bool any_d = false;
    // Stops when the shared vertex array is full. vertex_count then holds only what was stored,
    // and the face loop skips faces that refer past it.
    for (int32_t i = 0; i < nv && s_vert_count < SHADED_VERTICES; i++) {
        double q[3];
        decode_vertex(cpu, vpos + 3u * (uint32_t)i, q);
        double sx, sy;
        int32_t sat = 0;
        const double d = path_project(r.matrix, c.t, q[0], q[1], q[2], c.ofx, c.ofy, c.cam, &sx, &sy, &sat);
        float fx = (float)sx, fy = (float)sy;
        MobyProjVertex &o = s_verts[s_vert_count++];
        o = MobyProjVertex{};
        // May replace the screen position of a vertex that needs clamping, so the coordinates are
        // stored only after this call.
        o.clamped = moby_native_clamp_project(r.matrix, c.t, q[0], q[1], q[2], d, c.ofx, c.ofy, c.cam, &fx, &fy);
        o.sx = fx;
        o.sy = fy;
        o.flags = sat;
        const double scaled = d * c.vscale;
        o.w = (float)scaled;
        // With the depth bias on, an object in front of the camera is pulled 127 nearer in the
        // sort depth. The depth kept in w is not changed.
        o.depth = (float)(c.bias > 0 ? scaled - 127 : scaled);
        o.record = s_rec_count;
        if (d > 0) {
            if (!any_d || d < dmin) dmin = d;
            if (!any_d || d > dmax) dmax = d;
            any_d = true;
            // Only vertices in front of the camera count here; those behind would distort the
            // shift below.
            if (o.depth < smallest) smallest = o.depth;
        }
        if (i == 0 || q[2] < qmin) qmin = q[2];
        if (i == 0 || q[2] > qmax) qmax = q[2];
        r.vertex_count++;
    }
    // Lifts the whole record so that its nearest visible vertex has depth 1, keeping the order
    // within the object. A nearest depth of -77 adds 78 to every vertex. With no vertex in front,
    // the start value of 1e30 fails the test and nothing moves.
    if (smallest < 1 && smallest > -1e29)
        for (int32_t i = r.first_vertex; i < s_vert_count; i++)
            s_verts[i].depth = (float)(s_verts[i].depth + (1 - smallest));
    // The spread of the model's own third coordinate, before any projection. It decides later
    // whether a HUD object counts as solid or flat.
    r.vz_spread = qmax - qmin > 0 ? (int32_t)(qmax - qmin) : 0;
    r.pvz_spread = dmax - dmin > 0 ? (float)(dmax - dmin) : 0.0f;
    if (s_rec_count < SHADED_RECORDS) s_recs[s_rec_count++] = r;
}

static uint32_t unlit_colour(CPUState *cpu, const ShadedMobyRecord &r, uint32_t v, int shift)
{
    if (r.colour_table) {
        // The masked field is already a byte offset, an index times four. For shift 21 and a word
        // holding 5 in bits 23 to 29, the shift gives 20, the sixth colour. A negative shift means
        // the field sits at the bottom of the word.
        const uint32_t off = (shift >= 0 ? v >> shift : v) & 0x1FCu;
        if ((int64_t)off >= r.colour_table_size) return GREY;
        return cpu->read32(cpu, r.colour_table + off) & 0xFFFFFFu;
    }
    // The same seven bits as above, taken as a plain index because the scratch colours are an
    // array. An index past the stored vertices gives grey.
    const uint32_t i = (v >> (shift >= 0 ? shift + 2 : 2)) & 0x7Fu;
    const int32_t n = r.vertex_count < (int32_t)VERTEX_COLOURS ? r.vertex_count : (int32_t)VERTEX_COLOURS;
    return (int32_t)i < n ? s_vcolour[i] : GREY;
}

static uint32_t normal_lit(CPUState *cpu, const ShadedMobyRecord &r, uint32_t colour, const int32_t n[3])
{
    const MobyGameOps &ops = moby_game_ops();
    int64_t rr[3];
    for (int i = 0; i < 3; i++) {
        const int32_t *m = r.matrix + 3 * i;
        const int64_t s = (int64_t)m[0] * n[0] + (int64_t)m[1] * n[1] + (int64_t)m[2] * n[2];
        // Saturates the rotated normal to signed 16 bits. The upper test is made before the shift,
        // since 0x7FFFFFF >> 12 is exactly 0x7FFF.
        int64_t v = s > 0x7FFFFFF ? 0x7FFF : s >> 12;
        if (v < -32768) v = -32768;
        rr[i] = v;
    }
    int64_t l[3];
    for (uint32_t i = 0; i < 3; i++)
        l[i] = (int16_t)(cpu->read32(cpu, ops.spec_env + MOBY_ENV_LIGHT + 4 * i) & 0xFFFFu);
    const int32_t I = (int32_t)((l[0] * rr[0] + l[1] * rr[1] + l[2] * rr[2]) >> 8);
    const int32_t Is = (int16_t)(I & 0xFFFF);
    // The top eleven bits of the colour word are a signed byte offset to a pair of words: the base
    // colour, then the colour scaled by the light.
    const uint32_t pair = ops.colour_pairs + (uint32_t)((int32_t)colour >> 21);
    const uint32_t B = cpu->read32(cpu, pair), S = cpu->read32(cpu, pair + 4);
    uint32_t out = 0;
    for (int c = 0; c < 3; c++) {
        const int64_t b = (int64_t)((B >> (8 * c)) & 0xFF) * 16, s = (int64_t)((S >> (8 * c)) & 0xFF) * 16;
        // Works in sixteenths of a colour step. With base 64, light colour 128 and intensity 1024,
        // this is (1024 * 2048 >> 12) + 1024 = 1536, and 1536 >> 4 = 96.
        int64_t ch = ((Is * s) >> 12) + b;
        // Past an intensity of 1472 a highlight is added equally to all three channels. In the
        // same example, intensity 1500 gives 750 + 1024 + 224 = 1998, so the channel ends at 124.
        if (I > 1472) ch += (int64_t)(I - 1472) * 8;
        const uint32_t v = ch < 0 ? 0 : ch >= 4095 ? 255 : (uint32_t)(ch >> 4);
        out |= v << (8 * c);
    }
    return out;
}

// TINDREL_SHADED_FACEDBG "CLASS[,F]": the faces of that class in frames F and F+1.
static bool face_dbg(int32_t klass, uint32_t frame)
{
    const char *t = env_switch_text(ENV_SHADED_FACEDBG);
    if (!t || !*t) return false;
    char *end = nullptr;
    const long long cls = strtoll(t, &end, 0);
    // Without a frame after the comma the window starts at 0, so only frames 0 and 1 are printed.
    // Base 0 lets the class be given in hex.
    const long long f = end && *end == ',' ? strtoll(end + 1, nullptr, 0) : 0;
    return cls == klass && (long long)frame >= f && (long long)frame <= f + 1;
}

static bool no_highlight(void)
{
    const char *t = env_switch_text(ENV_SHADED_NOHL);
    return t && t[0] != '0';
}

// The lit colour of vertex i of a record without a colour table: its normal (the bytes at 17, 18
// and 16 of its triple) with the record's matrix and material, the highlight unless switched off.
static uint32_t vertex_lit(CPUState *cpu, const ShadedMobyRecord &r, int32_t i)
{
    const uint32_t at = (cpu->read32(cpu, r.model + 4) | 0x80000000u) + 3u * (uint32_t)i;
    return moby_native_lit_colour(r.matrix, (int8_t)cpu->read8(cpu, at + 17), (int8_t)cpu->read8(cpu, at + 18),
                                  (int8_t)cpu->read8(cpu, at + 16), r.material, no_highlight() ? 0 : 1);
}

uint32_t moby_native_shaded_vertex_colour(CPUState *cpu, int32_t record, int32_t vertex)
{
    if (record < 0 || record >= s_rec_count) return 0;
    // Computes the colour afresh, because the scratch array holds only the last record emitted
    // without a colour table. The caller must pass a vertex of that record; only the record index
    // is checked.
    return vertex_lit(cpu, s_recs[record], vertex);
}

static void emit_record(CPUState *cpu, int32_t index)
{
    const MobyGameOps &ops = moby_game_ops();
    const ShadedMobyRecord &r = s_recs[index];
    const uint32_t frame = tindrel_frame;
    MobyFaceContext *ctx = moby_native_face_context();
    // The face context is shared with the emitter, so each field used here is set again for every
    // record; a value left from the previous object would leak into this one.
    ctx->moby = r.object;
    ctx->klass = (uint16_t)r.klass;
    ctx->depth_offset = (int8_t)cpu->read8(cpu, r.object + OBJ_ANGLE_TOP);
    ctx->key = 0;
    ctx->special = 0;
    ctx->front = 0;
    // The static HUD list wins over everything else. Other HUD objects and near billboards are
    // split by their depth spread, and what remains is an actor. Only actors can get the front
    // flag.
    const int st = guest_hud_static_object_contains(r.object), ui = guest_hud_object_contains(r.object);
    const char *label;
    if (st) {
        label = "HUD3D(static)";
        ctx->route = 2;
    } else if ((ui || r.near_ot) && r.vz_spread > SHADED_HUD3D_SPREAD) {
        label = "HUD3D";
        ctx->route = 2;
    } else if (ui || r.near_ot) {
        label = "HUDflat";
        ctx->route = 1;
    } else {
        label = "ACTOR";
        ctx->route = 0;
        ctx->front = kseg0(r.object) && ops.is_focus && ops.is_focus(cpu, r.object) ? 1 : 0;
    }
    s_route[index] = label;
    if (frame_window(ENV_SHADED_HUDDBG, frame, 3))
        fprintf(stderr, "[hud-route vbl=%u] moby=%08x cls=%03x near_ot=%d static=%d ui=%d vzspread=%d pvzspread=%.1f -> %s\n",
                frame, r.object, (uint32_t)r.klass, r.near_ot, st, ui, r.vz_spread, (double)r.pvz_spread, label);

    const uint32_t colour = ops.obj_colour ? cpu->read32(cpu, r.object + ops.obj_colour) : 0;
    const int32_t n = r.vertex_count;
    const MobyProjVertex *v = s_verts + r.first_vertex;
    if (!r.colour_table) {
        // Filled before the face loop, because any unlit face may use any of these vertices.
        const int32_t m = n < (int32_t)VERTEX_COLOURS ? n : (int32_t)VERTEX_COLOURS;
        for (int32_t i = 0; i < m; i++)
            s_vcolour[i] = vertex_lit(cpu, r, i);
    }
    const bool fdbg = face_dbg(r.klass, frame);
    MobyTriSink *sink = moby_native_sink();
    for (int32_t fi = 0; fi < r.face_count; fi++) {
        if (sink->count >= sink->capacity) return;
        const uint32_t U = cpu->read32(cpu, r.faces + 8u * (uint32_t)fi);
        const uint32_t V = cpu->read32(cpu, r.faces + 8u * (uint32_t)fi + 4);
        // Four seven-bit vertex indices are packed into the first word, with the two lowest bits
        // left for the lighting mode. The second word packs colours in the same places, or a
        // normal in its upper three bytes.
        const int32_t a = (int32_t)((U >> 23) & 0x7F), b = (int32_t)((U >> 16) & 0x7F);
        const int32_t c = (int32_t)((U >> 9) & 0x7F), d = (int32_t)((U >> 2) & 0x7F);
        // The fourth index is not tested here, because a triangle repeats the third one. A quad
        // with a bad fourth index falls through both cases below and draws nothing.
        if (a >= n || b >= n || c >= n) continue;
        uint32_t col[4];
        uint8_t kind = 0;
        int32_t blend = 0;
        // Bit 0 clear means a colour per corner. With it set, one colour covers the face, and bit
        // 1 chooses between the light-pair formula and the material formula.
        if (!(U & 1u)) {
            s_census.unlit++;
            col[0] = unlit_colour(cpu, r, V, 21);
            col[1] = unlit_colour(cpu, r, V, 14);
            col[2] = unlit_colour(cpu, r, V, 7);
            col[3] = unlit_colour(cpu, r, V, -1);
        } else {
            const int32_t nn[3] = {(int8_t)(V >> 16), (int8_t)(V >> 8), (int8_t)(V >> 24)};
            uint32_t one;
            if (U & 2u) {
                s_census.normal_lit++;
                one = normal_lit(cpu, r, colour, nn);
                kind = 2;
            } else {
                s_census.flat_lit++;
                one = moby_native_lit_colour(r.matrix, nn[0], nn[1], nn[2], r.material, 0);
                // Only flat-lit faces whose colour word has its top ten bits clear ask for
                // blending.
                blend = ((int32_t)colour >> 22) == 0 ? 1 : 0;
                kind = 1;
            }
            col[0] = col[1] = col[2] = col[3] = one;
        }
        const double A = moby_native_tri_area(v[a].sx, v[a].sy, v[b].sx, v[b].sy, v[c].sx, v[c].sy);
        int32_t tris[2][3];
        int32_t cols[2][3];
        int32_t k = 0;
        // The second half shares the edge from b to c but starts at the far corner, so its area
        // has the opposite sign when it faces the viewer. The value -999 only fills the debug line
        // when there is no such corner.
        const double B = d < n ? moby_native_tri_area(v[d].sx, v[d].sy, v[b].sx, v[b].sy, v[c].sx, v[c].sy) : -999;
        if (d == c) {
            if (A > 0) {
                tris[k][0] = a, tris[k][1] = b, tris[k][2] = c;
                cols[k][0] = 0, cols[k][1] = 1, cols[k][2] = 2;
                k++;
            }
        } else if (d < n) {
            // A quad is drawn or dropped as a whole: one half facing the viewer is enough to keep
            // both, so a bent quad does not lose a half. The second triangle is ordered b, d, c to
            // keep the first one's winding.
            if (A > 0 || B < 0) {
                tris[0][0] = a, tris[0][1] = b, tris[0][2] = c;
                cols[0][0] = 0, cols[0][1] = 1, cols[0][2] = 2;
                tris[1][0] = b, tris[1][1] = d, tris[1][2] = c;
                cols[1][0] = 1, cols[1][1] = 3, cols[1][2] = 2;
                k = 2;
            }
        }
        int32_t emitted = 0;
        for (int32_t t = 0; t < k; t++) {
            if (sink->count >= sink->capacity) break;
            const int32_t before = sink->count;
            moby_native_emit_tri(&v[tris[t][0]], &v[tris[t][1]], &v[tris[t][2]], col[cols[t][0]],
                                 col[cols[t][1]], col[cols[t][2]], 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16,
                                 blend);
            // The emitter may add nothing, so the kind is stored only if the sink has grown.
            if (sink->count > before) {
                s_kind[before] = kind;
                emitted += sink->count - before;
            }
        }
        if (fdbg) {
            const long xa = (long)v[a].sx, ya = (long)v[a].sy, xb = (long)v[b].sx, yb = (long)v[b].sy;
            const long xc = (long)v[c].sx, yc = (long)v[c].sy;
            fprintf(stderr,
                    "[shface vbl=%u] moby=%08x cls=%03x face=%d idx=%d,%d,%d,%d p0=(%.2f,%.2f) p1=(%.2f,%.2f) "
                    "p2=(%.2f,%.2f)%s ncl1=%.3f ncl2=%.3f int1=%ld emit=%d\n",
                    frame, r.object, (uint32_t)r.klass, fi, a, b, c, d, (double)v[a].sx, (double)v[a].sy,
                    (double)v[b].sx, (double)v[b].sy, (double)v[c].sx, (double)v[c].sy, d == c ? " TRI" : " QUAD", A,
                    B, (xb - xa) * (yc - ya) - (xc - xa) * (yb - ya), emitted);
        }
    }
}

static void idle_census(void)
{
    if (!env_switch_on(ENV_MOBY_IDLE) || !moby_native_tier_dbg()) return;
    const uint32_t frame = tindrel_frame;
    // Prints at most once in 60 frames. The counters are reset only after a print, so a line
    // covers everything since the previous one.
    if (s_idle_printed && frame - s_idle_print < 60) return;
    const MobyIdleCounters c = moby_native_idle_counters();
    if (!c.active && !c.seeded && !c.live) return;
    s_idle_printed = true;
    s_idle_print = frame;
    fprintf(stderr, "[moby-idle vbl=%u] active=%ld seeded=%ld live=%ld\n", frame, (long)c.active,
            (long)c.seeded, (long)c.live);
    moby_native_idle_counters_reset();
}

int moby_native_route(CPUState *cpu)
{
    const MobyGameOps &ops = moby_game_ops();
    // Every caller's lines (the colour check's walk lines among them) name the shaded pass.
    moby_native_set_pass_name("SHD");
    s_rec_count = 0;
    s_vert_count = 0;
    // Both cameras are needed, since each object picks one during capture. Without them no record
    // is made, and the pass still clears the sink and returns 0.
    if (ops.shaded_list && moby_native_camera() && moby_native_console_camera())
        for (uint32_t i = 0; i < (uint32_t)SHADED_LIST_MAX; i++) {
            const uint32_t obj = cpu->read32(cpu, ops.shaded_list + 4 * i);
            // The list ends at the first entry without the top bit, or at SHADED_LIST_MAX.
            if (!kseg0(obj)) break;
            capture_one(cpu, obj);
        }
    // The flat-lit faces' light colour row: the game's light, the same three words the
    // normal-lit faces read.
    int32_t light[3] = {0, 0, 0};
    if (ops.spec_env)
        for (uint32_t i = 0; i < 3; i++)
            light[i] = (int16_t)(cpu->read32(cpu, ops.spec_env + MOBY_ENV_LIGHT + 4 * i) & 0xFFFFu);
    moby_native_set_light_colour(light);
    MobyTriSink *sink = moby_native_sink();
    // The pass replaces the sink's contents, so the count returned at the end is this pass's
    // alone.
    sink->count = 0;
    for (int32_t i = 0; i < s_rec_count; i++) {
        if (sink->count >= sink->capacity) break;
        emit_record(cpu, i);
    }
    idle_census();
    return sink->count;
}

const ShadedMobyRecord *moby_native_shaded_records(int32_t *count)
{
    if (count) *count = s_rec_count;
    // Points into static storage that the next route call overwrites, so callers must not keep it
    // across passes.
    return s_recs;
}

const MobyProjVertex *moby_native_shaded_vertices(void)
{
    return s_verts;
}

const uint8_t *moby_native_shaded_kinds(void)
{
    return s_kind;
}

const char *moby_native_shaded_route(int32_t i)
{
    // Gives an empty string rather than null for an index out of range or without a label, so the
    // result can be printed directly.
    return i >= 0 && i < s_rec_count && s_route[i] ? s_route[i] : "";
}

ShadedCensus &moby_native_shaded_census(void)
{
    // Returned by reference and not cleared by the route call, so the counts add up over passes
    // until the caller resets them.
    return s_census;
}

void moby_native_shaded_reset_for_test(void)
{
    // Setting the counts to zero is enough to hide old records and vertices; the arrays themselves
    // are not cleared.
    s_rec_count = s_vert_count = 0;
    memset(s_route, 0, sizeof s_route);
    s_census = ShadedCensus{};
    s_idle_printed = false;
    s_idle_print = 0;
    s_miss_lines = 0;
    s_miss_window_us = 0;
}
