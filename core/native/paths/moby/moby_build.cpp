// core/native/paths/moby/moby_build.cpp: the moby face builder.
#include "core/native/paths/moby/moby_build.h"
#include "core/host/base/env_switches.h"
#include "core/native/game_profile.h"
#include "core/native/paths/game_models.h"
#include "core/native/paths/moby/moby_split.h"
#include "core/native/paths/moby/moby_tables.h"
#include "core/native/paths/path_camera.h"
#include "core/native/subtick_view.h"
#include "core/runtime/guest_window.h"
#include "core/runtime/memory.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_cpu.h"
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

enum : uint32_t {
    RAM_BYTES = 0x200000,
    WORKERS = 8,
    CLASS_LINES = 128,
    CENSUS_CLASSES = 8,
    CENSUS_MATS = 12,
    FADE_COLOURS = 24,
    HUD3D_SPREAD = 96,
};

struct Switches {
    bool classdbg, clerp, census;
    int64_t fade_frame; // -1: off
    uint32_t facedump;  // 0: off
};

struct WorkerBind {
    MobyTriSink *sink;
    MobyBuildStats *stats;
};

struct SpecialCensus {
    long faces, bit5, mat0, bit4;
    uint32_t bit4_moby, bit4_frame;
    long mode_count[CENSUS_CLASSES];
    uint32_t mode_moby[CENSUS_CLASSES], mode_frame[CENSUS_CLASSES];
    uint32_t mat[CENSUS_MATS];
    long mat_count[CENSUS_MATS];
    int32_t mats;
    float box[4];
    int32_t box_n;
    uint32_t last_print;
    bool printed;
};

static MobyWalkSlot s_slots[MOBY_BUILD_RECORDS];
static MobyBuildStats s_main_stats;
static WorkerBind s_bind[WORKERS];
static thread_local MobyBuildStats *t_stats;
static std::atomic<bool> s_sw_loaded;
static std::mutex s_sw_mutex;
static Switches s_sw;
static std::mutex s_census_mutex;
static SpecialCensus s_census;
static uint32_t s_class_frame, s_class_lines;
static std::atomic<uint32_t> s_mode_counts[8];
static MobySpecialFaceFn s_special_override;
static int s_special_pass;

static bool kseg0(uint32_t a)
{
    return (a & 0x80000000u) != 0;
}

static const Switches &switches(void)
{
    if (s_sw_loaded.load(std::memory_order_acquire)) return s_sw;
    std::lock_guard<std::mutex> lock(s_sw_mutex);
    if (!s_sw_loaded.load(std::memory_order_relaxed)) {
        Switches s{};
        s.classdbg = env_switch_on(ENV_MOBY_CLASSDBG) != 0;
        s.clerp = env_switch_on(ENV_MOBY_CLERP_DBG) != 0;
        s.census = env_switch_on(ENV_MOBY_SPECIAL_CENSUS) != 0;
        const char *f = env_switch_text(ENV_MOBY_FADEDBG);
        s.fade_frame = f && *f ? strtoll(f, nullptr, 0) : -1;
        const char *d = env_switch_text(ENV_MOBY_FACEDUMP);
        s.facedump = d && *d ? (uint32_t)strtoul(d, nullptr, 16) : 0;
        s_sw = s;
        s_sw_loaded.store(true, std::memory_order_release);
    }
    return s_sw;
}

MobyWalkSlot *moby_native_walk_slots(void)
{
    return s_slots;
}

MobyBuildStats *moby_native_build_stats(void)
{
    return &s_main_stats;
}

static MobyBuildStats *stats(void)
{
    return t_stats ? t_stats : &s_main_stats;
}

void moby_native_build_bind_worker(int worker, MobyTriSink *sink, MobyBuildStats *st)
{
    if (worker < 0 || worker >= (int)WORKERS) return;
    s_bind[worker].sink = sink;
    s_bind[worker].stats = worker == 0 ? &s_main_stats : st;
}

void moby_native_build_set_special_pass(int special_pass)
{
    s_special_pass = special_pass;
}

const uint32_t *moby_native_special_mode_counts(void)
{
    static uint32_t out[8];
    for (int i = 0; i < 8; i++)
        out[i] = s_mode_counts[i].load(std::memory_order_relaxed);
    return out;
}

void moby_native_build_set_special_face(MobySpecialFaceFn fn)
{
    s_special_override = fn;
}

void moby_native_build_worker(int item, int worker, void *ctx)
{
    CPUState *cpu = (CPUState *)ctx;
    if (worker < 0 || worker >= (int)WORKERS || item < 0 || item >= MOBY_BUILD_RECORDS) return;
    moby_native_sink_bind(s_bind[worker].sink);
    t_stats = s_bind[worker].stats;
    MobyTriSink *sink = moby_native_sink();
    const int32_t before = sink->count;
    moby_native_build_faces(cpu, s_special_pass, item, item + 1);
    s_slots[item].worker = worker;
    s_slots[item].first = before;
    s_slots[item].count = sink->count - before;
}

// ---- Colours ----

// A colour table read through a host view of guest RAM where its words lie inside the view,
// else through the CPU context. No view during a sub-tick present: the context sees the stage.
struct TableView {
    const uint8_t *host;
    uint32_t bytes, guest;
};

static TableView view_of(uint32_t guest)
{
    TableView t{nullptr, 0, guest};
    if (!guest || subtick_view_active()) return t;
    const uint8_t *p = (const uint8_t *)psx_guest_ptr(guest);
    const uint8_t *ram = psx_ram_base();
    if (p && ram && p >= ram && p < ram + RAM_BYTES) {
        t.host = p;
        t.bytes = (uint32_t)(ram + RAM_BYTES - p);
    }
    return t;
}

struct Palette {
    TableView base, far;
    bool far_fade, fog_fade;
    int32_t fog[3];
    int32_t weight;
    int32_t clut_shift;
};

static uint32_t corner_colour(CPUState *cpu, const Palette &p, uint32_t offset)
{
    const TableView &b = p.base;
    if (p.weight > 0 && p.fog_fade)
        return moby_native_cue_colour(cpu, b.host, b.bytes, b.guest, nullptr, 0, 0, p.fog, p.weight,
                                      offset);
    if (p.weight > 0 && p.far_fade)
        return moby_native_cue_colour(cpu, b.host, b.bytes, b.guest, p.far.host, p.far.bytes,
                                      p.far.guest, nullptr, p.weight, offset);
    return moby_native_cue_colour(cpu, b.host, b.bytes, b.guest, nullptr, 0, 0, nullptr, 0, offset);
}

static uint32_t table_word(CPUState *cpu, const TableView &t, uint32_t offset)
{
    return moby_native_cue_colour(cpu, t.host, t.bytes, t.guest, nullptr, 0, 0, nullptr, 0, offset);
}

static void palette_for(CPUState *cpu, const MobyBuildRecord &r, Palette *p)
{
    const MobyGameOps &o = moby_game_ops();
    *p = Palette{};
    const uint32_t a = r.header_a;
    const bool have_a = a != 0;
    const int32_t z = r.zsf4;
    uint32_t base;
    if (z >= 1) {
        base = have_a ? cpu->read32(cpu, a + MOBY_ANIM_NEAR_COLOURS) : o.colour_table;
        const uint32_t far = have_a ? cpu->read32(cpu, a + MOBY_ANIM_FAR_COLOURS) : 0;
        if (have_a && z <= 1023 && kseg0(far)) {
            p->far_fade = true;
            p->weight = (1024 - z) * 4;
            p->clut_shift = p->weight >> 9;
            p->far = view_of(far);
        }
    } else {
        base = have_a ? cpu->read32(cpu, a + MOBY_ANIM_FAR_COLOURS) : o.colour_table;
        const int32_t fog = o.fog_enable ? (int32_t)cpu->read32(cpu, o.fog_enable) : 0;
        if (z < -2048 && fog > 0) {
            const int64_t d = -2048 - (int64_t)z;
            p->fog_fade = true;
            p->weight = (int32_t)(d < 2047 ? d : 2047) * 2;
            const uint32_t rgb = game_profile().sky_back_colour
                                     ? cpu->read32(cpu, game_profile().sky_back_colour)
                                     : 0;
            p->fog[0] = (int32_t)((rgb << 4) & 0xFF0u);
            p->fog[1] = (int32_t)((rgb >> 4) & 0xFF0u);
            p->fog[2] = (int32_t)((rgb >> 12) & 0xFF0u);
        }
    }
    if (!kseg0(base)) base = o.colour_table;
    p->base = view_of(base);
}

static int32_t clamp255(int64_t v)
{
    return v < 0 ? 0 : v > 255 ? 255 : (int32_t)v;
}

static uint32_t tinted(uint32_t c, int32_t t)
{
    const int32_t r = clamp255((int64_t)(c & 0xFF) + t);
    const int32_t g = clamp255((int64_t)((c >> 8) & 0xFF) - t);
    const int32_t b = clamp255((int64_t)((c >> 16) & 0xFF) - t);
    return (c & 0xFF000000u) | (uint32_t)r | (uint32_t)g << 8 | (uint32_t)b << 16;
}

static uint32_t crossfaded(uint32_t own, uint32_t partner, float weight)
{
    uint32_t out = 0;
    for (int s = 0; s < 24; s += 8) {
        const int32_t c = (int32_t)((own >> s) & 0xFF);
        const int32_t p = (int32_t)((partner >> s) & 0xFF);
        const int32_t k = (int32_t)lround((double)(c - p) * (double)weight);
        out |= (uint32_t)((p + k) & 0xFF) << s;
    }
    return out;
}

// ---- Diagnostics ----

static void fade_lines(CPUState *cpu, int32_t index, const MobyBuildRecord &r, const Palette &p)
{
    const uint32_t frame = tindrel_frame;
    const uint32_t cls = kseg0(r.object) ? (uint32_t)(cpu->read16(cpu, r.object + game_profile().object_class) & 0xFFFFu)
                                         : 4095u;
    const bool far = p.far_fade;
    const uint32_t c0 = table_word(cpu, p.base, 0), c1 = table_word(cpu, p.base, 4);
    const uint32_t f0 = far ? table_word(cpu, p.far, 0) : 0, f1 = far ? table_word(cpu, p.far, 4) : 0;
    fprintf(stderr,
            "[fade vbl=%u] rec=%d moby=%08x cls=%03x zsf4=%d hdr=%08x cbase=%08x farbase=%08x ir0=%d c0=%06X c1=%06X f0=%06X f1=%06X\n",
            frame, index, r.object, cls, r.zsf4, r.header_a, p.base.guest, far ? p.far.guest : 0,
            p.weight, c0 & 0xFFFFFFu, c1 & 0xFFFFFFu, f0 & 0xFFFFFFu, f1 & 0xFFFFFFu);
    if (p.weight <= 0 || !far) return;
    int32_t n = r.header_a ? (int32_t)(cpu->read16(cpu, r.header_a + MOBY_ANIM_COLOUR_COUNT) & 0xFFFFu) : 0;
    if (n > (int32_t)FADE_COLOURS) n = FADE_COLOURS;
    for (int32_t k = 0; k < n; k++) {
        const uint32_t off = (uint32_t)k * 4;
        fprintf(stderr, "  [ftab k=%d] near=%06X far=%06X out=%06X\n", k,
                table_word(cpu, p.base, off) & 0xFFFFFFu, table_word(cpu, p.far, off) & 0xFFFFFFu,
                corner_colour(cpu, p, off) & 0xFFFFFFu);
    }
}

static void census_face(const MobyBuildRecord &r, const ModelFaceItem &f, const MobyProjVertex *v,
                        const uint16_t *idx, int32_t corners)
{
    std::lock_guard<std::mutex> lock(s_census_mutex);
    SpecialCensus &c = s_census;
    const uint32_t frame = tindrel_frame;
    c.faces++;
    if (f.special == 1) {
        c.bit5++;
        if (r.colour == 0) c.mat0++;
        const uint32_t cls = (r.colour >> 28) & 7u;
        if (c.mode_count[cls]++ == 0) {
            c.mode_moby[cls] = r.object;
            c.mode_frame[cls] = frame;
        }
        int32_t m = 0;
        while (m < c.mats && c.mat[m] != r.colour)
            m++;
        if (m < c.mats)
            c.mat_count[m]++;
        else if (c.mats < (int32_t)CENSUS_MATS) {
            c.mat[c.mats] = r.colour;
            c.mat_count[c.mats++] = 1;
        }
        for (int32_t k = 0; k < corners; k++) {
            const MobyProjVertex &p = v[idx[k]];
            if (p.flags) continue;
            if (c.box_n == 0) {
                c.box[0] = c.box[2] = p.sx;
                c.box[1] = c.box[3] = p.sy;
            } else {
                c.box[0] = fminf(c.box[0], p.sx);
                c.box[1] = fminf(c.box[1], p.sy);
                c.box[2] = fmaxf(c.box[2], p.sx);
                c.box[3] = fmaxf(c.box[3], p.sy);
            }
            c.box_n++;
        }
    } else if (f.special == 2) {
        if (c.bit4++ == 0) {
            c.bit4_moby = r.object;
            c.bit4_frame = frame;
        }
    }
}

static void census_print(void)
{
    std::lock_guard<std::mutex> lock(s_census_mutex);
    SpecialCensus &c = s_census;
    const uint32_t frame = tindrel_frame;
    if (c.printed && frame - c.last_print < 200) return;
    c.printed = true;
    c.last_print = frame;
    fprintf(stderr, "[moby-special vbl=%u] faces=%ld bit5=%ld(mat0=%ld) bit4=%ld(m=%08X vbl=%u) modes",
            frame, c.faces, c.bit5, c.mat0, c.bit4, c.bit4_moby, c.bit4_frame);
    for (int i = 0; i < (int)CENSUS_CLASSES; i++)
        if (c.mode_count[i]) fprintf(stderr, " %d:%ld(m=%08X vbl=%u)", i, c.mode_count[i], c.mode_moby[i], c.mode_frame[i]);
    fprintf(stderr, " | mats");
    for (int32_t i = 0; i < c.mats; i++)
        fprintf(stderr, " %08X:%ld", c.mat[i], c.mat_count[i]);
    if (c.box_n)
        fprintf(stderr, " | box=(%.0f,%.0f)-(%.0f,%.0f) n=%d", c.box[0], c.box[1], c.box[2], c.box[3], c.box_n);
    fprintf(stderr, "\n");
    c.box_n = 0;
}

// ---- The builder ----

struct FaceOut {
    MobyProjVertex v[4];
    uint32_t colour[4];
    int32_t u[4], vv[4];
    int32_t textured, tpage_x, tpage_y, clut_x, clut_y, bpp, blend;
    uint8_t mode;
};

static void env_map(const MobyBuildRecord &r, const MobyShading &sh, FaceOut *o, int32_t corners)
{
    int32_t u[4] = {0, 0, 0, 0}, v[4] = {0, 0, 0, 0};
    for (int32_t k = 0; k < corners; k++)
        moby_native_env_uv(o->v[k].rx, o->v[k].ry, o->v[k].rz, r.bearing, &u[k], &v[k]);
    int32_t low = u[0];
    for (int32_t k = 1; k < corners; k++) {
        while (u[k] - u[0] > 64)
            u[k] -= 128;
        while (u[k] - u[0] < -64)
            u[k] += 128;
        if (u[k] < low) low = u[k];
    }
    for (int32_t k = 0; k < corners; k++) {
        o->u[k] = low < 0 ? u[k] + 128 : u[k];
        o->vv[k] = v[k];
    }
    o->textured = 1;
    o->tpage_x = sh.env_tex.tpage_x;
    o->tpage_y = sh.env_tex.tpage_y;
    o->clut_x = sh.env_tex.clut_x;
    o->clut_y = sh.env_tex.clut_y;
    o->bpp = sh.env_tex.bpp;
    const int32_t t = (int32_t)((r.colour >> 16) & 0xFFu);
    for (int32_t k = 0; k < 4; k++)
        o->colour[k] = tinted(o->colour[k], t) & 0xFFFFFFu;
}

static void metal(const MobyBuildRecord &r, const MobyShading &sh, FaceOut *o)
{
    const double e1[3] = {(double)o->v[1].rx - o->v[0].rx, (double)o->v[1].ry - o->v[0].ry, (double)o->v[1].rz - o->v[0].rz};
    const double e2[3] = {(double)o->v[2].rx - o->v[0].rx, (double)o->v[2].ry - o->v[0].ry, (double)o->v[2].rz - o->v[0].rz};
    const double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
    const double len = sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    int64_t k = 0;
    if (len > 0.001) {
        const double dot = n[0] * sh.light[0] + n[1] * sh.light[1] + n[2] * sh.light[2];
        k = (int64_t)((double)((r.colour >> 16) & 0xFFu) * -1.19 * dot / (len * sh.light_length));
    }
    const uint32_t red = (uint32_t)clamp255(k + ((r.colour >> 10) & 0xFFu));
    const uint32_t green = (uint32_t)clamp255(k + ((r.colour >> 4) & 0xFFu));
    const uint32_t blue = (uint32_t)clamp255(k + ((r.colour << 2) & 0xFFu));
    for (int32_t c = 0; c < 4; c++)
        o->colour[c] = red | green << 8 | blue << 16;
}

static MobySpecialFaceFn special_handler(void)
{
    if (s_special_override) return s_special_override;
    return (MobySpecialFaceFn)moby_game_ops().special_face;
}

static void special_hook(CPUState *cpu, MobySpecialFaceFn fn, const MobyBuildRecord &r,
                         const ModelFaceItem &f, FaceOut *o)
{
    float corners[4][3];
    for (int32_t k = 0; k < 4; k++) {
        corners[k][0] = o->v[k].rx;
        corners[k][1] = o->v[k].ry;
        corners[k][2] = o->v[k].rz;
    }
    uint32_t colours[4];
    memcpy(colours, o->colour, sizeof colours);
    int32_t textured = o->textured;
    MobySpecialTex tex{};
    const int32_t mode = fn(cpu, r.colour, r.matrix, r.object, r.list_record, &f, colours, corners,
                            &textured, &tex);
    if (mode == 0) return;
    s_mode_counts[mode & 7].fetch_add(1, std::memory_order_relaxed);
    o->mode = (uint8_t)mode;
    memcpy(o->colour, colours, sizeof colours);
    o->textured = textured;
    for (int32_t k = 0; k < 4; k++)
        o->v[k].depth *= 0.998f;
    if (tex.replace) {
        o->tpage_x = tex.tpage_x;
        o->tpage_y = tex.tpage_y;
        o->clut_x = tex.clut_x;
        o->clut_y = tex.clut_y;
        o->bpp = tex.bpp;
        o->blend = 0;
    }
    if (tex.coords)
        for (int32_t k = 0; k < 4; k++) {
            o->u[k] = tex.u[k];
            o->vv[k] = tex.v[k];
        }
    o->blend = 0;
}

static void emit(const FaceOut &o, const uint16_t *idx, int a, int b, int c, int32_t clut_shift)
{
    MobyFaceContext *ctx = moby_native_face_context();
    ctx->key = (uint32_t)(idx[a] & 0x3FF) | (uint32_t)(idx[b] & 0x3FF) << 10 | (uint32_t)(idx[c] & 0x3FF) << 20;
    ctx->special = o.mode;
    moby_native_emit_tri(&o.v[a], &o.v[b], &o.v[c], o.colour[a], o.colour[b], o.colour[c], o.u[a],
                         o.vv[a], o.u[b], o.vv[b], o.u[c], o.vv[c], o.textured, o.tpage_x, o.tpage_y,
                         o.clut_x, o.clut_y + clut_shift, o.bpp, o.blend);
}

static void build_record(CPUState *cpu, int special_pass, int32_t index)
{
    const Switches &sw = switches();
    const GameProfile &gp = game_profile();
    const MobyGameOps &ops = moby_game_ops();
    const MobyBuildRecord &r = moby_native_records()[index];
    MobyWalkSlot &slot = s_slots[index];
    MobyBuildStats &st = *stats();
    const uint32_t frame = tindrel_frame;

    if (special_pass && moby_native_list_has(moby_native_registered(), r.object)) return;
    MobyFaceContext *ctx = moby_native_face_context();
    ctx->moby = r.object;
    ctx->klass = r.object ? (uint16_t)cpu->read16(cpu, r.object + gp.object_class) : 0;
    ctx->depth_offset = r.object ? (int8_t)cpu->read8(cpu, r.object + 71) : 0;
    ctx->key = 0;
    ctx->special = 0;
    if (r.object && ops.exempt && ops.exempt(cpu, r.object, ctx->klass)) return;

    if (sw.classdbg) {
        if (s_class_frame != frame) {
            s_class_frame = frame;
            s_class_lines = 0;
        }
        if (s_class_lines < CLASS_LINES) {
            s_class_lines++;
            const uint32_t p = r.object + gp.object_position;
            fprintf(stderr, "[moby-class vbl=%u] cls=%u moby=%08x pos=(%d, %d, %d)\n", frame,
                    ctx->klass, r.object, r.object ? (int32_t)cpu->read32(cpu, p) : 0,
                    r.object ? (int32_t)cpu->read32(cpu, p + 4) : 0,
                    r.object ? (int32_t)cpu->read32(cpu, p + 8) : 0);
        }
    }

    const MobyProjVertex *verts = moby_native_vertices() + r.first_vertex;
    const int32_t n = r.vertex_count;
    if (r.first_vertex < 0 || n > MOBY_PROJ_VERTICES - r.first_vertex) return;
    ctx->route = 0;
    if (guest_hud_static_object_contains(r.object)) {
        ctx->route = 2;
    } else if (guest_hud_object_contains(r.object)) {
        ctx->route = 1;
        float lo = 0, hi = 0;
        bool any = false;
        for (int32_t i = 0; i < n; i++) {
            const float d = verts[i].depth;
            if (!(d > 0)) continue;
            if (!any || d < lo) lo = d;
            if (!any || d > hi) hi = d;
            any = true;
        }
        if (n >= 2 && any && hi - lo >= (float)HUD3D_SPREAD) ctx->route = 2;
    }
    ctx->front = ctx->route == 0 && ops.is_focus && ops.is_focus(cpu, r.object) ? 1 : 0;

    if (!kseg0(r.face_list) || n <= 0) return;
    const MobyFaceSet *set = slot.set;
    if (!set) {
        st.no_set++;
        return;
    }
    st.face_sets++;
    st.faces += (uint32_t)set->face_count;

    Palette pal;
    palette_for(cpu, r, &pal);
    const bool fade_dbg = sw.fade_frame >= 0 && (int64_t)frame >= sw.fade_frame && (int64_t)frame <= sw.fade_frame + 3;
    const bool face_dbg = sw.fade_frame >= 0 && (int64_t)frame >= sw.fade_frame && (int64_t)frame <= sw.fade_frame + 1;
    if (fade_dbg) fade_lines(cpu, index, r, pal);

    const MobyFaceSet *partner = slot.partner && slot.partner->face_count == set->face_count ? slot.partner : nullptr;
    const bool special_on = ops.spec_env && (special_pass || r.spec_solo);
    const MobyShading &sh = moby_native_shading();
    const MobySpecialFaceFn handler = special_handler();
    bool clerp_printed = false;

    for (int32_t fi = 0; fi < set->face_count; fi++) {
        const ModelFaceItem &f = set->faces[fi];
        const uint16_t *idx = f.vertex;
        if (idx[0] >= n || idx[1] >= n || idx[2] >= n) {
            st.rejected++;
            continue;
        }
        const bool quad = f.quad != 0;
        const bool fourth = quad && idx[3] < n;
        const MobyProjVertex &p0 = verts[idx[0]], &p1 = verts[idx[1]], &p2 = verts[idx[2]];
        const double a = moby_native_tri_area(p0.sx, p0.sy, p1.sx, p1.sy, p2.sx, p2.sy);
        double b = -1;
        if (fourth) {
            const MobyProjVertex &p3 = verts[idx[3]];
            b = moby_native_tri_area(p3.sx, p3.sy, p1.sx, p1.sy, p2.sx, p2.sy);
        }
        int32_t tri[2][3];
        const int32_t shown = moby_native_quad_split(quad, f.two_sided, 0, a, b, fourth, tri);
        if (sw.census) census_face(r, f, verts, idx, quad ? (fourth ? 4 : 3) : 3);
        if (shown == 0) continue;
        if (quad)
            st.quad++;
        else
            st.plain++;
        if (shown == 2) st.quads_both++;

        FaceOut o{};
        const int32_t corners = fourth ? 4 : 3;
        for (int32_t k = 0; k < corners; k++) {
            o.v[k] = verts[idx[k]];
            o.colour[k] = corner_colour(cpu, pal, f.colour[k]);
            o.u[k] = f.u[k];
            o.vv[k] = f.v[k];
        }
        if (partner) {
            const ModelFaceItem &pf = partner->faces[fi];
            for (int32_t k = 0; k < corners; k++) {
                const uint32_t own = o.colour[k];
                const uint32_t pc = corner_colour(cpu, pal, pf.colour[k]);
                o.colour[k] = crossfaded(own, pc, slot.weight);
                if (k == 0 && sw.clerp && !clerp_printed) {
                    clerp_printed = true;
                    fprintf(stderr, "[clerp] vbl=%u m=%08X a=%.3f p=%06X c=%06X out=%06X\n", frame,
                            r.object, (double)slot.weight, pc & 0xFFFFFFu, own & 0xFFFFFFu, o.colour[0]);
                }
            }
        }
        o.textured = f.textured;
        o.tpage_x = (int16_t)f.tpage_x;
        o.tpage_y = (int16_t)f.tpage_y;
        o.clut_x = (int16_t)f.clut_x;
        o.clut_y = (int16_t)f.clut_y;
        o.bpp = f.depth;
        if (f.depth == 32)
            for (int32_t k = 0; k < corners; k++)
                o.colour[k] = tinted(o.colour[k], r.tint);

        if (special_on && f.special && !quad) {
            for (int32_t k = 0; k < 3; k++)
                o.v[k].depth *= 0.998f;
            if (r.colour_top != 0)
                env_map(r, sh, &o, 3);
            else
                metal(r, sh, &o);
            o.mode = f.special == 2 ? 4 : 0;
        }
        if (f.special == 2) st.special2++;
        o.blend = f.semi ? moby_native_blend_class(f.blend) : 0;
        if (handler && f.special) special_hook(cpu, handler, r, f, &o);
        if (o.textured) st.textured++;

        if (sw.facedump && sw.facedump == r.object)
            fprintf(stderr,
                    "  [fdump vbl=%u] m=%08X mat=%08X i=%u,%u,%u,%u fresh=%d hl=%d tex=%d tp=(%d,%d) clut=(%d,%d) bpp=%d abr=%d abe=%d\n",
                    frame, r.object, r.colour, idx[0], idx[1], idx[2], idx[3], f.quad, f.special,
                    o.textured, o.tpage_x, o.tpage_y, o.clut_x, o.clut_y + pal.clut_shift, o.bpp,
                    f.blend, f.semi);
        if (face_dbg)
            fprintf(stderr,
                    "  [fface] v0=(%.0f,%.0f) tex=%d ci=%d,%d,%d nr=%06X fr=%06X out=%06X,%06X,%06X clut=%d,%d tp=%d,%d\n",
                    (double)p0.sx, (double)p0.sy, o.textured, f.colour[0], f.colour[1], f.colour[2],
                    table_word(cpu, pal.base, f.colour[0]) & 0xFFFFFFu,
                    pal.far_fade ? table_word(cpu, pal.far, f.colour[0]) & 0xFFFFFFu : 0u,
                    o.colour[0] & 0xFFFFFFu, o.colour[1] & 0xFFFFFFu, o.colour[2] & 0xFFFFFFu,
                    o.clut_x, o.clut_y + pal.clut_shift, o.tpage_x, o.tpage_y);

        for (int32_t t = 0; t < shown; t++)
            emit(o, idx, tri[t][0], tri[t][1], tri[t][2], pal.clut_shift);
    }
    if (sw.census) census_print();
}

void moby_native_build_faces(CPUState *cpu, int special_pass, int32_t first, int32_t last)
{
    if (first < 0) first = 0;
    if (last > moby_native_record_count()) last = moby_native_record_count();
    for (int32_t i = first; i < last; i++)
        build_record(cpu, special_pass, i);
}

void moby_native_build_reset_for_test(void)
{
    memset(s_slots, 0, sizeof s_slots);
    s_main_stats = {};
    memset(s_bind, 0, sizeof s_bind);
    t_stats = nullptr;
    s_sw_loaded.store(false);
    {
        std::lock_guard<std::mutex> lock(s_census_mutex);
        s_census = {};
    }
    s_class_frame = s_class_lines = 0;
    for (auto &m : s_mode_counts)
        m.store(0);
    s_special_override = nullptr;
    s_special_pass = 0;
}
