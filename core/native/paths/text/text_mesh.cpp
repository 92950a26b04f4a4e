// core/native/paths/text/text_mesh.cpp: the text mesh builder, the measure, the frame, the text
// clock, the performance and version consumers and the census.
#include "core/native/paths/text/text_mesh.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/host_flags.h"
#include "core/host/base/log.h"
#include "core/host/base/pace.h"
#include "core/host/base/paths.h"
#include "core/native/game_profile.h"
#include "core/native/native_settings.h"
#include "core/native/native_ui_services.h"
#include "core/native/paths/text/glyph_font.h"
#include "core/runtime/memory.h"
#include "core/runtime/vbl.h"
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// These two are not scaled by the text height, so shrinking a line narrows its glyphs but not its
// spacing. That is why the toast code keeps stepping the height down after a first proportional
// guess.
const float kGap = 0.004f, kSpace = 0.011f;
const double kTwoPi = 6.283185307179586;

struct TextState {
    uint32_t clock;
    uint32_t tick_calls;
    // The vertex count last logged for each consumer; -1 means none yet, so even a first count of
    // 0 gets a line.
    int last_logged[4];
    // The census switch is read once, and census_level then keeps the answer: 0 off, 1 counts, 2
    // counts and hashes.
    int census_read, census_level;
    // The performance lines as last built.
    int perf_cleared, perf_built, perf_count, perf_corner;
    char perf_lines[4][PACE_OVERLAY_LINE_BYTES];
    int version_built;
    uint32_t osd_hashed; // 1 + the clock of the last "osd" hash line, 0 none
};

// The values are positional, so a new field in TextState needs its place here and in
// text_mesh_reset_for_test as well.
TextState s_text = {0, 0, {-1, -1, -1, -1}, 0, 0, 0, 0, 0, 0, {}, 0, 0};

// The settings menu's text: builds so far (the blink advances on every second), the once-per-run
// warning and probe, and the clock of the last "menu" hash line plus 1 (0 none).
struct MenuTextState {
    uint32_t builds;
    int warned, probed;
    uint32_t hashed;
};
MenuTextState s_menu;

// The 288 vertices kept for the frame are what text_frame writes at most: 4 sides of 12 segments
// with 6 vertices each.
enum : int {
    MENU_TEXT_CAPACITY = 65248, // the last 288 vertices of the array are the panel's frame
    PROBE_CAPACITY = 32768,
};
// Each consumer builds into its own static array, so rebuilding one mesh leaves the vertices of
// the others as they were.
TextVertex s_menu_verts[NATIVE_MENU_TRIS_MAX];
TextVertex s_probe_verts[PROBE_CAPACITY];

TextVertex s_perf_verts[NATIVE_STATS_TRIS_MAX];
TextVertex s_version_verts[NATIVE_VERSION_TRIS_MAX];
TextVertex s_toast_verts[NATIVE_TOAST_TRIS_MAX];

// The rectangle of one notification as the renderer reads it: two 64-bit words.
struct ToastRect {
    uint32_t id;
    int32_t slot;
    float w, h;
};
static_assert(sizeof(ToastRect) == 16, "two 64-bit words");

// The profile's text metrics: colon centre, spread and scale, units per height, the shade gains,
// knee and boost, then the fixed light's x, y and z.
const float *metrics(void)
{
    return game_profile().text_metrics;
}

int clamp255(int v)
{
    return v < 0 ? 0 : v > 255 ? 255 : v;
}

// Lights a 0xRRGGBB colour by t and returns it opaque with red in the lowest byte. Each channel
// gets its own gain times t, and above the knee all three get the same boost, which pushes
// highlights towards white. With base 190, gain 60 and t 0.5 below the knee a channel becomes 220.
// A negative t, possible with two-sided light, darkens below the base when the gain is positive;
// the clamp keeps a channel from spilling into its neighbour.
uint32_t shade(uint32_t colour, float t)
{
    const float *m = metrics();
    const int base[3] = {(int)((colour >> 16) & 0xFF), (int)((colour >> 8) & 0xFF), (int)(colour & 0xFF)};
    const int boost = t > m[7] ? (int)((t - m[7]) * m[8]) : 0;
    uint32_t out = 0xFF000000u;
    for (int c = 0; c < 3; c++) out |= (uint32_t)clamp255(base[c] + (int)(m[4 + c] * t) + boost) << (8 * c);
    return out;
}

// Glyph index of a character, or -1.
int glyph_of(unsigned char ch)
{
    // Upper and lower case share one set of slots. The argument is unsigned so that bytes above
    // 127 compare as positive numbers.
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'A' && ch <= 'Z') return 10 + (ch - 'A');
    if (ch >= 'a' && ch <= 'z') return 10 + (ch - 'a');
    if (!ch) return -1;
    const GameProfile &p = game_profile();
    // The list ends at its first zero character or after 8 rows. It is searched before the dash,
    // so a '-' row in the profile wins over the made dash in slot 45.
    for (int r = 0; r < 8 && p.glyph_extra[r].character; r++)
        if (p.glyph_extra[r].character == ch) return 36 + r;
    if (ch == '-') return GLYPH_DASH;
    return -1;
}

// The glyph an advance walk can use: present with a non-negative width.
const GlyphSlot *usable(int g)
{
    if (g < 0 || g > 45) return nullptr;
    const GlyphSlot *slot = &glyph_slots()[g];
    // An empty slot's extents, 0x40000000 and 0xC0000000, give a difference of exactly -2^31,
    // which still fits an int and is turned away here as negative.
    if (!slot->present || slot->max_x - slot->min_x < 0) return nullptr;
    return slot;
}

// Advance and centring offset of glyph g at scale s; 0 when it has none.
int advance_of(int g, float s, float *advance, float *offset)
{
    const GlyphSlot *slot = usable(g);
    if (!slot) return 0;
    const float width = (float)(slot->max_x - slot->min_x);
    const int32_t widest = glyph_widest_digit();
    // Every digit takes the cell of the widest one and is centred in it, so a changing number does
    // not shift the text after it. With a widest digit of 20 units, a digit of 10 and a scale of
    // 0.001, the advance is 0.020 and the offset 0.005.
    if (g < 10 && widest > 0) {
        *advance = s * (float)widest;
        *offset = (s * (float)widest - s * width) / 2.0f;
    } else {
        *advance = s * width;
        *offset = 0.0f;
    }
    return 1;
}

// The colon's glyph: that of the '.' row.
int colon_glyph(void)
{
    // A '.' that the profile does not list gives -1, and the colon then takes up a plain space in
    // both text_build and text_measure.
    return glyph_of('.') >= 36 && glyph_of('.') < 44 ? glyph_of('.') : -1;
}

void append_tri(TextMeshBuilder *b, int i0, int i1, int i2, uint32_t rgba)
{
    // A triangle is written whole or not at all: with 3 vertices of room left it still fits, with
    // 2 it is counted in dropped. The count therefore grows in threes and never splits a triangle.
    if (b->count + 2 >= b->capacity) {
        b->dropped++;
        return;
    }
    const int idx[3] = {i0, i1, i2};
    for (int k = 0; k < 3; k++) {
        TextVertex &v = b->out[b->count++];
        v.x = b->tx[idx[k]];
        v.y = b->ty[idx[k]];
        v.z = b->tz[idx[k]];
        v.rgba = rgba;
    }
    b->glyph_count += 3;
}

// Draws one glyph; its drawn width.
float draw_glyph(TextMeshBuilder *b, const GlyphSlot *g, float s, float x0, float y0, float o,
                 float a, uint32_t colour)
{
    // The counts are held to the slot's array sizes before they are used as loop bounds.
    const int nv = g->vertex_count < 0 ? 0 : g->vertex_count > 128 ? 128 : g->vertex_count;
    const float c = ((float)g->min_x + (float)g->max_x) / 2.0f;
    const float ca = cosf(a), sa = sinf(a);
    for (int i = 0; i < nv; i++) {
        const float dx = (float)g->x[i] - c, z = (float)g->z[i];
        // The glyph turns by angle a about the vertical axis through the middle of its width, and
        // min_x is then taken off so that x0 is its unturned left edge. With min_x -10, max_x 30
        // and a 0, the vertex at 30 gives 20 + 10 + 10 = 40, the full width.
        const float xp = ca * dx + c + sa * z - (float)g->min_x;
        b->tx[i] = xp * s + x0;
        b->ty[i] = ((float)g->y[i] + o) * s + y0;
        // Depth lies around 0.5 and falls as the turned z grows: z 100 at angle 0 gives 0.34.
        b->tz[i] = 0.5f - (z * ca - dx * sa) * 0.0016f;
    }
    const int nf = g->face_count < 0 ? 0 : g->face_count > 128 ? 128 : g->face_count;
    for (int f = 0; f < nf; f++) {
        const uint8_t *ix = g->faces[f];
        // A face naming a vertex past the count is skipped, since its entry in tx, ty and tz was
        // not set for this glyph.
        if (ix[0] >= nv || ix[1] >= nv || ix[2] >= nv) continue;
        // The normals turn with the same rotation as the vertices, so the shading changes as the
        // glyph swings.
        const float nx = ca * g->normals[f][0] + sa * g->normals[f][2], ny = g->normals[f][1],
                    nz = ca * g->normals[f][2] - sa * g->normals[f][0];
        float len = sqrtf(nx * nx + ny * ny + nz * nz);
        // Dividing by the length lets the normals have any scale. A normal of almost no length
        // keeps the divisor 1, which avoids a division by zero and leaves t near 0.
        if (len < 0.001f) len = 1.0f;
        float t = (nx * b->light[0] + ny * b->light[1] + nz * b->light[2]) / len;
        // With one-sided light, faces turned away stop at the base colour; with two-sided light
        // they go on down to t = -1 and get darker.
        const float lo = b->two_sided ? -1.0f : 0.0f;
        t = t < lo ? lo : t > 1.0f ? 1.0f : t;
        const uint32_t rgba = shade(colour, t);
        if (ix[2] == ix[3]) {
            append_tri(b, ix[0], ix[1], ix[2], rgba);
        } else if (ix[3] < nv) {
            append_tri(b, ix[0], ix[1], ix[2], rgba);
            // A quad's corners are stored in strip order, so its second half is 1, 3, 2 and shares
            // the edge 1-2 with the first half.
            append_tri(b, ix[1], ix[3], ix[2], rgba);
        }
    }
    // This is the unturned width, so a swinging glyph does not push the following ones back and
    // forth.
    return (float)(g->max_x - g->min_x) * s;
}

int census_level(void)
{
    if (!s_text.census_read) {
        s_text.census_read = 1;
        // A switch that is on with a value of 0 or 1 still gives level 1; only values above 1 add
        // the mesh hashes.
        if (!env_switch_on_fresh(ENV_TEXT_GLYPH_CENSUS)) s_text.census_level = 0;
        else s_text.census_level = env_switch_int_fresh(ENV_TEXT_GLYPH_CENSUS, 0) > 1 ? 2 : 1;
    }
    return s_text.census_level;
}

// 64-bit FNV-1a over the raw bytes, so two meshes hash alike in the log when each position and
// colour is identical bit for bit.
uint64_t fnv1a64(const uint8_t *p, size_t n)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; i++) {
        h ^= p[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

void harvest_if_needed(void)
{
    // Each overlay calls this before it asks for the font, and as long as the harvest has not
    // succeeded the next frame tries again.
    if (!glyph_font_loaded()) glyph_harvest(psx_cpu_context());
}

} // namespace

void text_builder_init(TextMeshBuilder *b, TextVertex *out, int capacity)
{
    // Zeroing also clears two_sided and the counters, and the light becomes the profile's fixed
    // one. text_builder_animated_light must therefore come after this call, or its light is lost.
    memset(b, 0, sizeof *b);
    b->out = out;
    b->capacity = capacity;
    const float *m = metrics();
    b->light[0] = m[9];
    b->light[1] = m[10];
    b->light[2] = m[11];
}

void text_builder_animated_light(TextMeshBuilder *b, uint32_t k)
{
    // The light runs round an ellipse in steps of 3/256 of a turn for each clock tick, so the
    // pattern repeats after 256 ticks and three rounds. At k = 0 it is about (0.968, 0, -0.25);
    // the 0.0625 under the root is the square of that fixed z.
    const double a = (double)((3u * k) & 0xFFu) * kTwoPi / 256.0;
    const double c = 0.968 * cos(a), d = 1.549 * sin(a);
    double l = sqrt(c * c + d * d + 0.0625);
    if (l < 0.001) l = 1.0;
    b->light[0] = (float)(c / l);
    b->light[1] = (float)(d / l);
    b->light[2] = (float)(-0.25 / l);
    b->two_sided = 1;
}

int text_build(TextMeshBuilder *b, const char *s, float x, float y, float height, uint32_t colour,
               int32_t wave)
{
    if (!b || !s) return 0;
    const int start = b->count;
    const float *m = metrics();
    // The metrics give the model units in one text height, so sc turns model units into screen
    // units.
    const float sc = height / m[3];
    uint32_t ordinal = 0;
    for (const unsigned char *p = (const unsigned char *)s; *p; p++) {
        // A wave of -1 means upright text. Otherwise glyphs swing up to 0.589 radians either way,
        // each 12/256 of a cycle ahead of the one before it, and the whole pattern repeats every
        // 32 steps of wave. Spaces do not count in ordinal, so the ripple runs on evenly across
        // words.
        const float a = wave == -1 ? 0.0f
                                   : (float)(0.589 * cos((double)(((uint32_t)wave * 8u + ordinal * 12u) & 0xFFu) *
                                                          kTwoPi / 256.0));
        if (*p == ':') {
            const GlyphSlot *g = usable(colon_glyph());
            if (!g) {
                x += kSpace;
                continue;
            }
            const float cs = m[2] * sc;
            // A colon is the '.' glyph drawn twice at the same x, offset by the spread to either
            // side of the colon centre. The offsets are in model units and are scaled by cs
            // together with the glyph.
            draw_glyph(b, g, cs, x, y + height / 2.0f, m[0] + m[1], a, colour);
            const float w = draw_glyph(b, g, cs, x, y + height / 2.0f, m[0] - m[1], a, colour);
            x += w + kGap;
            ordinal++;
            continue;
        }
        float adv, off;
        const int gi = *p == ' ' ? -1 : glyph_of(*p);
        if (gi < 0 || !advance_of(gi, sc, &adv, &off)) {
            x += kSpace;
            continue;
        }
        draw_glyph(b, &glyph_slots()[gi], sc, x + off, y + height / 2.0f, 0.0f, a, colour);
        x += adv + kGap;
        ordinal++;
    }
    return b->count - start;
}

int text_build_mesh(const char *s, float x, float y, float height, uint32_t colour, TextVertex *out,
                    int capacity)
{
    // Without a loaded font the result is 0 vertices, which callers can add to a running total.
    if (!glyph_font_loaded() || !s || !out || capacity <= 0) return 0;
    TextMeshBuilder b;
    text_builder_init(&b, out, capacity);
    return text_build(&b, s, x, y, height, colour, -1);
}

int text_draw_service(const char *s, float x, float y, float height, uint32_t colour,
                      TextVertex *out, int capacity)
{
    return text_build_mesh(s, x, y, height, colour, out, capacity);
}

float text_measure(const char *s, float height)
{
    if (!s) return 0.0f;
    const float *m = metrics();
    const float sc = height / m[3];
    float w = 0.0f;
    // This walk must choose the same advances as text_build, or centred and right-aligned lines
    // drift. The gap after the last glyph is part of the width here as it is part of the x
    // movement there.
    for (const unsigned char *p = (const unsigned char *)s; *p; p++) {
        if (*p == ':') {
            const GlyphSlot *g = usable(colon_glyph());
            w += g ? m[2] * sc * (float)(g->max_x - g->min_x) + kGap : kSpace;
            continue;
        }
        float adv, off;
        const int gi = *p == ' ' ? -1 : glyph_of(*p);
        w += (gi < 0 || !advance_of(gi, sc, &adv, &off)) ? kSpace : adv + kGap;
    }
    return w;
}

int text_frame(const TextMeshBuilder *b, float x0, float y0, float x1, float y1, TextVertex *out,
               int capacity)
{
    const float bw = 0.0035f, cx = (x0 + x1) / 2.0f, cy = (y0 + y1) / 2.0f;
    // Each band: outer start and end, and the inward step.
    const float bands[4][6] = {{x0, y0, x1, y0, 0.0f, bw},
                               {x1, y0, x1, y1, -bw, 0.0f},
                               {x1, y1, x0, y1, 0.0f, -bw},
                               {x0, y1, x0, y0, bw, 0.0f}};
    int n = 0;
    for (const auto &band : bands) {
        TextVertex prev_o = {}, prev_i = {};
        for (int k = 0; k <= 12; k++) {
            const float f = (float)k / 12.0f;
            const float ox = band[0] + (band[2] - band[0]) * f, oy = band[1] + (band[3] - band[1]) * f;
            float dx = ox - cx, dy = oy - cy;
            const float len = sqrtf(dx * dx + dy * dy);
            if (len > 0.0f) {
                dx /= len;
                dy /= len;
            }
            // The direction from the panel's centre to the edge point stands in for a normal, so
            // with the animated light a bright spot travels round the frame.
            float t = b->light[0] * dx + b->light[1] * dy;
            t = t < -1.0f ? -1.0f : t > 1.0f ? 1.0f : t;
            const uint32_t rgba = shade(0xBEBE50u, t);
            const TextVertex o = {ox, oy, 0.5f, rgba}, in = {ox + band[4], oy + band[5], 0.5f, rgba};
            // The first point of a side only sets up prev_o and prev_i. A segment that does not
            // fit is left out whole, and a capacity of zero or less writes nothing.
            if (k > 0 && n + 6 <= capacity) {
                const TextVertex tri[6] = {prev_o, o, in, prev_o, in, prev_i};
                memcpy(out + n, tri, sizeof tri);
                n += 6;
            }
            prev_o = o;
            prev_i = in;
        }
    }
    return n;
}

void text_anim_tick(void)
{
    // Speculative runs must not advance the clock, because the light and the hash lines depend on
    // it.
    if (host_speculating()) return;
    // The clock moves on every second counted call, so one clock value is usually seen by more
    // than one build.
    if (++s_text.tick_calls % 2 == 0) s_text.clock++;
}

uint32_t text_anim_clock(void)
{
    return s_text.clock;
}

void glyph_census_log(int consumer, int vertices, int glyph_vertices)
{
    static const char *const names[4] = {"perf", "menu", "osd", "version"};
    static const char *const sources[3] = {"none", "ram", "file"};
    if (consumer < 0 || consumer > 3 || !census_level()) return;
    // A line appears only when the vertex count differs from the consumer's last one, which keeps
    // a steady overlay from logging on each frame.
    if (s_text.last_logged[consumer] == vertices) return;
    s_text.last_logged[consumer] = vertices;
    const int src = glyph_font_source();
    fprintf(stderr, "[text-glyph vbl=%u] consumer=%s verts=%d glyph_verts=%d source=%s\n",
            tindrel_frame, names[consumer], vertices, glyph_vertices,
            sources[src >= 0 && src <= 2 ? src : 0]);
}

void text_mesh_hash_log(const char *name, const TextVertex *v, int count)
{
    if (census_level() < 2) return;
    const int n = count < 0 || !v ? 0 : count;
    fprintf(stderr, "[text-glyph-hash] %s shimmer=%u n=%d fnv=%016llx\n", name, s_text.clock, n,
            (unsigned long long)fnv1a64((const uint8_t *)v, (size_t)n * sizeof(TextVertex)));
}

void text_perf_overlay(void)
{
    // The native window draws its 2D layers over its own scene and over RefCore's picture alike.
    if (!native_is_active()) return;
    harvest_if_needed();
    const int level = native_get_perf_stats();
    if (level == 0 || !glyph_font_loaded()) {
        // The empty mesh is sent once when the overlay goes away. Clearing perf_built as well
        // forces a rebuild on its return, even if the lines are the same as before.
        if (!s_text.perf_cleared) {
            native_set_stats_overlay_tris(nullptr, 0);
            glyph_census_log(TEXT_CONSUMER_PERF, 0, 0);
            s_text.perf_cleared = 1;
            s_text.perf_built = 0;
        }
        return;
    }
    // Zeroed because the comparison below covers the whole buffer, including bytes that no text
    // was written to.
    char lines[4][PACE_OVERLAY_LINE_BYTES] = {};
    const int n = pace_overlay_text(level, lines, 4);
    const int corner = native_get_perf_position();
    if (s_text.perf_built && n == s_text.perf_count && corner == s_text.perf_corner &&
        !memcmp(lines, s_text.perf_lines, sizeof lines))
        return;
    s_text.perf_built = 1;
    s_text.perf_cleared = 0;
    s_text.perf_count = n;
    s_text.perf_corner = corner;
    memcpy(s_text.perf_lines, lines, sizeof lines);
    const float box_w = level == 1 ? 0.30f : 0.45f;
    // The height is 0.052 for one line and 0.03 more for each further one, so 4 lines give 0.142.
    native_set_stats_box(box_w, n > 0 ? 0.052f + 0.03f * (float)(n - 1) : 0.052f);
    const float win_h = native_window_height();
    const uint32_t colour = game_profile().text_colour;
    int used = 0;
    for (int i = 0; i < n && used < NATIVE_STATS_TRIS_MAX; i++) {
        const float w = text_measure(lines[i], 0.02f);
        // Corners 2 and 5 align right, 1 and 4 centre, and the others start at the 0.014 margin.
        float x = corner == 2 || corner == 5 ? box_w - 0.014f - w
                  : corner == 1 || corner == 4 ? (box_w - w) / 2.0f
                                               : 0.014f;
        if (win_h > 0.0f) {
            // Rounds x to a whole pixel: with a height of 1080, 0.1234 is 133.27 pixels and
            // becomes 133. The margin is enforced again afterwards, since rounding can move x
            // below it.
            x = floorf(x * win_h + 0.5f) / win_h;
            if (x < 0.014f) x = 0.014f;
        }
        used += text_build_mesh(lines[i], x, 0.016f + 0.03f * (float)i, 0.02f, colour,
                                s_perf_verts + used, NATIVE_STATS_TRIS_MAX - used);
    }
    native_set_stats_overlay_tris(s_perf_verts, used);
    glyph_census_log(TEXT_CONSUMER_PERF, used, used);
}

void text_version_overlay(void)
{
    if (!native_owns_display()) return;
    harvest_if_needed();
    if (native_version_osd_shown() && glyph_font_loaded()) {
        // The mesh is sent once when the text appears and cleared once when it goes; version_built
        // remembers which of the two was done last.
        if (s_text.version_built) return;
        const char *text = tindrel_version();
        const int n = text_build_mesh(text, 0.014f, 0.016f, 0.02f, game_profile().text_colour,
                                      s_version_verts, NATIVE_VERSION_TRIS_MAX);
        // The extra 0.028 is the 0.014 margin on both sides of the text.
        native_set_version_tris(s_version_verts, n, text_measure(text, 0.02f) + 0.028f, 0.052f);
        glyph_census_log(TEXT_CONSUMER_VERSION, n, n);
        s_text.version_built = 1;
    } else if (s_text.version_built) {
        native_set_version_tris(nullptr, 0, 0.0f, 0.0f);
        glyph_census_log(TEXT_CONSUMER_VERSION, 0, 0);
        s_text.version_built = 0;
    }
}

void text_toasts(void)
{
    if (!native_is_active()) return;
    harvest_if_needed();
    const NativeUiServices *ui = native_ui_services();
    if (!ui->toast_enabled() || !glyph_font_loaded()) {
        native_set_toast_tris(nullptr, 0, nullptr, 0);
        glyph_census_log(TEXT_CONSUMER_OSD, 0, 0);
        return;
    }
    NativeToastText toasts[NATIVE_TOAST_GLYPHS_MAX];
    int n = ui->toast_snapshot(toasts, NATIVE_TOAST_GLYPHS_MAX);
    if (n > NATIVE_TOAST_GLYPHS_MAX) n = NATIVE_TOAST_GLYPHS_MAX;
    if (n <= 0) {
        native_set_toast_tris(nullptr, 0, nullptr, 0);
        return;
    }
    float w = 0.0f, h = 0.0f;
    native_osd_slot_size(&w, &h);
    // Written as a negated test so that a NaN size is turned away too. 0.044 is the 0.022 text
    // margin on both sides, so a slot must be wider than that.
    if (!(w > 0.0f && h > 0.0f && w - 0.044f > 0.0f)) return;
    TextMeshBuilder b;
    text_builder_init(&b, s_toast_verts, NATIVE_TOAST_TRIS_MAX);
    text_builder_animated_light(&b, s_text.clock);
    uint64_t rects[NATIVE_TOAST_GLYPHS_MAX][2];
    int rect_n = 0;
    for (int i = 0; i < n; i++) {
        char text[64];
        // The cutting below writes terminators into the text, so it works on a local copy of at
        // most 63 characters.
        memcpy(text, toasts[i].text, sizeof text - 1);
        text[sizeof text - 1] = 0;
        // A line wider than its box is drawn smaller, down to 0.6 of the height, and only then
        // cut.
        const float room = w - 0.044f;
        float g = 0.03f;
        const float full = text_measure(text, g);
        // With room 0.4 and a full width of 0.5 the height goes from 0.03 to 0.024; a width of 0.8
        // would ask for 0.015 and is held at 0.018.
        if (full > room && full > 0.0f) g = fmaxf(g * room / full, 0.018f);
        // The glyphs' spacing does not scale with the height: step down until the line fits.
        while (g > 0.018f && text_measure(text, g) > room) g = fmaxf(g - 0.0005f, 0.018f);
        size_t len = strlen(text);
        while (len > 1 && text_measure(text, g) > room) text[--len] = 0;
        const float tw = text_measure(text, g);
        // A line's y is its centre line: the glyphs reach half the height above it.
        const float fw = fminf(w, tw + 0.044f), fh = fminf(h, 0.058f);
        text_build(&b, text, 0.022f, (float)i * h + fh / 2, g, 0x96962A, -1);
        const int added = text_frame(&b, 0.0f, (float)i * h, fw, (float)i * h + fh, b.out + b.count,
                                     b.capacity - b.count);
        // text_frame writes through the pointer it is given and leaves the builder's count alone,
        // so the count is moved on here, before the next toast is built.
        b.count += added;
        // A notification gets its rectangle only when at least part of its frame was written.
        if (added > 0 && rect_n < NATIVE_TOAST_GLYPHS_MAX) {
            const ToastRect r = {toasts[i].id, i, fw, fh};
            memcpy(rects[rect_n++], &r, sizeof r);
        }
    }
    native_set_toast_tris(s_toast_verts, b.count, rects, rect_n);
    // One hash line for every 64 clock ticks. Storing the clock plus 1 stops repeats while the
    // clock stands still, and still lets clock 0 log its line.
    if (s_text.clock % 64 == 0 && s_text.osd_hashed != s_text.clock + 1) {
        s_text.osd_hashed = s_text.clock + 1;
        text_mesh_hash_log("osd", s_toast_verts, b.count);
    }
    glyph_census_log(TEXT_CONSUMER_OSD, b.count, b.glyph_count);
}

namespace {

// The vertical extent and the horizontal extent of vertices [from, to).
void extent(const TextVertex *v, int from, int to, float *x0, float *y0, float *x1, float *y1)
{
    *x0 = *y0 = INFINITY;
    *x1 = *y1 = -INFINITY;
    // An empty range leaves the infinities in place, so callers check that vertices exist before
    // they use the result.
    for (int i = from; i < to; i++) {
        *x0 = fminf(*x0, v[i].x);
        *x1 = fmaxf(*x1, v[i].x);
        *y0 = fminf(*y0, v[i].y);
        *y1 = fmaxf(*y1, v[i].y);
    }
}

// Text of height h centred vertically on the line at centre, x its left edge; the cursor's
// row in white, the others in the menu's olive.
void build_on_line(TextMeshBuilder *b, const char *s, float x, float centre, float h, int32_t wave,
                   bool cursor)
{
    text_build(b, s, x, centre, h, cursor ? 0xFFFFFF : 0x96962A, wave);
}

} // namespace

void text_settings_menu(void)
{
    if (!native_is_active()) return;
    harvest_if_needed();
    const NativeUiServices *ui = native_ui_services();
    if (!ui->menu_is_open() || !glyph_font_loaded()) {
        native_set_menu_tris(nullptr, 0);
        glyph_census_log(TEXT_CONSUMER_MENU, 0, 0);
        return;
    }
    // The blink is advanced before the counter is read, so this build already draws the new value.
    if (s_menu.builds++ % 2 == 1) ui->menu_blink_tick();
    const uint32_t blink = ui->menu_blink_counter();
    NativeMenuLayout L = {};
    ui->menu_layout(&L);
    const int cursor = ui->menu_cursor_row();
    TextMeshBuilder b;
    text_builder_init(&b, s_menu_verts, MENU_TEXT_CAPACITY);
    text_builder_animated_light(&b, s_text.clock);

    const char *title = ui->menu_title();
    if (!title) title = "";
    const float tw = text_measure(title, L.title_size);
    text_build(&b, title, (L.x0 + L.x1) / 2 - tw / 2, L.title_y, L.title_size, 0xB4B43E, -1);

    float g = L.row_size;
    const float value_room = L.x1 - 0.015f - L.value_x;
    const float wide = text_measure("FULLSCREEN", g);
    // "FULLSCREEN" is the yardstick for the height all rows share: with 0.18 of room and a width
    // of 0.20, a height of 0.030 becomes 0.027. Longer values are shrunk one by one further down.
    if (wide > value_room && wide > 0) g = value_room / wide * g;
    ui->menu_set_value_text_height(g);
    // Read again because the text height was just handed over; the rows, the close glyph and the
    // frame use this second layout, the title the first.
    ui->menu_layout(&L);

    const int rows = L.rows > 0 && L.rows < NATIVE_MENU_ROWS ? L.rows : NATIVE_MENU_ROWS;
    for (int row = 0; row < rows; row++) {
        // The mask keeps the counter from ever becoming -1, which text_build takes as upright
        // text.
        const int32_t wave = row == cursor ? (int32_t)(blink & 0x7FFFFFFFu) : -1;
        const char *label = ui->menu_row_label(row);
        if (!label) label = "";
        const float centre = L.row_centre[row];
        // The exit row has no value, so its label is centred across the panel and shrunk to the
        // width between the two 0.015 margins.
        if (ui->menu_row_is_exit(row)) {
            float h = g;
            const float room = (L.x1 - 0.015f) - (L.x0 + 0.015f), w = text_measure(label, h);
            if (w > room && w > 0) h = room / w * h;
            build_on_line(&b, label, (L.x0 + L.x1) / 2 - text_measure(label, h) / 2, centre, h, wave,
                          row == cursor);
            continue;
        }
        // Labels are right-aligned: each one ends at label_edge whatever its length.
        build_on_line(&b, label, L.label_edge - text_measure(label, g), centre, g, wave, row == cursor);
        char value[64];
        // Emptied first, so a row that supplies no value measures and draws as an empty string.
        value[0] = 0;
        ui->menu_row_value(row, value, sizeof value);
        value[sizeof value - 1] = 0;
        float h = g;
        const float w = text_measure(value, h);
        if (w > value_room && w > 0) h = value_room / w * h;
        build_on_line(&b, value, L.value_x, centre, h, wave, row == cursor);
    }

    // The close glyph fills its box: its centre line half the box below the box's top.
    const float close_centre = L.close_y + L.close_size / 2;
    const int close_from = b.count;
    text_build(&b, "X", L.close_x, close_centre, L.close_size, 0x96962A, -1);
    float cx0, cy0, cx1, cy1;
    extent(b.out, close_from, b.count, &cx0, &cy0, &cx1, &cy1);
    if (b.count > close_from) {
        // Makes the gap right of the close glyph equal to the gap above it. With x1 1.0, y0 0.1,
        // glyph top 0.12 and right edge 0.95, the shift is 0.03 and the edge lands at 0.98.
        const float shift = L.x1 - (cy0 - L.y0) - cx1;
        if (ui->menu_close_hovered()) {
            // When hovered, the upright glyph is taken back and a swinging one built in its place.
            // The shift still comes from the upright glyph, so the position does not move with the
            // swing.
            b.count = close_from;
            text_build(&b, "X", L.close_x + shift, close_centre, L.close_size, 0x96962A,
                       (int32_t)(blink & 0x7FFFFFFFu));
            extent(b.out, close_from, b.count, &cx0, &cy0, &cx1, &cy1);
        } else {
            for (int i = close_from; i < b.count; i++) b.out[i].x += shift;
            cx0 += shift;
            cx1 += shift;
        }
        ui->menu_set_close_rect(cx0, cy0, cx1, cy1);
    }

    // The frame gets the whole array's remaining room rather than the builder's capacity, so even
    // text that fills its share leaves the frame its 288 vertices.
    const int frame = text_frame(&b, L.x0, L.y0, L.x1, L.y1, s_menu_verts + b.count,
                                 NATIVE_MENU_TRIS_MAX - b.count);
    const int count = b.count + frame;
    if (b.dropped > 0 && !s_menu.warned) {
        s_menu.warned = 1;
        tindrel_logf(TD_LOG_WARN, "text", "settings menu text exceeded %d verts: %d triangle(s) dropped",
                     MENU_TEXT_CAPACITY, b.dropped);
    }
    native_set_menu_tris(s_menu_verts, count);
    if (!s_menu.probed) {
        s_menu.probed = 1;
        // The probe uses fixed text, position and colour and the profile's fixed light, so its
        // hash depends on the font and metrics and not on the clock or the menu's state.
        const int n = text_build_mesh("0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ .:'%/?+^", 0.1f, 0.2f,
                                      0.03f, 0x606000, s_probe_verts, PROBE_CAPACITY);
        text_mesh_hash_log("probe", s_probe_verts, n);
    }
    if (s_text.clock % 64 == 0 && s_menu.hashed != s_text.clock + 1) {
        s_menu.hashed = s_text.clock + 1;
        text_mesh_hash_log("menu", s_menu_verts, count);
    }
    glyph_census_log(TEXT_CONSUMER_MENU, count, b.glyph_count);
}

void text_mesh_reset_for_test(void)
{
    // Besides the clocks and caches this forgets the census level and the once-per-run warning and
    // probe, so a test can see them again.
    s_menu = MenuTextState{};
    s_text = TextState{0, 0, {-1, -1, -1, -1}, 0, 0, 0, 0, 0, 0, {}, 0, 0};
}
