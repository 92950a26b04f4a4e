// core/native/paths/verify/path_player_verify.cpp: the hero path's own verification.
#include "core/native/paths/verify/path_player_verify.h"
#include "core/host/base/env_switches.h"
#include "core/native/game_profile.h"
#include "core/native/paths/hero/path_player.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_cpu.h"
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

// Measures how closely the native hero triangles agree with the polygon packets the game wrote for
// the same draw. player_verify_call rebuilds the native triangles, decode_packets turns the packet
// interval into s_v.tris, and the two sets are paired greedily by corner distance before colour,
// texturing and texture coordinates are compared. Two further checks bypass the pairing and
// compare vertices by index with arrays in guest memory. The results go to standard error. The
// working arrays are shared static state, so calls must not overlap.
enum { GAME_TRIS = 4096, MAX_PACKETS = 4096, MAX_CANDIDATES = 32767 };
// Used for pairing triangles and for index_check, whose printed label spells out "<=4px" and must
// be changed along with it.
static const double MATCH_PX = 4.0;

// One decoded triangle in screen pixels. The texture coordinates are -1 for an untextured packet,
// and code keeps the command byte so that its 0x04 bit can be tested later.
struct GameTri {
    float x[3], y[3];
    uint32_t colour[3];
    int32_t u[3], v[3];
    uint8_t code;
};
namespace {
// Of this file only: the moby verification has a Candidate of its own.
struct Candidate {
    // The largest of the three corner distances, at the rotation where that largest is smallest.
    float distance;
    // Sixteen bits hold both indices as long as GAME_TRIS and PLAYER_MAX_TRIS stay at or below
    // 32768.
    int16_t native, game;
    // Native corner c pairs with game corner (c + rotation) % 3.
    uint8_t rotation;
};
} // namespace
// Several hundred kilobytes, hence static rather than on the stack.
struct VerifyState {
    GameTri tris[GAME_TRIS];
    Candidate candidates[MAX_CANDIDATES];
    uint8_t native_used[PLAYER_MAX_TRIS], game_used[GAME_TRIS];
};
static VerifyState s_v;

int player_verify_enabled(void)
{
    return env_switch_on(ENV_PLAYER_VERIFY);
}

// Walks the interval by address, not by the link in the low 24 bits of the header, and returns the
// number of triangles stored. The top byte is the count of words after the header: a length of 4
// puts the next packet 20 bytes on.
static int32_t decode_packets(CPUState *cpu, uint32_t begin, uint32_t end)
{
    int32_t n = 0;
    uint32_t at = begin;
    for (int p = 0; p < MAX_PACKETS && at < end; p++) {
        const uint32_t len = cpu->read32(cpu, at) >> 24;
        // The next address depends on the length, so an implausible one ends the walk; triangles
        // already decoded are kept.
        if (len < 1 || len > 24) break;
        const uint32_t next = at + 4 * (len + 1);
        uint32_t w[20];
        // The longest polygon, a shaded textured quad, takes 13 words with its header, so 20 are
        // enough. The cap keeps longer packets inside w, while next still uses the full length.
        const uint32_t words = std::min<uint32_t>(len + 1, 20);
        for (uint32_t i = 0; i < words; i++) w[i] = cpu->read32(cpu, at + 4 * i);
        const uint8_t code = (uint8_t)(w[1] >> 24);
        // Codes 0x20 to 0x3F are polygons; other primitives are stepped over. For example, 0x34
        // has bits 0x10 and 0x04 but not 0x08: a shaded, textured triangle.
        if ((code & 0xE0) == 0x20) {
            const bool gouraud = code & 0x10, textured = code & 0x04;
            const int corners = (code & 0x08) ? 4 : 3;
            float x[4] = {}, y[4] = {};
            uint32_t col[4] = {};
            int32_t u[4] = {-1, -1, -1, -1}, v[4] = {-1, -1, -1, -1};
            uint32_t idx = 1;
            bool ok = true;
            // The first colour shares its word with the command, so corner 0 has no colour word of
            // its own in the loop below.
            col[0] = w[1] & 0xFFFFFFu;
            idx = 2;
            for (int c = 0; c < corners && ok; c++) {
                if (c > 0) {
                    if (gouraud) {
                        if (idx >= words) { ok = false; break; }
                        col[c] = w[idx++] & 0xFFFFFFu;
                    } else {
                        col[c] = col[0];
                    }
                }
                // A packet that ends before its corners do yields no triangle at all.
                if (idx >= words) { ok = false; break; }
                // Coordinates are signed halves: 0xFFF0 is -16, left of the origin.
                x[c] = (float)(int16_t)(w[idx] & 0xFFFF);
                y[c] = (float)(int16_t)(w[idx] >> 16);
                idx++;
                if (textured) {
                    if (idx >= words) { ok = false; break; }
                    u[c] = (int32_t)(w[idx] & 0xFF);
                    v[c] = (int32_t)((w[idx] >> 8) & 0xFF);
                    idx++;
                }
            }
            // Both halves of a quad keep the same winding. This matters because the matching tries
            // rotations but not mirrored orders.
            static const int ORDER[2][3] = {{0, 1, 2}, {1, 3, 2}};
            for (int t = 0; ok && t < (corners == 4 ? 2 : 1) && n < GAME_TRIS; t++) {
                GameTri &g = s_v.tris[n++];
                for (int k = 0; k < 3; k++) {
                    const int c = ORDER[t][k];
                    g.x[k] = x[c];
                    g.y[k] = y[c];
                    g.colour[k] = col[c];
                    g.u[k] = u[c];
                    g.v[k] = v[c];
                }
                g.code = code;
            }
        }
        at = next;
    }
    return n;
}

static double corner_distance(const PlayerTriCorner &a, const GameTri &g, int k)
{
    return std::hypot((double)a.x - g.x[k], (double)a.y - g.y[k]);
}

// An empty denominator gives 0.0, so a zero percentage has to be read together with its printed
// count.
static double pct(double num, double den)
{
    return den > 0 ? num * 100.0 / den : 0.0;
}

// Compares native vertex i with the game's packed screen position i, x in the low half and y in
// the high. It needs no triangle pairing, so it can show whether vertex order and projection agree
// when the pairing is poor.
static void index_check(CPUState *cpu)
{
    const GameProfile &gp = game_profile();
    const PlayerCounts &k = player_native_counts();
    const PlayerVertex *verts = player_native_vertices();
    long n = 0, within = 0;
    double sum = 0;
    // sxy_size is in bytes: a size of 256 stops the loop after vertex 63.
    for (int32_t i = 0; i < k.verts && 4u * (uint32_t)i < gp.sxy_size; i++) {
        const uint32_t w = cpu->read32(cpu, gp.sxy_address + 4u * (uint32_t)i);
        const double d = std::hypot((double)verts[i].sx - (int16_t)(w & 0xFFFF), (double)verts[i].sy - (int16_t)(w >> 16));
        n++;
        sum += d;
        within += d <= MATCH_PX;
    }
    fprintf(stderr, "[player-index f=%u] n=%ld <=4px=%.1f%% mean=%.2fpx\n", tindrel_frame, n, pct(within, n),
            n ? sum / n : 0.0);
}

static void plane_check(CPUState *cpu, int noplane)
{
    const PlayerPlane &pl = player_native_plane();
    const PlayerCounts &k = player_native_counts();
    const PlayerVertex *verts = player_native_vertices();
    long n = 0, sign = 0, close = 0, pn[4] = {}, ps[4] = {};
    double err = 0, pe[4] = {};
    // Negative as a signed value means the top bit is set, as in a 0x80000000-based guest address.
    // A null pointer skips the comparison, yet the line with the face counts is still printed.
    if ((int32_t)pl.game_distances < 0) {
        for (int32_t i = 0; i < k.verts; i++) {
            const double d = verts[i].plane;
            const double g = (int32_t)cpu->read32(cpu, pl.game_distances + 4u * (uint32_t)i);
            // Zero counts as non-negative on both sides: 0 against 5 agrees, -1 against 0 does
            // not.
            const bool agree = (d < 0) == (g < 0);
            n++;
            sign += agree;
            close += std::fabs(d - g) <= 1.0;
            err += std::fabs(d - g);
            const int32_t p = verts[i].part;
            // Vertices of other parts still count in the totals, just not in the per-part figures.
            if (p >= 0 && p < 4) {
                pn[p]++;
                ps[p] += agree;
                pe[p] += std::fabs(d - g);
            }
        }
    }
    char parts[96] = "";
    size_t used = 0;
    for (int p = 0; p < 4; p++) {
        if (!pn[p]) continue;
        char one[48];
        const int w = snprintf(one, sizeof one, " p%d=%.1f%%/%.1f(n=%ld)", p, pct(ps[p], pn[p]), pe[p] / pn[p], pn[p]);
        if (w < 0 || used + (size_t)w >= sizeof parts) break;
        memcpy(parts + used, one, (size_t)w + 1);
        used += (size_t)w;
    }
    fprintf(stderr,
            "[player-plane f=%u] active=%d drop=%d verts=%ld sign=%.1f%% <=1=%.1f%% mean=%.1f  faces above=%ld "
            "below=%ld dropped=%ld split=%ld%s%s\n",
            tindrel_frame, pl.active, pl.drop, n, pct(sign, n), pct(close, n), n ? err / n : 0.0, (long)k.above,
            (long)k.below, (long)k.dropped, (long)k.split, parts, noplane ? "  [NEGATIVE CONTROL: plane refused]" : "");
}

void player_verify_call(CPUState *cpu, uint32_t begin, uint32_t end, int drawn, int mirror)
{
    if (!player_verify_enabled()) return;
    // The mirror switch selects which draws are checked: those flagged mirror when it is on, those
    // flagged drawn when it is off.
    if (!(env_switch_on(ENV_PLAYER_VERIFY_MIRROR) ? mirror : drawn) || end <= begin) return;
    // Both steps run before the counts and triangles are read, so the comparison uses freshly
    // built data.
    player_native_model_transform(cpu);
    player_native_face_walk(cpu);
    const PlayerCounts &k = player_native_counts();
    const PlayerTri *nt = player_native_tris();
    const int32_t ng = decode_packets(cpu, begin, end);
    int32_t nc = 0;
    for (int32_t a = 0; a < k.tris; a++) {
        // Tries the three rotations, since the same triangle may start at another corner. Native
        // A, B, C against game C, A, B fits at rotation 1.
        for (int32_t g = 0; g < ng; g++) {
            double best = 1e30;
            int rot = 0;
            for (int r = 0; r < 3; r++) {
                double worst = 0;
                for (int c = 0; c < 3; c++) worst = std::max(worst, corner_distance(nt[a].c[c], s_v.tris[g], (c + r) % 3));
                if (worst < best) {
                    best = worst;
                    rot = r;
                }
            }
            if (best <= MATCH_PX && nc < MAX_CANDIDATES)
                s_v.candidates[nc++] = {(float)best, (int16_t)a, (int16_t)g, (uint8_t)rot};
        }
    }
    // Stability keeps equal distances in index order, so coincident triangles pair the same way on
    // each run.
    std::stable_sort(s_v.candidates, s_v.candidates + nc,
                     [](const Candidate &x, const Candidate &y) { return x.distance < y.distance; });
    memset(s_v.native_used, 0, sizeof s_v.native_used);
    memset(s_v.game_used, 0, sizeof s_v.game_used);
    long matches = 0, material = 0, colour = 0, uv_n = 0, uv_exact = 0;
    double dist = 0, uv_err = 0;
    for (int32_t i = 0; i < nc; i++) {
        const Candidate &c = s_v.candidates[i];
        // Closest pairs go first and a triangle is used once. If native 0 takes game 5 at 0.5 px,
        // native 1 at 1.2 px must fall back on its next candidate.
        if (s_v.native_used[c.native] || s_v.game_used[c.game]) continue;
        s_v.native_used[c.native] = s_v.game_used[c.game] = 1;
        matches++;
        const PlayerTri &a = nt[c.native];
        const GameTri &g = s_v.tris[c.game];
        const bool game_textured = (g.code & 0x04) != 0;
        // Two untextured triangles also count as agreement.
        material += (a.textured != 0) == game_textured;
        for (int q = 0; q < 3; q++) {
            const int gk = (q + c.rotation) % 3;
            dist += corner_distance(a.c[q], g, gk);
            colour += (a.c[q].colour & 0xFFFFFFu) == g.colour[gk];
            if (game_textured) {
                uv_n++;
                if (a.c[q].u == g.u[gk] && a.c[q].v == g.v[gk]) uv_exact++;
                else uv_err += std::abs(a.c[q].u - g.u[gk]) + std::abs(a.c[q].v - g.v[gk]);
            }
        }
    }
    index_check(cpu);
    const int noplane = env_switch_on(ENV_PLAYER_VERIFY_NOPLANE);
    // The negative control prints this line even with no active plane, so its effect can be seen.
    if (player_native_plane().active || noplane) plane_check(cpu, noplane);
    // Precision divides by native triangles, recall by decoded ones: 90 matches from 100 native
    // and 120 game triangles give 90.0% and 75.0%. Colour and mean distance are taken over three
    // corners per match.
    fprintf(stderr,
            "[player-verify f=%u] parts=%ld verts=%ld faces=%ld tris=%ld prims=%d  precision=%.1f%% recall=%.1f%% "
            "mean=%.2fpx colour=%.1f%% material=%.1f%% uv=%.1f%%(n=%ld,err=%.2f)%s\n",
            tindrel_frame, (long)k.parts, (long)k.verts, (long)k.faces, (long)k.tris, ng, pct(matches, k.tris),
            pct(matches, ng), matches ? dist / (3.0 * matches) : 0.0, pct(colour, 3.0 * matches), pct(material, matches),
            pct(uv_exact, uv_n), uv_n, uv_n ? uv_err / uv_n : 0.0,
            env_switch_on(ENV_PLAYER_VERIFY_BITSHIFT) ? "  [NEGATIVE CONTROL: model X one bit over]" : "");
}
