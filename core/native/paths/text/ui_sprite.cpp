// core/native/paths/text/ui_sprite.cpp: the UI sprite path and the dormant text-sprite feature.
#include "core/native/paths/text/ui_sprite.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/host_flags.h"
#include "core/host/base/profiler.h"
#include "core/native/fbsnap.h"
#include "core/native/game_profile.h"
#include "core/native/native_scene.h"
#include "core/native/native_mod_services.h"
#include "core/native/native_settings.h"
#include "core/native/paths/path_camera.h"
#include "core/native/subtick_view.h"
#include "core/runtime/dispatch.h"
#include "core/runtime/feature_modules.h"
#include "core/runtime/memory.h"
#include "core/runtime/sdk_gpu.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_cpu.h"
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Turns the game's own 2D primitives into triangles of the native scene. The hook on the add
// routines sorts each primitive into a claim type and queues its address with a hash; a release,
// caused by the game's draw call, a frame change or one of the two scene callbacks, reads the
// primitives again, emits them and ranks them by their place in the ordering tables. Queue order
// matters, since a draw-mode claim sets the texture page and blend mode for the untextured shapes
// and sprites after it. The text-sprite hook skips the queue and emits what its routine has just
// written. The remaining code keeps counts and prints them when a switch asks.
struct Claim {
    uint32_t addr, hash;
    uint8_t zero[8];
    uint32_t word; // the first vertex at claim
    uint32_t led;  // the led frame it was claimed in (host_led_picture), 0 for none
    uint8_t type;
};
// What a release leaves for the later check. The hash is the one taken at release, not at claim,
// so a mismatch means a change after the triangles were made. The two words are the first vertex
// at claim and at release.
struct Fed {
    uint32_t addr, hash, claim_word, release_word;
    uint8_t type;
};
// Ranks start at 1 because rank_of returns 0 for a primitive that was not met.
struct RankEntry {
    uint32_t addr, rank;
};
// n counts primitives and points counts vertices; the extent means something only once points is
// above 0.
struct Box {
    uint32_t n, points;
    float x0, x1, y0, y1;
};

enum BoxKind { BOX_FT4, BOX_BAR, BOX_PANEL, BOX_LINE, BOX_SPRT, BOX_FADE, BOX_POLYG, BOX_KINDS };
const char *const BOX_NAMES[BOX_KINDS] = {"ft4", "bar", "panel", "line", "sprt", "fade", "polyg"};
enum SemiKind { SEMI_SPRT, SEMI_FT4, SEMI_F4, SEMI_G, SEMI_LINE, SEMI_KINDS };
const char *const SEMI_NAMES[SEMI_KINDS] = {"sprt", "ft4", "f4", "g", "line"};

struct Blend {
    int32_t cls, alpha;
};
// Indexed by the console's two-bit semi-transparency mode. Mode 0 averages picture and primitive,
// hence alpha 128; the others take 255. Textured shapes use only cls from here.
const Blend BLEND[4] = {{1, 128}, {2, 255}, {3, 255}, {4, 255}};

struct Switches {
    int read;
    int census, trace, ring_probe, text_census;
    long bbox_frame; // -1 off
    long xy3_frame;  // -1 off
};

struct UiState {
    CPUState *cpu; // saved at the first hook call
    int callbacks_set;
    int annotated;
    int hook_busy, clear_busy, inside_clear;
    uint32_t tpage, abr;
    // Extent of this frame's backdrop panel, gathered by panel_match and read by panel_border. It
    // counts only while frame equals the current frame.
    struct {
        uint32_t frame;
        int seen;
        int32_t xmin, xmax, ybot;
    } panel;
    Claim queue[UI_SPRITE_QUEUE_MAX];
    uint32_t queue_len;
    // The frame that every claim in the queue belongs to; claim() releases the old queue before it
    // changes this.
    uint32_t batch_frame;
    Fed fed[UI_SPRITE_FED_MAX];
    // fed_count grows by whole releases, fed_stored only by the records that found room, so the
    // first can be larger.
    uint32_t fed_stored, fed_count;
    RankEntry ranks[UI_SPRITE_RANK_MAX];
    uint32_t rank_count;
    // Sorted by address during ranking; prim_ranked runs parallel to it by index.
    uint32_t prims[UI_SPRITE_PRIMS_MAX];
    uint8_t prim_ranked[UI_SPRITE_PRIMS_MAX];
    UiSpriteStats st;
    // Census state.
    uint32_t census_frame; // frame of the last totals line
    int census_started;
    uint32_t hook_frame;
    int hook_frame_set;
    uint32_t unclaimed[256];
    uint32_t semi[SEMI_KINDS][4];
    uint32_t frame_splits;
    uint32_t uv_frame, uv_tris, uv_edge;
    Box boxes[BOX_KINDS];        // the TINDREL_UISPRITE_BBOX frame's
    uint32_t kind_totals[BOX_KINDS]; // every frame's, for the census
    int bbox_printed;
    uint32_t backdrop_presents;
    int exit_line;
    // The profiler's id plus one, so that the zeroed state means no id has been asked for yet.
    int prof_id_p1;
};
UiState s_ui;
Switches s_sw;

struct TextSprtState {
    FeatureHook hooks[4];
    int built;
    int busy;
    uint32_t chains, glyphs, bytes;
    uint32_t census_frame;
    int census_started;
};
TextSprtState s_ts;
FeatureHook s_hooks[4];

void read_switches(void)
{
    // The switches are read once, at first use; only the test reset makes them be read again.
    if (s_sw.read) return;
    s_sw.read = 1;
    s_sw.census = env_switch_on(ENV_UISPRITE_CENSUS);
    s_sw.trace = env_switch_on(ENV_UISPRITE_TRACE);
    s_sw.ring_probe = env_switch_on(ENV_OT_RING_PROBE);
    s_sw.text_census = env_switch_on(ENV_TEXT_SPRT_CENSUS);
    s_sw.bbox_frame = env_switch_int(ENV_UISPRITE_BBOX, -1);
    s_sw.xy3_frame = env_switch_int(ENV_XY3_PROBE, -1);
}

uint32_t rd32(CPUState *cpu, uint32_t addr)
{
    return cpu->read32(cpu, addr);
}

// A primitive the hook may read: a KSEG address whose 40 bytes map.
int readable(uint32_t p)
{
    // The top bit makes the address negative as a signed number. Ten words are required even of a
    // short primitive, because the hash reads that many.
    return (int32_t)p < 0 && psx_guest_ptr(p) && psx_guest_ptr(p + 39);
}

void box_add(int kind, float x, float y)
{
    // Extents are gathered for the one frame asked for; -1 turns this off.
    if (s_sw.bbox_frame < 0 || (long)tindrel_frame != s_sw.bbox_frame) return;
    Box &b = s_ui.boxes[kind];
    // The first point sets both ends, so the zeros left in a fresh box do not pull the extent
    // towards the origin.
    if (b.points++ == 0) {
        b.x0 = b.x1 = x;
        b.y0 = b.y1 = y;
    }
    b.x0 = std::min(b.x0, x);
    b.x1 = std::max(b.x1, x);
    b.y0 = std::min(b.y0, y);
    b.y1 = std::max(b.y1, y);
}
void box_count(int kind)
{
    // The census total counts in every frame, the box's own n only in the frame asked for.
    s_ui.kind_totals[kind]++;
    if (s_sw.bbox_frame >= 0 && (long)tindrel_frame == s_sw.bbox_frame) s_ui.boxes[kind].n++;
}
void box_tris(int kind, const SceneTri *t, int n)
{
    for (int i = 0; i < n; i++)
        for (const SceneVertex &v : t[i].v) box_add(kind, v.x, v.y);
    box_count(kind);
}

void semi_count(int kind, uint32_t abr)
{
    s_ui.semi[kind][abr & 3]++;
}

float s16_lo(uint32_t w)
{
    // Coordinates are signed halves of a word: 0xFFF0 is -16, not 65520.
    return (float)(int16_t)(w & 0xFFFF);
}
float s16_hi(uint32_t w)
{
    return (float)(int16_t)(w >> 16);
}

// ---- Emission ----

void add_tris(const SceneTri *t, int n, int32_t category, int32_t kind)
{
    for (int i = 0; i < n; i++) native_scene_add_tri(&t[i], category, kind);
}

// The console's affine gradients in 8.24 fixed point for one triangle; returns 0 for A = 0.
struct Gradient {
    int64_t dudx, dudy, dvdx, dvdy, u0, v0;
    double ox, oy;
};
int gradient(const SceneTri &t, Gradient *g)
{
    // Positions are rounded before the gradients are taken, as the fixed-point steps are worked
    // out from whole pixels.
    double x[3], y[3];
    int64_t u[3], v[3];
    for (int i = 0; i < 3; i++) {
        x[i] = std::nearbyint(t.v[i].x);
        y[i] = std::nearbyint(t.v[i].y);
        u[i] = (int64_t)std::lround(t.v[i].u);
        v[i] = (int64_t)std::lround(t.v[i].v);
    }
    const int64_t X0 = (int64_t)x[0], X1 = (int64_t)x[1], X2 = (int64_t)x[2];
    const int64_t Y0 = (int64_t)y[0], Y1 = (int64_t)y[1], Y2 = (int64_t)y[2];
    // Twice the signed area. Zero means the corners lie on a line, where no gradient exists and
    // the division below would fail.
    const int64_t A = (X1 - X0) * (Y2 - Y1) - (Y1 - Y0) * (X2 - X1);
    if (A == 0) return 0;
    auto ddx = [&](const int64_t *c) {
        // Divides with 12 fractional bits and then shifts to 24, so the low 12 bits stay zero;
        // dividing at full precision would give other texels. For corners (0,0), (16,0), (0,16)
        // with u 0, 16, 0, A is 256 and the step is 4096 * 4096, exactly one texel a pixel.
        return ((((Y2 - Y1) * (c[1] - c[0]) - (Y1 - Y0) * (c[2] - c[1])) * 4096) / A) * 4096;
    };
    auto ddy = [&](const int64_t *c) {
        return ((((X1 - X0) * (c[2] - c[1]) - (X2 - X1) * (c[1] - c[0])) * 4096) / A) * 4096;
    };
    g->dudx = ddx(u);
    g->dudy = ddy(u);
    g->dvdx = ddx(v);
    g->dvdy = ddy(v);
    // Picks the leftmost corner as the point the gradients start from.
    int o;
    if (X0 < X1)
        o = X2 < X0 ? 2 : 0;
    else
        o = X1 < X2 ? 1 : 2;
    // Starts half a texel in (0x800000 is 0.5 in 8.24), so a later cut to whole texels rounds to
    // the nearest.
    g->u0 = u[o] * (1 << 24) + 0x800000;
    g->v0 = v[o] * (1 << 24) + 0x800000;
    g->ox = x[o];
    g->oy = y[o];
    return 1;
}

// Rounds the corners and makes their UVs the console's: the gradients evaluated at each
// corner's pixel centre offset.
void exact_uvs(SceneTri &t)
{
    Gradient g;
    for (SceneVertex &v : t.v) {
        v.x = (float)std::nearbyint(v.x);
        v.y = (float)std::nearbyint(v.y);
    }
    // A triangle without area keeps its own UVs, but its corners are already rounded.
    if (!gradient(t, &g)) return;
    // k brings 8.24 back to texels. The bias lifts values a little above a texel's edge, so float
    // error in the interpolation does not drop them into the texel before.
    const double k = 1.0 / 16777216.0, bias = 1.0 / 8192.0;
    for (SceneVertex &v : t.v) {
        // The half pixel makes interpolation at a pixel's centre give the fixed-point value of
        // that whole pixel. With one texel a pixel and u 0 at x 0, the corner gets 0 plus the
        // bias, and the centre at 0.5 gets 0.5 plus the bias, which is texel 0.
        const double dx = v.x - 0.5 - g.ox, dy = v.y - 0.5 - g.oy;
        v.u = (float)(((double)g.u0 + (double)g.dudx * dx + (double)g.dudy * dy) * k + bias);
        v.v = (float)(((double)g.v0 + (double)g.dvdx * dx + (double)g.dvdy * dy) * k + bias);
    }
}

// The census's edge scan: the fixed-point and the float UVs at the leftmost and rightmost pixel
// of each row.
void uv_edge_scan(const SceneTri &t)
{
    // The counts of a frame are printed when the first triangle of another frame arrives.
    if (s_ui.uv_frame != tindrel_frame) {
        if (s_ui.uv_tris)
            fprintf(stderr, "[census f=%u UI-UVEDGE] tris=%u edge=%u\n", s_ui.uv_frame, s_ui.uv_tris,
                    s_ui.uv_edge);
        s_ui.uv_frame = tindrel_frame;
        s_ui.uv_tris = s_ui.uv_edge = 0;
    }
    s_ui.uv_tris++;
    Gradient g;
    if (!gradient(t, &g)) return;
    const SceneVertex *v = t.v;
    const double area = (v[1].x - v[0].x) * (v[2].y - v[0].y) - (v[2].x - v[0].x) * (v[1].y - v[0].y);
    if (area == 0) return;
    // Barycentric weights of a point, left in b for the caller. Points exactly on an edge count as
    // inside.
    auto inside = [&](double px, double py, double *b) {
        b[1] = ((px - v[0].x) * (v[2].y - v[0].y) - (v[2].x - v[0].x) * (py - v[0].y)) / area;
        b[2] = ((v[1].x - v[0].x) * (py - v[0].y) - (px - v[0].x) * (v[1].y - v[0].y)) / area;
        b[0] = 1 - b[1] - b[2];
        return b[0] >= 0 && b[1] >= 0 && b[2] >= 0;
    };
    // Compares the texel reached by the fixed-point steps with the one from interpolating the
    // corners' float UVs, in both directions.
    auto differs = [&](int px, int py, const double *b) {
        const int64_t fu = (g.u0 + g.dudx * (px - (int64_t)g.ox) + g.dudy * (py - (int64_t)g.oy)) >> 24;
        const int64_t fv = (g.v0 + g.dvdx * (px - (int64_t)g.ox) + g.dvdy * (py - (int64_t)g.oy)) >> 24;
        const double u = b[0] * v[0].u + b[1] * v[1].u + b[2] * v[2].u;
        const double w = b[0] * v[0].v + b[1] * v[1].v + b[2] * v[2].v;
        return fu != (int64_t)std::floor(u) || fv != (int64_t)std::floor(w);
    };
    const int x0 = (int)std::floor(std::min({v[0].x, v[1].x, v[2].x}));
    const int x1 = (int)std::ceil(std::max({v[0].x, v[1].x, v[2].x}));
    const int y0 = (int)std::floor(std::min({v[0].y, v[1].y, v[2].y}));
    const int y1 = (int)std::ceil(std::max({v[0].y, v[1].y, v[2].y}));
    // Keeps this pixel by pixel scan from running long on a huge triangle; such a one is counted
    // in uv_tris but not tested.
    if (x1 - x0 > 1024 || y1 - y0 > 1024) return;
    for (int py = y0; py < y1; py++) {
        int left = -1, right = -1;
        double bl[3] = {}, br[3] = {}, b[3];
        for (int px = x0; px < x1; px++) {
            if (!inside(px + 0.5, py + 0.5, b)) continue;
            // b is overwritten at the next pixel, so the weights of both ends are copied out.
            if (left < 0) {
                left = px;
                memcpy(bl, b, sizeof b);
            }
            right = px;
            memcpy(br, b, sizeof b);
        }
        if (left < 0) continue;
        // The ends of a row are where the two methods are most likely to part. One difference is
        // enough: the triangle counts once and the scan stops.
        if (differs(left, py, bl) || differs(right, py, br)) {
            s_ui.uv_edge++;
            return;
        }
    }
}

// Both triangles of a textured quad: a captured framebuffer image, else exact UVs; a blended
// quad goes as an opaque copy under mode 1 and itself under mode 2.
void emit_textured_quad(SceneTri t[2])
{
    // The UV range is taken over both triangles, so that the captured image is matched against the
    // whole quad.
    float umin = t[0].v[0].u, umax = umin, vmin = t[0].v[0].v, vmax = vmin;
    for (int i = 0; i < 2; i++)
        for (const SceneVertex &v : t[i].v) {
            umin = std::min(umin, v.u);
            umax = std::max(umax, v.u);
            vmin = std::min(vmin, v.v);
            vmax = std::max(vmax, v.v);
        }
    float su = 1, sv = 1, ou = 0, ov = 0;
    const int32_t image = fbsnap_match_quad(t[0].tpage_x, t[0].tpage_y, t[0].bpp, (int32_t)umin,
                                            (int32_t)vmin, (int32_t)umax, (int32_t)vmax, &su, &sv,
                                            &ou, &ov);
    // A match makes the quad sample the captured image: its number goes into tpage_x, the depth
    // becomes 32 bits, and the UVs are scaled and shifted by what the match returned. Such a quad
    // leaves here and gets neither exact UVs nor the split below.
    if (image >= 0) {
        for (int i = 0; i < 2; i++) {
            t[i].tpage_x = image;
            t[i].tpage_y = t[i].clut_x = t[i].clut_y = 0;
            t[i].bpp = 32;
            for (SceneVertex &v : t[i].v) {
                v.u = v.u * su + ou;
                v.v = v.v * sv + ov;
            }
        }
        native_scene_set_mode(0);
        add_tris(t, 2, SCENE_CAT_HUD, SCENE_KIND_CARRY);
        return;
    }
    for (int i = 0; i < 2; i++) {
        exact_uvs(t[i]);
        if (s_sw.census) uv_edge_scan(t[i]);
    }
    // Class 1, the averaging blend, is not split. A quad in semi-transparency mode 1 has class 2,
    // so it adds four triangles: two opaque under mode 1, then two blended under mode 2.
    if (t[0].blend >= 2) {
        SceneTri copy[2] = {t[0], t[1]};
        copy[0].blend = copy[1].blend = 0;
        native_scene_set_mode(1);
        add_tris(copy, 2, SCENE_CAT_HUD, SCENE_KIND_CARRY);
        native_scene_set_mode(2);
        add_tris(t, 2, SCENE_CAT_HUD, SCENE_KIND_CARRY);
        s_ui.st.splits++;
        s_ui.frame_splits++;
    } else {
        add_tris(t, 2, SCENE_CAT_HUD, SCENE_KIND_CARRY);
    }
    // The mode is the scene's state, not the triangle's, so it is put back for whoever adds
    // triangles next.
    native_scene_set_mode(0);
}

void set_vertex(SceneVertex &v, float x, float y, float u, float w, uint32_t rgba)
{
    // Clears the fields not set here, since callers pass uninitialised corners.
    v = {};
    v.x = x;
    v.y = y;
    v.u = u;
    v.v = w;
    v.rgba = rgba;
}

// The quad split (0, 1, 2) and (1, 3, 2) of four corners into t.
void split_quad(const SceneTri &base, const SceneVertex c[4], SceneTri t[2])
{
    // The base carries texture and blend state to both halves. The corners come in the console's
    // order: top left, top right, bottom left, bottom right.
    t[0] = base;
    t[1] = base;
    t[0].v[0] = c[0];
    t[0].v[1] = c[1];
    t[0].v[2] = c[2];
    t[1].v[0] = c[1];
    t[1].v[1] = c[3];
    t[1].v[2] = c[2];
}

void textured_state(SceneTri &t, uint32_t tpage, uint32_t clut)
{
    // Shared by quads and sprites; blend is left to the caller because it depends on the
    // primitive's code.
    TexPageInfo ti;
    path_tpage_decode(tpage, clut, 0, &ti);
    t.textured = 1;
    t.tpage_x = ti.tpage_x;
    t.tpage_y = ti.tpage_y;
    t.clut_x = ti.clut_x;
    t.clut_y = ti.clut_y;
    t.bpp = ti.bpp;
}

void emit_ft4(CPUState *cpu, uint32_t p)
{
    uint32_t w[10];
    // Starts at 1: word 0 is the list link, not drawing data, and stays unset in w.
    for (int i = 1; i < 10; i++) w[i] = rd32(cpu, p + 4u * i);
    const uint32_t code = w[1] >> 24;
    // The palette sits in the upper half of the first UV word and the texture page in that of the
    // second, so a textured quad does not depend on the current draw mode.
    const uint32_t tpage = w[5] >> 16, clut = w[3] >> 16;
    const uint32_t rgba = (w[1] & 0xFFFFFFu) | 0xFF000000u;
    SceneTri base = {};
    textured_state(base, tpage, clut);
    const uint32_t abr = (tpage >> 5) & 3;
    // Bit 1 of the code asks for blending: 0x2C is opaque, 0x2E is blended.
    base.blend = (code & 2) ? BLEND[abr].cls : 0;
    // Positions and UVs alternate from word 2 on, in corner order.
    const int vw[4] = {2, 4, 6, 8}, uw[4] = {3, 5, 7, 9};
    SceneVertex c[4];
    for (int i = 0; i < 4; i++)
        set_vertex(c[i], s16_lo(w[vw[i]]), s16_hi(w[vw[i]]), (float)(w[uw[i]] & 0xFF),
                   (float)((w[uw[i]] >> 8) & 0xFF), rgba);
    SceneTri t[2];
    split_quad(base, c, t);
    if (code & 2) semi_count(SEMI_FT4, abr);
    emit_textured_quad(t);
    box_tris(BOX_FT4, t, 2);
    s_ui.st.fed++;
}

void emit_sprt(CPUState *cpu, uint32_t p, uint32_t tpage, uint32_t abr)
{
    const uint32_t w1 = rd32(cpu, p + 4), w2 = rd32(cpu, p + 8), w3 = rd32(cpu, p + 12),
                   w4 = rd32(cpu, p + 16);
    const float x = s16_lo(w2), y = s16_hi(w2);
    const float wd = (float)(w4 & 0xFFFF), ht = (float)(w4 >> 16);
    // An empty sprite leaves before it is counted as fed.
    if (wd == 0 || ht == 0) return;
    const uint32_t code = w1 >> 24;
    const float u = (float)(w3 & 0xFF), v = (float)((w3 >> 8) & 0xFF);
    // Bit 0 of the code means the texture is drawn unshaded; 0x80 in each channel is the console's
    // neutral colour, so the result is the same.
    const uint32_t rgba = (code & 1) ? 0xFF808080u : (w1 & 0xFFFFFFu) | 0xFF000000u;
    SceneTri base = {};
    // A sprite names its palette but not its texture page; that comes from the caller, which has
    // it from the last draw mode.
    textured_state(base, tpage, w3 >> 16);
    base.blend = (code & 2) ? BLEND[abr & 3].cls : 0;
    SceneVertex c[4];
    set_vertex(c[0], x, y, u, v, rgba);
    set_vertex(c[1], x + wd, y, u + wd, v, rgba);
    set_vertex(c[2], x, y + ht, u, v + ht, rgba);
    set_vertex(c[3], x + wd, y + ht, u + wd, v + ht, rgba);
    SceneTri t[2];
    split_quad(base, c, t);
    if (code & 2) semi_count(SEMI_SPRT, abr);
    emit_textured_quad(t);
    box_tris(BOX_SPRT, t, 2);
    s_ui.st.fed++;
    s_ui.st.sprites++;
}

// x pushed away from the screen's centre by the Hor+ factor.
float widen_x(float x, float k)
{
    // 256 is the middle of the 512 wide screen. The extra 4 pixels outwards cover what the
    // rounding towards zero could leave open at the edges. With k 4/3, x 0 becomes -89 and x 512
    // becomes 601, while 256 stays.
    const double d = x - 256.0;
    if (d == 0) return 256.0f;
    return (float)(std::trunc(d * k + (d > 0 ? 4.0 : -4.0)) + 256.0);
}

void emit_flat_quad(CPUState *cpu, uint32_t p, uint8_t type)
{
    const uint32_t w1 = rd32(cpu, p + 4);
    float x[4], y[4];
    for (int i = 0; i < 4; i++) {
        const uint32_t w = rd32(cpu, p + 8 + 4u * i);
        x[i] = s16_lo(w);
        y[i] = s16_hi(w);
    }
    int32_t category, cls, alpha, widen = 0, box;
    if (type == UI_CLAIM_F4) {
        // An opaque rectangle that spans the screen is taken for a bar and widened; a narrower one
        // is a panel and keeps its place. From 0 to 512 is a bar, from 16 to 496 a panel.
        const float width = *std::max_element(x, x + 4) - *std::min_element(x, x + 4);
        if (width < 512) {
            category = SCENE_CAT_HUDPANEL;
            alpha = 255;
            cls = 1;
            box = BOX_PANEL;
        } else {
            category = SCENE_CAT_OVERLAY;
            alpha = 255;
            cls = 0;
            widen = 1;
            box = BOX_BAR;
        }
    } else {
        // Flat shapes carry no blend mode of their own, so the one set by the last draw-mode claim
        // applies.
        semi_count(SEMI_F4, s_ui.abr);
        category = SCENE_CAT_HUDPANEL;
        alpha = BLEND[s_ui.abr].alpha;
        cls = BLEND[s_ui.abr].cls;
        box = BOX_PANEL;
    }
    const float k = native_widen_factor();
    // The factor is applied only above 1, so bars are never narrowed.
    if (widen && k > 1)
        for (float &xi : x) xi = widen_x(xi, k);
    const uint32_t rgba = (uint32_t)alpha << 24 | (w1 & 0xFFFFFFu);
    SceneTri base = {};
    base.blend = cls;
    SceneVertex c[4];
    for (int i = 0; i < 4; i++) set_vertex(c[i], x[i], y[i], 0, 0, rgba);
    SceneTri t[2];
    split_quad(base, c, t);
    add_tris(t, 2, category, SCENE_KIND_DEFAULT);
    box_tris(box, t, 2);
    s_ui.st.fed++;
}

// A line of width 1 as two triangles, half a pixel longer at both ends.
void emit_line(float x0, float y0, float x1, float y1, uint32_t c0, uint32_t c1, int32_t cls,
               int32_t category)
{
    // Moves both ends to their pixels' centres. A line from (10,20) to (20,20) then covers x 10 to
    // 21 and y 20 to 21, eleven whole pixels, with both end pixels included as on the console.
    x0 += 0.5f;
    y0 += 0.5f;
    x1 += 0.5f;
    y1 += 0.5f;
    const float dx = std::fabs(x1 - x0), dy = std::fabs(y1 - y0);
    float sx, sy, ex, ey, tx = 0, ty = 0;
    // The longer axis decides: the line is lengthened along it and given its width across the
    // other, so steep and flat lines look equally thin.
    if (dx >= dy) {
        const float dir = x1 >= x0 ? 1.0f : -1.0f;
        // How far the other axis moves in half a pixel, so the lengthened ends stay on the line.
        // The floor of 1 avoids dividing by zero when both ends are the same; that line becomes a
        // square of one pixel.
        const float step = (y1 - y0) / std::max(dx, 1.0f) * 0.5f;
        sx = x0 - 0.5f * dir;
        sy = y0 - step;
        ex = x1 + 0.5f * dir;
        ey = y1 + step;
        ty = 0.5f;
    } else {
        const float dir = y1 >= y0 ? 1.0f : -1.0f;
        const float step = (x1 - x0) / std::max(dy, 1.0f) * 0.5f;
        sy = y0 - 0.5f * dir;
        sx = x0 - step;
        ey = y1 + 0.5f * dir;
        ex = x1 + step;
        tx = 0.5f;
    }
    SceneTri base = {};
    base.blend = cls;
    SceneVertex c[4];
    set_vertex(c[0], sx - tx, sy - ty, 0, 0, c0);
    set_vertex(c[1], sx + tx, sy + ty, 0, 0, c0);
    set_vertex(c[2], ex - tx, ey - ty, 0, 0, c1);
    set_vertex(c[3], ex + tx, ey + ty, 0, 0, c1);
    SceneTri t[2];
    split_quad(base, c, t);
    add_tris(t, 2, category, SCENE_KIND_CARRY);
    box_tris(BOX_LINE, t, 2);
    s_ui.st.fed++;
}

void emit_poly_g(CPUState *cpu, uint32_t p)
{
    const uint32_t w1 = rd32(cpu, p + 4);
    const uint32_t code = w1 >> 24;
    // Bit 3 of the code tells a quad from a triangle.
    const int n = (code & 8) ? 4 : 3;
    int32_t category = SCENE_CAT_HUD, cls = 0, alpha = 255;
    // A blended shape goes into the panel category with the current draw mode's class and alpha;
    // an opaque one stays with the plain HUD items.
    if (code & 2) {
        semi_count(SEMI_G, s_ui.abr);
        category = SCENE_CAT_HUDPANEL;
        cls = BLEND[s_ui.abr].cls;
        alpha = BLEND[s_ui.abr].alpha;
    }
    SceneVertex c[4];
    for (int i = 0; i < n; i++) {
        // Colour and position alternate, 8 bytes a corner. The first colour word also holds the
        // code in its top byte, which the mask removes.
        const uint32_t col = rd32(cpu, p + 4 + 8u * i), xy = rd32(cpu, p + 8 + 8u * i);
        set_vertex(c[i], s16_lo(xy), s16_hi(xy), 0, 0, (uint32_t)alpha << 24 | (col & 0xFFFFFFu));
    }
    SceneTri base = {};
    base.blend = cls;
    SceneTri t[2];
    int count = 1;
    if (n == 4) {
        split_quad(base, c, t);
        count = 2;
    } else {
        // A triangle fills only t[0]; count keeps the unset second one from being added.
        t[0] = base;
        for (int i = 0; i < 3; i++) t[0].v[i] = c[i];
    }
    add_tris(t, count, category, SCENE_KIND_CARRY);
    box_tris(BOX_POLYG, t, count);
    s_ui.st.fed++;
}

void emit_claim(CPUState *cpu, const Claim &c)
{
    // The contents are read now and not at claim, so changes the game made in between are drawn.
    // The type stays the one decided at claim.
    const uint32_t p = c.addr;
    const uint32_t w1 = rd32(cpu, p + 4);
    switch (c.type) {
    case UI_CLAIM_FT4:
        emit_ft4(cpu, p);
        break;
    case UI_CLAIM_PANEL:
        // The backdrop panel adds no triangles; its colour goes to the scene as the freeze word
        // instead.
        native_scene_set_freeze_word((int)(w1 & 0xFF), (int)((w1 >> 8) & 0xFF),
                                     (int)((w1 >> 16) & 0xFF), 0);
        s_ui.st.fed++;
        break;
    case UI_CLAIM_MODE:
        // Draws nothing, but holds for the claims after it and stays set across releases until the
        // next such claim.
        s_ui.tpage = w1 & 0x7FF;
        s_ui.abr = (w1 >> 5) & 3;
        break;
    case UI_CLAIM_F4:
    case UI_CLAIM_F4_SEMI:
        emit_flat_quad(cpu, p, c.type);
        break;
    case UI_CLAIM_LINE_G: {
        // The shaded line holds colour, position, colour, position; its first colour shares the
        // word with the code.
        const uint32_t v0 = rd32(cpu, p + 8), c1 = rd32(cpu, p + 12), v1 = rd32(cpu, p + 16);
        emit_line(s16_lo(v0), s16_hi(v0), s16_lo(v1), s16_hi(v1), (w1 & 0xFFFFFFu) | 0xFF000000u,
                  (c1 & 0xFFFFFFu) | 0xFF000000u, 0, SCENE_CAT_HUD);
        break;
    }
    case UI_CLAIM_SPRT:
        emit_sprt(cpu, p, s_ui.tpage, s_ui.abr);
        break;
    case UI_CLAIM_POLY_G:
        emit_poly_g(cpu, p);
        break;
    case UI_CLAIM_LINE_F: {
        // One colour for both ends, so the second position follows the first directly.
        const uint32_t v0 = rd32(cpu, p + 8), v1 = rd32(cpu, p + 12);
        int32_t cls = 0, alpha = 255, category = SCENE_CAT_HUD;
        if ((w1 >> 24) & 2) {
            semi_count(SEMI_LINE, s_ui.abr);
            cls = BLEND[s_ui.abr].cls;
            alpha = BLEND[s_ui.abr].alpha;
            category = SCENE_CAT_HUDPANEL;
        }
        const uint32_t rgba = (uint32_t)alpha << 24 | (w1 & 0xFFFFFFu);
        emit_line(s16_lo(v0), s16_hi(v0), s16_lo(v1), s16_hi(v1), rgba, rgba, cls, category);
        break;
    }
    default:
        break;
    }
}

// ---- Ranking by the ordering-table chains ----

uint32_t rank_of(uint32_t prim)
{
    // A binary search, so it works only after rank_by_chains has sorted the ranks by address.
    const RankEntry *e = std::lower_bound(
        s_ui.ranks, s_ui.ranks + s_ui.rank_count, prim,
        [](const RankEntry &r, uint32_t a) { return r.addr < a; });
    return e != s_ui.ranks + s_ui.rank_count && e->addr == prim ? e->rank : 0;
}

bool ram_word(uint32_t addr)
{
    // The 2 MB of main memory at its cached address, word aligned. Links and table pointers are
    // checked with this before they are followed.
    return addr >= 0x80000000u && addr <= 0x801FFFFCu && !(addr & 3);
}

// len is also the budget of a walk: calls that share one ChainWalk share the node limit.
struct ChainWalk {
    int len, hits, added;
};

// Ranks the n collected primitives met on the list from node, in its order, until the end mark,
// a bad link, the node stop (when non-zero) or UI_SPRITE_WALK_MAX nodes of the walk.
void walk_list(CPUState *cpu, uint32_t node, uint32_t stop, int n, ChainWalk *w)
{
    // The limit ends the walk even when damaged links form a loop.
    while (w->len < (int)UI_SPRITE_WALK_MAX) {
        w->len++;
        const uint32_t *at = std::lower_bound(s_ui.prims, s_ui.prims + n, node);
        if (at != s_ui.prims + n && *at == node) {
            w->hits++;
            uint8_t &ranked = s_ui.prim_ranked[at - s_ui.prims];
            // The first meeting settles the rank; a primitive met again in an older list counts as
            // a hit but keeps its place.
            if (s_ui.rank_count < UI_SPRITE_RANK_MAX && !ranked) {
                ranked = 1;
                s_ui.ranks[s_ui.rank_count] = {node, s_ui.rank_count + 1};
                s_ui.rank_count++;
                w->added++;
            }
        }
        // Tested after the node is handled, so the stop node itself is ranked. A stop of 0 matches
        // nothing, as node addresses have the top bit set.
        if (node == stop) break;
        // The low 24 bits are the next address without its top byte, and all ones end the list.
        // The mask also removes the packet's length in the top byte.
        const uint32_t link = rd32(cpu, node) & 0xFFFFFFu;
        if (link == 0xFFFFFFu || link > 0x1FFFFCu || (link & 3)) break;
        node = link | 0x80000000u;
    }
}

// The table the game is filling, in the order DrawOTag will walk it: entries from the last
// down, each from its first packet to its last. A release at the frame's end comes before the
// game submits that table, so no chain of the ring holds this frame's primitives yet.
void walk_current_table(CPUState *cpu, int n, ChainWalk *w)
{
    const GameProfile &gp = game_profile();
    if (!ram_word(gp.ot_pointer) || !gp.ot_entries) return;
    const uint32_t table = rd32(cpu, gp.ot_pointer);
    // Checks the table's last word before any is read; the sum is done in 64 bits so that a large
    // entry count cannot wrap round.
    if (!ram_word(table) || (uint64_t)table + 8ull * gp.ot_entries - 4 > 0x801FFFFCull) return;
    for (uint32_t e = gp.ot_entries; e-- > 0 && w->len < (int)UI_SPRITE_WALK_MAX;) {
        // An entry is two words, the last packet and then the first. An entry without packets
        // fails the address test and is passed over.
        const uint32_t last = rd32(cpu, table + 8 * e), first = rd32(cpu, table + 8 * e + 4);
        if (ram_word(last) && ram_word(first)) walk_list(cpu, first, last, n, w);
    }
}

void rank_by_chains(CPUState *cpu, int *chain_out)
{
    const int n = native_scene_collect_prims(s_ui.prims, (int)UI_SPRITE_PRIMS_MAX);
    // walk_list looks each node up by binary search, so this sort must come before any walk.
    std::sort(s_ui.prims, s_ui.prims + n);
    memset(s_ui.prim_ranked, 0, (size_t)n);
    s_ui.rank_count = 0;
    // The current table goes first: what it ranks cannot be moved by the older lists below.
    ChainWalk current = {};
    walk_current_table(cpu, n, &current);
    int chain = current.len;
    if (s_sw.ring_probe)
        fprintf(stderr, "[otring f=%u] slot=%d base=%08X len=%d hits=%d added=%d\n", tindrel_frame,
                -1, game_profile().ot_pointer, current.len, current.hits, current.added);
    for (int slot = 7; slot >= 0; slot--) {
        const uint32_t base = thunk_recent_ot(slot);
        if (!ram_word(base)) continue;
        // Each recent table starts with its own node budget, whereas the entries of the current
        // table share one.
        ChainWalk w = {};
        walk_list(cpu, base, 0, n, &w);
        chain += w.len;
        if (s_sw.ring_probe)
            fprintf(stderr, "[otring f=%u] slot=%d base=%08X len=%d hits=%d added=%d\n",
                    tindrel_frame, slot, base, w.len, w.hits, w.added);
    }
    // The ranks were stored in drawing order; sorting by address makes them searchable while each
    // entry keeps its number. A primitive met second may come first in the array and still has
    // rank 2.
    std::sort(s_ui.ranks, s_ui.ranks + s_ui.rank_count,
              [](const RankEntry &a, const RankEntry &b) { return a.addr < b.addr; });
    if (s_sw.ring_probe) {
        fprintf(stderr, "[otring f=%u] union=%u of known=%d\n", tindrel_frame, s_ui.rank_count, n);
        for (int i = 0; i < n; i++)
            if (!rank_of(s_ui.prims[i]))
                fprintf(stderr, "[otmiss f=%u] prim=%08X words=%08X %08X %08X\n", tindrel_frame,
                        s_ui.prims[i], rd32(cpu, s_ui.prims[i]), rd32(cpu, s_ui.prims[i] + 4),
                        rd32(cpu, s_ui.prims[i] + 8));
    }
    // Hands the scene the lookup that turns addresses into drawing order, so it has to follow the
    // sort.
    native_scene_map_prim_seq(rank_of);
    *chain_out = chain;
}

// ---- Release ----

enum ReleaseBy { BY_GAME, BY_CANON, BY_CLOSE };

void release(uint32_t count, ReleaseBy by)
{
    // A caller may ask for more than is queued; the claims are taken from the front, oldest first.
    const uint32_t n = std::min(count, s_ui.queue_len);
    if (n == 0) return;
    // Without the native display the claims are dropped undrawn, so that they do not turn up later
    // in another picture.
    if (!native_owns_display() || !s_ui.cpu) {
        memmove(s_ui.queue, s_ui.queue + n, (s_ui.queue_len - n) * sizeof(Claim));
        s_ui.queue_len -= n;
        return;
    }
    read_switches();
    CPUState *cpu = s_ui.cpu;
    const uint32_t mutated0 = s_ui.st.mutated;
    // A negative number means no frame is open, and triangles need one to go into.
    if (native_scene_frame() < 0) native_scene_begin_frame((int32_t)tindrel_frame);
    const uint32_t led = host_led_picture();
    for (uint32_t i = 0; i < n; i++) {
        const Claim &c = s_ui.queue[i];
        // While run-ahead draws its led frame the picture is that frame's: the claims of the
        // frames before it go unseen, as their pictures do.
        if (led && c.led != led) continue;
        // Set before emission so that the triangles can be traced to their primitive for the
        // ranking; the 0 after the loop ends that.
        native_scene_set_prim(c.addr);
        const uint32_t h = ui_sprite_prim_hash(cpu, c.addr);
        // A changed primitive is only counted; it is still drawn, with its present contents.
        if (h != c.hash) s_ui.st.mutated++;
        if (s_ui.fed_stored < UI_SPRITE_FED_MAX)
            s_ui.fed[s_ui.fed_stored++] = {c.addr, h, c.word, rd32(cpu, c.addr + 8), c.type};
        emit_claim(cpu, c);
    }
    native_scene_set_prim(0);
    int chain = 0;
    // Comes after the loop because it ranks the primitives the scene has collected by then.
    rank_by_chains(cpu, &chain);
    s_ui.st.last_chain = (uint32_t)chain;
    s_ui.st.last_ranked = s_ui.rank_count;
    // The loop used references into the queue, so the rest moves up only now. The ranges may
    // overlap, hence memmove.
    memmove(s_ui.queue, s_ui.queue + n, (s_ui.queue_len - n) * sizeof(Claim));
    s_ui.queue_len -= n;
    // Counts the claims passed over by the led test too, as they have left the queue.
    s_ui.fed_count += n;
    if (by == BY_CANON) s_ui.st.canon_releases++;
    if (by == BY_CLOSE) s_ui.st.close_releases++;
    if (s_sw.trace) {
        fprintf(stderr, "[uirank f=%u] chain=%d ranked=%d\n", tindrel_frame, chain,
                (int)s_ui.rank_count);
        fprintf(stderr,
                "[uifeed f=%u built=%u live=%u] rel=%u kept=%u mutated=%u lost=%u late=%u cap=%u "
                "fed=%u\n",
                tindrel_frame, s_ui.batch_frame, (uint32_t)native_scene_frame(), n, s_ui.queue_len,
                s_ui.st.mutated - mutated0, s_ui.st.lost, s_ui.st.close_releases,
                s_ui.st.canon_releases, s_ui.st.fed);
        fprintf(stderr, "[uispec f=%u] refused=%u\n", tindrel_frame, s_ui.st.refused);
    }
}

void on_canon(void)
{
    if (s_ui.queue_len) release(s_ui.queue_len, BY_CANON);
}

void on_scene_close(int32_t frame)
{
    // Only a batch of the closing frame is released; claims of another frame wait for their own
    // release.
    if (s_ui.queue_len && (uint32_t)frame == s_ui.batch_frame)
        release(s_ui.queue_len, BY_CLOSE);
}

// ---- Claims ----

void claim(CPUState *cpu, uint32_t p, uint8_t type)
{
    // A frame that is not captured gets no claims at all, only a count of refusals.
    if (!host_frame_captured()) {
        s_ui.st.refused++;
        return;
    }
    if (s_ui.queue_len == 0) {
        s_ui.batch_frame = tindrel_frame;
        native_scene_begin_frame((int32_t)tindrel_frame);
    } else if (s_ui.batch_frame != tindrel_frame) {
        // The older frame's claims have to be drawn before the new frame is begun, or they would
        // land in the wrong picture.
        release(s_ui.queue_len, BY_GAME);
        s_ui.batch_frame = tindrel_frame;
        native_scene_begin_frame((int32_t)tindrel_frame);
    }
    // With a full queue the new claim is dropped and counted; those already queued stay.
    if (s_ui.queue_len >= UI_SPRITE_QUEUE_MAX) {
        s_ui.st.lost++;
        return;
    }
    Claim &c = s_ui.queue[s_ui.queue_len++];
    c = {};
    c.addr = p;
    // Taken before the game's routine links the primitive; the hash leaves the link out, so
    // linking alone does not count as a change.
    c.hash = ui_sprite_prim_hash(cpu, p);
    c.word = rd32(cpu, p + 8);
    c.led = host_led_picture();
    c.type = type;
}

// The claim type of a primitive, or -1.
int classify(uint32_t code, uint32_t len)
{
    // The length test makes sure the words the emitter reads belong to the packet.
    if ((code == 0x2C || code == 0x2E) && len >= 9) return UI_CLAIM_FT4;
    if (code == 0xE1) return UI_CLAIM_MODE;
    if (code == 0x28 && len >= 5) return UI_CLAIM_F4;
    // While the clear routine runs, its own blended rectangle is passed over, since the clear hook
    // has already given that colour to the scene.
    if (code == 0x2A && len >= 5 && !s_ui.inside_clear) return UI_CLAIM_F4_SEMI;
    if (code == 0x50 && len >= 4) return UI_CLAIM_LINE_G;
    if (code >= 0x64 && code <= 0x67 && len >= 4) return UI_CLAIM_SPRT;
    // The mask lets 0x30 to 0x33 and 0x38 to 0x3B through and stops shapes with the texture bit,
    // such as 0x34. A shaded triangle needs 6 words, a quad 8.
    if ((code & 0xF4) == 0x30 && len >= ((code & 8) ? 8u : 6u)) return UI_CLAIM_POLY_G;
    if ((code == 0x40 || code == 0x41) && len >= 3) return UI_CLAIM_LINE_F;
    return -1;
}

// The backdrop panel: its colour and CLUT; the first of a frame sets the extent, later ones widen
// it.
int panel_match(CPUState *cpu, uint32_t p, uint32_t code, uint32_t len, uint32_t w1)
{
    const UiSpriteBinding &b = ui_sprite_binding();
    // A binding whose panel colour is 0 turns the panel test off.
    if (!b.panel_colour || !(code == 0x2C || code == 0x2E) || len <= 8) return 0;
    if ((w1 & 0xFFFFFFu) != b.panel_colour) return 0;
    const uint32_t clut = rd32(cpu, p + 12) >> 16;
    // The palette word holds x in units of 16 in its low 6 bits and y in the 9 above. 0x3C05 gives
    // x 80 and y 240.
    if ((clut & 0x3F) * 16 != b.panel_clut_x || ((clut >> 6) & 0x1FF) != b.panel_clut_y) return 0;
    // The first and the fourth corner, top left and bottom right, are enough for the extent.
    const uint32_t v0 = rd32(cpu, p + 8), v3 = rd32(cpu, p + 32);
    const int32_t x0 = (int16_t)(v0 & 0xFFFF), x3 = (int16_t)(v3 & 0xFFFF), y3 = (int16_t)(v3 >> 16);
    auto &pn = s_ui.panel;
    if (!pn.seen || pn.frame != tindrel_frame) {
        pn.frame = tindrel_frame;
        pn.seen = 1;
        pn.xmin = x0;
        pn.xmax = x3;
        pn.ybot = y3;
    } else {
        // The bottom edge stays that of the frame's first piece; only the sides move outwards.
        pn.xmin = std::min(pn.xmin, x0);
        pn.xmax = std::max(pn.xmax, x3);
    }
    return 1;
}

// A black flat line along the panel's bottom edge from x-min to x-max.
int panel_border(CPUState *cpu, uint32_t p, uint32_t code, uint32_t w1)
{
    const auto &pn = s_ui.panel;
    // Works only after the panel's pieces have come in the same frame; a line that comes before
    // them is claimed like others.
    if (!pn.seen || pn.frame != tindrel_frame) return 0;
    if (!(code == 0x40 || code == 0x41) || (w1 & 0xFFFFFFu) != 0) return 0;
    const uint32_t a = rd32(cpu, p + 8), b = rd32(cpu, p + 12);
    const int32_t ax = (int16_t)(a & 0xFFFF), ay = (int16_t)(a >> 16);
    const int32_t bx = (int16_t)(b & 0xFFFF), by = (int16_t)(b >> 16);
    if (ay != pn.ybot || by != pn.ybot) return 0;
    // The line may run in either direction but must span the panel exactly.
    return (ax == pn.xmin && bx == pn.xmax) || (ax == pn.xmax && bx == pn.xmin);
}

void print_frame_census(uint32_t frame)
{
    char text[489];
    size_t used = 0;
    text[0] = 0;
    for (int code = 0; code < 256; code++) {
        if (!s_ui.unclaimed[code]) continue;
        char item[24];
        const int k = snprintf(item, sizeof item, " %02X=%u", code, s_ui.unclaimed[code]);
        // Stops at the first item that does not fit, so the line is cut between items and not
        // within one. The copy below takes the terminator along.
        if (k < 0 || used + (size_t)k >= sizeof text) break;
        memcpy(text + used, item, (size_t)k + 1);
        used += (size_t)k;
    }
    fprintf(stderr, "[census f=%u UI-UNCLAIMED]%s\n", frame, text);
    char semi[256];
    used = 0;
    semi[0] = 0;
    for (int k = 0; k < SEMI_KINDS; k++) {
        const uint32_t *c = s_ui.semi[k];
        const int m = snprintf(semi + used, sizeof semi - used, " %s=%u/%u/%u/%u", SEMI_NAMES[k],
                               c[0], c[1], c[2], c[3]);
        if (m > 0) used += (size_t)m;
    }
    fprintf(stderr, "[census f=%u UI-SEMI]%s split=%u\n", frame, semi, s_ui.frame_splits);
}

void new_frame_census(void)
{
    // The first hook call of a frame prints the finished frame's counts and then clears them. The
    // very first call has nothing to print.
    if (s_ui.hook_frame_set && s_ui.hook_frame == tindrel_frame) return;
    if (s_ui.hook_frame_set && s_sw.census) print_frame_census(s_ui.hook_frame);
    memset(s_ui.unclaimed, 0, sizeof s_ui.unclaimed);
    memset(s_ui.semi, 0, sizeof s_ui.semi);
    s_ui.frame_splits = 0;
    s_ui.hook_frame = tindrel_frame;
    s_ui.hook_frame_set = 1;
}

void census_due(void)
{
    if (s_sw.census) {
        // The first call only starts the interval; after that a line comes once at least 100
        // frames have passed.
        if (!s_ui.census_started) {
            s_ui.census_started = 1;
            s_ui.census_frame = tindrel_frame;
        } else if (tindrel_frame - s_ui.census_frame >= 100) {
            s_ui.census_frame = tindrel_frame;
            const uint32_t *k = s_ui.kind_totals;
            fprintf(stderr,
                    "[census f=%u UI-SPRITE] fed=%u sprt=%u mutated=%u lost=%u verified=%u "
                    "stale=%u abr=%d ft4=%u bar=%u panel=%u line=%u sprt_n=%u fade=%u "
                    "freeze_mask=%u\n",
                    tindrel_frame, s_ui.st.fed, s_ui.st.sprites, s_ui.st.mutated, s_ui.st.lost,
                    s_ui.st.verified, s_ui.st.stale, (int)s_ui.abr, k[BOX_FT4], k[BOX_BAR],
                    k[BOX_PANEL], k[BOX_LINE], k[BOX_SPRT], s_ui.st.fade,
                    s_ui.st.border_dropped);
        }
    }
    // Waits until the wanted frame is over, so its boxes are complete, and prints them once.
    if (s_sw.bbox_frame >= 0 && !s_ui.bbox_printed && (long)tindrel_frame > s_sw.bbox_frame) {
        s_ui.bbox_printed = 1;
        for (int k = 0; k < BOX_KINDS; k++) {
            const Box &b = s_ui.boxes[k];
            fprintf(stderr, "[bbox vbl=%ld %s] n=%u x=[%.0f,%.0f] y=[%.0f,%.0f]\n", s_sw.bbox_frame,
                    BOX_NAMES[k], b.n, b.x0, b.x1, b.y0, b.y1);
        }
    }
}

// The game's routine at addr, through the module's dispatch, timed while the profiler records.
void run_routine(CPUState *cpu, uint32_t addr)
{
    // Asked once and kept, so a profiler switched on or off during the routine cannot leave a
    // start without its end.
    const int timing = td_prof_enabled();
    uint64_t t0 = 0;
    if (timing) {
        if (!s_ui.prof_id_p1) s_ui.prof_id_p1 = td_prof_name_id("ui_sprite.srend") + 1;
        t0 = td_prof_now_us();
    }
    // The dispatch may come back to the hook for the same address; the callers' busy flags make
    // that inner call return 0.
    psx_recomp_module()->dispatch_fn(cpu, addr);
    if (timing) td_prof_accum(s_ui.prof_id_p1 - 1, td_prof_now_us() - t0);
}

void backdrop_exit_line(void)
{
    fprintf(stderr, "ui-freeze: retained-backdrop presents=%u\n", s_ui.backdrop_presents);
}

} // namespace

// ---- The row ----

const FeatureHook *ui_sprite_native_hooks(void)
{
    const UiSpriteBinding &b = ui_sprite_binding();
    int n = 0;
    const uint32_t adds[2] = {b.add_prim, b.add_prim_b};
    // At most two add routines and one clear routine, so with the closing zero row the four places
    // of s_hooks suffice. An address of 0 adds no row.
    for (uint32_t a : adds)
        if (a) s_hooks[n++] = {a, ui_sprite_native_hook, 0};
    if (b.clear) s_hooks[n++] = {b.clear, ui_sprite_native_clear_hook, 0};
    s_hooks[n] = {0, nullptr, 0};
    return s_hooks;
}

void ui_sprite_native_init(const HostOptions *)
{
    if (!ui_sprite_binding().retained_backdrop) return;
    native_scene_set_latch_hold(1);
    // Only a binding with a retained backdrop asks the scene to hold its latch.
    if (!s_ui.exit_line) {
        s_ui.exit_line = 1;
        atexit(backdrop_exit_line);
    }
}

uint32_t ui_sprite_prim_hash(CPUState *cpu, uint32_t prim)
{
    uint32_t h = 0x811C9DC5u;
    // Only the length is taken from the first word: the link below it changes when the primitive
    // enters a list. Nine more words are hashed whatever the length says.
    h = (h ^ (rd32(cpu, prim) >> 24)) * 0x01000193u;
    for (uint32_t i = 1; i <= 9; i++) h = (h ^ rd32(cpu, prim + 4 * i)) * 0x01000193u;
    return h;
}

int ui_sprite_native_hook(CPUState *cpu, uint32_t addr)
{
    // 0 is returned when nothing was done here, 1 after the routine has been run from here.
    if (!native_owns_display()) return 0;
    read_switches();
    // Kept because the scene callbacks and later releases get no CPU state of their own.
    if (!s_ui.cpu) s_ui.cpu = cpu;
    if (!s_ui.callbacks_set) {
        s_ui.callbacks_set = 1;
        // Registered at the first call with a native display, once until the test reset removes
        // them.
        native_set_canon_hook(on_canon);
        native_scene_set_close_hook(on_scene_close);
    }
    if (!s_ui.annotated) {
        s_ui.annotated = 1;
        const UiSpriteBinding &b = ui_sprite_binding();
        if (b.annotate_w)
            native_mod_services()->texpack_annotate((int)b.annotate_x, (int)b.annotate_y,
                                                    (int)b.annotate_w, (int)b.annotate_h,
                                                    b.annotate_name);
    }
    // A call made from within the routine run below must not claim again.
    if (s_ui.hook_busy) return 0;
    s_ui.hook_busy = 1;
    new_frame_census();

    // Register 4 is the first argument, here the primitive.
    const uint32_t p = cpu->gpr[4];
    if (readable(p)) {
        const uint32_t w0 = rd32(cpu, p), w1 = rd32(cpu, p + 4);
        const uint32_t len = w0 >> 24, code = w1 >> 24;
        // Tested before classify, which would take the panel for an ordinary textured quad.
        if (panel_match(cpu, p, code, len, w1)) {
            claim(cpu, p, UI_CLAIM_PANEL);
        } else if (panel_border(cpu, p, code, w1)) {
            // The border is neither claimed nor listed as unclaimed; the game's routine still runs
            // on it.
            s_ui.st.border_dropped++;
        } else {
            const int type = classify(code, len);
            if (type >= 0)
                claim(cpu, p, (uint8_t)type);
            else if (!s_ui.inside_clear)
                s_ui.unclaimed[code]++;
        }
    }
    // Runs whether or not a claim was made, so the game's own list stays complete.
    run_routine(cpu, addr);
    census_due();
    s_ui.hook_busy = 0;
    return 1;
}

int ui_sprite_native_clear_hook(CPUState *cpu, uint32_t addr)
{
    if (!native_owns_display() || s_ui.clear_busy) return 0;
    read_switches();
    s_ui.clear_busy = 1;
    // The clear may come before any claim of the frame, so it opens the frame itself.
    native_scene_begin_frame((int32_t)tindrel_frame);
    const int mode = (int)cpu->gpr[4], r = (int)cpu->gpr[5], g = (int)cpu->gpr[6],
              b = (int)cpu->gpr[7];
    native_scene_set_color_word(mode, r, g, b);
    // Black is passed to the scene like any colour but does not count as a fade. The two box
    // points are the corners of a 512 by 240 screen.
    if (r || g || b) {
        box_add(BOX_FADE, 0, 0);
        box_add(BOX_FADE, 512, 240);
        box_count(BOX_FADE);
        s_ui.st.fade++;
    }
    // Raised only around the routine: classify then refuses the blended rectangle, and the add
    // hook leaves what it does not know uncounted.
    s_ui.inside_clear = 1;
    run_routine(cpu, addr);
    s_ui.inside_clear = 0;
    s_ui.clear_busy = 0;
    return 1;
}

void ui_sprite_native_feed(uint32_t count)
{
    release(count, BY_GAME);
}

void ui_sprite_native_drawotag_check(void)
{
    // Both counts are taken and cleared before any early return, so the next check starts from an
    // empty record.
    const uint32_t count = s_ui.fed_count;
    s_ui.fed_count = 0;
    const uint32_t stored = s_ui.fed_stored;
    s_ui.fed_stored = 0;
    if (!s_ui.cpu || count == 0) return;
    read_switches();
    CPUState *cpu = s_ui.cpu;
    // fed_count may be above the number stored; only stored records can be compared.
    const uint32_t n = std::min(count, stored);
    // The probe covers seven frames, from three before the wanted one to three after.
    const int xy3 = s_sw.xy3_frame >= 0 && (long)tindrel_frame >= s_sw.xy3_frame - 3 &&
                    (long)tindrel_frame <= s_sw.xy3_frame + 3;
    for (uint32_t i = 0; i < n; i++) {
        const Fed &f = s_ui.fed[i];
        // Both hashes were taken after release began, so a difference means the game rewrote the
        // primitive once its triangles were made.
        if (ui_sprite_prim_hash(cpu, f.addr) != f.hash) {
            s_ui.st.stale++;
            if (s_sw.trace)
                fprintf(stderr, "[uistale f=%u] i=%u/%u kind=%u p=%08X\n", tindrel_frame, i, n,
                        f.type, f.addr);
        }
        // Counts every comparison, the stale ones as well.
        s_ui.st.verified++;
        // Prints the first vertex's y at claim, at release and now, which shows when it moved.
        if (xy3)
            fprintf(stderr, "[xy3 f=%u] prim=%08X kind=%u link_y=%d cap_y=%d walk_y=%d\n",
                    tindrel_frame, f.addr, f.type, (int)(int16_t)(f.claim_word >> 16),
                    (int)(int16_t)(f.release_word >> 16),
                    (int)(int16_t)(rd32(cpu, f.addr + 8) >> 16));
    }
}

void ui_sprite_native_drawotag_feed(void)
{
    // Empties the queue, whatever its length.
    release(s_ui.queue_len, BY_GAME);
}

void ui_sprite_native_backdrop_check(void)
{
    if (!ui_sprite_binding().retained_backdrop) return;
    const GameProfile &gp = game_profile();
    if (!gp.drawenv || !gp.drawbuf_base) return;
    const uint8_t *pw = (const uint8_t *)subtick_view_ptr(gp.drawenv);
    // Both ends of the four-byte pointer must map before it is copied.
    const uint8_t *pw_end = (const uint8_t *)subtick_view_ptr(gp.drawenv + 3);
    if (!pw || !pw_end) return;
    uint32_t ptr;
    memcpy(&ptr, pw, 4);
    // Goes on only when the pointer names one of the two draw buffers, which lie one buffer size
    // apart; during a change it may hold something else.
    if (ptr != gp.drawbuf_base && ptr != gp.drawbuf_base + gp.drawbuf_size) return;
    const uint8_t *isbg = (const uint8_t *)subtick_view_ptr(ptr + gp.drawbuf_env_offset + 0x18);
    // A non-zero byte means the game clears the background itself; only an unmapped or non-zero
    // one ends the check here.
    if (!isbg || *isbg != 0) return;
    native_scene_set_freeze_word(255, 255, 255, 0);
    s_ui.backdrop_presents++;
}

void ui_sprite_native_feed_sprt(CPUState *cpu, uint32_t prim, uint32_t tpage)
{
    if (!native_owns_display()) return;
    if (!host_frame_captured()) {
        s_ui.st.refused++;
        return;
    }
    read_switches();
    native_scene_set_prim(prim);
    // The blend mode comes from the page passed in, so the queue's draw mode is neither read nor
    // changed.
    emit_sprt(cpu, prim, tpage & 0x7FF, (tpage >> 5) & 3);
    native_scene_set_prim(0);
}

void ui_sprite_native_feed_ft4(CPUState *cpu, uint32_t prim)
{
    if (!native_owns_display()) return;
    read_switches();
    // Emitted at once, without queue or hash, so drawotag_check does not look at it.
    native_scene_set_prim(prim);
    emit_ft4(cpu, prim);
    native_scene_set_prim(0);
}

// ---- The text-sprite feature ----

const FeatureHook *text_sprt_native_hooks(void)
{
    // The table may be asked for before init has run.
    if (!s_ts.built) text_sprt_native_init(nullptr);
    return s_ts.hooks;
}

void text_sprt_native_init(const HostOptions *)
{
    const UiSpriteBinding &b = ui_sprite_binding();
    int n = 0;
    // Up to three routines and the closing zero row fill the four places; each row takes its own
    // condition along.
    for (int i = 0; i < 3; i++)
        if (b.text_routines[i])
            s_ts.hooks[n++] = {b.text_routines[i], text_sprt_native_hook, b.text_conditions[i]};
    s_ts.hooks[n] = {0, nullptr, 0};
    s_ts.built = 1;
}

int text_sprt_native_hook(CPUState *cpu, uint32_t addr)
{
    // The busy flag lets a call made from within the routine pass untouched.
    if (!native_owns_display() || s_ts.busy) return 0;
    read_switches();
    s_ts.busy = 1;
    const GameProfile &gp = game_profile();
    // The routine takes its packets from the game's allocator, so what it wrote lies between the
    // pointer before and after the run.
    const uint32_t before = rd32(cpu, gp.prim_alloc);
    run_routine(cpu, addr);
    const uint32_t after = rd32(cpu, gp.prim_alloc);
    const uint32_t end = gp.level_data_end ? rd32(cpu, gp.level_data_end) : after;
    uint32_t tpage = 0;
    int sprites = 0;
    s_ts.chains++;
    if (after > before) s_ts.bytes += after - before;
    for (uint32_t p = before; p < after;) {
        const uint32_t len = rd32(cpu, p) >> 24;
        // A packet is its first word plus len more. A sprite of 4 words is followed by the next
        // packet 20 bytes on.
        const uint32_t next = p + 4 + 4 * len;
        // A length of 0 would be no packet, and one that reaches past the allocated range cannot
        // be trusted; both end the walk.
        if (len == 0 || next > end || next > after) break;
        const uint32_t w1 = rd32(cpu, p + 4), code = w1 >> 24;
        // The page is local to this run. A sprite ahead of the first draw-mode packet is passed
        // over, since its texture page is unknown.
        if (code == 0xE1) {
            tpage = w1 & 0x7FF;
            sprites = 1;
        } else if (code >= 0x64 && code <= 0x67 && sprites) {
            ui_sprite_native_feed_sprt(cpu, p, tpage);
            // Counts glyph packets seen, also those the feed turned away.
            s_ts.glyphs++;
        } else if (code >= 0x2C && code <= 0x2F) {
            ui_sprite_native_feed_ft4(cpu, p);
            s_ts.glyphs++;
        }
        p = next;
    }
    if (s_sw.text_census) {
        if (!s_ts.census_started) {
            s_ts.census_started = 1;
            s_ts.census_frame = tindrel_frame;
        } else if (tindrel_frame - s_ts.census_frame >= 100) {
            s_ts.census_frame = tindrel_frame;
            fprintf(stderr, "[census f=%u TEXT-SPRT] chains=%u glyphs=%u bytes=%u\n", tindrel_frame,
                    s_ts.chains, s_ts.glyphs, s_ts.bytes);
        }
    }
    s_ts.busy = 0;
    return 1;
}

// ---- Readers ----

UiSpriteStats ui_sprite_stats(void)
{
    return s_ui.st;
}

uint32_t ui_sprite_queue_length(void)
{
    return s_ui.queue_len;
}

void ui_sprite_draw_mode(uint32_t *tpage, uint32_t *abr)
{
    // Either pointer may be null when only one value is wanted.
    if (tpage) *tpage = s_ui.tpage;
    if (abr) *abr = s_ui.abr;
}

void ui_sprite_reset_for_test(void)
{
    // The callbacks come off first, because clearing the state also forgets that they were set.
    if (s_ui.callbacks_set) {
        native_set_canon_hook(nullptr);
        native_scene_set_close_hook(nullptr);
    }
    // An exit handler cannot be taken back, so its flag outlives the reset; otherwise a second
    // init would register it again and print the line twice.
    const int exit_line = s_ui.exit_line;
    memset(&s_ui, 0, sizeof s_ui);
    s_ui.exit_line = exit_line;
    memset(&s_sw, 0, sizeof s_sw);
    memset(&s_ts, 0, sizeof s_ts);
}
