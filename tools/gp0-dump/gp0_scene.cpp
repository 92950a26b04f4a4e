// tools/gp0-dump/gp0_scene.cpp: GP0 packets to native scene triangles. Screen position = vertex
// + drawing offset - draw-area origin; polygons, sprites and rectangles are world triangles;
// semi-transparent packets take blend 1..4 for the console's modes 0..3; raw-texture packets are
// coloured 128; packets step nearer one by one, evenly over the stored depth, so the depth test
// keeps the console's painter order.
#include "tools/gp0-dump/gp0_scene.h"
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
    if (code >= 0x40 && code <= 0x5F) return {K_LINE, 0};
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
    case 0xE1: e->tpage = w & 0x7FF; break;
    case 0xE3:
        e->area_x = (int)(w & 0x3FF);
        e->area_y = (int)(w >> 10 & 0x1FF);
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

static void emit(const Vtx &a, const Vtx &b, const Vtx &c, const SceneTri &state, float z,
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

static int blend_of(uint32_t code, uint32_t tpage)
{
    return code & 0x02 ? (int)(tpage >> 5 & 3) + 1 : 0;
}

// One drawing packet into triangles at depth z.
static void build_packet(const uint32_t *p, uint32_t code, Kind kind, Gp0SceneEnv *e, float z,
                         SceneTri *out, int cap, int *written, Gp0SceneStats *st)
{
    const float dx = (float)(e->ofs_x - e->area_x), dy = (float)(e->ofs_y - e->area_y);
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
        emit(v[0], v[1], v[2], state, z, out, cap, written, st);
        if (n == 4) emit(v[1], v[3], v[2], state, z, out, cap, written, st);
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
    const Vtx tl = {x0, y0, u0, v0, first_rgb}, tr = {x0 + w, y0, u0 + w, v0, first_rgb},
              bl = {x0, y0 + h, u0, v0 + h, first_rgb},
              br = {x0 + w, y0 + h, u0 + w, v0 + h, first_rgb};
    emit(tl, tr, bl, state, z, out, cap, written, st);
    emit(tr, br, bl, state, z, out, cap, written, st);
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
        if (k.kind == K_LINE) {
            st->lines++;
            continue;
        }
        if (k.kind == K_NONE || len - at < k.words) {
            st->skipped++;
            continue;
        }
        if (out) {
            // Evenly spaced over (0, 1): the first packet farthest, each next one step nearer.
            const float z = (float)(total - index) / (float)(total + 1);
            build_packet(w + at, code, k.kind, &env, z, out, cap, &written, st);
        }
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
