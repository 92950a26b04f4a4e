// core/native/paths/sky/path_cyclorama.cpp: the sky path: capture, build, clip, projection, feed,
// in-between leg, the clear colour and the verification against the game's triangles.
#include "core/native/paths/sky/path_cyclorama.h"
#include "core/host/base/log.h"
#include "core/host/base/env_switches.h"
#include "core/native/game_profile.h"
#include "core/native/native_scene.h"
#include "core/native/native_settings.h"
#include "core/native/paths/path_camera.h"
#include "core/native/paths/path_srend.h"
#include "core/native/paths/render_paths.h"
#include "core/native/subtick_view.h"
#include "core/runtime/vbl.h"
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Written by the pre-call before the game's function runs. The hook takes the group a0 from it,
// and the in-between leg reuses a0 and the matrices after the hook has finished.
struct Capture {
    int32_t a0;
    uint32_t a1, a2;
    int32_t m1[9], m2[9];           // the matrices read at the last call
    int32_t prev_m1[9], prev_m2[9]; // and those of the capture before it
    // When standard is 1 the in-between leg reads the matrices from guest memory again; when it is
    // 0 it works from the copies above, because the call passed matrices of its own.
    int standard, prev_standard;
    int captured;
    int prev_valid; // a capture at most 3 frames older existed when this one began
    int64_t last_frame;
};

// One static instance shared by all entry points. Every build replaces tris and count, so a feed,
// verification or copy must follow the build it belongs to before another one starts.
struct Sky {
    Capture cap;
    CycloramaTri tris[CYC_MAX_TRIS];
    int count;
    // Scratch for the sector being built: rot and colours are overwritten from index 0 by the next
    // sector. Past the current sector's counts they still hold older data, which is why indices
    // are checked before use.
    double rot[CYC_MAX_VERTS][3];
    uint32_t colours[CYC_MAX_COLOURS];
    // The hook's copy of the game's visibility flags. The sector list reads this copy rather than
    // guest memory, so an in-between build selects with the flags of the last hooked call.
    uint8_t vis[CYC_MAX_SECTORS];
    int vis_count;
    uint32_t sectors[CYC_MAX_SECTORS];
    CycloramaTri game[CYC_MAX_TRIS]; // the game's triangles decoded for the verification
    uint8_t paired[CYC_MAX_TRIS];
    int fed_once, dumped, reports;
    int64_t verify_frame;    // -1 unread
    SrendState srend;
};

Sky s_sky;

// Zero is a real group and a real frame number, so -1 stands for "every sector" in a0 and "no
// capture yet" in last_frame.
void reset_capture(Capture &c)
{
    memset(&c, 0, sizeof c);
    c.a0 = -1;
    c.last_frame = -1;
}

// Static storage starts as zero, which would read as a cached verification start frame of 0 and a
// capture at frame 0. The constructor sets the -1 markers, and it must stay below s_sky so that
// the object is initialised first.
struct ResetOnLoad {
    ResetOnLoad()
    {
        reset_capture(s_sky.cap);
        s_sky.verify_frame = -1;
    }
} s_reset_on_load;

uint32_t rd32(CPUState *cpu, uint32_t addr)
{
    return cpu->read32(cpu, addr);
}

// A guest pointer read from a record counts only in KSEG0 form; other words mean "absent".
uint32_t rd_ptr(CPUState *cpu, uint32_t addr)
{
    const uint32_t w = rd32(cpu, addr);
    return (w & 0x80000000u) ? w : 0u;
}

int32_t lo16(uint32_t w)
{
    // The casts sign-extend each half: 0xFFFF0010 gives 16 here and -1 from hi16.
    return (int16_t)(w & 0xFFFFu);
}
int32_t hi16(uint32_t w)
{
    return (int16_t)(w >> 16);
}

const SrendDesc SKY_DESC = {.path = RP_CYCLORAMA,
                            .span = "cyclorama.srend",
                            .verify_enabled = cyclorama_native_verify_enabled,
                            .pre_call = [](CPUState *cpu, uint32_t native_on, uint32_t verify_on) {
                                // The returned standard flag is dropped here; later readers take
                                // it from the capture.
                                cyclorama_native_pre_call(cpu, native_on, verify_on);
                            },
                            .state = &s_sky.srend};

// Not const, because the address comes from the game profile and is filled in by the init.
FeatureHook s_hooks[2] = {{0, nullptr, 0}, {0, nullptr, 0}};
const FeatureModule SKY_MODULE = {"cyclorama_native", cyclorama_native_init, s_hooks};

// Reads the two matrices of the captured call, or the camera's own pair without call matrices.
void read_call_matrices(CPUState *cpu, int32_t m1[9], int32_t m2[9])
{
    // Reads guest memory as it stands at the time of the call, not the capture's copies. A profile
    // without matrix arguments gets the same camera matrix in both outputs.
    const GameProfile &p = game_profile();
    if (!p.sky_matrix_args) {
        path_read_guest_matrix(cpu, p.sky_camera_matrix, m1);
        path_read_guest_matrix(cpu, p.sky_camera_matrix, m2);
        return;
    }
    path_read_guest_matrix(cpu, s_sky.cap.a1, m1);
    path_read_guest_matrix(cpu, s_sky.cap.a2, m2);
}

// The sector pointers to build, in list order.
int sector_list(CPUState *cpu, int32_t group, int widened, uint32_t *out)
{
    // Picks one of three sources: the visibility flags when the profile has such a table (the
    // group is then ignored), the whole table, or one occlusion group's byte list. A widened view
    // overrides both the flags and the group and takes every sector. The result can contain zeros
    // for absent pointers, which the build skips.
    const GameProfile &p = game_profile();
    const uint32_t count = rd32(cpu, p.sky_sector_count);
    const uint32_t table = rd_ptr(cpu, p.sky_sectors);
    const uint32_t n = count < (uint32_t)CYC_MAX_SECTORS ? count : (uint32_t)CYC_MAX_SECTORS;
    int k = 0;
    if (!table) return 0;
    if (p.sky_vis_table) {
        for (uint32_t i = 0; i < n; i++)
            if (widened || ((int)i < s_sky.vis_count && s_sky.vis[i]))
                out[k++] = rd_ptr(cpu, table + 4 * i);
        return k;
    }
    if (group < 0 || widened) {
        for (uint32_t i = 0; i < n; i++) out[k++] = rd_ptr(cpu, table + 4 * i);
        return k;
    }
    const uint32_t groups = rd_ptr(cpu, p.sky_occ_groups);
    if (!groups) return 0;
    const uint32_t list = rd_ptr(cpu, groups + 4 * (uint32_t)group);
    if (!list) return 0;
    // 0xFF ends the list. The loop bound also stops a list without that end byte and keeps k
    // within the caller's CYC_MAX_SECTORS entries. A sector named twice is returned twice.
    for (uint32_t i = 0; i < CYC_MAX_SECTORS; i++) {
        const uint32_t b = cpu->read8(cpu, list + i);
        if (b == 0xFF) break;
        // A byte naming a sector past the table's count names nothing.
        if (b >= n) continue;
        out[k++] = rd_ptr(cpu, table + 4 * b);
    }
    return k;
}

// Gathers the rotated corners and their colours for the near clip. The indices go straight into
// rot, so callers must have checked them against the sector's vertex count.
void clip_face(int a, int b, int c, uint32_t ca, uint32_t cb, uint32_t cc, int gouraud,
               const NativeCamera *cam)
{
    ClipVertex v[3] = {};
    const int idx[3] = {a, b, c};
    const uint32_t col[3] = {ca, cb, cc};
    for (int i = 0; i < 3; i++) {
        v[i].x = s_sky.rot[idx[i]][0];
        v[i].y = s_sky.rot[idx[i]][1];
        v[i].z = s_sky.rot[idx[i]][2];
        v[i].colour = col[i];
    }
    cyclorama_native_clip_tri(v, gouraud, cam);
}

// An index past the decoded colours yields black instead of a colour left over from an earlier
// sector.
uint32_t colour_at(uint32_t i, uint32_t ncol)
{
    return i < ncol ? s_sky.colours[i] : 0u;
}

void build_faces(CPUState *cpu, uint32_t nvert, uint32_t ncol, uint32_t w16,
                 uint32_t colours_at, const NativeCamera *cam)
{
    // The low 13 bits count the faces, and the word shifted by 14 is the byte offset from the
    // colours to the faces. With w16 = 0x00100020 there are 32 faces, and 16 colours of 4 bytes
    // put the faces 64 bytes on. Each face takes 8 bytes: a vertex word, then a colour word.
    const uint32_t nfaces = w16 & 0x1FFFu;
    const uint32_t faces = colours_at + (w16 >> 14);
    for (uint32_t f = 0; f < nfaces; f++) {
        uint32_t vi[3], ci[3];
        cyclorama_native_face_word(rd32(cpu, faces + 8 * f), vi);
        cyclorama_native_face_word(rd32(cpu, faces + 8 * f + 4), ci);
        const uint32_t i0 = vi[0], i1 = vi[1], i2 = vi[2];
        const uint32_t c0 = ci[0], c1 = ci[1], c2 = ci[2];
        // Testing the largest index covers all three corners. A face naming a vertex that was not
        // decoded is dropped whole, since its rot entry would belong to another sector.
        uint32_t top = i0 > i1 ? i0 : i1;
        if (i2 > top) top = i2;
        if (top >= nvert) continue;
        // Compares indices, not colours: two different indices holding the same colour still make
        // the triangle gouraud. A flat face looks up one colour and uses it at all three corners.
        const int gouraud = !(c0 == c1 && c1 == c2);
        const uint32_t k0 = colour_at(c0, ncol);
        if (gouraud)
            clip_face((int)i0, (int)i1, (int)i2, k0, colour_at(c1, ncol), colour_at(c2, ncol), 1,
                      cam);
        else
            clip_face((int)i0, (int)i1, (int)i2, k0, k0, k0, 0, cam);
    }
}

// Applies the face list's index and shading rules to one strip triangle. Dropping a triangle here
// does not end the strip, because the caller goes on rolling its corners.
void strip_tri(uint32_t v0, uint32_t v1, uint32_t v2, uint32_t c0, uint32_t c1, uint32_t c2,
               uint32_t nvert, uint32_t ncol, const NativeCamera *cam)
{
    uint32_t top = v0 > v1 ? v0 : v1;
    if (v2 > top) top = v2;
    if (top >= nvert) return;
    const int gouraud = !(c0 == c1 && c1 == c2);
    const uint32_t k0 = colour_at(c0, ncol);
    if (gouraud)
        clip_face((int)v0, (int)v1, (int)v2, k0, colour_at(c1, ncol), colour_at(c2, ncol), 1, cam);
    else
        clip_face((int)v0, (int)v1, (int)v2, k0, k0, k0, 0, cam);
}

void build_strips(CPUState *cpu, uint32_t nvert, uint32_t ncol, uint32_t w16, uint32_t strips_at,
                  const NativeCamera *cam)
{
    // The high half of w16 is the stream's byte offset from the strip words and the low half its
    // length in bytes. For example 0x00080006 means two strip words and three 2-byte entries,
    // enough for one strip with one extra triangle and one with none.
    const uint32_t stream = strips_at + (w16 >> 16), stream_len = w16 & 0xFFFFu;
    if (stream_len < 2) return;
    // Strip words run up to the stream: its offset in bytes over four.
    uint32_t nstrips = (w16 >> 16) / 4;
    if (nstrips > CYC_MAX_STRIPS) nstrips = CYC_MAX_STRIPS;
    uint32_t at = 0; // byte offset of the next entry in the stream
    // The position is shared by all strips of the sector: a strip's entries begin where the
    // previous strip's ended. Running out therefore ends the whole sector, as no later strip could
    // find its start.
    auto entry = [&](uint32_t *out) {
        if (at + 2 > stream_len) return false;
        *out = cpu->read16(cpu, stream + at) & 0xFFFFu;
        at += 2;
        return true;
    };
    for (uint32_t s = 0; s < nstrips; s++) {
        const uint32_t sw = rd32(cpu, strips_at + 4 * s);
        uint32_t first;
        if (!entry(&first)) return;
        // The stream entry gives the first two vertices, the strip word the third vertex, three
        // 7-bit colour indices and the number of further triangles (0 to 7). An entry 0x0304 with
        // sw = 0x05020C1A gives vertices 3, 4, 5, colours 1, 3, 3 and two more triangles.
        uint32_t v0 = first >> 8 & 0xFF, v1 = first & 0xFF, v2 = sw >> 24;
        uint32_t c0 = sw >> 17 & 0x7F, c1 = sw >> 10 & 0x7F, c2 = sw >> 3 & 0x7F;
        strip_tri(v0, v1, v2, c0, c1, c2, nvert, ncol, cam);
        const uint32_t k = sw & 7u;
        for (uint32_t j = 0; j < k; j++) {
            uint32_t e;
            if (!entry(&e)) return;
            // The top bit chooses which corner the new vertex replaces. From (3, 4, 5) with new
            // vertex 6, a set bit gives (4, 5, 6) and a clear bit gives (5, 4, 6); both keep the
            // edge 4-5. Colours must move together with their vertices.
            if (e & 0x8000u) {
                v0 = v1;
                c0 = c1;
                v1 = v2;
                c1 = c2;
            } else {
                v0 = v2;
                c0 = c2;
            }
            v2 = e & 0xFF;
            c2 = e >> 8 & 0x7F;
            strip_tri(v0, v1, v2, c0, c1, c2, nvert, ncol, cam);
        }
    }
}

void build_sector(CPUState *cpu, uint32_t sec, const int32_t first[9], const int32_t second[9],
                  uint32_t far, int32_t fade, const NativeCamera *cam)
{
    const GameProfile &p = game_profile();
    const uint32_t w0 = rd32(cpu, sec), w4 = rd32(cpu, sec + 4), w8 = rd32(cpu, sec + 8);
    const uint32_t w12 = rd32(cpu, sec + 12), w16 = rd32(cpu, sec + 16);
    // The first matrix serves only this depth test, while the second rotates the vertices. The
    // sector is kept when its signed threshold lies below the projected depth: with a threshold of
    // -200, depth -150 passes and depth -200 does not. A stretched camera skips the test and
    // builds every listed sector.
    if (!cam->stretched) {
        double sx, sy;
        const double depth = path_project(first, nullptr, lo16(w0), hi16(w0), hi16(w4), cam->ofx,
                                          cam->ofy, cam, &sx, &sy, nullptr);
        if ((double)lo16(w4) >= depth) return;
    }
    const bool strips = p.sky_format == 1;
    // The records keep every word of their counts; only the first 4096 of each are decoded.
    const uint32_t vert_words = strips ? (w12 & 0xFF) : (w12 & 0xFFFF);
    const uint32_t colour_words = strips ? (w12 >> 8 & 0xFF) : (w16 >> 16);
    const uint32_t nvert = vert_words < (uint32_t)CYC_MAX_VERTS ? vert_words : (uint32_t)CYC_MAX_VERTS;
    const uint32_t ncol =
        colour_words < (uint32_t)CYC_MAX_COLOURS ? colour_words : (uint32_t)CYC_MAX_COLOURS;
    const int32_t bx = lo16(w8), by = hi16(w8), bz = hi16(w12);
    const uint32_t verts = sec + p.sky_header_size;
    for (uint32_t i = 0; i < nvert; i++) {
        double v[3];
        cyclorama_native_vertex_word(rd32(cpu, verts + 4 * i), bx, by, bz, v);
        path_matrix_apply(second, v[0], v[1], v[2], &s_sky.rot[i][0], &s_sky.rot[i][1],
                          &s_sky.rot[i][2]);
    }
    // Steps over the uncapped vertex count, so the cap never shifts later reads: a record of 5000
    // vertices decodes 4096, yet its colours are still read 20000 bytes after the first vertex.
    const uint32_t colours_at = verts + 4 * vert_words;
    for (uint32_t i = 0; i < ncol; i++) {
        const uint32_t c = rd32(cpu, colours_at + 4 * i) & 0xFFFFFFu;
        // The fade is applied before clipping, so vertices created at the near plane blend colours
        // that are already faded.
        s_sky.colours[i] = fade ? path_rgb_lerp412(c, far, fade) : c;
    }
    if (strips)
        build_strips(cpu, nvert, ncol, w16, colours_at + 4 * colour_words, cam);
    else
        build_faces(cpu, nvert, ncol, w16, colours_at, cam);
}

// The game's triangles of [begin, end): G3 packets (tag length 6) and F3 packets (4).
int decode_game(CPUState *cpu, uint32_t begin, uint32_t end)
{
    int n = 0;
    uint32_t a = begin;
    // Skipped words count as steps too, so a long range without packets ends after CYC_MAX_TRIS
    // reads.
    for (int steps = 0; a < end && steps < CYC_MAX_TRIS; steps++) {
        const uint32_t len = rd32(cpu, a) >> 24;
        if (len != 6 && len != 4) {
            // Advances a single word, so that decoding can pick up again at the next tag after
            // other data.
            a += 4;
            continue;
        }
        if (n < CYC_MAX_TRIS) {
            CycloramaTri &t = s_sky.game[n++];
            memset(&t, 0, sizeof t);
            t.gouraud = len == 6;
            for (int k = 0; k < 3; k++) {
                // A G3 packet alternates colour and vertex: colours at 4, 12, 20 and vertices at
                // 8, 16, 24. An F3 packet has one colour at 4, copied to all corners, and vertices
                // at 8, 12, 16. With the tag they span 28 and 20 bytes.
                const uint32_t cw = rd32(cpu, a + (len == 6 ? 4 + 8 * k : 4));
                const uint32_t vw = rd32(cpu, a + (len == 6 ? 8 + 8 * k : 8 + 4 * k));
                t.v[k].colour = cw & 0xFFFFFFu;
                t.v[k].x = (float)lo16(vw);
                t.v[k].y = (float)hi16(vw);
            }
        }
        a += len == 6 ? 28 : 20;
    }
    return n;
}

// Prints the raw words behind one verification so a mismatch can be traced by hand. The first
// sector's header is split up as a face-list record, and its words print as 0 when there is no
// sector pointer.
void dump(CPUState *cpu, uint32_t begin, uint32_t end)
{
    const GameProfile &p = game_profile();
    fprintf(stderr, "[cyc-dump f=%u] a0=%d a1=%08X a2=%08X OFX=%d OFY=%d H=%u\n", tindrel_frame,
            s_sky.cap.a0, s_sky.cap.a1, s_sky.cap.a2, (int32_t)cpu->cop2_ctrl[24] >> 16,
            (int32_t)cpu->cop2_ctrl[25] >> 16, cpu->cop2_ctrl[26] & 0xFFFFu);
    const uint32_t count = rd32(cpu, p.sky_sector_count), table = rd32(cpu, p.sky_sectors);
    fprintf(stderr, "  g_Cyclorama: count=%u sectors=%08X occCnt=%u occGrp=%08X bg=%08X\n", count,
            table, rd32(cpu, p.sky_occ_count), rd32(cpu, p.sky_occ_groups),
            rd32(cpu, p.sky_back_colour));
    const uint32_t s0 = table ? rd32(cpu, table) : 0;
    uint32_t hdr[6] = {};
    fprintf(stderr, "  sector0=%08X hdr: ", s0);
    for (int i = 0; i < 6; i++) {
        hdr[i] = s0 ? rd32(cpu, s0 + 4 * i) : 0;
        fprintf(stderr, "[%02X]=%08X ", 4 * i, hdr[i]);
    }
    const uint32_t verts = s0 + p.sky_header_size;
    fprintf(stderr, "\n  sector0 verts: ");
    for (int i = 0; i < 4; i++) fprintf(stderr, "%08X ", s0 ? rd32(cpu, verts + 4 * i) : 0);
    const uint32_t colours = verts + 4 * (hdr[3] & 0xFFFF);
    fprintf(stderr, "\n  sector0 colours@%08X: ", colours);
    for (int i = 0; i < 4; i++) fprintf(stderr, "%08X ", s0 ? rd32(cpu, colours + 4 * i) : 0);
    const uint32_t faces = colours + (hdr[4] >> 14);
    fprintf(stderr, "\n  sector0 faces@%08X (foff=%u fcnt=%u): ", faces, hdr[4] >> 14,
            hdr[4] & 0x1FFF);
    for (int i = 0; i < 4; i++) fprintf(stderr, "%08X ", s0 ? rd32(cpu, faces + 4 * i) : 0);
    const uint32_t len = end > begin ? end - begin : 0;
    fprintf(stderr, "\n  prim region [%08X,%08X) %u bytes:\n   ", begin, end, len);
    const uint32_t words = len / 4 < 32 ? len / 4 : 32;
    for (uint32_t i = 0; i < words; i++) {
        fprintf(stderr, "%08X ", rd32(cpu, begin + 4 * i));
        if (i % 8 == 7) fprintf(stderr, "\n   ");
    }
    fprintf(stderr, "\n");
}

int64_t verify_first_frame(void)
{
    // The switch is read on first use and then cached; without a setting, verification begins at
    // frame 2000.
    if (s_sky.verify_frame < 0) {
        s_sky.verify_frame = env_switch_int(ENV_CYC_VERIFY_FRAME, 2000);
    }
    return s_sky.verify_frame;
}

void verify(CPUState *cpu, uint32_t begin, uint32_t end)
{
    // Nothing is decoded before the start frame, and reporting stops for good after 16 lines.
    if ((int64_t)tindrel_frame < verify_first_frame() || s_sky.reports >= 16) return;
    if (!s_sky.dumped) {
        s_sky.dumped = 1;
        dump(cpu, begin, end);
    }
    const int ng = decode_game(cpu, begin, end);
    memset(s_sky.paired, 0, (size_t)s_sky.count);
    int matched = 0, onscreen = 0, offscreen = 0, floor_match = 0, exact = 0, disagree = 0;
    double sum = 0, bias = 0, maxd = 0, worst_d = -1;
    float wnx = 0, wny = 0, wgx = 0, wgy = 0;
    for (int g = 0; g < ng; g++) {
        const CycloramaTri &gt = s_sky.game[g];
        // Greedy pairing: in packet order, each game triangle takes the nearest native one still
        // free. Distance is the sum of squared corner distances, corner k against corner k, so the
        // same triangle with its corners in another order scores as far apart.
        double best = 1e18;
        int at = -1;
        for (int i = 0; i < s_sky.count; i++) {
            if (s_sky.paired[i]) continue;
            double d = 0;
            for (int k = 0; k < 3; k++) {
                const double dx = (double)s_sky.tris[i].v[k].x - gt.v[k].x;
                const double dy = (double)s_sky.tris[i].v[k].y - gt.v[k].y;
                d += dx * dx + dy * dy;
            }
            if (d < best) {
                best = d;
                at = i;
            }
        }
        // 27648 is 3 * 96 * 96, the score of a triangle whose three corners are all 96 pixels off.
        // Anything beyond that counts as unmatched.
        if (at < 0 || best > 27648.0) continue;
        s_sky.paired[at] = 1;
        matched++;
        const CycloramaTri &nt = s_sky.tris[at];
        if (nt.v[0].colour == gt.v[0].colour && nt.v[1].colour == gt.v[1].colour &&
            nt.v[2].colour == gt.v[2].colour)
            exact++;
        if (nt.gouraud != gt.gouraud) disagree++;
        for (int k = 0; k < 3; k++) {
            const double dx = (double)nt.v[k].x - gt.v[k].x, dy = (double)nt.v[k].y - gt.v[k].y;
            const double d = sqrt(dx * dx + dy * dy);
            // Judged by the game's vertex with a one-pixel margin around 512 x 240. The GTE
            // saturates far coordinates while the native floats keep going, so corners outside
            // would distort the mean and the maximum.
            const bool on = gt.v[k].x >= -1 && gt.v[k].x <= 513 && gt.v[k].y >= -1 &&
                            gt.v[k].y <= 241 && !nt.v[k].offscreen;
            if (!on) {
                offscreen++;
                continue;
            }
            onscreen++;
            sum += d;
            bias += dx;
            if (d > maxd) maxd = d;
            // The game's coordinates are whole pixels, so the native ones are floored first: 100.9
            // against 100 differs by 0, while 98.9 against 100 becomes 98 and misses.
            if (fabs(floor(nt.v[k].x) - gt.v[k].x) <= 1 && fabs(floor(nt.v[k].y) - gt.v[k].y) <= 1)
                floor_match++;
            if (d > worst_d) {
                worst_d = d;
                wnx = nt.v[k].x;
                wny = nt.v[k].y;
                wgx = gt.v[k].x;
                wgy = gt.v[k].y;
            }
        }
    }
    const double mean = onscreen ? sum / onscreen : 0, mbias = onscreen ? bias / onscreen : 0;
    fprintf(stderr,
            "[cyc-verify f=%u] gte=%d native=%d matched=%d | ONSCREEN verts=%d mean=%.3fpx "
            "max=%.3fpx floor-match(+-1)=%d/%d(%.1f%%) bias=%.2fpx | offscreen(saturated)=%d | "
            "colour-exact=%d/%d(%.1f%%) F3/G3-disagree=%d | worst-onscreen native(%.1f,%.1f)vs "
            "gte(%.0f,%.0f)\n",
            tindrel_frame, ng, s_sky.count, matched, onscreen, mean, maxd, floor_match, onscreen,
            onscreen ? floor_match * 100.0 / onscreen : 0.0, mbias, offscreen, exact, matched,
            matched ? exact * 100.0 / matched : 0.0, disagree, wnx, wny, wgx, wgy);
    s_sky.reports++;
}

} // namespace

const FeatureModule *cyclorama_native_module(void)
{
    return &SKY_MODULE;
}

void cyclorama_native_init(const HostOptions *)
{
    const uint32_t addr = game_profile().sky_hook;
    // A profile without a sky hook address leaves an empty row with no function.
    s_hooks[0] = {addr, addr ? cyclorama_native_hook : nullptr, 0};
    s_hooks[1] = {0, nullptr, 0};
}

int cyclorama_native_verify_enabled(void)
{
    return env_switch_on(ENV_CYC_VERIFY);
}

int cyclorama_native_pre_call(CPUState *cpu, uint32_t, uint32_t)
{
    const GameProfile &p = game_profile();
    Capture &c = s_sky.cap;
    const int64_t frame = tindrel_frame;
    // Only the first call of a frame moves the current matrices to the previous ones. A further
    // call in the same frame replaces the current set alone, so the previous set still belongs to
    // an earlier frame.
    if (frame != c.last_frame) {
        // From a capture at frame 100, frame 103 still counts and 104 does not. The unsigned cast
        // also rejects a frame counter that went backwards, since -1 becomes a huge value.
        c.prev_valid =
            c.captured && c.last_frame != -1 && (uint32_t)(frame - c.last_frame) <= 3u;
        memcpy(c.prev_m1, c.m1, sizeof c.m1);
        memcpy(c.prev_m2, c.m2, sizeof c.m2);
        c.prev_standard = c.standard;
        c.last_frame = frame;
    }
    // Registers 4 to 6 are the MIPS argument registers a0 to a2. They have to be taken before the
    // game's function runs, which is free to overwrite them.
    c.a0 = (int32_t)cpu->gpr[4];
    if (p.sky_matrix_args) {
        c.a1 = cpu->gpr[5];
        c.a2 = cpu->gpr[6];
    } else {
        c.a1 = c.a2 = p.sky_camera_matrix;
    }
    path_read_guest_matrix(cpu, c.a1, c.m1);
    path_read_guest_matrix(cpu, c.a2, c.m2);
    c.standard = !p.sky_matrix_args || (c.a1 == p.camera_matrix_b && c.a2 == p.sky_camera_matrix);
    c.captured = 1;
    return c.standard;
}

int cyclorama_native_hook(CPUState *cpu, uint32_t addr)
{
    uint32_t begin = 0, end = 0, native_on = 0, verify_on = 0;
    // Once the runner has returned, the range it reports is what the verification decodes. When it
    // declines, the buffer of the previous build stays untouched.
    if (!path_srend_run(cpu, addr, &SKY_DESC, &begin, &end, &native_on, &verify_on)) return 0;
    const GameProfile &p = game_profile();
    s_sky.vis_count = 0;
    if (p.sky_vis_table) {
        uint32_t n = rd32(cpu, p.sky_sector_count);
        if (n > CYC_MAX_SECTORS) n = CYC_MAX_SECTORS;
        for (uint32_t i = 0; i < n; i++) s_sky.vis[i] = (uint8_t)cpu->read8(cpu, p.sky_vis_table + i);
        s_sky.vis_count = (int)n;
    }
    int32_t m1[9], m2[9];
    read_call_matrices(cpu, m1, m2);
    // Passing fade 0 leaves the fade to the profile's automatic rule inside the build. Feed and
    // verification below both read this one result.
    cyclorama_native_build(cpu, s_sky.cap.a0, m1, m2, 0, 0);
    if (native_on) cyclorama_native_feed(cpu);
    if (verify_on) verify(cpu, begin, end);
    return path_srend_done(&SKY_DESC);
}

void cyclorama_native_build(CPUState *cpu, int32_t group, const int32_t first[9],
                            const int32_t second[9], uint32_t far_colour, int32_t fade)
{
    // Triangles are appended sector by sector in list order, and the feed hands them to the scene
    // in that same order.
    s_sky.count = 0;
    NativeCamera cam;
    path_camera_snapshot(cpu, &cam);
    const int n = sector_list(cpu, group, cam.stretched ? 1 : 0, s_sky.sectors);
    const GameProfile &p = game_profile();
    // Only a caller that passes no fade gets the automatic one; an explicit fade keeps its own far
    // colour.
    if (fade == 0 && p.sky_fade_auto && p.sky_word) {
        const int32_t word = (int32_t)rd32(cpu, p.sky_word);
        if (word) {
            fade = word;
            far_colour = path_guest_far_colour(cpu);
        }
    }
    for (int i = 0; i < n; i++)
        if (s_sky.sectors[i]) build_sector(cpu, s_sky.sectors[i], first, second, far_colour, fade, &cam);
}

// Walks the three edges, keeping corners with z >= 1 and adding a point where an edge crosses the
// plane. With A and B in front and C behind, the output is A, B, a point on BC and a point on CA.
// That quad is projected as (A, B, BC) and (A, BC, CA). One corner in front leaves one triangle,
// none leaves nothing.
void cyclorama_native_clip_tri(const ClipVertex v[3], int32_t gouraud, const NativeCamera *cam)
{
    ClipVertex out[4];
    int n = 0;
    for (int i = 0; i < 3; i++) {
        const ClipVertex &a = v[i], &b = v[(i + 1) % 3];
        const bool ain = a.z >= 1.0, bin = b.z >= 1.0;
        if (ain && n < 4) out[n++] = a;
        if (ain != bin && n < 4) path_vertex_lerp(&out[n++], &a, &b, 1.0);
    }
    if (n < 3) return;
    cyclorama_native_project_tri(out, gouraud, cam);
    if (n == 4) {
        const ClipVertex second[3] = {out[0], out[2], out[3]};
        cyclorama_native_project_tri(second, gouraud, cam);
    }
}

void cyclorama_native_project_tri(const ClipVertex v[3], int32_t gouraud, const NativeCamera *cam)
{
    float sx[3], sy[3];
    for (int i = 0; i < 3; i++) {
        // The clip never passes z below 1; the guard keeps a direct caller's z = 0 from dividing
        // by zero.
        const double z = v[i].z == 0.0 ? 1.0 : v[i].z;
        sx[i] = (float)(v[i].x * cam->eff_h / z + cam->ofx);
        sy[i] = (float)(v[i].y * cam->eff_h / z + cam->ofy);
    }
    const float left = cam->left_bound, right = cam->right_bound;
    // Dropped only when all three corners lie beyond the same edge, so a triangle reaching across
    // the view survives. The side bounds follow the camera, while the vertical ones stay 0 and
    // 240.
    if ((sx[0] < left && sx[1] < left && sx[2] < left) ||
        (sx[0] > right && sx[1] > right && sx[2] > right) ||
        (sy[0] < 0 && sy[1] < 0 && sy[2] < 0) || (sy[0] > 240 && sy[1] > 240 && sy[2] > 240))
        return;
    // A full buffer silently drops the triangles that come after it.
    if (s_sky.count >= CYC_MAX_TRIS) return;
    CycloramaTri &t = s_sky.tris[s_sky.count++];
    for (int i = 0; i < 3; i++) t.v[i] = {sx[i], sy[i], v[i].colour, 0};
    t.gouraud = gouraud;
}

void cyclorama_native_feed(CPUState *cpu)
{
    if (s_sky.count > 0 && !s_sky.fed_once) {
        s_sky.fed_once = 1;
        tindrel_log_line(TD_LOG_INFO, "[cyc-native] feeding panel 0: %d cyclorama tris from gamestate (frame %u)\n",
                s_sky.count, tindrel_frame);
    }
    native_scene_begin_frame((int32_t)tindrel_frame);
    // Has to come before the isolation test, so that the background stays when the sky's triangles
    // are filtered out.
    native_scene_set_back_color(rd32(cpu, game_profile().sky_back_colour) | 0xFF000000u);
    if (!render_path_enabled(RP_CYCLORAMA)) return;
    native_scene_set_tag(CYC_SCENE_TAG);
    for (int i = 0; i < s_sky.count; i++) {
        const CycloramaTri &c = s_sky.tris[i];
        SceneTri t;
        memset(&t, 0, sizeof t);
        for (int k = 0; k < 3; k++)
            t.v[k] = {c.v[k].x, c.v[k].y, 1.0f, 0.0f, 0.0f, c.v[k].colour | 0xFF000000u, 0.0f};
        native_scene_add_tri(&t, SCENE_CAT_SKY, 0);
    }
    // Clears the tag so that triangles added after the sky do not carry it. The early return above
    // happens before the tag is set.
    native_scene_set_tag(0);
}

void cyclorama_native_inter(CPUState *cpu, float alpha, int interpolate)
{
    Capture &c = s_sky.cap;
    // The drawn mask is the one latched at the frame end, so a frame in which the game drew no sky
    // gets no in-between sky either.
    if (!native_owns_display() || !render_path_drawn_canon(RP_CYCLORAMA)) return;
    if (!c.a1 || !c.a2 || !c.captured) return;
    int32_t m1[9], m2[9];
    if (c.standard) {
        read_call_matrices(cpu, m1, m2);
    } else {
        // Blending needs two recent captures that both used matrices of their own; otherwise the
        // latest pair is used unchanged.
        bool lerp = interpolate && c.prev_valid && !c.prev_standard;
        // A single element moving by more than 1200 counts as a jump and turns blending off for
        // both matrices, so they never mix blended and unblended values.
        for (int i = 0; i < 9 && lerp; i++)
            if (abs(c.m1[i] - c.prev_m1[i]) > 1200 || abs(c.m2[i] - c.prev_m2[i]) > 1200) lerp = false;
        for (int i = 0; i < 9; i++) {
            if (lerp) {
                // For example, 1000 to 1400 at alpha 0.25 gives 1100.
                m1[i] = (int32_t)lround(c.prev_m1[i] + (double)(c.m1[i] - c.prev_m1[i]) * alpha);
                m2[i] = (int32_t)lround(c.prev_m2[i] + (double)(c.m2[i] - c.prev_m2[i]) * alpha);
            } else {
                m1[i] = c.m1[i];
                m2[i] = c.m2[i];
            }
        }
    }
    cyclorama_native_build(cpu, c.a0, m1, m2, 0, 0);
    cyclorama_native_feed(cpu);
}

// Rebuilds into the shared buffer, replacing the last hooked sky, but leaves the capture alone.
// Group -1 asks for every sector, though a profile with a visibility table still goes by the
// copied flags unless the camera is stretched. out needs room for 9 * max words.
int cyclorama_native_tris(CPUState *cpu, uint32_t *out, int max)
{
    const GameProfile &p = game_profile();
    const int32_t fade = p.sky_word ? (int32_t)rd32(cpu, p.sky_word) : 0;
    const uint32_t far = p.far_colour ? rd32(cpu, p.far_colour) & 0xFFFFFFu : 0;
    int32_t m1[9], m2[9];
    path_read_guest_matrix(cpu, p.sky_matrix_args ? p.camera_matrix_b : p.sky_camera_matrix, m1);
    path_read_guest_matrix(cpu, p.sky_camera_matrix, m2);
    cyclorama_native_build(cpu, -1, m1, m2, far, fade);
    const int n = s_sky.count < max ? s_sky.count : max;
    for (int i = 0; i < n; i++) {
        const CycloramaTri &t = s_sky.tris[i];
        uint32_t *w = out + 9 * i;
        for (int k = 0; k < 3; k++) {
            // Copies the float's bits rather than converting its value; triangle 1 fills words 9
            // to 17.
            memcpy(&w[k], &t.v[k].x, 4);
            memcpy(&w[3 + k], &t.v[k].y, 4);
            w[6 + k] = t.v[k].colour;
        }
    }
    return n;
}

void cyclorama_native_clear_from_drawenv(void)
{
    const GameProfile &p = game_profile();
    if (!p.drawenv) return;
    const uint32_t *ptr = (const uint32_t *)subtick_view_ptr(p.drawenv);
    if (!ptr) return;
    uint32_t env;
    memcpy(&env, ptr, 4);
    // Only the two known draw buffers are accepted. Any other pointer value, or an address the
    // view cannot supply, leaves the scene's clear colour as it was.
    if (env != p.drawbuf_base && env != p.drawbuf_base + p.drawbuf_size) return;
    const uint8_t *b = (const uint8_t *)subtick_view_ptr(env + p.drawbuf_env_offset + 24);
    if (!b) return;
    native_scene_set_drawenv_clear(b[0], b[1], b[2], b[3]);
}

void cyclorama_native_vertex_word(uint32_t word, int32_t bx, int32_t by, int32_t bz, double out[3])
{
    // The x and y offsets are subtracted from the base while z is added. Word 0x601407 holds x 5,
    // y 7, z 3, so base (100, 50, 20) gives (95, 43, 23).
    out[0] = bx - (int32_t)(word >> 10 & 0x7FF);
    out[1] = by - (int32_t)(word & 0x3FF);
    out[2] = bz + (int32_t)(word >> 21);
}

void cyclorama_native_face_word(uint32_t word, uint32_t out[3])
{
    out[0] = word >> 22 & 0x3FF;
    out[1] = word >> 12 & 0xFF;
    out[2] = word >> 2 & 0xFF;
}

// The pointer refers to the static buffer, so its contents change with the next build; the count
// is only a copy.
const CycloramaTri *cyclorama_native_buffer(int *count)
{
    *count = s_sky.count;
    return s_sky.tris;
}

void cyclorama_native_reset_for_test(void)
{
    reset_capture(s_sky.cap);
    s_sky.count = 0;
    s_sky.vis_count = 0;
    s_sky.fed_once = s_sky.dumped = s_sky.reports = 0;
    s_sky.verify_frame = -1;
    s_sky.srend = {};
}
