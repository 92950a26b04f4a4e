// core/native/paths/sky/path_transition.cpp: the level-exit transition's hooks, fill and replay.
#include "core/native/paths/sky/path_transition.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/host_flags.h"
#include "core/host/base/profiler.h"
#include "core/native/game_profile.h"
#include "core/native/native_scene.h"
#include "core/native/native_settings.h"
#include "core/native/paths/sky/path_cyclorama.h"
#include "core/native/paths/path_srend.h"
#include "core/native/paths/render_paths.h"
#include "core/runtime/vbl.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Keeps one copy of the sky and of the fill derived from it, and adds both to the native scene as
// triangles. The freeze hook picks an optional override colour and then runs the game's routine;
// the fill hook runs its own routine, rebuilds the copy and feeds it. The replay leg rebuilds and
// feeds again without running any game routine. While the host picture is speculative neither path
// rebuilds, so the last copy is fed again. Everything passes through this one record, so a build
// has to come before the feed that shows it.
struct Transition {
    uint32_t sky[TRANSITION_MAX_SKY * 9]; // {x0, x1, x2, y0, y1, y2, colour0..2} per triangle
    int sky_count;
    // Set at the end of a build that found triangles; the feed draws the grid only while it is
    // nonzero, because the extent and corners may still hold an earlier build's values.
    int ready;
    float min_x, min_y, max_x, max_y;
    uint32_t corners[4]; // top-left, top-right, bottom-left, bottom-right
    // 0 means no override. A chosen colour carries bit 31, so that even black differs from 0; the
    // low 24 bits are the colour.
    uint32_t freeze_colour;
    // Each flag is set while its hook is running the routine, so a nested entry returns 0 instead
    // of starting the hook's work again.
    int fill_busy, freeze_busy;
    int64_t probe_fill, probe_freeze;
    int raw_dumped, tri_dumped;
    uint32_t fires;
    int64_t census_bucket;
    // The profiler id plus one, so the zeroed record reads as not yet registered.
    int prof_id_p1;
};

Transition s_tr;

void reset_state(void)
{
    memset(&s_tr, 0, sizeof s_tr);
    // Frame numbers start at 0, so a zeroed slot would swallow the probe line of frame 0; -1
    // matches no frame. The census bucket gets -1 for the same reason.
    s_tr.probe_fill = s_tr.probe_freeze = -1;
    s_tr.census_bucket = -1;
}

struct ResetOnLoad {
    ResetOnLoad() { reset_state(); }
} s_reset_on_load;

const char *RED = "\x1b[1;31m", *PLAIN = "\x1b[0m";

FeatureHook s_hooks[3] = {};
const FeatureModule TRANSITION_MODULE = {"transition_native", transition_native_init, s_hooks};

// The sky array mixes float coordinates and integer colours in 32-bit words; copying the bytes
// reinterprets a coordinate without converting its value.
float word_float(uint32_t w)
{
    float f;
    memcpy(&f, &w, 4);
    return f;
}

// Reads the game's primitive allocation pointer. Taken before and after a routine, the two values
// bound the bytes it appended.
uint32_t prim_cursor(CPUState *cpu)
{
    return cpu->read32(cpu, game_profile().prim_alloc);
}

// Runs the routine through its module trampoline, timed under "transition.srend" when profiling.
void run_routine(CPUState *cpu, uint32_t addr)
{
    const int timing = td_prof_enabled();
    uint64_t t0 = 0;
    if (timing) {
        if (!s_tr.prof_id_p1) s_tr.prof_id_p1 = td_prof_name_id("transition.srend") + 1;
        t0 = td_prof_now_us();
    }
    path_module_calls()->call_required(cpu, addr);
    if (timing) td_prof_accum(s_tr.prof_id_p1 - 1, td_prof_now_us() - t0);
}

// Prints two one-off dumps: the raw words, cut off at 24 lines of 4 words (384 bytes), and a
// summary with the first four triangles of the sky copy.
void dumps(CPUState *cpu, uint32_t begin, uint32_t end)
{
    if (!env_switch_on(ENV_TRANSITION_DUMP)) return;
    if (!s_tr.raw_dumped) {
        s_tr.raw_dumped = 1;
        fprintf(stderr, "%s[transition-RAW f=%u] [%08X,%08X) %u bytes:%s\n", RED, tindrel_frame,
                begin, end, end - begin, PLAIN);
        uint32_t a = begin;
        for (int line = 0; line < 24 && a < end; line++) {
            fprintf(stderr, "  %08X:", a);
            for (int k = 0; k < 4 && a < end; k++, a += 4) fprintf(stderr, " %08X", cpu->read32(cpu, a));
            fprintf(stderr, "\n");
        }
    }
    // Frame 0 does not use up this dump; it waits for the first fill in a later frame.
    if (!s_tr.tri_dumped && tindrel_frame != 0) {
        s_tr.tri_dumped = 1;
        // Without triangles the extent fields are not from this build, so the line prints plus and
        // minus 1e9 instead.
        const bool any = s_tr.sky_count > 0;
        fprintf(stderr,
                "%s[transition-dump f=%u] polybuf %u bytes -> %d dome tris  extent x[%.0f,%.0f] "
                "y[%.0f,%.0f]%s\n",
                RED, tindrel_frame, end - begin, s_tr.sky_count, any ? s_tr.min_x : -1e9,
                any ? s_tr.max_x : 1e9, any ? s_tr.min_y : -1e9, any ? s_tr.max_y : 1e9, PLAIN);
        for (int i = 0; i < 4 && i < s_tr.sky_count; i++) {
            const uint32_t *w = s_tr.sky + 9 * i;
            fprintf(stderr, "    tri[%d] (%.0f,%.0f)=%06X (%.0f,%.0f)=%06X (%.0f,%.0f)=%06X\n", i,
                    word_float(w[0]), word_float(w[3]), w[6], word_float(w[1]), word_float(w[4]),
                    w[7], word_float(w[2]), word_float(w[5]), w[8]);
        }
    }
}

void add_vertex_tri(const float xy[3][2], const uint32_t colour[3], float z)
{
    SceneTri t;
    memset(&t, 0, sizeof t);
    for (int k = 0; k < 3; k++)
        t.v[k] = {xy[k][0], xy[k][1], z, 0.0f, 0.0f, colour[k] | 0xFF000000u, 0.0f};
    native_scene_add_tri(&t, SCENE_CAT_WORLD, 0);
}

} // namespace

const FeatureModule *transition_native_module(void)
{
    return &TRANSITION_MODULE;
}

void transition_native_init(const HostOptions *)
{
    // The rows are written in place because the module descriptor already points at this array;
    // the zero row ends the list.
    s_hooks[0] = {TRANSITION_FILL_ADDR, transition_native_fill_hook, 0};
    s_hooks[1] = {TRANSITION_FREEZE_ADDR, transition_native_freeze_hook, 0};
    s_hooks[2] = {0, nullptr, 0};
}

void transition_native_probe(const char *routine, const char *label, CPUState *cpu,
                             int64_t *last_frame)
{
    if (!env_switch_on(ENV_TRANSITION_PROBE)) return;
    // The slot is 64 bits wide and signed, so the initial -1 cannot equal a 32-bit frame number.
    if (*last_frame == (int64_t)tindrel_frame) return;
    *last_frame = tindrel_frame;
    fprintf(stderr, "%s[TRANSITION-PROBE f=%u] %s  %s  (ra=0x%08x)%s\n", RED, tindrel_frame,
            routine, label, cpu->gpr[31], PLAIN);
}

// Returns 0 when the hook has not run the routine, and 1 when it has already run it through the
// trampoline.
int transition_native_fill_hook(CPUState *cpu, uint32_t addr)
{
    transition_native_probe("func_8004F000",
                            "edge-fill/cross-fade (called by func_8001C694 GS_ExitLevel and the "
                            "level's own exit frames)",
                            cpu, &s_tr.probe_fill);
    if (!native_owns_display() && !render_path_isolating()) return 0;
    if (s_tr.fill_busy) return 0;
    s_tr.fill_busy = 1;
    const uint32_t ra = cpu->gpr[31];
    // A call from outside the freeze routine's address range drops the override, so a plain exit
    // fill gets the sky's own corner colours. A return address inside the range, both ends
    // included, keeps what the freeze hook chose.
    if (ra < TRANSITION_FREEZE_ADDR || ra > TRANSITION_FREEZE_END) s_tr.freeze_colour = 0;
    const uint32_t begin = prim_cursor(cpu);
    run_routine(cpu, addr);
    const uint32_t end = prim_cursor(cpu);
    // The interval is recorded even when the native scene does not own the display, since the
    // isolating mode also gets this far.
    render_path_add_interval(RP_TRANSITION, begin, end);
    // A routine that appended nothing has drawn no sky this time, so nothing native is added
    // either.
    if (end > begin && native_owns_display()) {
        if (!host_picture_speculative()) transition_native_build(cpu);
        if (s_tr.sky_count > 0) transition_native_feed();
        dumps(cpu, begin, end);
    }
    s_tr.fill_busy = 0;
    return 1;
}

// Chooses the override before the routine runs, since a fill reached from inside it reads that
// colour, and sets the scene's overlay from the state the routine leaves behind.
int transition_native_freeze_hook(CPUState *cpu, uint32_t addr)
{
    transition_native_probe("func_8001C694", "GS_ExitLevel grayscale freeze + cross-fade", cpu,
                            &s_tr.probe_freeze);
    const bool native = native_owns_display();
    if (s_tr.freeze_busy) return 0;
    if (!native && !render_path_isolating()) return 0;
    s_tr.freeze_busy = 1;
    const uint32_t fade = cpu->read32(cpu, TRANSITION_FADE_WORD);
    // The fade level is capped at 31, which keeps the scale below at 31/32 or less.
    const uint32_t b = fade < 31 ? fade : 31;
    s_tr.freeze_colour = 0;
    if (native && cpu->read32(cpu, TRANSITION_PHASE_WORD) == 1) {
        const uint32_t bg = cpu->read32(cpu, game_profile().sky_back_colour);
        uint32_t rgb = 0;
        // Scales each 8-bit channel by b/32, rounding down. With b = 16 a channel of 128 gives 128
        // * 16 >> 5 = 64; with b = 31 a channel of 255 gives 247.
        for (int sh = 0; sh < 24; sh += 8) rgb |= ((bg >> sh & 0xFFu) * b >> 5) << sh;
        s_tr.freeze_colour = 0x80000000u | rgb;
    }
    run_routine(cpu, addr);
    // Phase and fade are read again because the routine may have changed both since the values
    // taken above.
    if (native && cpu->read32(cpu, TRANSITION_PHASE_WORD) == 0) {
        const uint32_t b_after = cpu->read32(cpu, TRANSITION_FADE_WORD);
        const int level = (int)(b_after < 31 ? b_after : 31);
        native_scene_begin_frame((int32_t)tindrel_frame);
        // Maps level 0..31 to 0..127, rounded to nearest: 0 gives 0, 16 gives 2047 / 31 = 66, and
        // 31 gives 3952 / 31 = 127.
        native_scene_set_freeze_word(76, 128, 64, (127 * level + 15) / 31);
    }
    s_tr.freeze_busy = 0;
    return 1;
}

void transition_native_build(CPUState *cpu)
{
    s_tr.sky_count = cyclorama_native_tris(cpu, s_tr.sky, TRANSITION_MAX_SKY);
    s_tr.ready = 0;
    // An empty sky leaves ready at 0 and the old extent and corners in place.
    if (s_tr.sky_count <= 0) return;
    float min_x = 1e30f, min_y = 1e30f, max_x = -1e30f, max_y = -1e30f;
    for (int i = 0; i < s_tr.sky_count; i++)
        for (int k = 0; k < 3; k++) {
            const float x = word_float(s_tr.sky[9 * i + k]), y = word_float(s_tr.sky[9 * i + 3 + k]);
            if (x < min_x) min_x = x;
            if (x > max_x) max_x = x;
            if (y < min_y) min_y = y;
            if (y > max_y) max_y = y;
        }
    const float w = max_x - min_x, h = max_y - min_y;
    // Each corner zone takes 40 percent of the extent per axis. For x from 0 to 100, left ends at
    // 40 and right starts at 60, and vertices between them count for no corner. An extent under 1
    // uses a margin of 0.4.
    const float mx = w < 1 ? 0.4f : 0.4f * w, my = h < 1 ? 0.4f : 0.4f * h;
    // Rows 0 to 3 collect the corners and row 4 collects every vertex, as the fallback mean.
    uint64_t sum[5][3] = {};
    uint32_t n[5] = {};
    for (int i = 0; i < s_tr.sky_count; i++)
        for (int k = 0; k < 3; k++) {
            const float x = word_float(s_tr.sky[9 * i + k]), y = word_float(s_tr.sky[9 * i + 3 + k]);
            const uint32_t c = s_tr.sky[9 * i + 6 + k];
            const bool left = x <= min_x + mx, right = x >= max_x - mx;
            const bool top = y <= min_y + my, bottom = y >= max_y - my;
            int corner = -1;
            // The order settles overlaps: in a sky of zero width a vertex is both left and right,
            // and it counts as left.
            if (left && top) corner = 0;
            else if (right && top) corner = 1;
            else if (left && bottom) corner = 2;
            else if (right && bottom) corner = 3;
            for (int ch = 0; ch < 3; ch++) {
                const uint32_t v = c >> (8 * ch) & 0xFFu;
                sum[4][ch] += v;
                if (corner >= 0) sum[corner][ch] += v;
            }
            n[4]++;
            if (corner >= 0) n[corner]++;
        }
    for (int c = 0; c < 4; c++) {
        // A corner that caught no vertex takes the overall mean. Row 4 holds three vertices per
        // triangle and at least one triangle exists here, so the division below cannot be by zero.
        const int src = n[c] ? c : 4;
        uint32_t rgb = 0;
        for (int ch = 0; ch < 3; ch++) rgb |= (uint32_t)(sum[src][ch] / n[src]) << (8 * ch);
        s_tr.corners[c] = rgb;
    }
    s_tr.min_x = min_x;
    s_tr.min_y = min_y;
    s_tr.max_x = max_x;
    s_tr.max_y = max_y;
    s_tr.ready = 1;
}

void transition_native_feed(void)
{
    native_scene_begin_frame((int32_t)tindrel_frame);
    if (s_tr.ready) {
        // The inner two grid lines on each axis lie on the sky's extent and the outer two far
        // beyond it, so the middle cell sits behind the sky and the other eight surround it.
        const float gx[4] = {-16384.0f, s_tr.min_x, s_tr.max_x, 16384.0f};
        const float gy[4] = {-4096.0f, s_tr.min_y, s_tr.max_y, 4096.0f};
        uint32_t corners[4];
        // An override replaces all four corners, which makes the grid one flat colour; the mask
        // removes the marker bit.
        for (int c = 0; c < 4; c++)
            corners[c] = s_tr.freeze_colour ? s_tr.freeze_colour & 0xFFFFFFu : s_tr.corners[c];
        auto colour_at = [&](int i, int j) { return corners[(j >= 2 ? 2 : 0) + (i >= 2 ? 1 : 0)]; };
        for (int col = 0; col < 3; col++)
            for (int row = 0; row < 3; row++) {
                const int ci[4] = {col, col + 1, col, col + 1}, cj[4] = {row, row, row + 1, row + 1};
                float xy[4][2];
                uint32_t rgb[4];
                for (int k = 0; k < 4; k++) {
                    xy[k][0] = gx[ci[k]];
                    xy[k][1] = gy[cj[k]];
                    rgb[k] = colour_at(ci[k], cj[k]);
                }
                // The quad's corners run top-left, top-right, bottom-left, bottom-right; the two
                // triangles share the diagonal from top-right to bottom-left.
                const float a[3][2] = {{xy[0][0], xy[0][1]}, {xy[1][0], xy[1][1]}, {xy[2][0], xy[2][1]}};
                const uint32_t ca[3] = {rgb[0], rgb[1], rgb[2]};
                add_vertex_tri(a, ca, 0.9995f);
                const float b[3][2] = {{xy[1][0], xy[1][1]}, {xy[3][0], xy[3][1]}, {xy[2][0], xy[2][1]}};
                const uint32_t cb[3] = {rgb[1], rgb[3], rgb[2]};
                add_vertex_tri(b, cb, 0.9995f);
            }
    }
    for (int i = 0; i < s_tr.sky_count; i++) {
        const uint32_t *w = s_tr.sky + 9 * i;
        const float xy[3][2] = {{word_float(w[0]), word_float(w[3])},
                                {word_float(w[1]), word_float(w[4])},
                                {word_float(w[2]), word_float(w[5])}};
        const uint32_t c[3] = {w[6], w[7], w[8]};
        // The sky keeps its own vertex colours even under an override, at depth 0.999 against the
        // grid's 0.9995.
        add_vertex_tri(xy, c, 0.999f);
    }
}

void transition_native_replay(CPUState *cpu)
{
    // Nothing is replayed unless the canonical frame drew this path.
    if (!native_owns_display() || !render_path_drawn_canon(RP_TRANSITION)) return;
    if (!host_picture_speculative()) transition_native_build(cpu);
    if (s_tr.sky_count > 0) transition_native_feed();
    s_tr.fires++;
    if (env_switch_on(ENV_LOAD_CENSUS)) {
        // Prints at most one line per run of 100 frames: frames 200 to 299 share bucket 2, and the
        // count covers replays since the last reset.
        const int64_t bucket = tindrel_frame / 100;
        if (bucket != s_tr.census_bucket) {
            s_tr.census_bucket = bucket;
            fprintf(stderr, "[census f=%u TRANSITION-REPLAY] fires=%u\n", tindrel_frame, s_tr.fires);
        }
    }
}

void transition_native_state(TransitionFill *out)
{
    out->ready = s_tr.ready;
    out->extent[0] = s_tr.min_x;
    out->extent[1] = s_tr.min_y;
    out->extent[2] = s_tr.max_x;
    out->extent[3] = s_tr.max_y;
    memcpy(out->corners, s_tr.corners, sizeof out->corners);
    out->freeze_colour = s_tr.freeze_colour;
    out->sky_count = s_tr.sky_count;
}

void transition_native_reset_for_test(void)
{
    reset_state();
}
