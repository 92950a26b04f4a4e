// tools/gp0-dump/gp0_scene.cpp: GP0 packets to native scene triangles. Screen position = vertex
// + drawing offset - the screen's origin (the given one, else the draw-area origin); polygons,
// sprites, rectangles and lines are world triangles, cut to the drawing area once an end corner
// is set (its end column and row drawn, as on the console); semi-transparent packets take blend
// 1..4 for the console's modes 0..3; raw-texture packets are coloured 128; packets step nearer
// one by one, evenly over the stored depth, so the depth test keeps the console's painter order.
#include "tools/gp0-dump/gp0_scene.h"
#include <cstdlib>
#include <cstring>

void gp0_scene_env_from_drawenv(const DRAWENV *env, Gp0SceneEnv *out)
{
    memset(out, 0, sizeof *out);
    if (!env) return;
    out->area_x = env->clip.x;
    out->area_y = env->clip.y;
    out->ofs_x = env->ofs[0];
    out->ofs_y = env->ofs[1];
    out->tpage = env->tpage & 0x7FF;
}

enum Kind { K_NONE, K_POLY, K_SPRITE, K_LINE, K_ENV };

struct Packet {
    Kind kind;
    uint32_t words; // words the command needs
};

static int sign_extend11(uint32_t v)
{
    return (int)(v << 21) >> 21;
}

static Packet classify(uint32_t code)
{
    if (code >= 0x20 && code <= 0x3F) {
        const uint32_t verts = code & 0x08 ? 4 : 3;
        const uint32_t per = 1 + (code & 0x04 ? 1 : 0) + (code & 0x10 ? 1 : 0);
        return {K_POLY, 1 + verts * per - (code & 0x10 ? 1 : 0)};
    }
    if (code >= 0x40 && code <= 0x5F) return {K_LINE, code & 0x10 ? 4u : 3u};
    if (code >= 0x60 && code <= 0x7F) {
        const uint32_t n = 2 + (code & 0x04 ? 1 : 0) + ((code >> 3 & 3) == 0 ? 1 : 0);
        return {K_SPRITE, n};
    }
    if (code >= 0xE1 && code <= 0xE6) return {K_ENV, 1};
    return {K_NONE, 0};
}

static void apply_env(uint32_t w, Gp0SceneEnv *e)
{
    switch (w >> 24) {
    case 0xE1:
        e->tpage = w & 0x7FF;
        e->flip = w >> 12 & 3;
        break;
    case 0xE3:
        e->area_x = (int)(w & 0x3FF);
        e->area_y = (int)(w >> 10 & 0x1FF);
        break;
    case 0xE4:
        e->has_end = 1;
        e->end_x = (int)(w & 0x3FF);
        e->end_y = (int)(w >> 10 & 0x1FF);
        break;
    case 0xE5:
        e->ofs_x = sign_extend11(w & 0x7FF);
        e->ofs_y = sign_extend11(w >> 11 & 0x7FF);
        break;
    default: break;
    }
}

struct Vtx {
    float x, y, u, v;
    uint32_t rgb;
};

static void set_texture(SceneTri *t, uint32_t tpage, uint32_t clut)
{
    t->textured = 1;
    t->tpage_x = (int32_t)(tpage & 0xF) * 64;
    t->tpage_y = (int32_t)(tpage >> 4 & 1) * 256;
    const uint32_t depth = tpage >> 7 & 3;
    t->bpp = depth == 0 ? 4 : depth == 1 ? 8 : 16;
    t->clut_x = (int32_t)(clut & 0x3F) * 16;
    t->clut_y = (int32_t)(clut >> 6 & 0x1FF);
}

static void emit_one(const Vtx &a, const Vtx &b, const Vtx &c, const SceneTri &state, float z,
                     SceneTri *out, int cap, int *written, Gp0SceneStats *st)
{
    st->triangles++;
    if (*written >= cap) return;
    SceneTri &t = out[(*written)++];
    t = state;
    const Vtx *v[3] = {&a, &b, &c};
    const uint32_t alpha = state.blend == 1 ? 0x80u : 0xFFu;
    for (int i = 0; i < 3; i++) {
        t.v[i].x = v[i]->x;
        t.v[i].y = v[i]->y;
        t.v[i].z = z;
        t.v[i].u = v[i]->u;
        t.v[i].v = v[i]->v;
        t.v[i].rgba = (v[i]->rgb & 0xFFFFFF) | alpha << 24;
        t.v[i].w = 0;
    }
}

// The drawing area in screen positions: x0, y0 inclusive, x1, y1 exclusive.
struct Clip {
    int on;
    float x0, y0, x1, y1;
};

static Clip clip_of(const Gp0SceneEnv &e)
{
    Clip c = {e.has_end, 0, 0, 0, 0};
    if (c.on) {
        const int sx = e.has_screen ? e.screen_x : e.area_x;
        const int sy = e.has_screen ? e.screen_y : e.area_y;
        c.x0 = (float)(e.area_x - sx);
        c.y0 = (float)(e.area_y - sy);
        c.x1 = (float)(e.end_x - sx + 1);
        c.y1 = (float)(e.end_y - sy + 1);
    }
    return c;
}

struct Cut {
    float x, y, u, v, rgb[3];
};

static Cut cut_of(const Vtx &v)
{
    return {v.x, v.y, v.u, v.v, {(float)(v.rgb & 0xFF), (float)(v.rgb >> 8 & 0xFF),
                                 (float)(v.rgb >> 16 & 0xFF)}};
}

static Vtx vtx_of(const Cut &c)
{
    uint32_t rgb = 0;
    for (int k = 0; k < 3; k++) rgb |= (uint32_t)(c.rgb[k] + 0.5f) << (8 * k);
    return {c.x, c.y, c.u, c.v, rgb};
}

// Keeps the part of polygon in (n corners) on the side of one edge: axis 0 x, 1 y; keep_below
// keeps values under the limit. Attributes are linear over the screen, so the cut corners carry
// the values the whole triangle has there.
static int cut_edge(const Cut *in, int n, int axis, float limit, int keep_below, Cut *out)
{
    int m = 0;
    for (int i = 0; i < n; i++) {
        const Cut &a = in[i], &b = in[(i + 1) % n];
        const float da = (axis ? a.y : a.x) - limit, db = (axis ? b.y : b.x) - limit;
        const bool ia = keep_below ? da <= 0 : da >= 0, ib = keep_below ? db <= 0 : db >= 0;
        if (ia) out[m++] = a;
        if (ia != ib) {
            const float t = da / (da - db);
            Cut c;
            c.x = a.x + (b.x - a.x) * t;
            c.y = a.y + (b.y - a.y) * t;
            c.u = a.u + (b.u - a.u) * t;
            c.v = a.v + (b.v - a.v) * t;
            for (int k = 0; k < 3; k++) c.rgb[k] = a.rgb[k] + (b.rgb[k] - a.rgb[k]) * t;
            if (axis) c.y = limit;
            else c.x = limit;
            out[m++] = c;
        }
    }
    return m;
}

// One triangle, cut to the drawing area: whole when inside, nothing when outside, else the
// fan of the part inside.
static void emit(const Vtx &a, const Vtx &b, const Vtx &c, const SceneTri &state, float z,
                 const Clip &clip, SceneTri *out, int cap, int *written, Gp0SceneStats *st)
{
    const Vtx *v[3] = {&a, &b, &c};
    bool inside = true;
    for (const Vtx *p : v)
        inside = inside && (!clip.on || (p->x >= clip.x0 && p->x <= clip.x1 && p->y >= clip.y0 &&
                                         p->y <= clip.y1));
    if (inside) {
        emit_one(a, b, c, state, z, out, cap, written, st);
        return;
    }
    Cut poly[2][9] = {{cut_of(a), cut_of(b), cut_of(c)}};
    int n = 3, cur = 0;
    const struct {
        int axis;
        float limit;
        int below;
    } edges[4] = {{0, clip.x0, 0}, {0, clip.x1, 1}, {1, clip.y0, 0}, {1, clip.y1, 1}};
    for (const auto &e : edges) {
        n = cut_edge(poly[cur], n, e.axis, e.limit, e.below, poly[cur ^ 1]);
        cur ^= 1;
        if (n < 3) return;
    }
    for (int i = 1; i + 1 < n; i++)
        emit_one(vtx_of(poly[cur][0]), vtx_of(poly[cur][i]), vtx_of(poly[cur][i + 1]), state, z,
                 out, cap, written, st);
}

static int blend_of(uint32_t code, uint32_t tpage)
{
    return code & 0x02 ? (int)(tpage >> 5 & 3) + 1 : 0;
}

// Screen pixels x0..x1 by y0..y1 (inclusive) of one colour.
static void emit_block(int x0, int y0, int x1, int y1, uint32_t rgb, const SceneTri &state,
                       float z, const Clip &clip, SceneTri *out, int cap, int *written,
                       Gp0SceneStats *st)
{
    const float l = (float)x0, t = (float)y0, r = (float)(x1 + 1), b = (float)(y1 + 1);
    const Vtx tl = {l, t, 0, 0, rgb}, tr = {r, t, 0, 0, rgb}, bl = {l, b, 0, 0, rgb},
              br = {r, b, 0, 0, rgb};
    emit(tl, tr, bl, state, z, clip, out, cap, written, st);
    emit(tr, br, bl, state, z, clip, out, cap, written, st);
}

// n / d rounded to the nearest integer, halves away from zero (d > 0): a segment steps the
// same pixels from either end.
static int div_round(long n, long d)
{
    const long m = (2 * (n < 0 ? -n : n) + d) / (2 * d);
    return (int)(n < 0 ? -m : m);
}

// Pixels of one colour that follow each other along the segment's longer axis.
struct Run {
    int across;        // the longer axis is x
    int minor;         // the row (across) or column of the run
    int first, last;   // its ends on the longer axis, in drawing order
    uint32_t rgb;
};

static void emit_run(const Run &r, const SceneTri &state, float z, const Clip &clip,
                     SceneTri *out, int cap, int *written, Gp0SceneStats *st)
{
    const int lo = r.first < r.last ? r.first : r.last, hi = r.first < r.last ? r.last : r.first;
    if (r.across)
        emit_block(lo, r.minor, hi, r.minor, r.rgb, state, z, clip, out, cap, written, st);
    else
        emit_block(r.minor, lo, r.minor, hi, r.rgb, state, z, clip, out, cap, written, st);
}

// One segment as the console steps it: a pixel at every step of the longer axis, both ends
// drawn, the shorter axis and the colour moving evenly from end to end.
static void build_segment(const Vtx &a, const Vtx &b, const SceneTri &state, float z,
                          const Clip &clip, SceneTri *out, int cap, int *written,
                          Gp0SceneStats *st)
{
    const int ax = (int)a.x, ay = (int)a.y, dx = (int)b.x - ax, dy = (int)b.y - ay;
    // The console refuses a segment of 1024 or more columns or 512 or more rows.
    if (abs(dx) >= 1024 || abs(dy) >= 512) return;
    const int across = abs(dx) >= abs(dy);
    const int steps = across ? abs(dx) : abs(dy);
    Run run = {across, 0, 0, 0, 0};
    for (int i = 0; i <= steps; i++) {
        const int x = ax + (steps ? div_round((long)i * dx, steps) : 0);
        const int y = ay + (steps ? div_round((long)i * dy, steps) : 0);
        uint32_t rgb = 0;
        for (int k = 0; k < 3; k++) {
            const int c0 = (int)(a.rgb >> (8 * k) & 0xFF), c1 = (int)(b.rgb >> (8 * k) & 0xFF);
            rgb |= (uint32_t)(c0 + (steps ? div_round((long)i * (c1 - c0), steps) : 0)) << (8 * k);
        }
        const int minor = across ? y : x, major = across ? x : y;
        if (i > 0 && rgb == run.rgb && minor == run.minor) {
            run.last = major;
            continue;
        }
        if (i > 0) emit_run(run, state, z, clip, out, cap, written, st);
        run.minor = minor;
        run.first = run.last = major;
        run.rgb = rgb;
    }
    emit_run(run, state, z, clip, out, cap, written, st);
}

// A line or polyline of avail words: flat ones one colour word then points, gouraud ones a
// colour before every point; a polyline ends at a word with 5 in the top nibble of both halves.
static void build_line(const uint32_t *p, uint32_t code, uint32_t avail, const Gp0SceneEnv *e,
                       float dx, float dy, const SceneTri &base, float z, const Clip &clip,
                       SceneTri *out, int cap, int *written, Gp0SceneStats *st)
{
    SceneTri state = base;
    state.blend = blend_of(code, e->tpage);
    const int gouraud = code & 0x10, poly = code & 0x08;
    const uint32_t per = gouraud ? 2 : 1;
    Vtx prev = {0, 0, 0, 0, p[0] & 0xFFFFFF};
    uint32_t at = 0;
    for (int i = 0;; i++) {
        if (i >= 2 && !poly) break;
        if (i >= 2 && at < avail && (p[at] & 0xF000F000u) == 0x50005000u) break;
        const uint32_t need = i == 0 || gouraud ? per : 1;
        if (at + need > avail) break;
        Vtx v = prev;
        if (i == 0 || gouraud) v.rgb = p[at++] & 0xFFFFFF;
        const uint32_t xy = p[at++];
        v.x = (float)sign_extend11(xy & 0x7FF) + dx;
        v.y = (float)sign_extend11(xy >> 16 & 0x7FF) + dy;
        if (i > 0) build_segment(prev, v, state, z, clip, out, cap, written, st);
        prev = v;
    }
}

// One drawing packet of avail words into triangles at depth z.
static void build_packet(const uint32_t *p, uint32_t code, Kind kind, uint32_t avail,
                         Gp0SceneEnv *e, float z, SceneTri *out, int cap, int *written,
                         Gp0SceneStats *st)
{
    const int sx = e->has_screen ? e->screen_x : e->area_x;
    const int sy = e->has_screen ? e->screen_y : e->area_y;
    const float dx = (float)(e->ofs_x - sx), dy = (float)(e->ofs_y - sy);
    const Clip clip = clip_of(*e);
    SceneTri state;
    memset(&state, 0, sizeof state);
    const int raw = code & 0x01;
    const int textured = code & 0x04;
    const uint32_t first_rgb = raw && textured ? 0x808080u : p[0] & 0xFFFFFF;
    if (kind == K_POLY) {
        const int n = code & 0x08 ? 4 : 3, gouraud = code & 0x10;
        Vtx v[4];
        uint32_t at = 0, tpage = e->tpage, clut = 0;
        for (int i = 0; i < n; i++) {
            uint32_t rgb = first_rgb;
            if (i > 0 && gouraud) rgb = raw && textured ? 0x808080u : p[at] & 0xFFFFFF;
            if (i == 0 || gouraud) at++;
            const uint32_t xy = p[at++];
            v[i].x = (float)sign_extend11(xy & 0x7FF) + dx;
            v[i].y = (float)sign_extend11(xy >> 16 & 0x7FF) + dy;
            v[i].u = v[i].v = 0;
            if (textured) {
                const uint32_t uv = p[at++];
                v[i].u = (float)(uv & 0xFF);
                v[i].v = (float)(uv >> 8 & 0xFF);
                if (i == 0) clut = uv >> 16;
                if (i == 1) tpage = uv >> 16 & 0x7FF;
            }
            v[i].rgb = rgb;
        }
        if (textured) {
            set_texture(&state, tpage, clut);
            // A textured polygon's own page word becomes the draw mode, as on the console.
            e->tpage = (e->tpage & ~0x1FFu) | (tpage & 0x1FF);
        }
        state.blend = blend_of(code, textured ? tpage : e->tpage);
        emit(v[0], v[1], v[2], state, z, clip, out, cap, written, st);
        if (n == 4) emit(v[1], v[3], v[2], state, z, clip, out, cap, written, st);
        return;
    }
    if (kind == K_LINE) {
        build_line(p, code, avail, e, dx, dy, state, z, clip, out, cap, written, st);
        return;
    }
    // Sprites and rectangles.
    const uint32_t xy = p[1];
    const float x0 = (float)sign_extend11(xy & 0x7FF) + dx;
    const float y0 = (float)sign_extend11(xy >> 16 & 0x7FF) + dy;
    uint32_t at = 2;
    float u0 = 0, v0 = 0;
    if (textured) {
        const uint32_t uv = p[at++];
        u0 = (float)(uv & 0xFF);
        v0 = (float)(uv >> 8 & 0xFF);
        set_texture(&state, e->tpage, uv >> 16);
    }
    static const float SIZES[4] = {0, 1, 8, 16};
    float w = SIZES[code >> 3 & 3], h = w;
    if ((code >> 3 & 3) == 0) {
        w = (float)(p[at] & 0x3FF);
        h = (float)(p[at] >> 16 & 0x1FF);
    }
    state.blend = blend_of(code, e->tpage);
    // A flipped sprite steps its texels backwards from its first one: the pixel i across shows
    // u0 - i (wrapping in the page), so its right edge carries u0 - w.
    const float u1 = e->flip & 1 ? u0 - w : u0 + w, v1 = e->flip & 2 ? v0 - h : v0 + h;
    const Vtx tl = {x0, y0, u0, v0, first_rgb}, tr = {x0 + w, y0, u1, v0, first_rgb},
              bl = {x0, y0 + h, u0, v1, first_rgb}, br = {x0 + w, y0 + h, u1, v1, first_rgb};
    emit(tl, tr, bl, state, z, clip, out, cap, written, st);
    emit(tr, br, bl, state, z, clip, out, cap, written, st);
}

// Walks the chain; with out null only counts the drawing packets.
static int walk(const RefX_OTTag *first, size_t max_records, Gp0SceneEnv env, SceneTri *out,
                int cap, int total, Gp0SceneStats *st)
{
    const RefX_OTTag *end = RefX_OTTerminator();
    int written = 0, index = 0;
    size_t records = 0;
    for (const RefX_OTTag *r = first; r && r != end && records < max_records;
         r = r->next, records++) {
        const uint32_t *w = RefX_PacketWords(r);
        uint32_t len = r->len;
        uint32_t at = 0;
        // A run of environment words, or one primitive.
        while (at < len && classify(w[at] >> 24).kind == K_ENV) apply_env(w[at++], &env);
        if (at >= len) continue;
        const uint32_t code = w[at] >> 24;
        const Packet k = classify(code);
        if (k.kind == K_NONE || len - at < k.words) {
            st->skipped++;
            continue;
        }
        if (out) {
            // Evenly spaced over (0, 1): the first packet farthest, each next one step nearer.
            const float z = (float)(total - index) / (float)(total + 1);
            build_packet(w + at, code, k.kind, len - at, &env, z, out, cap, &written, st);
        }
        if (k.kind == K_LINE) st->lines++;
        index++;
    }
    st->records = (int)records;
    return out ? written : index;
}

int gp0_scene_build(const RefX_OTTag *first, size_t max_records, const Gp0SceneEnv *env,
                    SceneTri *out, int cap, Gp0SceneStats *stats)
{
    Gp0SceneEnv start;
    if (env)
        start = *env;
    else
        memset(&start, 0, sizeof start);
    Gp0SceneStats count_stats;
    memset(&count_stats, 0, sizeof count_stats);
    const int total = walk(first, max_records, start, nullptr, 0, 0, &count_stats);
    Gp0SceneStats st;
    memset(&st, 0, sizeof st);
    const int written = walk(first, max_records, start, out, cap, total, &st);
    st.packets = total;
    if (stats) *stats = st;
    return written;
}
