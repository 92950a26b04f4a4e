// core/native/native_helpers.cpp: shared helpers of the scene capture, the 2D carry and the
// scene passes (see the header).
#include "core/native/native_helpers.h"
#include "core/host/base/env_switches.h"
#include "core/native/native_layout.h"
#include "core/native/native_mod_services.h"
#include "core/native/native_settings.h"
#include "core/native/native_scene.h"
#include "core/native/vram_mirror.h"
#include "core/runtime/vbl.h"
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

// Reduces scene triangles, palettes and texture-pack lookups to keys, fog values and sort orders.
// Resolving a triangle yields its pack key, image and base palette row; the run length repeats
// that resolve over the following triangles, and the fog parameters are fitted from the palette
// rows in the VRAM shadow. The shared state holds settings read at first use, a scratch table for
// counting, and the tables the index comparators look into. It has no lock, so these helpers must
// stay on one thread, and native_cmp_set_tables has to run before a sort that compares indexes.
struct HelperState { // the thread that builds or draws the scene
    int fps_cached; // -1 none yet
    int fps_known;
    int bias_read;
    int resolves_logged; // resolve log lines of this run, at most 256
    float bias[3];
    int portal_bias_read;
    float portal_bias[3];
    // Multiplicity table, rebuilt per call.
    uint8_t used[4096];
    uint32_t value[4096];
    uint16_t count[4096];
    // Tables of the index comparators.
    const NativeHdEntry *hd_entries;
    const SceneTri *tris;
};
static HelperState s_help;

int native_fps_in_record(void)
{
    if (s_help.fps_known) return s_help.fps_cached;
    const int setting = native_fps_in_record_setting();
    // A setting of 0 or more decides, 0 meaning off; a negative one leaves the choice to the
    // environment switch.
    s_help.fps_cached = setting >= 0 ? setting != 0 : env_switch_on(ENV_FPS_IN_RECORD);
    s_help.fps_known = 1;
    return s_help.fps_cached;
}

void native_fps_in_record_forget(void)
{
    // Clearing the flag is enough: the next native_fps_in_record reads the setting again and
    // overwrites the cached value.
    s_help.fps_known = 0;
}

// Copies the bit pattern, so the hash sees the smallest change of a coordinate, and even 0 and -0
// differ.
static uint32_t f32_bits(float f)
{
    uint32_t u;
    memcpy(&u, &f, sizeof u);
    return u;
}

void native_scene_log_positions(int canon)
{
    const uint64_t K = 0x9E3779B97F4A7C15ull;
    uint64_t sum[16] = {0}, burst = 0;
    int cnt[16] = {0}, bursts = 0;
    SceneWords w;
    native_scene_words(&w);
    const SceneTri *tris = native_scene_tris();
    for (int i = 0; i < w.count; i++) {
        const SceneTri &t = tris[i];
        // Each triangle is hashed by itself and the hashes are added with wrap-around, so the sums
        // do not depend on the order of the triangles, though they do on the order of the corners
        // within one.
        uint64_t h = 0;
        for (const SceneVertex &v : t.v) {
            h = (h + f32_bits(v.x)) * K;
            h = (h + f32_bits(v.y)) * K;
        }
        // Multiplication carries differences only upwards; the shift brings high bits back down
        // before the sum.
        h ^= h >> 29;
        // Out-of-range categories are counted in the nearest slot, which keeps the index inside
        // the 16-entry arrays.
        const int c = t.category < 0 ? 0 : t.category > 15 ? 15 : t.category;
        sum[c] += h;
        cnt[c]++;
        // These particles are counted a second time here; they are already in the sum of their
        // category.
        if (t.tag >> 28 == SCENE_GROUP_PARTICLE && ((t.tag & 0xFF) == 4 || (t.tag & 0xFF) == 5)) {
            burst += h;
            bursts++;
        }
    }
    char line[1024];
    int n = snprintf(line, sizeof line, "[scene-pos] f=%u leg=%s", tindrel_frame,
                     canon ? "CANON" : "inter");
    // snprintf returns the length it wanted, so n can pass the buffer's size; the loop test then
    // stops before the remaining size would go negative.
    for (int c = 0; c < SCENE_CAT_COUNT && n < (int)sizeof line; c++)
        n += snprintf(line + n, sizeof line - (size_t)n, " %s=%016llx/%d",
                      native_scene_category_upper(c), (unsigned long long)sum[c], cnt[c]);
    fprintf(stderr, "%s BURST=%016llx/%d\n", line, (unsigned long long)burst, bursts);
}

// Gives each item the number of times its value occurs: {7, 9, 7} yields {2, 1, 2}. The values sit
// in an open-addressed table that starts at their low 12 bits, so 4103 also starts at slot 7 and
// moves on to 8 when 7 is taken.
void native_seq_multiplicity(const uint32_t *values, int n, uint16_t *out)
{
    enum { SLOTS = 4096 };
    // Clearing the used flags suffices, as a slot's value and count are written when it is first
    // taken.
    memset(s_help.used, 0, sizeof s_help.used);
    // out holds each item's slot until the counts are final.
    for (int i = 0; i < n; i++) {
        uint32_t k = values[i] & (SLOTS - 1);
        int probes = 0;
        while (s_help.used[k] && s_help.value[k] != values[i] && probes < SLOTS) {
            k = (k + 1) & (SLOTS - 1);
            probes++;
        }
        if (!s_help.used[k]) {
            s_help.used[k] = 1;
            s_help.value[k] = values[i];
            s_help.count[k] = 1;
        } else if (s_help.value[k] == values[i]) {
            // Stops at 65535 instead of wrapping to 0.
            if (s_help.count[k] < 0xFFFF) s_help.count[k]++;
        } else {
            k = SLOTS; // the table is full of other values: counted alone
        }
        out[i] = (uint16_t)k;
    }
    for (int i = 0; i < n; i++) out[i] = out[i] < SLOTS ? s_help.count[out[i]] : 1;
}

// The cast cuts towards zero, so half is added away from zero first: 2.5 gives 3 and -2.5 gives
// -3.
static int32_t round_half_away(float f)
{
    return (int32_t)(f >= 0 ? f + 0.5f : f - 0.5f);
}

// Builds keys that survive movement: the hash takes the draw state, texture coordinates and
// rounded size, but not the position. Two triangles alike in all of these share a key, so a key
// need not be unique.
void native_overlay_tri_keys(const SceneTri *tris, int n, uint32_t *keys)
{
    uint32_t running = 0;
    for (int i = 0; i < n; i++) {
        const SceneTri &t = tris[i];
        if (t.prim == 0) {
            // Triangles without a prim are numbered in list order with the top bit set; hashed
            // keys have it cleared, so the two kinds cannot collide.
            keys[i] = 0x80000000u | running++;
            continue;
        }
        uint32_t h = 0x811C9DC5u;
        auto step = [&h](uint32_t word) { h = (h ^ word) * 0x01000193u; };
        step((uint32_t)t.category);
        step((uint32_t)t.textured);
        step((uint32_t)t.blend);
        step((uint32_t)t.bpp);
        // The mask keeps the sign bits of a negative x out of the half that holds y.
        step(((uint32_t)t.tpage_x & 0xFFFF) | (uint32_t)t.tpage_y << 16);
        step(((uint32_t)t.clut_x & 0xFFFF) | (uint32_t)t.clut_y << 16);
        float x0 = t.v[0].x, x1 = t.v[0].x, y0 = t.v[0].y, y1 = t.v[0].y;
        for (const SceneVertex &v : t.v) {
            step((uint32_t)round_half_away(v.u));
            step((uint32_t)round_half_away(v.v));
            x0 = fminf(x0, v.x);
            x1 = fmaxf(x1, v.x);
            y0 = fminf(y0, v.y);
            y1 = fmaxf(y1, v.y);
        }
        step((uint32_t)round_half_away(x1 - x0));
        step((uint32_t)round_half_away(y1 - y0));
        keys[i] = h & 0x7FFFFFFFu;
    }
}

// The largest distance between corners of the same index, so both triangles need the same corner
// order. One corner moved by (3, 4) and two at rest give 5.
float native_tri_max_shift(const SceneTri *a, const SceneTri *b)
{
    float worst = 0;
    for (int i = 0; i < 3; i++) {
        const float dx = a->v[i].x - b->v[i].x, dy = a->v[i].y - b->v[i].y;
        worst = fmaxf(worst, sqrtf(dx * dx + dy * dy));
    }
    return worst;
}

// The applied positions lie as x0, y0, x1, y1, x2, y2.
static float shift_to(const float applied[6], const SceneTri *t)
{
    float worst = 0;
    for (int i = 0; i < 3; i++) {
        const float dx = applied[2 * i] - t->v[i].x, dy = applied[2 * i + 1] - t->v[i].y;
        worst = fmaxf(worst, sqrtf(dx * dx + dy * dy));
    }
    return worst;
}

// Measures how far the applied corners lie from both the previous and the current triangle, then
// counts the pair under each condition it meets. The distances are in the units of the vertex
// positions.
void native_overlay_pair_note(OverlayPairStats *st, const SceneTri *prev, const SceneTri *cur,
                              const float applied[6], int crossed, int static_moved,
                              int ambiguous)
{
    const float d = shift_to(applied, prev), e = shift_to(applied, cur);
    // Only the first corner's coordinates are compared, and only when both triangles are textured.
    const int uv_differs = prev->textured && cur->textured &&
                           (prev->v[0].u != cur->v[0].u || prev->v[0].v != cur->v[0].v);
    st->noted++;
    int far = 0;
    if (d > 2 && e > 2) {
        far = 1;
        st->far_both++;
    }
    if (uv_differs) st->uv_mismatch++;
    if (crossed) st->crossed++;
    if (ambiguous) st->ambiguous++;
    if (static_moved && d > 0.5f && e > 0.5f) st->static_moved++;
    // The nearer end counts: 6 from the previous and 3 from the current triangle scores 3.
    const float m = fminf(d, e);
    // The first pair is taken whatever its score, so the worst fields describe a real pair even
    // when all scores are 0.
    if (st->noted == 1 || m > st->worst) {
        st->worst = m;
        st->worst_far_both = far;
        st->worst_uv_mismatch = uv_differs;
        st->worst_crossed = crossed != 0;
        st->worst_category = cur->category;
        st->worst_seq = cur->seq;
        st->worst_prev[0] = prev->v[0].x;
        st->worst_prev[1] = prev->v[0].y;
        st->worst_cur[0] = cur->v[0].x;
        st->worst_cur[1] = cur->v[0].y;
        st->worst_applied[0] = applied[0];
        st->worst_applied[1] = applied[1];
    }
}

// Fits fogged = gain x base + offset for each colour channel by least squares over the palette's
// entries. Channel levels 10 and 20 that become 20 and 25 give gain (2 x 700 - 30 x 45) / (2 x 500
// - 900) = 0.5 and offset (45 - 15) / 2 / 31, about 0.48.
void native_clut_fog_fit(int clut_x, int palette_row, int row_offset, int bpp, float out[6])
{
    // Gain 1 and offset 0 leave colours unchanged; they stand when the arguments are out of range,
    // there is no shadow, or no entry counts.
    out[0] = out[1] = out[2] = 1.0f;
    out[3] = out[4] = out[5] = 0.0f;
    const uint16_t *m = vram_shadow();
    const int entries = bpp == 8 ? 256 : 16;
    if (row_offset < 1 || row_offset > 15 || !m || clut_x < 0 || palette_row < 0 ||
        palette_row > 511 || clut_x + entries > 1024)
        return;
    const uint16_t *base = m + palette_row * 1024 + clut_x;
    // The fogged row wraps at 512: row 510 with offset 15 reads row 13.
    const uint16_t *fog = m + ((palette_row + row_offset) % 512) * 1024 + clut_x;
    for (int ch = 0; ch < 3; ch++) {
        double n = 0, ss = 0, st = 0, s2 = 0, tt = 0;
        for (int i = 0; i < entries; i++) {
            // Entries whose base word is 0 are left out of the fit, whatever their fogged word
            // holds.
            if (base[i] == 0) continue;
            const double s = (base[i] >> (5 * ch)) & 31, t = (fog[i] >> (5 * ch)) & 31;
            n++;
            ss += s;
            tt += t;
            st += s * t;
            s2 += s * s;
        }
        if (n == 0) continue;
        const double den = n * s2 - ss * ss;
        // When the entries share one level there is no slope to fit: the gain stays 1 and the
        // offset becomes the mean difference. Levels of 10 that become 20 give 10 / 31.
        const double g = den > 1e-6 ? (n * st - ss * tt) / den : 1.0;
        out[ch] = (float)g;
        out[3 + ch] = (float)((tt - g * ss) / n / 31.0);
    }
}

// Palette-fog and distance-fog offsets in the image's grade: o x G + (1 - g) x O with the pack's
// grade fit, o x F + P / 255 x (1 - g) with a mod's fallback fit, else o.
struct FogGrade {
    // Selects how graded_fit reads the two arrays; with kind 2 the offset is on a 0 to 255 scale,
    // hence the division there.
    int kind; // 0 none, 1 grade fit, 2 mod fog fit
    float gain[3], offset[3];
};

// The gains pass through ungraded. For kind 2 with gain 0.5, an offset of 51 adds 51 / 255 x 0.5 =
// 0.1.
static void graded_fit(const FogGrade &gr, int clut_x, int palette_row, int row_offset, int bpp,
                       float gains[3], float offsets[3])
{
    float fit[6];
    native_clut_fog_fit(clut_x, palette_row, row_offset, bpp, fit);
    for (int ch = 0; ch < 3; ch++) {
        const float g = fit[ch], o = fit[3 + ch];
        gains[ch] = g;
        if (gr.kind == 1)
            offsets[ch] = o * gr.gain[ch] + (1.0f - g) * gr.offset[ch];
        else if (gr.kind == 2)
            offsets[ch] = o * gr.gain[ch] + gr.offset[ch] / 255.0f * (1.0f - g);
        else
            offsets[ch] = o;
    }
}

// Fills out[4..23] and leaves out[0..3] alone. The row fit goes to 4..6 and 8..10, the distance
// fit to 12..14 and 16..18, its on flag to 15 and the range to 20 and 21. The return value repeats
// the last of these computed, out[10] or out[21], or is 0 without fog.
float native_texpack_fog_params(const NativeTexDrawKey *draw, int palette_row, uint32_t flags,
                                const TexKey *key, const TexPackImage *image, float b, float c,
                                float out[24])
{
    const NativeModServices *ms = native_mod_services();
    for (int i = 4; i < 24; i++) out[i] = 0.0f;
    out[4] = out[5] = out[6] = 1.0f;
    out[12] = out[13] = out[14] = 1.0f;
    FogGrade gr = {};
    if (env_switch_on(ENV_TEXPACK_FOG_FIT) &&
        ms->texpack_grade_fit(key, image, draw->tpage_x, draw->tpage_y, draw->clut_x, palette_row,
                              draw->bpp, (int)b, (int)c, gr.gain, gr.offset))
        gr.kind = 1;
    else if (ms->texpack_get_fog_fit(gr.gain, gr.offset))
        gr.kind = 2;
    float result = 0.0f;
    const int row_offset = (int)(flags & NATIVE_TEXSEL_ROW_MASK);
    if (row_offset != 0) {
        graded_fit(gr, draw->clut_x, palette_row, row_offset, draw->bpp, &out[4], &out[8]);
        result = out[10];
    }
    if (env_switch_on(ENV_TEXPACK_FOG_CONT) && (flags & NATIVE_TEXSEL_DISTANCE_FOG)) {
        float fog_near, fog_far;
        // Without a range the distance part stays off, since out[15] is still 0, but a row fit
        // already written remains.
        if (!ms->texpack_get_fog_range(&fog_near, &fog_far)) return 0.0f;
        graded_fit(gr, draw->clut_x, palette_row, 15, draw->bpp, &out[12], &out[16]);
        out[15] = 1.0f;
        out[20] = fog_near;
        out[21] = (flags & NATIVE_TEXSEL_FAR_LOWER) ? fog_far - 2.1333334f : fog_far;
        result = out[21];
    }
    return result;
}

// Returns the other number when one is 0, and 0 when both are, which dump_aspect tests before it
// divides.
static int gcd(int a, int b)
{
    while (b != 0) {
        const int t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// The pixel-aspect hint (rows : columns) of a dumped draw: HUD and overlay draws are stretched
// from the display width to a 4:3 picture of the clip rows; every other draw is square.
static void dump_aspect(int category, int *rows, int *cols)
{
    *rows = *cols = 1;
    if (category != SCENE_CAT_HUD && category != SCENE_CAT_OVERLAY) return;
    NativeLayoutParams lp;
    native_layout_params(&lp);
    // 240 clip rows at width 512 give 960 : 1536, reduced by 192 to 5 : 8. Width 320 gives 960 :
    // 960 and stays square.
    int r = 4 * (int)lp.clip_rows, k = 3 * (int)lp.display_w;
    const int d = gcd(r, k);
    if (d <= 0) return;
    r /= d;
    k /= d;
    // Ratios that are not narrower in rows than in columns, or that do not reduce to 64 or less,
    // keep 1 : 1.
    if (r < k && r <= 64 && k <= 64) {
        *rows = r;
        *cols = k;
    }
}

// Works out the texel box and base palette row of a triangle and asks the pack for them. The row
// and the minimum coordinates are written on a miss too; the image is looked up only after a hit
// with the HD flag. The result is exactly 0 or 1, which native_texsel_run_length relies on when it
// compares.
int native_texsel_resolve_tri(const SceneTri *tri, const NativeTexDrawKey *draw, uint32_t flags,
                              TexKey *key, TexPackImage *image, int *palette_row, float *u_min,
                              float *v_min)
{
    const NativeModServices *ms = native_mod_services();
    // The low byte of face is how many rows the draw's palette lies below its base. The mask
    // wraps: clut_y 3 less 5 gives row 510.
    const int row = (draw->clut_y - (int)(tri->face & 0xFF)) & 511;
    float umin = tri->v[0].u, umax = umin, vmin = tri->v[0].v, vmax = vmin;
    for (int i = 1; i < 3; i++) {
        umin = fminf(umin, tri->v[i].u);
        umax = fmaxf(umax, tri->v[i].u);
        vmin = fminf(vmin, tri->v[i].v);
        vmax = fmaxf(vmax, tri->v[i].v);
    }
    *palette_row = row;
    *u_min = umin;
    *v_min = vmin;
    const int u0 = (int)umin, v0 = (int)vmin;
    int u1 = (int)umax, v1 = (int)vmax;
    // The HUD's sprites and quads are screen-aligned, their coordinates (nudged by a small bias)
    // the texels' edges: the far edge is not drawn, so a glyph in the page's last column or row
    // still lies inside the page.
    if (tri->category == SCENE_CAT_HUD || tri->category == SCENE_CAT_OVERLAY) {
        // A far edge of 256.02 rounds to 256 and becomes texel 255. The maximum keeps a sprite of
        // no width from ending before it starts.
        u1 = std::max(u0, (int)lroundf(umax) - 1);
        v1 = std::max(v0, (int)lroundf(vmax) - 1);
    }
    const int hit = ms->texpack_resolve_draw(draw->tpage_x, draw->tpage_y, draw->clut_x, row,
                                             draw->bpp, u0, v0, u1, v1, key) != 0;
    if (hit) {
        // A hit is noted even if the caller did not ask for HD or the image lookup then fails.
        ms->texpack_census_note(key, tri->category, tri->tag);
        if (env_switch_on(ENV_TEXPACK_DUMP_DIR)) {
            int rows, cols;
            dump_aspect(tri->category, &rows, &cols);
            ms->texpack_dump_draw(key, draw->tpage_x, draw->tpage_y, draw->clut_x, row, u0, v0,
                                  tri->category, rows, cols);
        }
    }
    if (env_switch_on(ENV_TEXPACK_RESOLVE_LOG) && s_help.resolves_logged < 256) {
        s_help.resolves_logged++;
        fprintf(stderr, "[texpack] resolve tp=%d,%d clut=%d,%d bpp=%d uv=%d,%d-%d,%d -> %s\n",
                draw->tpage_x, draw->tpage_y, draw->clut_x, row, draw->bpp, u0, v0, u1, v1,
                hit ? "hit" : "MISS");
    }
    return hit && (flags & NATIVE_TEXSEL_HD) && ms->texpack_lookup_image(key, image);
}

// Counts how many triangles from start can share one draw. Each look-ahead is a full resolve with
// its census note, dump and log line, including the triangle that ends the run.
int native_texsel_run_length(const int32_t *indices, int n, const SceneTri *tris, int start,
                             const NativeTexDrawKey *draw, uint32_t flags, int want_hit,
                             const TexPackImage *image, const SceneTri *first)
{
    if (start >= n) return 0;
    // The first triangle is taken as already resolved by the caller, who passes its outcome in
    // want_hit, image and first.
    int count = 1;
    for (int i = start + 1; i < n; i++) {
        const SceneTri *t = &tris[indices[i]];
        TexKey key;
        TexPackImage img;
        int row;
        float u, v;
        const int hit = native_texsel_resolve_tri(t, draw, flags, &key, &img, &row, &u, &v);
        if (hit != (want_hit != 0)) break;
        // The same pixels with another low byte of face mean another palette row offset, so the
        // fog values would differ. On a run of misses image and first are not read.
        if (hit && (img.pixels != image->pixels || (t->face & 0xFF) != (first->face & 0xFF)))
            break;
        count++;
    }
    return count;
}

void native_shadow_hw_bias(float *a, float *b, float *c)
{
    if (!s_help.bias_read) {
        s_help.bias_read = 1;
        s_help.bias[0] = -64.0f;
        s_help.bias[1] = -2.0f;
        s_help.bias[2] = -0.002f;
        const char *v = env_switch_text(ENV_SHADOW_HW_BIAS);
        // Values missing from the text keep their defaults: "-32" alone gives -32, -2 and -0.002.
        if (v) sscanf(v, "%f,%f,%f", &s_help.bias[0], &s_help.bias[1], &s_help.bias[2]);
    }
    *a = s_help.bias[0];
    *b = s_help.bias[1];
    *c = s_help.bias[2];
}

void native_portal_mask_bias(float *constant, float *slope, float *clamp)
{
    if (!s_help.portal_bias_read) {
        // No defaults are set here: the static state starts at zero, so an unset switch means no
        // bias.
        s_help.portal_bias_read = 1;
        const char *v = env_switch_text(ENV_PORTAL_MASK_BIAS);
        if (v)
            sscanf(v, "%f,%f,%f", &s_help.portal_bias[0], &s_help.portal_bias[1],
                   &s_help.portal_bias[2]);
    }
    *constant = s_help.portal_bias[0];
    *slope = s_help.portal_bias[1];
    *clamp = s_help.portal_bias[2];
}

// ---- comparators ----

void native_cmp_set_tables(const NativeHdEntry *hd_entries, const SceneTri *tris)
{
    // Only the pointers are kept, so both tables must stay in place until the sort is over.
    s_help.hd_entries = hd_entries;
    s_help.tris = tris;
}

// Compares instead of subtracting, because the difference of two unsigned or 64-bit values need
// not fit the int a comparator returns.
template <typename T> static int order(T a, T b)
{
    return a < b ? -1 : a > b ? 1 : 0;
}

int native_cmp_hd_entry(const void *a, const void *b)
{
    const NativeHdEntry &x = s_help.hd_entries[*(const uint16_t *)a];
    const NativeHdEntry &y = s_help.hd_entries[*(const uint16_t *)b];
    if (int r = order(x.key, y.key)) return r;
    return order(x.tag, y.tag);
}

// Terrain tags lose their low 16 bits, so terrain triangles that differ only there count as equal
// and keep their list order.
static uint32_t sort_tag(uint32_t tag)
{
    return tag >> 28 == SCENE_GROUP_TERRAIN ? tag & 0xFFFF0000u : tag;
}

int native_cmp_tag_index(const void *a, const void *b)
{
    const int32_t i = *(const int32_t *)a, j = *(const int32_t *)b;
    if (int r = order(sort_tag(s_help.tris[i].tag), sort_tag(s_help.tris[j].tag))) return r;
    // qsort does not promise to keep equal items in order; the index as tie-break does.
    return order(i, j);
}

int native_cmp_u32_asc(const void *a, const void *b)
{
    return order(*(const uint32_t *)a, *(const uint32_t *)b);
}

// Orders by texture page, then palette, then depth, which puts triangles of one texture state side
// by side.
int native_cmp_tri_texstate(const void *a, const void *b)
{
    const SceneTri &x = s_help.tris[*(const int32_t *)a];
    const SceneTri &y = s_help.tris[*(const int32_t *)b];
    if (int r = order(x.tpage_y, y.tpage_y)) return r;
    if (int r = order(x.tpage_x, y.tpage_x)) return r;
    if (int r = order(x.clut_y, y.clut_y)) return r;
    if (int r = order(x.clut_x, y.clut_x)) return r;
    if (int r = order(x.bpp, y.bpp)) return r;
    if (native_tag_split_enabled()) return order(x.tag, y.tag);
    // Equal here leaves the order within a texture state to the sort.
    return 0;
}

int native_cmp_key_desc(const void *a, const void *b)
{
    const NativeKeyIndex &x = *(const NativeKeyIndex *)a, &y = *(const NativeKeyIndex *)b;
    // The swapped arguments put the largest key first, while equal keys still go by rising index.
    if (int r = order(y.key, x.key)) return r;
    return order(x.index, y.index);
}

int native_cmp_u64_word(const void *a, const void *b)
{
    const NativeU64Word &x = *(const NativeU64Word *)a, &y = *(const NativeU64Word *)b;
    if (int r = order(x.key, y.key)) return r;
    return order(x.word, y.word);
}

void native_helpers_reset_for_tests(void)
{
    // All zero is also the state at process start, so the switches are looked up again and the
    // comparator tables must be set anew.
    memset(&s_help, 0, sizeof s_help);
}
