// core/native/paths/verify/terrain_diag_build.cpp: the frame build's windows, censuses, timing report,
// sector dump and face-map header.
#include "core/native/paths/verify/terrain_diag_build.h"
#include "core/host/base/env_switches.h"
#include "core/native/game_profile.h"
#include "core/native/native_census.h"
#include "core/native/paths/terrain/terrain_build.h"
#include "core/native/paths/terrain/terrain_cache.h"
#include "core/native/paths/verify/terrain_diag.h"
#include "core/native/paths/terrain/terrain_driver.h"
#include "core/native/paths/terrain/terrain_format.h"
#include "core/native/paths/terrain/terrain_geometry.h"
#include "core/native/paths/terrain/terrain_gpu_cache.h"
#include "core/native/paths/terrain/terrain_gpu_claim.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_cpu.h"
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Follows each terrain frame build and prints what it did: cache and occlusion windows, visibility
// choices, per-sector timings, GPU claim counts and a one-time sector dump with a coverage map.
// Results gather in one static state whose switches are read on first use and then kept. A build
// first calls the begin functions, which close windows, take marks and may lend out the census
// array; the walk then fills the census and times sectors. The build end comes last: it closes the
// open timer, prints the reports that are due and marks the one-time ones done.
enum : uint32_t {
    VISDBG_AFTER_FRAME = 1799,
    TIMER_WINDOW_US = 1000000,
    TIMER_TOP = 6,
    SCREEN_W = 512,
    SCREEN_H = 256,
};
// Limit on a corner's absolute x or y, far outside the 512 x 256 screen; triangles beyond it are
// kept out of the gap map's native coverage.
static const double GIANT = 1500.0;

// Fields named mark hold an earlier reading of a running counter; subtracting them from the
// current reading gives the amount for the window or build.
struct BuildDiagState {
    bool read;
    int cache_dbg, occl_dbg, nearcen, timers, sectordump, visdbg, gpu_census, gpu_dbg;
    long facemap_first, verify_frame;
    // Windows of 120 builds.
    uint32_t builds;
    // Cache counters at the end of the previous window. The timing report keeps its own pair,
    // tsc_hits and tsc_misses, because its windows end at other moments.
    uint32_t hits_mark, misses_mark;
    long occluded, last_tris;
    // The GPU claims: the census at the build's start, the window's sums over the builds that
    // used the GPU path, and the slots reset for a new arena set over the run.
    TercacheClaimCensus gpu_mark, gpu_window;
    // Counts builds that reach the GPU window sum, separately from builds, so the two windows need
    // not end together.
    uint32_t gpu_builds;
    long rebake;
    // Once-only diagnostics.
    bool dump_done, dump_armed, facemap_done, visdbg_done;
    TerrainSectorCensus census[TERRAIN_CENSUS_SECTORS];
    // Handed out together with census as a pointer, so the code that fills the array can advance
    // it atomically.
    std::atomic<uint32_t> census_count;
    // The timing window.
    bool timer_started;
    int64_t window_start;
    uint32_t presents, nvis_sum, nvis_max;
    int64_t walk_sum, walk_max;
    uint32_t tsc_hits, tsc_misses;
    // The sector whose time is running, or -1 for none. open_at and open_tris are the clock and
    // the triangle count when it was opened.
    int32_t open_sector;
    int64_t open_at;
    uint32_t open_tris;
    int64_t sector_us[TERRAIN_MAX_SECTORS];
    uint32_t sector_tris[TERRAIN_MAX_SECTORS];
};
static BuildDiagState s_bd;
// Null selects the native clock; tests put their own function here.
static int64_t (*s_clock)(void) = nullptr;

int64_t terrain_native_diag_now_us(void)
{
    return s_clock ? s_clock() : native_now_us();
}

// Set and not starting with '0'.
static int lead_on(const char *text)
{
    return text && *text && *text != '0';
}

static void gpu_stats_at_exit(void)
{
    // An exit handler takes no arguments, so the line is made from the global frame counter and
    // the static rebake total.
    terrain_native_gpu_stats_line(tindrel_frame, s_bd.rebake);
}

static void register_gpu_stats_at_exit(void)
{
    // Kept outside s_bd on purpose of lifetime: the test reset makes the switches be read again,
    // and this flag still stops a second registration.
    static bool registered;
    if (registered) return;
    registered = true;
    atexit(gpu_stats_at_exit);
}

static void read_switches(void)
{
    if (s_bd.read) return;
    s_bd.read = true;
    // The zeroed state would name sector 0 as open and charge it with time from clock 0.
    s_bd.open_sector = -1;
    s_bd.cache_dbg = env_switch_on(ENV_TERRAIN_CACHE_DBG);
    s_bd.occl_dbg = env_switch_on(ENV_TERRAIN_OCCL_DBG);
    s_bd.nearcen = env_switch_on(ENV_TERRAIN_NEARCEN);
    s_bd.visdbg = env_switch_on(ENV_TERRAIN_VISDBG);
    s_bd.gpu_census = env_switch_on(ENV_TERRAIN_GPU_CENSUS);
    s_bd.gpu_dbg = env_switch_on(ENV_TERRAIN_GPU_DBG);
    if (s_bd.gpu_dbg) register_gpu_stats_at_exit();
    // These two take their raw text, so "1" and "yes" both turn them on, while "0" and an empty
    // text do not.
    s_bd.timers = lead_on(env_switch_text(ENV_TERRAIN_TIMERS));
    s_bd.sectordump = lead_on(env_switch_text(ENV_TERRAIN_SECTORDUMP));
    const char *fm = env_switch_text(ENV_TERRAIN_FACEMAP);
    // Unset, 0 or text without a number all give 0, which the face-map test treats as off.
    s_bd.facemap_first = fm ? strtol(fm, nullptr, 10) : 0;
    const char *vf = env_switch_text(ENV_TERRAIN_VERIFY_FRAME);
    // With 0, the sector dump is due from the first armed build on.
    s_bd.verify_frame = vf ? strtol(vf, nullptr, 10) : 0;
}

// ---- Windows ----

void terrain_native_diag_build_begin(void)
{
    read_switches();
    // Counted at the start, before the build adds its own results. With a window of 120 the first
    // line therefore covers 119 finished builds, and later ones 120.
    s_bd.builds++;
    if (s_bd.builds % TERRAIN_DIAG_WINDOW_BUILDS) return;
    if (s_bd.cache_dbg) {
        TerrainCacheStats st;
        terrain_native_cache_stats(&st);
        fprintf(stderr, "[ter-cache] hit=%ld miss=%ld\n", (long)(st.hits - s_bd.hits_mark),
                (long)(st.misses - s_bd.misses_mark));
        s_bd.hits_mark = st.hits;
        s_bd.misses_mark = st.misses;
    }
    if (s_bd.occl_dbg) {
        fprintf(stderr, "[ter-occl f=%u] sectors-culled=%ld/window last-tris=%ld\n", tindrel_frame,
                s_bd.occluded, s_bd.last_tris);
        // Only the sum is cleared; last_tris is the latest build's count, which the next build end
        // overwrites.
        s_bd.occluded = 0;
    }
}

int terrain_native_diag_facemap_begin(uint32_t frame)
{
    read_switches();
    // Stays true on later frames until a build end arrives with its facemap field set, so the
    // caller has to pass this answer on to that call. The first > 0 test keeps the default of 0
    // from meaning "from frame 0".
    return !s_bd.facemap_done && s_bd.facemap_first > 0 && (long)frame >= s_bd.facemap_first;
}

// Lends the census array to the build when the one-time sector dump is due. On null, count is left
// unwritten, so the caller must test the result first. The dump itself is printed by the next
// build end, which is also what stops further arming.
TerrainSectorCensus *terrain_native_diag_census_arm(uint32_t frame,
                                                    std::atomic<uint32_t> **count)
{
    read_switches();
    s_bd.dump_armed = s_bd.sectordump && !s_bd.dump_done && (long)frame >= s_bd.verify_frame;
    if (!s_bd.dump_armed) return nullptr;
    // The count has to restart before the array is handed out, or entries of an earlier armed
    // build would be taken for this one's.
    s_bd.census_count.store(0, std::memory_order_relaxed);
    *count = &s_bd.census_count;
    return s_bd.census;
}

// ---- Visibility ----

static int game_shows(CPUState *cpu, uint32_t i)
{
    const uint8_t *captured = nullptr;
    const int32_t length = terrain_native_captured_visibility(&captured);
    // An empty capture (length 0) still counts as a capture and hides all sectors; the live query
    // is used only for a negative length.
    if (length >= 0) return (int32_t)i < length && captured[i] != 0;
    return terrain_native_visible(cpu, i) != 0;
}

void terrain_native_diag_visibility(CPUState *cpu, const TerrainVisChoice &v)
{
    read_switches();
    const char *bincheck = env_switch_text(ENV_TERRAIN_BINCHECK);
    // Same switch as the per-sector bin check, so both print for the same two frames. Example:
    // "500" selects frames 500 and 501.
    const uint32_t first = bincheck && *bincheck ? (uint32_t)strtoul(bincheck, nullptr, 10) : 0;
    if (bincheck && *bincheck && (tindrel_frame == first || tindrel_frame == first + 1)) {
        const unsigned f = tindrel_frame;
        const int a = (int)v.admitted;
        // The frustum line alone carries wx and wy.
        switch (v.mode) {
        case TERRAIN_VIS_ALLVIS:
            fprintf(stderr, "[terrain-vis] frame=%u mode=allvis admitted=%d of %u\n", f, a, v.sectors);
            break;
        case TERRAIN_VIS_FRUSTUM:
            fprintf(stderr, "[terrain-vis] frame=%u mode=frustum admitted=%d of %u wx=%.4f wy=%.4f\n",
                    f, a, v.sectors, v.wx, v.wy);
            break;
        case TERRAIN_VIS_OCC_GROUP:
            fprintf(stderr, "[terrain-vis] frame=%u mode=game(occ-group) admitted=%d of %u\n", f, a,
                    v.sectors);
            break;
        case TERRAIN_VIS_GAME:
            fprintf(stderr, "[terrain-vis] frame=%u mode=game admitted=%d of %u\n", f, a, v.sectors);
            break;
        }
        uint32_t groups = 0;
        const uint32_t table = terrain_native_occ_groups(cpu, &groups);
        // The group index comes from the caller and may be negative or past the table, so it is
        // checked before it is used to read the table.
        const int have_group = groups && v.group >= 0 && (uint32_t)v.group < groups && table;
        // The group's own entry must also resolve to a pointer, or there would be no list to walk.
        if (game_profile().terrain_wide_vis_game && v.widened && have_group &&
            terrain_native_pointer(cpu->read32(cpu, table + 4 * (uint32_t)v.group))) {
            static uint16_t listed[TERRAIN_MAX_SECTORS];
            const uint32_t n =
                terrain_native_occ_group(cpu, table, (uint32_t)v.group, v.sectors, listed);
            int dropped = 0, kept = 0;
            for (uint32_t i = 0; i < n; i++) {
                // Dropped sectors are those the group lists but the game does not show, so the
                // line tells how far the wide candidate list goes beyond the game's choice.
                if (game_shows(cpu, listed[i]))
                    kept++;
                else
                    dropped++;
            }
            fprintf(stderr, "[vis-aspect-indep] frame=%u group=%d wideCandidates=%d dropped=%d kept=%d\n",
                    f, (int)v.group, (int)n, dropped, kept);
        }
    }
    // Strictly greater, so the earliest frame that prints is 1800; the done flag keeps it to one
    // census per run.
    if (s_bd.visdbg && !s_bd.visdbg_done && tindrel_frame > VISDBG_AFTER_FRAME) {
        s_bd.visdbg_done = true;
        uint32_t groups = 0;
        terrain_native_occ_groups(cpu, &groups);
        // The census loops over raw_count sectors, while v.sectors is only printed as n. The group
        // is passed as -1 unless the choice was really made from an occlusion group.
        terrain_native_vis_census(cpu, v.raw_count, v.mode == TERRAIN_VIS_OCC_GROUP ? v.group : -1,
                                  groups, v.list, (int32_t)v.admitted, (int32_t)v.sectors,
                                  v.widened);
    }
}

// ---- Timers ----

int terrain_native_diag_timers_on(void)
{
    read_switches();
    return s_bd.timers;
}

// Closes the open sector and opens the given one, so one call per sector change is enough. tris is
// the build's running total. Example: (3, 100) at 1000 us, then (7, 160) at 1400 us charges sector
// 3 with 400 us and 60 triangles.
void terrain_native_diag_timer_sector(int32_t sector, uint32_t tris)
{
    const int64_t t = terrain_native_diag_now_us();
    // Skips the -1 of "none open" and indices that the two arrays can't hold.
    if (s_bd.open_sector >= 0 && s_bd.open_sector < (int32_t)TERRAIN_MAX_SECTORS) {
        s_bd.sector_us[s_bd.open_sector] += t - s_bd.open_at;
        s_bd.sector_tris[s_bd.open_sector] += tris - s_bd.open_tris;
    }
    s_bd.open_sector = sector;
    s_bd.open_at = t;
    s_bd.open_tris = tris;
}

// Adds one build to the timing window and prints once the window has lasted a second. It must run
// after the last sector was closed, or that sector's time would slip into the next window.
static void timers_report(const TerrainDiagBuildEnd &e)
{
    const int64_t t = terrain_native_diag_now_us();
    TerrainCacheStats cs;
    terrain_native_cache_stats(&cs);
    // The first report only sets the starting marks, so cache hits and misses from before it are
    // not counted.
    if (!s_bd.timer_started) {
        s_bd.timer_started = true;
        s_bd.window_start = t;
        s_bd.tsc_hits = cs.hits;
        s_bd.tsc_misses = cs.misses;
    }
    s_bd.presents++;
    s_bd.nvis_sum += e.stats->visible;
    s_bd.nvis_max = std::max(s_bd.nvis_max, e.stats->visible);
    s_bd.walk_sum += e.walk_us;
    s_bd.walk_max = std::max(s_bd.walk_max, e.walk_us);
    // Tested only at build ends, so a window runs somewhat longer than a second when builds don't
    // line up with it.
    if (t - s_bd.window_start < TIMER_WINDOW_US) return;
    // At least 1, as presents was raised above; the averages below can't divide by zero.
    const uint32_t n = s_bd.presents;
    char top[256];
    size_t len = 0;
    top[0] = 0;
    bool taken[TERRAIN_MAX_SECTORS] = {};
    // Picks the slowest remaining sector up to six times. Equal times keep the lower index, and
    // sectors without measured time are left out, so the list may be shorter or empty.
    for (uint32_t k = 0; k < TIMER_TOP; k++) {
        int32_t best = -1;
        for (uint32_t s = 0; s < TERRAIN_MAX_SECTORS; s++)
            if (!taken[s] && s_bd.sector_us[s] > 0 &&
                (best < 0 || s_bd.sector_us[s] > s_bd.sector_us[best]))
                best = (int32_t)s;
        if (best < 0) break;
        taken[best] = true;
        // Six entries fit: with indices below 1024 and ten-digit numbers an entry takes at most 33
        // characters, 198 in all of the 256.
        len += (size_t)snprintf(top + len, sizeof top - len, " s%u=%uus/%utri", (unsigned)best,
                                (unsigned)(s_bd.sector_us[best] / n),
                                (unsigned)(s_bd.sector_tris[best] / n));
    }
    fprintf(stderr,
            "[terrain-tt f=%u] presents=%u nvis avg=%u max=%u walk avg=%uus max=%uus tsc hit=%ld "
            "miss=%ld | top%s  (per-present avgs over window)\n",
            tindrel_frame, n, s_bd.nvis_sum / n, s_bd.nvis_max, (unsigned)(s_bd.walk_sum / n),
            (unsigned)s_bd.walk_max, (long)(cs.hits - s_bd.tsc_hits),
            (long)(cs.misses - s_bd.tsc_misses), top);
    // The next window starts at this report, not at the old start plus a second, so an overrun is
    // not carried over.
    s_bd.window_start = t;
    s_bd.presents = s_bd.nvis_sum = s_bd.nvis_max = 0;
    s_bd.walk_sum = s_bd.walk_max = 0;
    s_bd.tsc_hits = cs.hits;
    s_bd.tsc_misses = cs.misses;
    memset(s_bd.sector_us, 0, sizeof s_bd.sector_us);
    memset(s_bd.sector_tris, 0, sizeof s_bd.sector_tris);
}

// ---- Sector dump ----

static int giant(const TerrainTri &t)
{
    // One far corner is enough: x = -1600 makes the triangle giant, while exactly 1500 does not.
    for (int k = 0; k < 3; k++)
        if (std::abs(t.x[k]) > GIANT || std::abs(t.y[k]) > GIANT) return 1;
    return 0;
}

static int prim_covers(const TerrainCapturePrim &p, double x, double y)
{
    // Primitives with fewer than three corners cover no area.
    if (p.vertex_count < 3) return 0;
    if (terrain_native_point_in_tri(x, y, p.x[0], p.y[0], p.x[1], p.y[1], p.x[2], p.y[2])) return 1;
    // A four-corner primitive is the triangles 0-1-2 and 1-2-3. With corners (0,0), (10,0),
    // (0,10), (10,10), the point (8,8) is found only by the second.
    return p.vertex_count >= 4 &&
           terrain_native_point_in_tri(x, y, p.x[1], p.y[1], p.x[2], p.y[2], p.x[3], p.y[3]);
}

// Samples the screen at the centre of each map cell and compares captured primitives with native
// triangles there. Returns the number of '#' cells. A shape smaller than a cell can lie between
// sample points and go unseen.
uint32_t terrain_native_gap_map(const TerrainCapturePrim *prims, uint32_t nprims,
                                const TerrainTri *tris, uint32_t ntris,
                                char map[TERRAIN_GAP_ROWS][TERRAIN_GAP_COLUMNS + 1],
                                uint32_t *skipped)
{
    uint32_t giants = 0, gaps = 0;
    // Counted ahead of the cell loops, which visit a triangle many times or stop before reaching
    // it.
    for (uint32_t t = 0; t < ntris; t++)
        giants += (uint32_t)giant(tris[t]);
    for (uint32_t r = 0; r < TERRAIN_GAP_ROWS; r++) {
        // The added 0.5 moves the sample to the middle of the cell: with 32 rows, row 0 would
        // sample y = 4 and row 1 y = 12.
        const double y = (r + 0.5) * (double)SCREEN_H / (double)TERRAIN_GAP_ROWS;
        for (uint32_t c = 0; c < TERRAIN_GAP_COLUMNS; c++) {
            const double x = (c + 0.5) * ((double)SCREEN_W / (double)TERRAIN_GAP_COLUMNS);
            int psx = 0, native = 0;
            // Coverage is yes or no, so both searches stop at the first hit.
            for (uint32_t p = 0; p < nprims && !psx; p++)
                psx = prim_covers(prims[p], x, y);
            for (uint32_t t = 0; t < ntris && !native; t++)
                native = !giant(tris[t]) &&
                         terrain_native_point_in_tri(x, y, tris[t].x[0], tris[t].y[0], tris[t].x[1],
                                                     tris[t].y[1], tris[t].x[2], tris[t].y[2]);
            const char ch = psx ? (native ? '.' : '#') : (native ? 'o' : ' ');
            gaps += ch == '#';
            map[r][c] = ch;
        }
        // The extra column holds the terminator, which lets the dump print a row as a string.
        map[r][TERRAIN_GAP_COLUMNS] = 0;
    }
    // skipped may be null when the caller has no use for the number.
    if (skipped) *skipped = giants;
    return gaps;
}

static const char *passes_text(int32_t passes)
{
    // Bit 0 stands for the LP pass and bit 1 for HP, so 3 means that both ran.
    switch (passes & 3) {
    case 1: return "LP";
    case 2: return "HP";
    case 3: return "BOTH";
    default: return "-";
    }
}

static void pixel_box(const TerrainCapturePrim *prims, uint32_t nprims, const TerrainTri *tris,
                      uint32_t ntris)
{
    const char *text = env_switch_text(ENV_TERRAIN_PIXBOX);
    float b[4];
    // All four numbers are required; with fewer, nothing is printed.
    if (!text || sscanf(text, "%f,%f,%f,%f", &b[0], &b[1], &b[2], &b[3]) != 4) return;
    // The two corners may come in either order: "200,100,100,50" is x 100 to 200, y 50 to 100.
    const float x0 = std::min(b[0], b[2]), x1 = std::max(b[0], b[2]);
    const float y0 = std::min(b[1], b[3]), y1 = std::max(b[1], b[3]);
    for (uint32_t p = 0; p < nprims; p++) {
        const TerrainCapturePrim &r = prims[p];
        // Keeps the loops within four corners whatever the captured count is; the printed nv is
        // still the raw value.
        const int nv = std::min(std::max(r.vertex_count, 0), 4);
        if (!nv) continue;
        float lx = r.x[0], hx = r.x[0], ly = r.y[0], hy = r.y[0];
        for (int k = 1; k < nv; k++) {
            lx = std::min(lx, r.x[k]), hx = std::max(hx, r.x[k]);
            ly = std::min(ly, r.y[k]), hy = std::max(hy, r.y[k]);
        }
        // Compares bounding boxes and counts touching edges as overlap. A slanted primitive can
        // therefore be listed although no part of it lies in the box.
        if (hx < x0 || lx > x1 || hy < y0 || ly > y1) continue;
        fprintf(stderr, "  [pixbox-psx] code=%02X nv=%d tex=%d xy=", r.code, r.vertex_count,
                (int)r.textured);
        for (int k = 0; k < nv; k++)
            fprintf(stderr, "(%.0f,%.0f)", r.x[k], r.y[k]);
        fprintf(stderr, " rgb0=%06X\n", r.rgb[0] & 0xFFFFFF);
    }
    for (uint32_t i = 0; i < ntris; i++) {
        // Giant triangles are listed here too, unlike in the gap map.
        const TerrainTri &t = tris[i];
        const float lx = std::min({t.x[0], t.x[1], t.x[2]}), hx = std::max({t.x[0], t.x[1], t.x[2]});
        const float ly = std::min({t.y[0], t.y[1], t.y[2]}), hy = std::max({t.y[0], t.y[1], t.y[2]});
        if (hx < x0 || lx > x1 || hy < y0 || ly > y1) continue;
        // vz is the mean of the three corner depths.
        fprintf(stderr,
                "  [pixbox-nat] s=%d f=%d tier=%d fill=%d tex=%d blend=%d "
                "xy=(%.1f,%.1f)(%.1f,%.1f)(%.1f,%.1f) vz=%.0f\n",
                (int)t.sector, (int)t.face, (int)t.lp_flag, (int)t.pass2, (int)t.textured,
                (int)t.blend, t.x[0], t.y[0], t.x[1], t.y[1], t.x[2], t.y[2],
                (t.z[0] + t.z[1] + t.z[2]) / 3.0);
    }
}

static void sector_dump(const TerrainDiagBuildEnd &e)
{
    uint32_t nprims = 0;
    const TerrainCapturePrim *prims = terrain_native_captured(&nprims);
    // The count may run past the array, so it is cut to the number of entries that exist.
    const uint32_t n =
        std::min<uint32_t>(s_bd.census_count.load(std::memory_order_relaxed), TERRAIN_CENSUS_SECTORS);
    fprintf(stderr, "\n[sectordump] frame=%u  visible=%d  nativeTris=%d  capturedPrims=%d\n",
            tindrel_frame, (int)n, (int)e.tri_count, (int)nprims);
    fprintf(stderr, "  %-4s %-5s %-3s %5s %5s %5s %5s %5s %6s  %-10s  %-9s  %-21s\n", "vi", "flags",
            "nHP", "nLpV", "nLpF", "nHpV", "nHpF", "tris", "vfront", "m3[min..max]", "tier",
            "screen-bbox");
    for (uint32_t i = 0; i < n; i++) {
        const TerrainSectorCensus &c = s_bd.census[i];
        // With no vertex in front, the depth range and screen box are printed as 0 instead of
        // values that no vertex set.
        const bool front = c.vertices_in_front > 0;
        fprintf(stderr,
                "  %-4d %04X  %-3d %5d %5d %5d %5d %5d %6d  %5.0f..%-5.0f  %-9s  %4.0f,%-4.0f "
                "%4.0f,%-4.0f\n",
                (int)c.sector, (unsigned)c.flags, (int)c.passes, (int)c.lp_vertices,
                (int)c.lp_faces, (int)c.hp_vertices, (int)c.hp_faces, (int)c.tris,
                (int)c.vertices_in_front, front ? c.min_depth : 0.0, front ? c.max_depth : 0.0,
                passes_text(c.passes), front ? c.min_x : 0.0f, front ? c.min_y : 0.0f,
                front ? c.max_x : 0.0f, front ? c.max_y : 0.0f);
    }
    static char map[TERRAIN_GAP_ROWS][TERRAIN_GAP_COLUMNS + 1];
    uint32_t skipped = 0;
    // Fills the whole map, so nothing of an earlier content of the static array shows.
    const uint32_t gaps = terrain_native_gap_map(prims, nprims, e.tris, e.tri_count, map, &skipped);
    if (skipped) fprintf(stderr, "  (skipped %d giant/near-clip tris from native coverage)\n", (int)skipped);
    fprintf(stderr, "  gap map ('#'=PSX-only/missing, '.'=native-ok, ' '=neither, 'o'=native-extra):\n");
    for (uint32_t r = 0; r < TERRAIN_GAP_ROWS; r++)
        fprintf(stderr, "  %s\n", map[r]);
    fprintf(stderr, "  gap cells (PSX-covered, native-missing): %d / %d\n", (int)gaps,
            (int)(TERRAIN_GAP_ROWS * TERRAIN_GAP_COLUMNS));
    pixel_box(prims, nprims, e.tris, e.tri_count);
}

// ---- GPU claims ----

static uint64_t TercacheClaimCensus::*const GPU_COUNTERS[] = {
    &TercacheClaimCensus::sectors, &TercacheClaimCensus::nvar,   &TercacheClaimCensus::claims,
    &TercacheClaimCensus::rebuilds, &TercacheClaimCensus::near,  &TercacheClaimCensus::portal,
    &TercacheClaimCensus::anim,    &TercacheClaimCensus::scroll, &TercacheClaimCensus::fill,
    &TercacheClaimCensus::arena,   &TercacheClaimCensus::col,    &TercacheClaimCensus::slot,
    &TercacheClaimCensus::tp,      &TercacheClaimCensus::nearb,  &TercacheClaimCensus::nodraw,
    &TercacheClaimCensus::prim,    &TercacheClaimCensus::pcov,
};

void terrain_native_diag_gpu_begin(void)
{
    read_switches();
    // The claim counters run on from build to build; this reading is what the end call subtracts
    // to get one build's share. Begin must therefore come before the build's claims.
    if (s_bd.gpu_census || s_bd.gpu_dbg) terrain_native_claim_census(&s_bd.gpu_mark);
}

void terrain_native_diag_gpu_rebake(uint32_t slots)
{
    // Summed whatever the switches say and not cleared with the window: it is a total over the
    // run.
    s_bd.rebake += slots;
}

void terrain_native_diag_gpu_end(int sub)
{
    read_switches();
    if (!s_bd.gpu_census && !s_bd.gpu_dbg) return;
    TercacheClaimCensus cur, d = {};
    terrain_native_claim_census(&cur);
    // Going through the member-pointer table keeps the subtraction here and the window sum below
    // on the same fields; a counter missing from the table would stay 0 in d.
    for (uint64_t TercacheClaimCensus::*f : GPU_COUNTERS) d.*f = cur.*f - s_bd.gpu_mark.*f;
    if (s_bd.gpu_census)
        fprintf(stderr,
                "[tgpu-cen f=%u] sub=%d secs=%d claims=%d near=%ld portal=%ld anim=%ld scroll=%ld "
                "fill=%ld arena=%ld col=%ld slot=%ld tp=%ld nearb=%ld nodraw=%ld prim=%ld "
                "pcov=%ld\n",
                tindrel_frame, sub, (int)cur.secs, (int)cur.build_claims, (long)d.near,
                (long)d.portal, (long)d.anim, (long)d.scroll, (long)d.fill, (long)d.arena,
                (long)d.col, (long)d.slot, (long)d.tp, (long)d.nearb, (long)d.nodraw, (long)d.prim,
                (long)d.pcov);
    if (!s_bd.gpu_dbg) return;
    TercacheClaimCensus &w = s_bd.gpu_window;
    for (uint64_t TercacheClaimCensus::*f : GPU_COUNTERS) w.*f += d.*f;
    // Unlike the window in build begin, this one is tested after the build was added, so the first
    // line already covers a full window.
    if (++s_bd.gpu_builds % TERRAIN_DIAG_WINDOW_BUILDS) return;
    TercacheStats st;
    tercache_stats(&st);
    fprintf(stderr,
            "[ter-gpu f=%u] sectors=%ld nvar=%ld claims=%ld (near=%ld portal=%ld anim=%ld "
            "scroll=%ld fill=%ld arena=%ld col=%ld slot=%ld tp=%ld nearb=%ld nodraw=%ld prim=%ld "
            "pcov=%ld) rebuilds=%ld chunks=%u verts=%u/%u draws=%u frees-pend=%u\n",
            tindrel_frame, (long)w.sectors, (long)w.nvar, (long)w.claims, (long)w.near,
            (long)w.portal, (long)w.anim, (long)w.scroll, (long)w.fill, (long)w.arena, (long)w.col,
            (long)w.slot, (long)w.tp, (long)w.nearb, (long)w.nodraw, (long)w.prim, (long)w.pcov,
            (long)w.rebuilds, st.live_ranges, st.live_vertices, st.capacity, st.prev_draws,
            st.pending);
    // Only the window sums restart; the rebake total printed next keeps growing.
    w = TercacheClaimCensus{};
    terrain_native_gpu_stats_line(tindrel_frame, s_bd.rebake);
}

// ---- Build end ----

void terrain_native_diag_nearcen(const TerrainBuildStats &st)
{
    read_switches();
    // The switch has no window or once-only flag, so each call prints a line.
    if (!s_bd.nearcen) return;
    fprintf(stderr, "[nearcen] frame=%u nearFaces=%d subTris=%d terrainTris=%d sectors=%d\n",
            tindrel_frame, (int)st.emit.nearhq_quads, (int)st.emit.nearhq_tris, (int)st.tris,
            (int)st.emit.sectors);
}

void terrain_native_diag_build_end(const TerrainDiagBuildEnd &e)
{
    read_switches();
    // Summed even with the occlusion switch off; the total is then simply not printed or cleared.
    s_bd.occluded += e.stats->occluded;
    s_bd.last_tris = e.tri_count;
    if (s_bd.timers) {
        // Closes the last sector walked before the report adds up the times. It also leaves no
        // sector open, so the time until the next build is charged to none.
        terrain_native_diag_timer_sector(-1, e.tri_count);
        timers_report(e);
    }
    if (s_bd.dump_armed) {
        // Both flags change together: the first ends this build's loan of the census, the second
        // keeps later builds from arming again.
        s_bd.dump_armed = false;
        s_bd.dump_done = true;
        sector_dump(e);
    }
    if (e.facemap) {
        fprintf(stderr, "[facemap-hdr] frame=%u ofx=%.2f ofy=%.2f H=%.0f nolod=%d fogRefBase=%d\n",
                tindrel_frame, e.ofx, e.ofy, e.h_eff, e.extended_lod ? 1 : 0, (int)e.fog_ref_base);
        // From here on the face-map question is answered with 0, which limits the map to one
        // build.
        s_bd.facemap_done = true;
    }
}

void terrain_native_diag_set_clock_for_tests(int64_t (*clock)(void))
{
    // Passing null brings back the native clock.
    s_clock = clock;
}

void terrain_native_diag_build_reset_for_tests(void)
{
    // Makes the next entry point read the switches again, so a test can change the environment
    // between cases.
    s_bd.read = false;
    s_bd.builds = 0;
    s_bd.hits_mark = s_bd.misses_mark = 0;
    s_bd.occluded = s_bd.last_tris = 0;
    s_bd.gpu_mark = s_bd.gpu_window = TercacheClaimCensus{};
    s_bd.gpu_builds = 0;
    s_bd.rebake = 0;
    s_bd.dump_done = s_bd.dump_armed = s_bd.facemap_done = s_bd.visdbg_done = false;
    s_bd.census_count.store(0, std::memory_order_relaxed);
    // window_start, tsc_hits and tsc_misses need no reset of their own: the next timing report
    // sets them while this is false.
    s_bd.timer_started = false;
    s_bd.presents = s_bd.nvis_sum = s_bd.nvis_max = 0;
    s_bd.walk_sum = s_bd.walk_max = 0;
    // Zero would be a real sector, so "none open" has to be written explicitly.
    s_bd.open_sector = -1;
    memset(s_bd.sector_us, 0, sizeof s_bd.sector_us);
    memset(s_bd.sector_tris, 0, sizeof s_bd.sector_tris);
}
