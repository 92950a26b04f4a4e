// core/native/native_pass_helpers.cpp: the GPU timer report and the pass helpers (see the
// header).
#include "core/native/native_pass_helpers.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/profiler.h"
#include "core/native/native_helpers.h"
#include "core/native/native_layout.h"
#include "core/native/native_scene.h"
#include "core/platform/clock.h"
#include <cmath>
#include <cstdio>
#include <cstring>

// Averages and prints GPU zone times, builds sets of blend pipelines and does the small geometry
// and pairing arithmetic of the frame passes. Only the timer report keeps state between calls:
// s_timer holds the profiler name ids, the running averages and the time of the last printed line.
// The other routines work from their arguments, except the edge test, which also reads the current
// scene box.
enum { ZONES_MAX = 128, NAMES_MAX = 40, LINE_BYTES = 1024 };

// Both tables keep the pointer to a zone's name, not a copy, so the text must stay readable and
// unchanged while it is listed. Entries are not removed one by one; once a table is full, new
// names are left out.
struct TimerReport { // rendering thread
    struct Name {
        const char *name;
        int id;
    } names[NAMES_MAX];
    int name_count;
    struct Average {
        const char *name;
        double ema_us;
    } avg[NAMES_MAX];
    int avg_count;
    int64_t last_line_us;
    // 0 until the first report with timers enabled, which only starts the one-second clock.
    int started;
};
static TimerReport s_timer;

// The first loop compares pointers, which is cheap and hits when the same string comes back; the
// second compares text, for an equal name at another address. With the table full, the id is asked
// for again on each call.
static int cached_name_id(const char *name)
{
    for (int i = 0; i < s_timer.name_count; i++)
        if (s_timer.names[i].name == name) return s_timer.names[i].id;
    for (int i = 0; i < s_timer.name_count; i++)
        if (!strcmp(s_timer.names[i].name, name)) return s_timer.names[i].id;
    const int id = td_prof_name_id(name);
    if (s_timer.name_count < NAMES_MAX) s_timer.names[s_timer.name_count++] = {name, id};
    return id;
}

void native_gpu_timer_report(rhi_device *dev, uint32_t frame)
{
    if (!rhi_gpu_timers_enabled(dev)) return;
    rhi_gpu_zone_result zones[ZONES_MAX];
    const int n = rhi_gpu_zone_results(dev, zones, ZONES_MAX);
    if (td_prof_enabled()) {
        const uint64_t tag = rhi_gpu_results_tag(dev);
        for (int i = 0; i < n; i++) {
            if (!zones[i].name) continue;
            // Adding 0.5 before floor rounds to the nearest whole microsecond: 12.5 becomes 13.
            td_prof_gpu_zone(cached_name_id(zones[i].name), zones[i].level, tag,
                             floor(zones[i].start_us + 0.5), floor(zones[i].duration_us + 0.5));
        }
    }
    // Without the switch only level 0 zones feed the averages. A nested zone averaged while it was
    // on stays in the table and in the line afterwards.
    const int verbose = env_switch_on_fresh(ENV_GPU_TIMERS_VERBOSE);
    for (int i = 0; i < n; i++) {
        if (!zones[i].name || (!verbose && zones[i].level != 0)) continue;
        int k = 0;
        while (k < s_timer.avg_count && strcmp(s_timer.avg[k].name, zones[i].name) != 0) k++;
        // Each new sample moves the average by a twentieth of the difference: 100 with a sample of
        // 200 becomes 105. A new name starts at its first sample, so it does not have to climb
        // from zero.
        if (k < s_timer.avg_count)
            s_timer.avg[k].ema_us += (zones[i].duration_us - s_timer.avg[k].ema_us) * 0.05;
        else if (s_timer.avg_count < NAMES_MAX)
            s_timer.avg[s_timer.avg_count++] = {zones[i].name, zones[i].duration_us};
    }
    const int64_t now_us = plat_now_ns() / 1000;
    if (!s_timer.started) {
        s_timer.started = 1;
        s_timer.last_line_us = now_us;
        return;
    }
    // With nothing averaged the clock is left alone, so the first line follows as soon as there is
    // an entry.
    if (now_us - s_timer.last_line_us < 1000000 || s_timer.avg_count == 0) return;
    s_timer.last_line_us = now_us;
    char line[LINE_BYTES];
    int len = snprintf(line, sizeof line, "[gpu-pass f=%u]", frame);
    for (int k = 0; k < s_timer.avg_count; k++) {
        const int add = snprintf(line + len, sizeof line - (size_t)len, " %s %.0f",
                                 s_timer.avg[k].name, s_timer.avg[k].ema_us);
        // snprintf returns the length it wanted, so this detects an entry that did not fit.
        // Stopping before len grows keeps len inside the buffer, which the next size calculation
        // relies on.
        if (add < 0 || len + add >= (int)sizeof line) break;
        len += add;
    }
    fprintf(stderr, "%s  (ema us)\n", line);
}

int native_create_blend_variants(rhi_device *dev, const rhi_pipeline_desc *base,
                                 rhi_pipeline **out, int stp_count)
{
    // Bit b of a row allows blend b: 31 is binary 11111, 1 is 00001 and 28 is 11100.
    static const uint32_t MASKS[3] = {31, 1, 28};
    // MASKS has three rows, so a larger count is cut to 3.
    if (stp_count > 3) stp_count = 3;
    // Cleared before any build, because the failure path walks all these slots and must not meet
    // an uninitialised pointer.
    for (int i = 0; i < stp_count * 5; i++) out[i] = nullptr;
    for (int stp = 0; stp < stp_count; stp++)
        for (int blend = 0; blend < 5; blend++) {
            if (!(MASKS[stp] >> blend & 1)) continue;
            rhi_pipeline_desc d = *base;
            d.stp_select = (uint32_t)stp;
            d.blend_mode = (uint32_t)blend;
            rhi_pipeline *p = rhi_create_pipeline(dev, &d);
            if (!p) {
                for (int i = 0; i < stp_count * 5; i++) {
                    rhi_destroy_pipeline(dev, out[i]);
                    out[i] = nullptr;
                }
                return -1;
            }
            out[stp * 5 + blend] = p;
        }
    return 0;
}

// "shots/a.png" gives "shots/a-vk.png"; a result too long for the buffer is cut and still
// terminated.
void native_vk_suffix_path(const char *path, char out[NATIVE_VK_PATH_MAX])
{
    const char *dot = strrchr(path, '.');
    if (dot)
        snprintf(out, NATIVE_VK_PATH_MAX, "%.*s%s%s", (int)(dot - path), path, "-vk", dot);
    else
        snprintf(out, NATIVE_VK_PATH_MAX, "%s%s", path, "-vk");
}

// Walks the list once for each blend and textured flag, with prev as the last triangle that
// belonged. Untextured triangles at 0, 1 and 3 of one blend count as one draw, or as two with
// contiguous set, since 2 lies between.
int native_blend_run_census(const SceneTri *tris, int n, int contiguous)
{
    int draws = 0;
    for (int blend = 1; blend <= 4; blend++)
        for (int textured = 0; textured <= 1; textured++) {
            int prev = -1;
            for (int i = 0; i < n; i++) {
                const SceneTri &t = tris[i];
                if (t.blend != blend || (t.textured != 0) != (textured != 0) ||
                    !native_tri_in_blend_family(&t))
                    continue;
                if (prev < 0 || (textured && !native_tri_same_state(&tris[prev], &t, 0)) ||
                    (contiguous && prev != i - 1))
                    draws++;
                prev = i;
            }
        }
    return draws;
}

// Twice the signed area of a, b, p: the sign tells the side of the line through a and b, and 0
// means on it.
static float side(float ax, float ay, float bx, float by, float px, float py)
{
    return (bx - ax) * (py - ay) - (by - ay) * (px - ax);
}

int native_sbox_tri_outside(float ax, float ay, float bx, float by, float ox, float oy)
{
    const NativeSceneBox *b = native_sbox();
    const float so = side(ax, ay, bx, by, ox, oy);
    const float corners[4][2] = {{b->x0, b->y0}, {b->x1, b->y0}, {b->x0, b->y1}, {b->x1, b->y1}};
    for (const auto &c : corners) {
        const float sc = side(ax, ay, bx, by, c[0], c[1]);
        // Every corner must lie strictly opposite the third vertex. For the edge (0,0)-(10,0) and
        // vertex (5,5), so is 50; a corner at y = -1 gives -10 and passes. A corner on the line,
        // or a degenerate triangle with so 0, returns 0.
        if (!(sc * so < 0)) return 0;
    }
    return 1;
}

int native_overlay_match(const SceneTri *prev, const uint32_t *prev_keys, int prev_count,
                         const SceneTri *tri, uint32_t key, int skip)
{
    for (int i = 0; i < prev_count; i++) {
        if (i == skip) continue;
        if (key != 0) {
            if (prev_keys[i] != key) continue;
        } else if (prev[i].category != tri->category ||
                   (prev[i].textured != 0) != (tri->textured != 0)) {
            continue;
        }
        if (native_tri_max_shift(&prev[i], tri) <= 0.5f) return i;
    }
    return -1;
}

// No bounds are checked: the caller ensures that both lists hold count triangles from their start
// index.
int native_overlay_run_close(const SceneTri *prev, int prev_index, const SceneTri *cur,
                             int cur_index, int count, float dx, float dy)
{
    for (int k = 0; k < count; k++) {
        const SceneTri &p = prev[prev_index + k], &c = cur[cur_index + k];
        for (int v = 0; v < 3; v++) {
            const float ex = c.v[v].x - (p.v[v].x + dx), ey = c.v[v].y - (p.v[v].y + dy);
            // Compares squared distances, 0.25 being 0.5 squared: an error of (0.3, 0.3) gives
            // 0.18 and passes, (0.4, 0.4) gives 0.32 and fails.
            if (ex * ex + ey * ey > 0.25f) return 0;
        }
    }
    return 1;
}

void native_overlay_groups(const SceneTri *tris, const uint32_t *keys, int n,
                           NativeOverlayGroups *out)
{
    if (n > OVERLAY_GROUPS_MAX) n = OVERLAY_GROUPS_MAX;
    out->count = 0;
    double sx = 0, sy = 0;
    for (int i = 0; i < n; i++) {
        const SceneTri &t = tris[i];
        const int starts = i == 0 || t.category != tris[i - 1].category ||
                           (t.textured != 0) != (tris[i - 1].textured != 0) ||
                           t.clut_x != tris[i - 1].clut_x || t.clut_y != tris[i - 1].clut_y;
        if (starts) {
            const int g = out->count++;
            out->first[g] = i;
            out->tris[g] = 0;
            out->hash[g] = 0;
            out->flags[g] = 0;
            sx = sy = 0;
        }
        const int g = out->count - 1;
        out->tris[g]++;
        // A wrapping sum, so the group's hash does not depend on the order of its triangles, and
        // equal keys do not cancel out as they would with XOR.
        out->hash[g] += (keys[i] ^ 0x811C9DC5u) * 0x01000193u;
        for (const SceneVertex &v : t.v) {
            sx += v.x;
            sy += v.y;
        }
        // Three vertices per triangle. The mean is refreshed with each triangle, so it is final
        // when the group ends.
        out->mean_x[g] = (float)(sx / (3.0 * out->tris[g]));
        out->mean_y[g] = (float)(sy / (3.0 * out->tris[g]));
        out->group_of[i] = (int16_t)g;
    }
}

// Floor keeps cells equally wide across zero: -0.5 falls in cell -1, where a cast would give 0.
// From 8388608 (2 to the 23rd) a float has no fraction left to floor.
static int32_t cell(float f)
{
    return fabsf(f) < 8388608.0f ? (int32_t)floorf(f) : (int32_t)f;
}

// dx and dy let a caller probe neighbouring cells: x 10.9 with dx 1 hashes like x 11.2 with dx 0.
// Different cells can share one of the 2048 buckets, so a hit still needs a real comparison.
uint32_t native_overlay_cell_hash(float x, float y, int textured, int category, int dx, int dy)
{
    uint32_t h = 0x811C9DC5u;
    h = (h ^ (uint32_t)(cell(x) + dx)) * 0x01000193u;
    h = (h ^ (uint32_t)(cell(y) + dy)) * 0x01000193u;
    h = (h ^ (uint32_t)category) * 0x01000193u;
    h = (h ^ (uint32_t)textured) * 0x01000193u;
    return h & 0x7FF;
}

void native_pass_helpers_reset_for_tests(void)
{
    memset(&s_timer, 0, sizeof s_timer);
}
