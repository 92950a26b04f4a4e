// core/native/paths/verify/terrain_diag_emit.cpp: the face emission's diagnostic lines and censuses.
#include "core/native/paths/verify/terrain_diag_emit.h"
#include "core/host/base/env_switches.h"
#include "core/native/paths/terrain/terrain_format.h"
#include "core/native/paths/terrain/terrain_geometry.h"
#include "core/runtime/vbl.h"
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Turns the diagnostic switches into a bit mask once per build, then prints or counts what the
// face walk hands over. The mask function must run first: it loads the switch cache, which also
// holds the box that the back-face printer tests against. Printers take a face description and
// write one line to standard error, while the near, calibration and bin tallies build up in one
// static struct. That struct has no lock, so calls have to come from one thread.
enum : uint32_t {
    NEAR_LINE_QUADS = 200,
    BINDBG_SECTORS = 200,
    BINDBG_MIN_POSITIONS = 20,
    LPKEEP_FRAMES = 4,
    CULLDBG_FRAMES = 2,
};

// Cached switches and running tallies together, so that one memset can forget them for a test.
struct EmitDiagState {
    bool read;
    int neardbg, caldbg, bindbg;
    bool cull_on;
    long cull[5]; // frame, x0, y0, x1, y1
    long lpkeep_first; // 0: off
    TerrainCalCensus cal;
    long near_n, near_near, near_excl, near_lq, near_looked, near_found;
    // Counts over the whole run, not per build, so the bin lines stop for good once the budget is
    // spent.
    uint32_t bindbg_lines;
};
static EmitDiagState s_ed;

static void read_switches(void)
{
    // Later changes to these switches have no effect until the test reset clears this flag.
    if (s_ed.read) return;
    s_ed.read = true;
    s_ed.neardbg = env_switch_on(ENV_TERRAIN_NEARDBG);
    s_ed.caldbg = env_switch_on(ENV_TERRAIN_CALDBG);
    s_ed.bindbg = env_switch_on(ENV_TERRAIN_BINDBG);
    const char *cull = env_switch_text(ENV_TERRAIN_CULLDBG);
    // The switch needs its five numbers; "100,0,0,320" converts four and leaves the lines off.
    s_ed.cull_on = cull && sscanf(cull, "%ld,%ld,%ld,%ld,%ld", &s_ed.cull[0], &s_ed.cull[1],
                                  &s_ed.cull[2], &s_ed.cull[3], &s_ed.cull[4]) == 5;
    const char *keep = env_switch_text(ENV_TERRAIN_LPKEEPDBG);
    // Negative or non-numeric text becomes 0, which means off, so frame 0 cannot be chosen as the
    // start.
    s_ed.lpkeep_first = keep ? std::max(0L, strtol(keep, nullptr, 10)) : 0;
}

// Far debug and the face map pass straight through; the other bits depend on the cached switches,
// the frame and the remaining line budget.
uint32_t terrain_native_diag_emit_mask(uint32_t frame, int fardbg, int facemap,
                                       uint32_t positions)
{
    read_switches();
    uint32_t m = 0;
    if (fardbg) m |= TERRAIN_DIAG_FARDBG;
    if (facemap) m |= TERRAIN_DIAG_FACEMAP;
    if (s_ed.neardbg) m |= TERRAIN_DIAG_NEARDBG;
    if (s_ed.caldbg) m |= TERRAIN_DIAG_CALDBG;
    // The window is half open: a first frame of 100 sets the bit for frames 100 and 101.
    if (s_ed.cull_on && (long)frame >= s_ed.cull[0] && (long)frame < s_ed.cull[0] + CULLDBG_FRAMES)
        m |= TERRAIN_DIAG_CULLDBG;
    // A first frame of 100 covers frames 100 to 103.
    if (s_ed.lpkeep_first > 0 && (long)frame >= s_ed.lpkeep_first &&
        (long)frame < s_ed.lpkeep_first + LPKEEP_FRAMES)
        m |= TERRAIN_DIAG_LPKEEP;
    // This tests the budget once per build, so the printer has to test it again for the sectors
    // walked within that build.
    if (s_ed.bindbg && positions >= BINDBG_MIN_POSITIONS && s_ed.bindbg_lines < BINDBG_SECTORS)
        m |= TERRAIN_DIAG_BINDBG;
    const char *bincheck = env_switch_text(ENV_TERRAIN_BINCHECK);
    if (bincheck && *bincheck) {
        // The value "1800" selects frames 1800 and 1801, a pair of consecutive builds.
        const uint32_t first = (uint32_t)strtoul(bincheck, nullptr, 10);
        if (frame == first || frame == first + 1) m |= TERRAIN_DIAG_BINCHECK;
    }
    return m;
}

// ---- Calibration census ----

void terrain_native_cal_reset(void)
{
    s_ed.cal.queue_cells = 0;
    s_ed.cal.max_sum = 0;
    s_ed.cal.max_min = 0;
    // Starts above the 4096 limit so that the first accepted sum replaces it; a printed 1e18 means
    // no face qualified. Without this reset the zeroed static would hold the minimum at 0.
    s_ed.cal.min_sum = 1e18;
}

// The two maxima are kept apart and may come from different faces. An unqueued face with a sum of
// 4096 or more changes nothing.
void terrain_native_cal_face(int queued, double sum, double min_depth)
{
    TerrainCalCensus &c = s_ed.cal;
    if (queued) {
        c.queue_cells++;
        c.max_sum = std::max(c.max_sum, sum);
        c.max_min = std::max(c.max_min, min_depth);
    } else if (sum < 4096.0) {
        c.min_sum = std::min(c.min_sum, sum);
    }
}

const TerrainCalCensus *terrain_native_cal_census(void)
{
    return &s_ed.cal;
}

// ---- Face lines ----

void terrain_native_diag_fardbg_face(const TerrainFaceDiag &d, int fog_shift, int front0,
                                     int32_t fog_ref, int semi, int half, int level,
                                     const TerrainTexAttr &attr, const uint32_t colours[4][3])
{
    fprintf(stderr,
            "[fardbg-face] s=%d p=%d f=%d q=%d fb=%d fr=%d fogRef=%d abe=%d half=%d dlt=%d "
            "cl=%d,%d tp=%d,%d bpp=%d",
            (int)d.sector, d.pass, d.face, d.quad, fog_shift, front0, (int)fog_ref, semi, half,
            level, (int)attr.clut_x, (int)attr.clut_y, (int)attr.page_x, (int)attr.page_y,
            (int)attr.depth);
    // Corners continue the same output line, which the newline after the loop closes; another
    // print in between would split it.
    for (int k = 0; k < d.corners; k++)
        fprintf(stderr, " c%d=%.2f,%.2f,%.1f,%06X,%06X,%06X", k, d.v[k]->sx, d.v[k]->sy,
                d.v[k]->z, colours[k][0], colours[k][1], colours[k][2]);
    fputc('\n', stderr);
}

void terrain_native_diag_drop(const TerrainFaceDiag &d, const char *reason)
{
    fprintf(stderr, "[fardbg-drop] s=%d p=%d f=%d r=%s\n", (int)d.sector, d.pass, d.face, reason);
}

void terrain_native_diag_facemap(const TerrainFaceDiag &d, int fill, int floor, int fog_shift,
                                 int front0, int drawn)
{
    fprintf(stderr, "[facemap] s=%u f=%d q=%d gf=%d flr=%d fb=%d fr=%d secdraw=%d", d.sector,
            d.face, d.quad, fill, floor, fog_shift, front0, drawn);
    for (int k = 0; k < d.corners; k++)
        fprintf(stderr, " v%d=%.2f,%.2f,%.2f", k, d.v[k]->sx, d.v[k]->sy, d.v[k]->z);
    fputc('\n', stderr);
}

static void screen_box(const TerrainFaceDiag &d, double box[4])
{
    // The box starts inside out so that the first corner sets its four sides. Corners (10,20) and
    // (30,5) give 10,5,30,20.
    box[0] = box[1] = 1e30;
    box[2] = box[3] = -1e30;
    for (int k = 0; k < d.corners; k++) {
        box[0] = std::min(box[0], (double)d.v[k]->sx);
        box[1] = std::min(box[1], (double)d.v[k]->sy);
        box[2] = std::max(box[2], (double)d.v[k]->sx);
        box[3] = std::max(box[3], (double)d.v[k]->sy);
    }
}

void terrain_native_diag_lpkeep(const TerrainFaceDiag &d, int fill, const int32_t world[4][3])
{
    fprintf(stderr, "[lpkeep] s=%u f=%d q=%d gf=%d", d.sector, d.face, d.quad, fill);
    for (int k = 0; k < d.corners; k++)
        fprintf(stderr, " v%d=%d,%d,%d", k, (int)world[k][0], (int)world[k][1], (int)world[k][2]);
    double box[4];
    screen_box(d, box);
    fprintf(stderr, " bbox=%.0f,%.0f..%.0f,%.0f\n", box[0], box[1], box[2], box[3]);
}

void terrain_native_diag_near(int near, int excluded, int looked_up, int found)
{
    s_ed.near_n++;
    // A quad falls into exactly one class, and near wins when the excluded flag is set as well.
    if (near)
        s_ed.near_near++;
    else if (excluded)
        s_ed.near_excl++;
    else
        s_ed.near_lq++;
    // Comparing with zero adds 1 for a nonzero flag, whatever its value. Found is printed as a
    // share of looked up, not of the 200 quads.
    s_ed.near_looked += looked_up != 0;
    s_ed.near_found += found != 0;
    if (s_ed.near_n < NEAR_LINE_QUADS) return;
    fprintf(stderr, "[neardbg] visible straddling quads: near=%ld excl=%ld lq=%ld  queue: %ld/%ld deferred\n",
            s_ed.near_near, s_ed.near_excl, s_ed.near_lq, s_ed.near_found, s_ed.near_looked);
    s_ed.near_n = s_ed.near_near = s_ed.near_excl = s_ed.near_lq = 0;
    s_ed.near_looked = s_ed.near_found = 0;
}

void terrain_native_diag_cull(const TerrainFaceDiag &d, int flip, int semi, uint32_t w3,
                              double nclip, int straddle, const double depth[4])
{
    double box[4];
    screen_box(d, box);
    // Sorting the switch's corners lets them be given in either order.
    const double x0 = (double)std::min(s_ed.cull[1], s_ed.cull[3]);
    const double x1 = (double)std::max(s_ed.cull[1], s_ed.cull[3]);
    const double y0 = (double)std::min(s_ed.cull[2], s_ed.cull[4]);
    const double y1 = (double)std::max(s_ed.cull[2], s_ed.cull[4]);
    // Only boxes fully apart are skipped; a face that just touches the edge is still printed.
    if (box[2] < x0 || box[0] > x1 || box[3] < y0 || box[1] > y1) return;
    fprintf(stderr,
            "[culldbg] s=%u f=%d hp=%d q=%d flip=%d abe=%d w3=%08X nclip=%.2f straddle=%d pass=%d "
            "bbox=%.0f,%.0f,%.0f,%.0f m3=%.0f,%.0f,%.0f,%.0f\n",
            d.sector, d.face, d.pass == 1, d.quad, flip, semi, w3, nclip, straddle, d.pass, box[0],
            box[1], box[2], box[3], depth[0], depth[1], depth[2], depth[3]);
}

void terrain_native_diag_bindbg(uint32_t sector, uint32_t flags, double cbin, int32_t radius,
                                double min_depth, double max_depth, int32_t lod_threshold,
                                int hp, int lp, int fill)
{
    if (s_ed.bindbg_lines >= BINDBG_SECTORS) return;
    s_ed.bindbg_lines++;
    // A sector with no vertex in front has no depth range.
    if (min_depth > max_depth) min_depth = max_depth = 0;
    // The frame number comes from the global counter, as the caller passes none.
    fprintf(stderr,
            "[bindbg] f=%u sec=%u flags=%04X cbin=%.0f r=%d m3=[%.0f..%.0f] lodThr=%d hp=%d lp=%d "
            "fill=%d\n",
            tindrel_frame, sector, flags, cbin, (int)radius, min_depth, max_depth,
            (int)lod_threshold, hp, lp, fill);
}

void terrain_native_diag_emit_reset_for_tests(void)
{
    memset(&s_ed, 0, sizeof s_ed);
    // The memset leaves the calibration minimum at 0, so its starting value has to be put back
    // afterwards.
    terrain_native_cal_reset();
}
