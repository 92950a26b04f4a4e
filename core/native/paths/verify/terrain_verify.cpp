// core/native/paths/verify/terrain_verify.cpp: the terrain verification report.
#include "core/native/paths/verify/terrain_verify.h"
#include "core/host/base/env_switches.h"
#include "core/native/game_profile.h"
#include "core/native/paths/terrain/terrain_build.h"
#include "core/native/paths/verify/terrain_diag_emit.h"
#include "core/native/paths/terrain/terrain_driver.h"
#include "core/native/paths/terrain/terrain_format.h"
#include "core/native/paths/terrain/terrain_geometry.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_cpu.h"
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Compares the polygons captured from the game with the geometry the native terrain build emits,
// and prints the differences to standard error. The step function decides when a report runs; the
// report dumps the guest state, runs the native build, and then matches the two sides by screen
// position for geometry, colour and, on request, texture. The order matters: the build fills the
// vertices, triangles and counters that the later steps read, and the captured vertices must be
// gathered into the static arrays before either pairing step. Those arrays and the report counters
// are shared without a lock, so one report must finish before the next starts.
enum : uint32_t {
    DUMP_SECTORS = 3,
    DUMP_PRIMS = 4,
    UV_LINES = 40,
    COLCMP_LINES = 6000,
    // Gathering stops only after the polygon that passes the cap, so up to four vertices are added
    // to a total still at the cap. The largest index written is the cap plus 3, which fits.
    PAIR_ARRAY = TERRAIN_VERIFY_CAPTURED + 5,
};

// The pairing arrays sit here rather than on the stack; their contents hold only for the report
// that gathered them.
struct VerifyState {
    uint32_t reports;
    // Runs across reports, so the colour lines share one budget for the whole run.
    uint32_t colcmp_lines;
    bool frame_read;
    uint32_t first_frame;
    float cx[PAIR_ARRAY], cy[PAIR_ARRAY];
    uint32_t crgb[PAIR_ARRAY];
};
static VerifyState s_ver;

uint32_t terrain_native_verify_reports(void)
{
    return s_ver.reports;
}

// The pairing arrays need no clearing, because gathering rewrites them from index 0 and readers
// stop at the count it returns.
void terrain_native_verify_reset_for_tests(void)
{
    s_ver.reports = 0;
    s_ver.colcmp_lines = 0;
    s_ver.frame_read = false;
    s_ver.first_frame = 0;
}

// The start frame is a lower bound, not an exact match: from then on a report runs at each call
// until the report limit is reached.
void terrain_native_verify_step(CPUState *cpu, int32_t group)
{
    if (!s_ver.frame_read) {
        s_ver.frame_read = true;
        const char *text = env_switch_text(ENV_TERRAIN_VERIFY_FRAME);
        // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal, so "010" means frame 8.
        // Missing or empty text starts at frame 0.
        s_ver.first_frame = text && *text ? (uint32_t)strtoul(text, nullptr, 0) : 0;
    }
    if (tindrel_frame < s_ver.first_frame || s_ver.reports >= TERRAIN_VERIFY_REPORTS) return;
    terrain_native_verify_report(cpu, group);
}

// ---- Helpers ----

static uint32_t word_at(CPUState *cpu, uint32_t addr)
{
    // An address of 0 gives 0 without touching guest memory, so a profile field left at 0 prints
    // as 0.
    return addr ? cpu->read32(cpu, addr) : 0;
}

static double percent(double part, double whole)
{
    // An empty whole gives 0 instead of a division by zero, which lets the summaries print when
    // nothing matched.
    return whole > 0 ? 100.0 * part / whole : 0.0;
}

// The captured vertices in capture order, the polygon crossing the cap included: the count.
static uint32_t gather_captured(const TerrainCapturePrim *prims, uint32_t n)
{
    uint32_t total = 0;
    for (uint32_t p = 0; p < n; p++) {
        // The clamp keeps the corner index within 0 to 3 whatever count the capture holds: -1
        // reads none and 7 reads four.
        const int32_t nv = std::min(std::max(prims[p].vertex_count, 0), 4);
        for (int32_t k = 0; k < nv; k++) {
            s_ver.cx[total] = prims[p].x[k];
            s_ver.cy[total] = prims[p].y[k];
            s_ver.crgb[total] = prims[p].rgb[k];
            total++;
        }
        // Tested after the whole polygon, so its corners are never split; the arrays have room for
        // this overrun.
        if (total > TERRAIN_VERIFY_CAPTURED) break;
    }
    return total;
}

// Same clamp as in gathering. Loops over corners use this value, while the dumps print the raw
// count.
static int prim_vertices(const TerrainCapturePrim &p)
{
    return std::min(std::max(p.vertex_count, 0), 4);
}

struct PageInfo {
    int32_t x, y, depth, clut_x, clut_y;
};

// Unpacks the PlayStation texture page and palette words into video memory coordinates. Page 009A
// gives x 10*64=640, y 256 and 8 bits per pixel; palette 7A45 gives x 5*16=80 and y 489.
static PageInfo decode_page(const TerrainCapturePrim &p)
{
    PageInfo i;
    i.x = (int32_t)(p.tpage & 0xF) * 64;
    i.y = (int32_t)((p.tpage >> 4) & 1) * 256;
    const uint32_t d = (p.tpage >> 7) & 3;
    // Field values 2 and 3 both count as 16 bits per pixel.
    i.depth = d == 0 ? 4 : d == 1 ? 8 : 16;
    i.clut_x = (int32_t)(p.clut & 0x3F) * 16;
    i.clut_y = (int32_t)((p.clut >> 6) & 0x1FF);
    return i;
}

// 1 when the polygon covers the point: a triangle, or a quad as (0,1,2) and (1,2,3).
static int prim_covers(const TerrainCapturePrim &p, double px, double py)
{
    const int nv = prim_vertices(p);
    // A polygon with fewer than three corners has no area and covers nothing.
    if (nv < 3) return 0;
    if (terrain_native_point_in_tri(px, py, p.x[0], p.y[0], p.x[1], p.y[1], p.x[2], p.y[2]))
        return 1;
    // Corners run in strip order, so the second half shares the edge between corners 1 and 2 with
    // the first.
    return nv == 4 &&
           terrain_native_point_in_tri(px, py, p.x[1], p.y[1], p.x[2], p.y[2], p.x[3], p.y[3]);
}

// ---- Report steps ----

static void print_header(CPUState *cpu, uint32_t captured)
{
    const GameProfile &gp = game_profile();
    const uint32_t sectors = word_at(cpu, gp.terrain_sector_count);
    const uint32_t groups = word_at(cpu, gp.terrain_occ_group_count);
    const uint32_t tex = word_at(cpu, gp.terrain_texture_count);
    const uint32_t lq = word_at(cpu, gp.terrain_lq_textures);
    const uint32_t hq = word_at(cpu, gp.terrain_hq_textures);
    const uint32_t lod = word_at(cpu, gp.terrain_lod_distance);
    const uint32_t cull = word_at(cpu, gp.terrain_cull_distance);
    // The camera position is three consecutive 32-bit words, read as signed values. The shift by 4
    // in the print brings them to the sector units and rounds negative values down, so -1 becomes
    // -1 and not 0.
    int32_t cam[3];
    for (int k = 0; k < 3; k++)
        cam[k] = (int32_t)cpu->read32(cpu, gp.camera_position + 4 * (uint32_t)k);
    fprintf(stderr,
            "[terrain] frame=%u  sectors=%u occGroups=%u texCnt=%u  LQtex=%08X HQtex=%08X\n"
            "          lodDist=%X cullDist=%X  cam=(%d,%d,%d) cam/16=(%d,%d,%d)\n"
            "          prims: total=%u decoded=%d  codes:",
            tindrel_frame, sectors, groups, tex, lq, hq, lod, cull, cam[0], cam[1], cam[2],
            cam[0] >> 4, cam[1] >> 4, cam[2] >> 4, terrain_native_packets_walked(), (int)captured);
    // Only primitive codes that occurred are printed, each with its count, to end the header's
    // last line.
    const uint32_t *hist = terrain_native_code_histogram();
    for (int c = 0; c < 256; c++)
        if (hist[c]) fprintf(stderr, " %02X:%u", c, hist[c]);
    fputc('\n', stderr);
}

// Prefers the captured visibility bytes and asks the native test only when the length is negative.
// A captured list of length 0 therefore hides every sector, as does an index past its end.
static int sector_shown(CPUState *cpu, uint32_t i)
{
    const uint8_t *vis = nullptr;
    const int32_t len = terrain_native_captured_visibility(&vis);
    if (len >= 0) return (int32_t)i < len && vis[i] != 0;
    return terrain_native_visible(cpu, i);
}

static void dump_sectors(CPUState *cpu)
{
    const GameProfile &gp = game_profile();
    uint32_t n = 0;
    const uint32_t table = terrain_native_sector_table(cpu, &n);
    uint32_t dumped = 0;
    // A table address of 0 skips the loop. The limit applies to sectors dumped, not to sectors
    // examined.
    for (uint32_t i = 0; table && i < n && dumped < DUMP_SECTORS; i++) {
        if (!sector_shown(cpu, i)) continue;
        const uint32_t at = terrain_native_sector_at(cpu, table, i);
        if (!at) continue;
        // Counted after the address test, so a sector without an address does not use up one of
        // the three places.
        dumped++;
        // The six header words are decoded by hand here, so the raw fields can be read beside the
        // vertices that come from the shared header reader.
        uint32_t w[6];
        for (int k = 0; k < 6; k++)
            w[k] = cpu->read32(cpu, at + 4 * (uint32_t)k);
        // The origin is packed in unsigned halves: a third word of 12340056 gives x 4660 and y 86,
        // and z is the upper half of the fourth word.
        const int32_t ox = (int32_t)(w[2] >> 16), oy = (int32_t)(w[2] & 0xFFFF),
                      oz = (int32_t)(w[3] >> 16);
        // The top byte counts 32-bit words, hence the product with 4 in the print: 12 means 48
        // bytes.
        const uint32_t off = w[5] >> 24;
        // Radius and flags share the second word's lower half, and the game profile's masks decide
        // which bits belong to which.
        fprintf(stderr,
                "  sector[%u] @%08X  centre=(%d,%d,%d) r=%d flags=%04X  origin=(%d,%d,%d)\n"
                "            LP{v=%d c=%d f=%d}  HP{v=%d c=%d f=%d hpVertsOff=%d(*4=%d)}\n",
                i, at, (int)(w[0] >> 16), (int)(w[0] & 0xFFFF), (int)(w[1] >> 16),
                (int)(w[1] & gp.sector_radius_mask), w[1] & gp.sector_flags_mask, ox, oy, oz,
                (int)(w[4] & 0xFF), (int)((w[4] >> 8) & 0xFF), (int)((w[4] >> 16) & 0xFF),
                (int)(w[5] & 0xFF), (int)((w[5] >> 8) & 0xFF), (int)((w[5] >> 16) & 0xFF),
                (int)off, (int)(off * 4));
        TerrainSectorHeader h;
        terrain_native_read_header(cpu, at, &h);
        // Two vertices are enough to check the unpacking; a sector with fewer prints what it has.
        const uint32_t shown = std::min<uint32_t>(h.hp_vertex_count, 2);
        for (uint32_t k = 0; k < shown; k++) {
            const uint32_t word = cpu->read32(cpu, h.hp_vertices + 4 * k);
            // The header's shift choice takes part in the unpacking, so the same word can give
            // another offset in another sector. Adding the origin gives the position in sixteenths
            // of world units.
            const TerrainVertex v = terrain_native_vertex(word, h.zshift_select);
            fprintf(stderr,
                    "            hpVert[%d]=%08X  off=(%d,%d,%d)  world/16=(%d,%d,%d)\n", (int)k,
                    word, v.x, v.y, v.z, ox + v.x, oy + v.y, oz + v.z);
        }
    }
}

static void dump_prims(const TerrainCapturePrim *prims, uint32_t n)
{
    // The first polygons in capture order; texture fields are printed only for textured ones,
    // where they mean something.
    for (uint32_t p = 0; p < std::min<uint32_t>(n, DUMP_PRIMS); p++) {
        const TerrainCapturePrim &c = prims[p];
        fprintf(stderr, "  prim[%d] code=%02X nv=%d tex=%d gour=%d  v0=(%.0f,%.0f) rgb0=%06X",
                (int)p, c.code, c.vertex_count, c.textured, c.gouraud, c.x[0], c.y[0], c.rgb[0]);
        if (c.textured)
            fprintf(stderr, "  uv0=(%d,%d) clut=%04X tpage=%04X", (int)c.u[0], (int)c.v[0],
                    c.clut, c.tpage);
        fputc('\n', stderr);
    }
}

// Finds the nearest captured vertex for each native one and prints the spread of distances. The
// match runs one way: several native vertices may share a captured one, and a captured vertex with
// no native partner does not show. Both counts must be above 0, since the mean and the median
// divide by or index with them; the report checks this first.
static void pair_geometry(uint32_t native_n, uint32_t captured_n, uint32_t sectors, uint32_t tris)
{
    const TerrainEmitVertices *nv = terrain_native_emit_vertices();
    std::vector<double> all, onscreen;
    all.reserve(native_n);
    double sum = 0, worst = 0;
    uint32_t le1 = 0, le2 = 0;
    for (uint32_t i = 0; i < native_n; i++) {
        const double x = nv->x[i], y = nv->y[i];
        // Squared distance, so it also caps the result: a vertex with no neighbour within about
        // 31623 pixels is reported at that distance.
        double best = 1e9;
        for (uint32_t j = 0; j < captured_n; j++) {
            const double dx = x - s_ver.cx[j], dy = y - s_ver.cy[j];
            best = std::min(best, dx * dx + dy * dy);
        }
        const double d = std::sqrt(best);
        sum += d;
        // The two counts are cumulative: a distance of 0.5 adds to both, and 1.5 only to the
        // second.
        le1 += d <= 1.0;
        le2 += d <= 2.0;
        worst = std::max(worst, d);
        all.push_back(d);
        // Keeps a second list for vertices within a 512 by 256 area widened by 16 pixels on each
        // side, so far off-screen vertices do not blur its median.
        if (x >= -16 && x <= 528 && y >= -16 && y <= 272) onscreen.push_back(d);
    }
    // Sorting lets the median and the 90th percentile be read by index: with 200 distances they
    // are entries 100 and 180.
    std::sort(all.begin(), all.end());
    std::sort(onscreen.begin(), onscreen.end());
    const size_t n = all.size(), m = onscreen.size();
    fprintf(stderr,
            "[terrain-ab] sectors=%d nativeV=%d tris=%d capturedV=%d  mean=%.2f median=%.2f "
            "p90=%.1f worst=%.1f  <=1px=%.0f%% <=2px=%.0f%%  onscreen(n=%d med=%.2f)\n",
            (int)sectors, (int)native_n, (int)tris, (int)captured_n, sum / (double)n, all[n / 2],
            all[(9 * n) / 10], worst, percent(le1, (double)n), percent(le2, (double)n), (int)m,
            m ? onscreen[m / 2] : 0.0);
}

static void print_counts(const TerrainBuildStats &st)
{
    fprintf(stderr,
            "[terrain-faces] walked=%d oob=%d fullyBehind=%d nearClipped=%d nclipCulled=%d "
            "emitted=%d  texturedFaces=%d texTris=%d hqCells=%d\n",
            (int)st.emit.faces_walked, (int)st.emit.bad_index, (int)st.clip_culled,
            (int)st.near_clipped, (int)st.emit.culled, (int)st.tris, (int)st.emit.textured_faces,
            (int)st.textured_tris, (int)st.emit.nearhq_quads);
    const TerrainQueueCensus *q = terrain_native_queue();
    // The classifier's near quads are those it found in the game's queue plus those it missed.
    // With 10 queued, 7 found and 2 missed, near is 9, the primitive estimate 36 and the
    // queue-only count 3.
    const uint32_t near = st.emit.queue_found + st.emit.queue_missed;
    fprintf(stderr,
            "[terrain-defer] queue(oracle): +0x2000{hdr=%d cell=%d} +0x1E00{hdr=%d cell=%d} "
            "total=%d  |  classifier: near=%d (\xC3\x97"
            "4 subquads \xE2\x86\x92 %d bpp8 prims)  agreeWithQueue=%d classifierOnly=%d "
            "queueOnly=%d\n",
            (int)q->headers[0], (int)q->cells[0], (int)q->headers[1], (int)q->cells[1],
            (int)q->count, (int)near, (int)(near * 4), (int)st.emit.queue_found,
            (int)st.emit.queue_missed, (int)q->count - (int)st.emit.queue_found);
    if (env_switch_on(ENV_TERRAIN_CALDBG)) {
        // The values were collected during the build's face walk, so they are only worth printing
        // when the switch had it collect them.
        const TerrainCalCensus *c = terrain_native_cal_census();
        fprintf(stderr,
                "[terrain-cal] queueCells=%d  max(\xCE\xA3m3 over queue)=%.0f  "
                "max(minM3 over queue)=%.0f  min(\xCE\xA3m3 over non-queue HP, <4096)=%.0f\n",
                (int)c->queue_cells, c->max_sum, c->max_min, c->min_sum);
    }
}

// Tallies of colour differences; sum and worst hold the three channels added together, not a
// single channel.
struct ColourScore {
    long matched, exact, within;
    long sum;
    int worst;
};

static void score(ColourScore &s, int dr, int dg, int db)
{
    const int total = dr + dg + db;
    s.matched++;
    s.exact += total == 0;
    // Tested per channel, not on the total: (3,4,0) passes with a total of 7, while (5,0,0) fails
    // with a total of 5.
    s.within += dr <= 4 && dg <= 4 && db <= 4;
    s.sum += total;
    s.worst = std::max(s.worst, total);
}

// Scores colour only where the geometry already agrees, so a misplaced vertex does not count as a
// colour error. It uses the native capture's own vertex list, which carries depth and colour, and
// not the list used for geometry.
static void pair_colours(uint32_t captured_n)
{
    const TerrainCaptureVertices *cv = terrain_native_capture();
    // The count is limited to the array's capacity before it is used as a loop bound.
    const uint32_t native_n = std::min<uint32_t>(cv->count, TERRAIN_CAPTURE_VERTICES);
    ColourScore all = {}, near = {};
    const int fogdbg = env_switch_on_fresh(ENV_TERRAIN_FOGDBG);
    if (captured_n && native_n) {
        for (uint32_t i = 0; i < native_n; i++) {
            const double x = cv->sx[i], y = cv->sy[i];
            double best = 1e18;
            uint32_t at = 0;
            for (uint32_t j = 0; j < captured_n; j++) {
                const double dx = x - s_ver.cx[j], dy = y - s_ver.cy[j];
                const double d = dx * dx + dy * dy;
                // A strict comparison keeps the first captured vertex when several lie equally
                // close, as happens where polygons share a corner.
                if (d < best) {
                    best = d;
                    at = j;
                }
            }
            // The distance is squared, so 4.0 means two pixels.
            if (best > 4.0) continue;
            // The top byte is not colour and would spoil the shift that extracts the third
            // channel.
            const uint32_t a = cv->colour[i] & 0xFFFFFF, b = s_ver.crgb[at] & 0xFFFFFF;
            const int dr = std::abs((int)(a & 0xFF) - (int)(b & 0xFF));
            const int dg = std::abs((int)((a >> 8) & 0xFF) - (int)((b >> 8) & 0xFF));
            const int db = std::abs((int)(a >> 16) - (int)(b >> 16));
            score(all, dr, dg, db);
            // The near score is a subset of the full one: a vertex at depth 500 counts in both,
            // one at 2000 only in the first.
            if (cv->depth[i] < 1024.0) score(near, dr, dg, db);
            // The budget limits only the lines; scoring goes on after it is spent.
            if (fogdbg && s_ver.colcmp_lines < COLCMP_LINES) {
                s_ver.colcmp_lines++;
                fprintf(stderr,
                        "[colcmp] xy=(%.0f,%.0f) m3=%.1f native=%06X psx=%06X  dRGB=(%d,%d,%d)\n",
                        x, y, cv->depth[i], a, b, dr, dg, db);
            }
        }
    }
    // The mean divides by the match count, so the case without matches prints its own line.
    if (all.matched)
        fprintf(stderr,
                "[terrain-color] matched=%ld  mean\xCE\x94(r+g+b)=%.2f exact=%.0f%% "
                "within\xC2\xB1"
                "4=%.0f%% worst\xCE\x94=%d\n",
                all.matched, (double)all.sum / (double)all.matched,
                percent((double)all.exact, (double)all.matched),
                percent((double)all.within, (double)all.matched), all.worst);
    else
        fprintf(stderr, "[terrain-color] no tight geometry matches to score colour\n");
    if (near.matched)
        fprintf(stderr,
                "[terrain-color-near] matched=%ld  mean\xCE\x94=%.2f exact=%.0f%% "
                "within\xC2\xB1"
                "4=%.0f%% worst\xCE\x94=%d (m3<1024, unfogged HP-in-both)\n",
                near.matched, (double)near.sum / (double)near.matched,
                percent((double)near.exact, (double)near.matched),
                percent((double)near.within, (double)near.matched), near.worst);
}

struct DepthStats {
    long n;
    double lo, hi, sum;
};

static void depth_add(DepthStats &s, double z)
{
    // The first sample sets both limits; otherwise the zero start would remain as the minimum of
    // positive depths.
    if (!s.n) s.lo = s.hi = z;
    s.n++;
    s.lo = std::min(s.lo, z);
    s.hi = std::max(s.hi, z);
    s.sum += z;
}

static void uv_box(float box[4])
{
    // The default box is wide open, and sides that the text does not give stay open: "100,50"
    // limits only the left and top.
    box[0] = box[1] = -1e9f;
    box[2] = box[3] = 1e9f;
    const char *text = env_switch_text_fresh(ENV_TERRAIN_UVBOX);
    if (text) sscanf(text, "%f,%f,%f,%f", &box[0], &box[1], &box[2], &box[3]);
}

static int depth_slot(uint32_t depth)
{
    // Histogram index: 4 bits is 0, 8 bits is 1, and other depths share 2.
    return depth == 4 ? 0 : depth == 8 ? 1 : 2;
}

// Pairs each native textured triangle inside the box with the captured polygon whose centre is
// nearest, then compares page, palette and corner texture coordinates. Pairs within 6 pixels count
// as matched; only those under 2.5 pixels enter the tight, corner and depth statistics.
static void compare_textures(const TerrainTri *tris, uint32_t ntris, const TerrainCapturePrim *prims,
                             uint32_t nprims)
{
    float box[4];
    uv_box(box);
    long matched = 0, tp_exact = 0, cl_exact = 0, tight = 0, disagree = 0, scored = 0,
         uv_bad = 0;
    long nat_hist[3] = {}, psx_hist[3] = {};
    DepthStats hq = {}, lq = {};
    uint32_t lines = 0;
    // Both depth histograms ignore the box: this one covers the captured textured polygons, and
    // the native one is counted before the box test.
    for (uint32_t p = 0; p < nprims; p++)
        if (prims[p].textured) psx_hist[depth_slot((uint32_t)decode_page(prims[p]).depth)]++;
    for (uint32_t t = 0; t < ntris; t++) {
        const TerrainTri &tri = tris[t];
        if (!tri.textured) continue;
        nat_hist[depth_slot(tri.depth)]++;
        const double cx = (tri.x[0] + tri.x[1] + tri.x[2]) / 3.0;
        const double cy = (tri.y[0] + tri.y[1] + tri.y[2]) / 3.0;
        // Only the centre is tested, so a large triangle reaching into the box from outside is
        // skipped.
        if (cx < box[0] || cx > box[2] || cy < box[1] || cy > box[3]) continue;
        double best = 1e18;
        int32_t at = -1;
        for (uint32_t p = 0; p < nprims; p++) {
            const TerrainCapturePrim &c = prims[p];
            const int nv = prim_vertices(c);
            if (nv < 3) continue;
            double mx = 0, my = 0;
            for (int k = 0; k < nv; k++)
                mx += c.x[k], my += c.y[k];
            double d = std::hypot(cx - mx / nv, cy - my / nv);
            // A native triangle may be half of a captured quad, so the centres of both halves are
            // tried too. For the quad (0,0),(30,0),(0,30),(30,30) the whole centre is (15,15), 7.1
            // pixels from the first half's (10,10) and beyond the limit, while the half itself
            // matches at 0.
            if (nv == 4) {
                d = std::min(d, std::hypot(cx - (c.x[0] + c.x[1] + c.x[2]) / 3.0,
                                           cy - (c.y[0] + c.y[1] + c.y[2]) / 3.0));
                d = std::min(d, std::hypot(cx - (c.x[1] + c.x[2] + c.x[3]) / 3.0,
                                           cy - (c.y[1] + c.y[2] + c.y[3]) / 3.0));
            }
            if (d < best) {
                best = d;
                at = (int32_t)p;
            }
        }
        if (at < 0 || best > 6.0) continue;
        matched++;
        const TerrainCapturePrim &c = prims[at];
        const PageInfo pi = decode_page(c);
        // Position and depth must agree together, since the same page read at another depth shows
        // different texels.
        const int tp_ok = pi.x == (int32_t)tri.page_x && pi.y == (int32_t)tri.page_y &&
                          pi.depth == (int32_t)tri.depth;
        const int cl_ok = pi.clut_x == (int32_t)tri.clut_x && pi.clut_y == (int32_t)tri.clut_y;
        tp_exact += tp_ok;
        cl_exact += cl_ok;
        int corners = 0, uv_ok = 1;
        const int nv = prim_vertices(c);
        // Corner order may differ between the sides, so each native corner is compared with the
        // captured corner nearest to it on screen.
        for (int k = 0; k < 3; k++) {
            double near = 1e18;
            int j = 0;
            for (int q = 0; q < nv; q++) {
                const double dx = tri.x[k] - c.x[q], dy = tri.y[k] - c.y[q];
                if (dx * dx + dy * dy < near) {
                    near = dx * dx + dy * dy;
                    j = q;
                }
            }
            // Corners more than 3 pixels apart are not compared, so they neither count nor spoil
            // the result.
            if (near > 9.0) continue;
            corners++;
            // Native coordinates are rounded because the captured ones are whole numbers; one
            // differing corner marks the whole triangle.
            if (std::lrint(tri.u[k]) != (long)c.u[j] || std::lrint(tri.v[k]) != (long)c.v[j])
                uv_ok = 0;
        }
        // With this switch the looser pairs up to 6 pixels are printed as well, and so are pairs
        // that agree.
        const int uvall = env_switch_text_fresh(ENV_TERRAIN_UVALL) != nullptr && best < 6.0;
        const int is_tight = best < 2.5;
        if (!uvall && !is_tight) continue;
        // With fewer than two comparable corners the texture coordinates are not judged, and a
        // matching page and palette are enough.
        if (!uvall && tp_ok && cl_ok && (uv_ok || corners < 2)) {
            tight++;
        } else {
            // The line limit restarts with each report and does not stop the counting below.
            if (lines < UV_LINES) {
                lines++;
                fprintf(stderr,
                        "[uvdbg] c=(%.0f,%.0f) d=%.1f %s%s%s | NAT tp=(%d,%d) bpp=%d cl=(%d,%d) "
                        "uv=[(%.0f,%.0f)(%.0f,%.0f)(%.0f,%.0f)]\n"
                        "                          | PSX tp=(%d,%d) bpp=%d cl=(%d,%d) uv=",
                        cx, cy, best, tp_ok ? "" : "TP!", cl_ok ? "" : "CL!", uv_ok ? "" : "UV!",
                        (int)tri.page_x, (int)tri.page_y, (int)tri.depth, (int)tri.clut_x,
                        (int)tri.clut_y, tri.u[0], tri.v[0], tri.u[1], tri.v[1], tri.u[2],
                        tri.v[2], pi.x, pi.y, pi.depth, pi.clut_x, pi.clut_y);
                for (int q = 0; q < nv; q++)
                    fprintf(stderr, "(%d,%d)", (int)c.u[q], (int)c.v[q]);
                fprintf(stderr, " raw tpage=%04X clut=%04X\n", c.tpage, c.clut);
            }
            if (is_tight) {
                tight++;
                // Counts page or palette differences only; texture coordinate differences go into
                // the separate corner score.
                if (!(tp_ok && cl_ok)) disagree++;
            }
        }
        if (!is_tight) continue;
        // Uses the same two-corner minimum, so the mismatch percentage covers only triangles that
        // could be judged.
        if (corners >= 2) {
            scored++;
            uv_bad += !uv_ok;
        }
        // Native depth is grouped by the captured polygon's texture depth, which shows over what
        // range the game itself drew 8-bit and 4-bit textures.
        const double vz = (tri.z[0] + tri.z[1] + tri.z[2]) / 3.0;
        if (pi.depth == 8) depth_add(hq, vz);
        if (pi.depth == 4) depth_add(lq, vz);
    }
    fprintf(stderr,
            "[nearfit] HQ/bpp8: n=%ld vz[%.0f..%.0f] mean=%.0f | LQ/bpp4: n=%ld vz[%.0f..%.0f] "
            "mean=%.0f\n",
            hq.n, hq.lo, hq.hi, hq.n ? hq.sum / (double)hq.n : 0.0, lq.n, lq.lo, lq.hi,
            lq.n ? lq.sum / (double)lq.n : 0.0);
    fprintf(stderr,
            "[uvdbg-bpphist] NAT 4bpp=%ld 8bpp=%ld 16bpp=%ld | PSX 4bpp=%ld 8bpp=%ld 16bpp=%ld\n",
            nat_hist[0], nat_hist[1], nat_hist[2], psx_hist[0], psx_hist[1], psx_hist[2]);
    fprintf(stderr, "[uvdbg-summary] matched=%ld  tpage/bpp-exact=%ld (%.0f%%)  clut-exact=%ld (%.0f%%)\n",
            matched, tp_exact, percent((double)tp_exact, (double)matched), cl_exact,
            percent((double)cl_exact, (double)matched));
    fprintf(stderr, "[uvdbg-tight] tight(<2.5px)=%ld disagree=%ld (%.0f%%)\n", tight, disagree,
            percent((double)disagree, (double)tight));
    fprintf(stderr, "[uvdbg-uvcorner] scored=%ld uv-mismatch=%ld (%.0f%%)\n", scored, uv_bad,
            percent((double)uv_bad, (double)scored));
}

// Lists what both sides draw over one screen point, then repeats the last covering captured
// polygon with its raw words.
static void probe_point(double px, double py, const TerrainTri *tris, uint32_t ntris,
                        const TerrainCapturePrim *prims, uint32_t nprims)
{
    fprintf(stderr, "          (%.0f,%.0f) PSX covering prims (draw order):\n", px, py);
    int32_t last = -1;
    for (uint32_t p = 0; p < nprims; p++) {
        const TerrainCapturePrim &c = prims[p];
        if (!prim_covers(c, px, py)) continue;
        // Captured polygons are walked in draw order, so the value left at the end is the one
        // drawn last over the point; -1 means none covered it.
        last = (int32_t)p;
        const PageInfo pi = decode_page(c);
        const int nv = prim_vertices(c);
        fprintf(stderr, "      prim#%d tp=(%d,%d) cl=(%d,%d) nv=%d xy=", (int)p, pi.x, pi.y,
                pi.clut_x, pi.clut_y, c.vertex_count);
        for (int k = 0; k < nv; k++)
            fprintf(stderr, "(%.0f,%.0f)", c.x[k], c.y[k]);
        fprintf(stderr, " uv=");
        for (int k = 0; k < nv; k++)
            fprintf(stderr, "(%d,%d)", (int)c.u[k], (int)c.v[k]);
        fputc('\n', stderr);
    }
    fprintf(stderr, "[point] (%.0f,%.0f) NAT covering tris:\n", px, py);
    for (uint32_t t = 0; t < ntris; t++) {
        const TerrainTri &r = tris[t];
        // The native list follows the triangle array, so its order is not a depth order; compare
        // the printed mean depths instead.
        if (!terrain_native_point_in_tri(px, py, r.x[0], r.y[0], r.x[1], r.y[1], r.x[2], r.y[2]))
            continue;
        fprintf(stderr,
                "    tri#%d tp=(%d,%d) cl=(%d,%d) vz=%.0f xy=(%.0f,%.0f)(%.0f,%.0f)(%.0f,%.0f) "
                "uv=(%.0f,%.0f)(%.0f,%.0f)(%.0f,%.0f)\n",
                (int)t, (int)r.page_x, (int)r.page_y, (int)r.clut_x, (int)r.clut_y,
                (r.z[0] + r.z[1] + r.z[2]) / 3.0, r.x[0], r.y[0], r.x[1], r.y[1], r.x[2], r.y[2],
                r.u[0], r.v[0], r.u[1], r.v[1], r.u[2], r.v[2]);
    }
    if (last < 0) {
        fprintf(stderr, "          (%.0f,%.0f) PSX none\n", px, py);
        return;
    }
    const TerrainCapturePrim &c = prims[last];
    const PageInfo pi = decode_page(c);
    fprintf(stderr,
            "          (%.0f,%.0f) PSX prim#%d tex=%d tp=(%d,%d) bpp=%d cl=(%d,%d) raw tpage=%04X "
            "clut=%04X uv=",
            px, py, (int)last, c.textured, pi.x, pi.y, pi.depth, pi.clut_x, pi.clut_y, c.tpage,
            c.clut);
    for (int k = 0; k < prim_vertices(c); k++)
        fprintf(stderr, "(%d,%d)", (int)c.u[k], (int)c.v[k]);
    fputc('\n', stderr);
}

static void probe_points(const TerrainTri *tris, uint32_t ntris, const TerrainCapturePrim *prims,
                         uint32_t nprims)
{
    // Read afresh at each report, so the points can be changed while the program runs.
    const char *text = env_switch_text_fresh(ENV_TERRAIN_POINT);
    if (!text || !*text) return;
    const char *at = text;
    for (;;) {
        float x, y;
        // Stops at the first pair that does not parse. "100,50;200,80" probes two points, and a
        // trailing semicolon ends the loop here.
        if (sscanf(at, "%f,%f", &x, &y) != 2) break;
        probe_point(x, y, tris, ntris, prims, nprims);
        const char *next = strchr(at, ';');
        if (!next) break;
        at = next + 1;
    }
}

// ---- The report ----

void terrain_native_verify_report(CPUState *cpu, int32_t group)
{
    uint32_t nprims = 0;
    // This list is used again after the build, so the build must not replace or clear the capture.
    const TerrainCapturePrim *prims = terrain_native_captured(&nprims);
    print_header(cpu, nprims);
    dump_sectors(cpu);
    dump_prims(prims, nprims);

    // Everything from here on reads this build's results; the guest state above was printed before
    // it ran.
    terrain_native_build(cpu, group);
    TerrainBuildStats st;
    terrain_native_build_stats(&st);

    const uint32_t captured_n = gather_captured(prims, nprims);
    // The count is limited to the array's capacity, since pairing uses it to index the vertex
    // arrays.
    const uint32_t native_n = std::min<uint32_t>(
        terrain_native_emit_vertices()->count.load(std::memory_order_relaxed), TERRAIN_EMIT_VERTICES);
    // The geometry step cannot take an empty side, so the report ends here.
    if (!native_n || !captured_n) {
        fprintf(stderr, "[terrain-ab] native=%d captured=%d (no compare)\n", (int)native_n,
                (int)captured_n);
        // A report without a comparison still uses up one of the allowed reports, so empty frames
        // cannot repeat it without end.
        s_ver.reports++;
        return;
    }
    uint32_t ntris = 0;
    const TerrainTri *tris = terrain_native_tris(&ntris);
    // Geometry goes first because the later scores mean little where the positions do not agree.
    pair_geometry(native_n, captured_n, st.emit.sectors, ntris);
    print_counts(st);
    pair_colours(captured_n);
    if (env_switch_on_fresh(ENV_TERRAIN_UVDBG)) compare_textures(tris, ntris, prims, nprims);
    probe_points(tris, ntris, prims, nprims);
    s_ver.reports++;
}
