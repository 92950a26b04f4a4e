// core/native/paths/effects/path_particle.cpp: the particle path's driver: the four hooks and their
// common body, the capture of the routines' primitives, the census, the dumps, the verification
// lines and the in-between leg.
#include "core/host/base/env_switches.h"
#include "core/host/base/game_addresses.h"
#include "core/host/base/profiler.h"
#include "core/native/interp_capture.h"
#include "core/native/native_settings.h"
#include "core/native/paths/effects/path_particle.h"
#include "core/native/paths/path_srend.h"
#include "core/native/paths/render_paths.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_cpu.h"
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Runs the game's four effect routines through the shared srend runner and works on the packets
// each one wrote between begin and end. The particle, glow and sparkle hooks share
// particle_native_render, while the star has its own body in particle_native_frame. In both, the
// range is captured into s_d.prims, the effect is rebuilt and fed when native drawing is on, and
// path_srend_done closes the call. The compare functions measure the builders' arrays against
// s_d.prims, so a capture must come first. particle_native_inter feeds the same builders again
// between ticks without running a routine.
void particle_build_reset_for_test(void);

namespace {

// Limits for each kind over the whole run, not per frame: 30 call lines and 2000 comparisons.
enum : int { CALL_LINES = 30, COMPARE_LINES = 2000 };
// The order matters: the census turns effect index 0 to 2 into a kind by adding one, so glows,
// sparkles and star must directly follow particles.
enum Kind : int { K_PARTICLES, K_GLOWS, K_SPARKLES, K_STAR, K_COUNT };
// NOTHING is the starting distance of every nearest search and survives when no packet matches.
// Stat::add drops distances from COUNTED up, so an unmatched vertex cannot swamp the mean.
constexpr double NOTHING = 1e9, COUNTED = 1e8;

// Holds one open frame (frame, ran, bytes, active) and the running totals. The open frame is added
// to the totals when the first hook call of a different frame arrives.
struct Census {
    uint32_t frame;
    int ran[K_COUNT];
    uint32_t bytes[K_COUNT];
    int active[3]; // glow, sparkle, star
    uint32_t ticks;
    // Indexed 0 glow, 1 sparkle, 2 star. exposed_n counts frames where an active effect produced
    // no bytes under the conditions in particle_path_census, and first holds the frame number of
    // the earliest one.
    uint32_t active_n[3], ran_n[3], exposed_n[3], first[3];
    uint32_t walk_ticks, extra_ticks, extra, missing_ticks, missing, extra_first;
};

// All zero is the valid starting state, and the test reset restores it with memset, so members
// must stay plain data.
struct Driver {
    uint32_t slot_fn; // the kind's module function for the shared srend
    CapturedPrim prims[PARTICLE_MAX_CAPTURED];
    int prim_count;
    uint32_t code_hist[256], len_hist[256];
    Census census;
    int census_armed;
    int call_lines[3];
    int dumped[K_COUNT];
    int compare_lines[K_COUNT];
    int switches_read;
    int verify, census_on;
    uint32_t verify_frame;
    // The profiler id plus one, so that zero can mean the name has not been looked up yet.
    int prof_capture_p1;
};
Driver s_d;
// The three kind hooks share s_kinds; the star keeps its own state.
SrendState s_kinds, s_star;

// Reads the switches once and keeps them, so a later change of the environment has no effect until
// the test reset clears switches_read.
void read_switches(void)
{
    if (s_d.switches_read) return;
    s_d.switches_read = 1;
    s_d.verify = env_switch_on(ENV_PARTICLE_VERIFY);
    s_d.census_on = env_switch_on(ENV_PARTICLE_PATH_CENSUS);
    const char *t = env_switch_text(ENV_PARTICLE_VERIFY_FRAME);
    // Base 0 accepts decimal and hex, so both 256 and 0x100 give frame 256. Unset or empty text
    // gives 0, which lets verification start with the first frame.
    s_d.verify_frame = t && *t ? (uint32_t)strtoul(t, nullptr, 0) : 0;
}

int verify_switch(void)
{
    read_switches();
    return s_d.verify;
}

// Ignores the address it is handed and calls the function in s_d.slot_fn, which
// particle_native_render must have set before starting the runner.
void srend_slot(CPUState *cpu, uint32_t)
{
    path_module_calls()->call_required(cpu, s_d.slot_fn);
}
void srend_star(CPUState *cpu, uint32_t)
{
    path_module_calls()->call_required(cpu, PARTICLE_HOOK_STAR);
}

const SrendDesc STAR_DESC = {.path = RP_PARTICLES,
                             .span = "particle.srend",
                             .srend = srend_star,
                             .verify_enabled = verify_switch,
                             .state = &s_star,
                             .flags = SREND_NO_ISOLATION_RUN};

FeatureHook s_hooks[5] = {{PARTICLE_HOOK_PARTICLES, particle_native_particles, 0},
                          {PARTICLE_HOOK_GLOWS, particle_native_glows, 0},
                          {PARTICLE_HOOK_SPARKLES, particle_native_sparkles, 0},
                          {PARTICLE_HOOK_STAR, particle_native_frame, 0},
                          {0, nullptr, 0}};
const FeatureModule PARTICLE_MODULE = {"particle_native", nullptr, s_hooks};

uint32_t rd32(CPUState *cpu, uint32_t addr)
{
    return cpu->read32(cpu, addr);
}

// Copies the packet by value. Once the array is full, further packets are dropped, and the result
// is 1 either way.
int capture_one(void *, const DecodedPrim *prim)
{
    if (s_d.prim_count < PARTICLE_MAX_CAPTURED) s_d.prims[s_d.prim_count++] = *prim;
    return 1;
}

// A raw vertex word: x the signed low half, y the signed high half.
void raw_xy(uint32_t w, double *x, double *y)
{
    *x = (int16_t)(w & 0xFFFFu);
    *y = (int16_t)(w >> 16);
}

// Sums both axes, so (0,0) to (3,4) is 7 and not 5. The pixel figures in the verification lines
// are therefore larger than straight-line distances for diagonal errors.
double manhattan(double ax, double ay, double bx, double by)
{
    return std::fabs(ax - bx) + std::fabs(ay - by);
}

struct Stat {
    double sum = 0, worst = 0;
    int n = 0;
    void add(double d)
    {
        if (d >= COUNTED) return;
        sum += d;
        n++;
        if (d > worst) worst = d;
    }
    // With no samples the mean is 0, the same as for a perfect match, so it has to be read
    // together with the counts printed beside it.
    double mean() const { return n ? sum / n : 0; }
};

// The nearest captured vertex of the packets of code to (x, y): the decoded vertices, or the
// raw words listed.
double nearest_vertex(int code, double x, double y, const int *raw_words, int raw_n)
{
    double best = NOTHING;
    for (int i = 0; i < s_d.prim_count; i++) {
        const CapturedPrim &p = s_d.prims[i];
        if (p.code != code) continue;
        // A word list makes the search read positions straight from the packet words. The callers
        // use it for the line codes 0x40 and 0x50, and use decoded vertices for triangles.
        if (raw_words) {
            for (int k = 0; k < raw_n; k++) {
                // A packet can hold fewer words than the list asks for; reading past raw_count
                // would pick up words that do not belong to it.
                if (raw_words[k] >= p.raw_count) continue;
                double px, py;
                raw_xy(p.raw[raw_words[k]], &px, &py);
                best = std::min(best, manhattan(x, y, px, py));
            }
        } else {
            for (int k = 0; k < p.vertex_count; k++)
                best = std::min(best, manhattan(x, y, p.x[k], p.y[k]));
        }
    }
    return best;
}

int count_code(int code)
{
    int n = 0;
    for (int i = 0; i < s_d.prim_count; i++) n += s_d.prims[i].code == code;
    return n;
}

// Rebuilds the quads and streaks, then measures them four ways: quads paired in order, quad
// centres by nearest match, dots against 0x40 lines, and streak ends against 0x50 lines. It uses
// the packets of the latest capture.
void particle_compare(CPUState *cpu)
{
    particle_native_quads(cpu);
    int nq = 0, ns = 0;
    const ParticleQuad *q = particle_quads(&nq);
    const ParticleStreak *st = particle_streaks(&ns);
    int prim = 0, native = 0;
    // Clearing bit 1 lets 0x2C and its semi-transparent form 0x2E both count as textured quads.
    for (int i = 0; i < s_d.prim_count; i++) prim += (s_d.prims[i].code & ~2) == 0x2C;
    // Quads with selector 0 are dots. The routine draws those as lines, so they are left out here
    // and matched separately below.
    for (int i = 0; i < nq; i++) native += q[i].selector != 0;
    const int cmp = std::min(native, prim);
    // Looked up again on each comparison, unlike the switches that read_switches keeps.
    const bool debug = env_switch_text_fresh(ENV_PARTICLE_DEBUG) != nullptr;
    if (debug) {
        int sel[4] = {}, line1 = 0, line4 = 0;
        for (int i = 0; i < nq; i++) {
            const int s = q[i].selector;
            if (s == 2) sel[0]++;
            if (s == 3) sel[1]++;
            if (s == 5) sel[2]++;
            if (s >= 6) sel[3]++;
        }
        for (int i = 0; i < ns; i++) {
            line1 += st[i].kind == 1;
            line4 += st[i].kind == 4;
        }
        fprintf(stderr, "   [sel] nat sel2=%d sel3=%d sel5=%d sel6=%d line1=%d line4=%d\n", sel[0],
                sel[1], sel[2], sel[3], line1, line4);
    }
    double sum = 0, worst = 0;
    int pairs = 0, over4 = 0;
    int shown = 0;
    char shown_lines[3][256];
    // Pairs the nth textured quad packet with the nth native quad that is not a dot. One extra or
    // missing quad shifts all later pairs, so a large error here with a small nnCtr points to
    // order or count, not to position.
    for (int i = 0, j = 0; i < s_d.prim_count && pairs < cmp; i++) {
        const CapturedPrim &p = s_d.prims[i];
        if ((p.code & ~2) != 0x2C) continue;
        while (j < nq && q[j].selector == 0) j++;
        if (j >= nq) break;
        const ParticleQuad &b = q[j++];
        double largest = 0;
        for (int k = 0; k < 4; k++) {
            const double d = manhattan(b.x[k], b.y[k], p.x[k], p.y[k]);
            // The sum runs over corners and is divided by four times the pairs when printed.
            // Corner distances of 1, 1, 2 and 5 add 9 to the sum, a mean of 2.25, while the
            // largest, 5, counts the pair in over4.
            sum += d;
            largest = std::max(largest, d);
        }
        worst = std::max(worst, largest);
        over4 += largest > 4;
        // Keeps the first three pairs as text, so they can be printed after the summary line.
        if (debug && shown < 3)
            snprintf(shown_lines[shown++], sizeof shown_lines[0],
                     "   sel%d prim:(%.0f,%.0f)(%.0f,%.0f)(%.0f,%.0f)(%.0f,%.0f)  "
                     "nat:(%.0f,%.0f)(%.0f,%.0f)(%.0f,%.0f)(%.0f,%.0f)\n",
                     b.selector, p.x[0], p.y[0], p.x[1], p.y[1], p.x[2], p.y[2], p.x[3], p.y[3],
                     b.x[0], b.y[0], b.x[1], b.y[1], b.x[2], b.y[2], b.x[3], b.y[3]);
        pairs++;
    }
    // Matches centres regardless of order. Several native quads may choose the same packet, so
    // this shows position error and not missing quads.
    Stat ctr;
    for (int j = 0; j < nq; j++) {
        if (q[j].selector == 0) continue;
        const double cx = (q[j].x[0] + q[j].x[1] + q[j].x[2] + q[j].x[3]) / 4.0,
                     cy = (q[j].y[0] + q[j].y[1] + q[j].y[2] + q[j].y[3]) / 4.0;
        double best = NOTHING;
        for (int i = 0; i < s_d.prim_count; i++) {
            const CapturedPrim &p = s_d.prims[i];
            if ((p.code & ~2) != 0x2C || p.vertex_count < 4) continue;
            best = std::min(best, manhattan(cx, cy, (p.x[0] + p.x[1] + p.x[2] + p.x[3]) / 4.0,
                                            (p.y[0] + p.y[1] + p.y[2] + p.y[3]) / 4.0));
        }
        ctr.add(best);
    }
    int dots = 0, fp_mis = 0;
    Stat dot_nn;
    for (int j = 0; j < nq; j++) {
        if (q[j].selector != 0) continue;
        dots++;
        double best = NOTHING;
        const CapturedPrim *near = nullptr;
        for (int i = 0; i < s_d.prim_count; i++) {
            const CapturedPrim &p = s_d.prims[i];
            // Words 2 and 3 are the two ends of a flat line and both are read, so a shorter packet
            // cannot take part.
            if (p.code != 0x40 || p.raw_count < 4) continue;
            double px, py;
            raw_xy(p.raw[2], &px, &py);
            const double d = manhattan(q[j].x[0], q[j].y[0], px, py);
            if (d < best) {
                best = d;
                near = &p;
            }
        }
        dot_nn.add(best);
        if (near) {
            double x0, y0, x1, y1;
            raw_xy(near->raw[2], &x0, &y0);
            raw_xy(near->raw[3], &x1, &y1);
            const int w = (int)(q[j].x[1] - q[j].x[0] + 0.5), h = (int)(q[j].y[2] - q[j].y[0] + 0.5);
            // A line includes both end pixels, so its extent is the difference plus one. A line
            // from x 10 to 12 covers 3 pixels and agrees with a dot whose corners lie at 10 and
            // 13.
            fp_mis += w != (int)std::fabs(x1 - x0) + 1 || h != (int)std::fabs(y1 - y0) + 1;
        }
    }
    Stat gline;
    // In a shaded line packet word 3 is the second colour, so the end points are words 2 and 4,
    // not 2 and 3.
    const int gline_words[2] = {2, 4};
    int sel4 = 0, sel5 = 0;
    for (int i = 0; i < ns; i++) {
        gline.add(nearest_vertex(0x50, st[i].hx, st[i].hy, gline_words, 2));
        gline.add(nearest_vertex(0x50, st[i].tx, st[i].ty, gline_words, 2));
        sel4 += st[i].kind == 4;
    }
    for (int j = 0; j < nq; j++) sel5 += q[j].selector == 5;
    fprintf(stderr,
            "[part-ab f=%u] FT4 native=%d prim=%d cmp=%d mean|dSXY|=%.2f worst=%.1fpx over4=%d/%d "
            "nnCtr=%.1f  sel0:nat=%d line=%d nn=%.1f/%.1f fpMis=%d  sel1:nat=%d gline=%d "
            "nn=%.1f/%.1f  sel4:nat=%d sel5:nat=%d\n",
            tindrel_frame, native, prim, cmp, pairs ? sum / (4.0 * pairs) : 0.0, worst, over4, pairs,
            ctr.mean(), dots, count_code(0x40), dot_nn.mean(), dot_nn.worst, fp_mis, ns,
            count_code(0x50), gline.mean(), gline.worst, sel4, sel5);
    for (int i = 0; i < shown; i++) fputs(shown_lines[i], stderr);
}

// Searches from native vertices to captured ones only. A captured triangle that has no native
// partner shows up just as a difference between the two counts.
void glow_compare(CPUState *cpu)
{
    particle_native_glow_anim(cpu);
    int n = 0;
    const GlowTri *g = particle_glow_tris(&n);
    Stat s;
    for (int i = 0; i < n; i++)
        for (int k = 0; k < 3; k++) s.add(nearest_vertex(0x32, g[i].x[k], g[i].y[k], nullptr, 0));
    fprintf(stderr, "[glow-ab f=%u] native_tri=%d prim_g3=%d nn=%.2f worst=%.1fpx\n", tindrel_frame,
            n, count_code(0x32), s.mean(), s.worst);
}

// Compares both ends of each native line with the nearest end of a 0x40 packet; the two ends may
// match different packets.
void sparkle_compare(CPUState *cpu)
{
    particle_native_sparkle_interp(cpu);
    int n = 0;
    const SparkleLine *l = particle_sparkle_lines(&n);
    const int words[2] = {2, 3};
    Stat s;
    for (int i = 0; i < n; i++) {
        s.add(nearest_vertex(0x40, l[i].x0, l[i].y0, words, 2));
        s.add(nearest_vertex(0x40, l[i].x1, l[i].y1, words, 2));
    }
    fprintf(stderr, "[sparkle-ab f=%u] native_line=%d prim_line=%d nn=%.2f worst=%.1fpx\n",
            tindrel_frame, n, count_code(0x40), s.mean(), s.worst);
}

void star_compare(CPUState *cpu)
{
    particle_native_star(cpu);
    int n = 0;
    const StarTri *t = particle_star_tris(&n);
    Stat s;
    for (int i = 0; i < n; i++)
        for (int k = 0; k < 3; k++) s.add(nearest_vertex(0x22, t[i].x[k], t[i].y[k], nullptr, 0));
    fprintf(stderr, "[dstar-ab f=%u] native_tri=%d prim22=%d nn=%.2f worst=%.1fpx\n", tindrel_frame,
            n, count_code(0x22), s.mean(), s.worst);
}

// Prints the guest records behind the particle, sparkle and glow effects, plus the camera and
// projection registers, as they stand after the routine has run.
void guest_state_dump(CPUState *cpu)
{
    fprintf(stderr, "  [particles] g_Particles walk (sel/m_Class Life m03 | +4 +8):");
    const uint32_t base = particle_list_base();
    int live = 0;
    // Records are 32 bytes apart. The walk is skipped for a zero base and is bounded by
    // PARTICLE_MAX_RECORDS in case no end mark turns up.
    for (uint32_t i = 0; base && i < PARTICLE_MAX_RECORDS; i++) {
        const uint32_t r = base + 32u * i, w0 = rd32(cpu, r);
        const uint32_t sel = (w0 >> 8) & 0xFFu;
        // Selector 0xFF ends the list, while any other selector with bit 7 set only skips that
        // record. A first word of 0x05200301 is selector 3, class 1, life 32 and top byte 5.
        if (sel == 0xFF) break;
        if (sel & 0x80u) continue;
        // Only the first 16 live records are printed, but the count goes on to the end of the
        // list.
        if (live < 16)
            fprintf(stderr, " [%d]s%d/c%d L%d d%d(%08X,%08X)", (int)i, (int)sel, (int)(w0 & 0xFFu),
                    (int)((w0 >> 16) & 0xFFu), (int)(w0 >> 24), rd32(cpu, r + 4), rd32(cpu, r + 8));
        live++;
    }
    fprintf(stderr, "  (total live=%d)\n", live);
    fprintf(stderr, "  [sparkles] g_Sparkles[8] (pos | Life Speed type | color size):\n");
    for (uint32_t k = 0; k < 8; k++) {
        // Word 12 packs life in byte 0, speed in byte 1 and type in byte 3.
        const uint32_t a = kelto_sparkle_slots_address + 24u * k, w12 = rd32(cpu, a + 12);
        fprintf(stderr, "    [%d] (%d,%d,%d) life=%d spd=%d t=%d col=%06X size=%d\n", (int)k,
                (int32_t)rd32(cpu, a), (int32_t)rd32(cpu, a + 4), (int32_t)rd32(cpu, a + 8),
                (int)(w12 & 0xFFu), (int)((w12 >> 8) & 0xFFu), (int)(w12 >> 24),
                rd32(cpu, a + 16) & 0xFFFFFFu, (int)((rd32(cpu, a + 20) >> 8) & 0xFFu));
    }
    fprintf(stderr, "  [glows] D_80078800[16] (active | MobyPos* color size | offset bias):\n");
    for (uint32_t k = 0; k < 16; k++) {
        const uint32_t a = kelto_glow_slots_address + 36u * k;
        // A zero first word marks an unused slot.
        if (!rd32(cpu, a)) continue;
        fprintf(stderr, "    [%d] act=%X mobypos=%08X col=%06X size=%d off=(%d,%d,%d) bias=%d\n",
                (int)k, rd32(cpu, a), rd32(cpu, a + 8), rd32(cpu, a + 12) & 0xFFFFFFu,
                (int32_t)rd32(cpu, a + 16), (int32_t)rd32(cpu, a + 20), (int32_t)rd32(cpu, a + 24),
                (int32_t)rd32(cpu, a + 28), (int32_t)rd32(cpu, a + 32));
    }
    fprintf(stderr, "  camera projMat:");
    for (uint32_t i = 0; i < 5; i++) fprintf(stderr, " %08X", rd32(cpu, kelto_camera_proj_address + 4 * i));
    fprintf(stderr, "  pos=(%d,%d,%d)\n", (int32_t)rd32(cpu, kelto_camera_pos_address),
            (int32_t)rd32(cpu, kelto_camera_pos_address + 4),
            (int32_t)rd32(cpu, kelto_camera_pos_address + 8));
    // The screen offsets are 16.16 fixed point, so a register of 0x01000000 prints as 256. H is an
    // unsigned 16-bit value, and DQA a signed one.
    fprintf(stderr, "  OFX=%d OFY=%d H=%d DQA=%d DQB=%d\n", (int32_t)cpu->cop2_ctrl[24] >> 16,
            (int32_t)cpu->cop2_ctrl[25] >> 16, (int)(cpu->cop2_ctrl[26] & 0xFFFFu),
            (int)(int16_t)(cpu->cop2_ctrl[27] & 0xFFFFu), (int32_t)cpu->cop2_ctrl[28]);
}

// Compares pairs of lines: 6 native lines against 4 captured ones are 3 against 2, which adds 1 to
// extra. The caller must have captured or cleared s_d.prims first.
void sparkle_walk_census(CPUState *cpu)
{
    particle_native_sparkle_interp(cpu);
    int lines = 0;
    particle_sparkle_lines(&lines);
    const uint32_t native = (uint32_t)lines / 2, prim = (uint32_t)count_code(0x40) / 2;
    Census &c = s_d.census;
    c.walk_ticks++;
    if (prim < native) {
        // Tested before extra_ticks is raised, so only the first such frame is recorded.
        if (c.extra_ticks == 0) c.extra_first = tindrel_frame;
        c.extra += native - prim;
        c.extra_ticks++;
    } else if (native < prim) {
        c.missing += prim - native;
        c.missing_ticks++;
    }
}

// Any name other than particles and glows counts as sparkles; the star does not pass through here.
int kind_index(const char *kind)
{
    return strcmp(kind, "particles") == 0 ? K_PARTICLES
                                          : (strcmp(kind, "glows") == 0 ? K_GLOWS : K_SPARKLES);
}

} // namespace

const FeatureModule *particle_native_module(void)
{
    return &PARTICLE_MODULE;
}

int particle_verify_enabled(void)
{
    return verify_switch();
}

// Stores the list pointer before the routine runs. guest_state_dump later walks from this stored
// base and does not read the pointer again.
void particle_native_precall(CPUState *cpu, uint32_t, uint32_t)
{
    particle_set_list_base(rd32(cpu, kelto_particle_list_address));
}

// Appends to s_d.prims, so the caller must set prim_count to zero first or packets of an earlier
// call remain in front.
void particle_native_capture(CPUState *cpu, uint32_t begin, uint32_t end)
{
    PrimWalkOptions opt = {};
    opt.max_tag_len = 12;
    opt.max_raw_words = 16;
    opt.max_packets = PARTICLE_MAX_CAPTURED;
    opt.code_hist = s_d.code_hist;
    opt.len_hist = s_d.len_hist;
    const int timing = td_prof_enabled();
    uint64_t t0 = 0;
    if (timing) {
        if (!s_d.prof_capture_p1) s_d.prof_capture_p1 = td_prof_name_id("particle.capture") + 1;
        t0 = td_prof_now_us();
    }
    path_prim_walk(cpu, begin, end, &opt, capture_one, nullptr);
    if (timing) td_prof_accum(s_d.prof_capture_p1 - 1, td_prof_now_us() - t0);
}

// Returns the live array, not a copy; the next capture overwrites it.
const CapturedPrim *particle_native_captured(int *count)
{
    *count = s_d.prim_count;
    return s_d.prims;
}

void particle_census_report(void)
{
    const Census &c = s_d.census;
    fprintf(stderr,
            "particle path census: ticks=%u glow: active=%u ran=%u exposed=%u first=%u | sparkle: "
            "active=%u ran=%u exposed=%u first=%u | star: active=%u ran=%u exposed=%u first=%u | "
            "sparkle-walk: ticks=%u extra_ticks=%u extra=%u missing_ticks=%u missing=%u "
            "extra_first=%u\n",
            c.ticks, c.active_n[0], c.ran_n[0], c.exposed_n[0], c.first[0], c.active_n[1],
            c.ran_n[1], c.exposed_n[1], c.first[1], c.active_n[2], c.ran_n[2], c.exposed_n[2],
            c.first[2], c.walk_ticks, c.extra_ticks, c.extra, c.missing_ticks, c.missing,
            c.extra_first);
}

// Called once for each hook call that ran. The first call in a new frame closes the previous frame
// and samples the effect slots, and then every call adds its own bytes.
void particle_path_census(CPUState *cpu, char letter, uint32_t bytes)
{
    read_switches();
    if (!s_d.census_on) return;
    if (!s_d.census_armed) {
        s_d.census_armed = 1;
        atexit(particle_census_report);
    }
    Census &c = s_d.census;
    if (tindrel_frame != c.frame) {
        // Frame 0 means that no frame has been opened yet, so there is nothing to add to the
        // totals.
        if (c.frame != 0) {
            c.ticks++;
            const bool any = c.bytes[K_PARTICLES] || c.bytes[K_GLOWS] || c.bytes[K_SPARKLES] ||
                             c.bytes[K_STAR];
            bool exposed[3];
            // Particle bytes expose all three effects. Without them, glow and sparkle are exposed
            // if any kind wrote bytes, and the star only if it wrote some itself, in which case
            // the test below cannot count it.
            if (c.bytes[K_PARTICLES]) {
                exposed[0] = exposed[1] = exposed[2] = true;
            } else {
                exposed[0] = exposed[1] = any;
                exposed[2] = c.bytes[K_STAR] != 0;
            }
            for (int e = 0; e < 3; e++) {
                const int k = e + 1; // glows, sparkles, star
                if (c.active[e]) c.active_n[e]++;
                if (c.ran[k]) c.ran_n[e]++;
                // Counts an active effect whose routine did not run or wrote nothing. If frame 100
                // has an active glow slot and 400 particle bytes but no glow call, exposed_n[0]
                // rises and first[0] becomes 100 if it was the first.
                if (c.active[e] && exposed[e] && (!c.ran[k] || c.bytes[k] == 0)) {
                    if (c.exposed_n[e] == 0) c.first[e] = c.frame;
                    c.exposed_n[e]++;
                }
            }
        }
        memset(c.ran, 0, sizeof c.ran);
        memset(c.bytes, 0, sizeof c.bytes);
        c.frame = tindrel_frame;
        // Activity is sampled once, at the frame's first hook call, so slots that change later in
        // the frame are not noticed.
        c.active[0] = c.active[1] = 0;
        for (uint32_t k = 0; k < 16; k++)
            c.active[0] |= rd32(cpu, kelto_glow_slots_address + 36u * k) != 0;
        for (uint32_t k = 0; k < 8; k++)
            c.active[1] |= (rd32(cpu, kelto_sparkle_slots_address + 24u * k + 12) & 0xFFu) != 0;
        c.active[2] = rd32(cpu, kelto_star_effect_address) != 0;
    }
    const int k = letter == 'p' ? K_PARTICLES
                                : (letter == 'g' ? K_GLOWS : (letter == 's' ? K_SPARKLES : K_STAR));
    c.bytes[k] += bytes;
    c.ran[k] = 1;
}

void particle_polybuf_dump(CPUState *cpu, const char *name, uint32_t begin, uint32_t end)
{
    fprintf(stderr, "\n=== [%s-dump f=%u] polybuf [%08X,%08X) %u bytes, %d prims ===\n", name,
            tindrel_frame, begin, end, end - begin, s_d.prim_count);
    fprintf(stderr, "  RAW words:\n");
    // Prints at most 40 rows of 16 bytes, 640 bytes in all; the inner loop also checks end, so a
    // last partial row stops at the range.
    for (uint32_t row = 0; row < 40 && begin + 16u * row < end; row++) {
        const uint32_t at = begin + 16u * row;
        fprintf(stderr, "    +%04X:", 16u * row);
        for (uint32_t k = 0; k < 4 && at + 4 * k < end; k++) fprintf(stderr, " %08X", rd32(cpu, at + 4 * k));
        fprintf(stderr, "\n");
    }
    fprintf(stderr, "  code histogram (word[+4]>>24):");
    for (int i = 0; i < 256; i++)
        if (s_d.code_hist[i]) fprintf(stderr, " %02X:%u", i, s_d.code_hist[i]);
    fprintf(stderr, "\n  tag-len histogram (word[+0]>>24):");
    for (int i = 0; i < 256; i++)
        if (s_d.len_hist[i]) fprintf(stderr, " %d:%u", i, s_d.len_hist[i]);
    fprintf(stderr, "\n");
    for (int i = 0; i < s_d.prim_count && i < 8; i++) {
        const CapturedPrim &p = s_d.prims[i];
        fprintf(stderr, "  prim[%d] code=%02X taglen=%d nv=%d tex=%d gour=%d quad=%d stp=%d  raw:", i,
                p.code, p.tag_len, p.vertex_count, p.textured, p.gouraud, p.quad, p.semi);
        for (int k = 0; k < p.raw_count && k < 16; k++) fprintf(stderr, " %08X", p.raw[k]);
        if (p.vertex_count > 0) {
            fprintf(stderr, "\n      decoded:");
            for (int k = 0; k < p.vertex_count; k++)
                fprintf(stderr, " v%d(%.0f,%.0f rgb=%06X uv=%d,%d)", k, p.x[k], p.y[k],
                        p.colour[k] & 0xFFFFFFu, (int)p.u[k], (int)p.v[k]);
            if (p.textured) fprintf(stderr, " clut=%04X tpage=%04X", p.clut & 0xFFFFu, p.tpage & 0xFFFFu);
        }
        fprintf(stderr, "\n");
    }
    fprintf(stderr, "=== end %s-dump ===\n\n", name);
}

// Returns 0 without touching the capture if the runner did not run the routine. Otherwise the
// order is capture, census, feed, then verification, and the result is that of path_srend_done.
int particle_native_render(CPUState *cpu, uint32_t module_fn, const char *kind, uint32_t path,
                           int dump)
{
    read_switches();
    // Must be set before path_srend_run, because srend_slot calls whatever is stored here.
    s_d.slot_fn = module_fn;
    const SrendDesc desc = {.path = path,
                            .span = "particle.srend",
                            .srend = srend_slot,
                            .verify_enabled = verify_switch,
                            .pre_call = particle_native_precall,
                            .state = &s_kinds};
    uint32_t begin, end, native_on, verify_on;
    if (!path_srend_run(cpu, 0, &desc, &begin, &end, &native_on, &verify_on)) return 0;
    const int k = kind_index(kind);
    particle_path_census(cpu, k == K_PARTICLES ? 'p' : (k == K_GLOWS ? 'g' : 's'), end - begin);
    if (verify_on && s_d.call_lines[k] < CALL_LINES && begin < end) {
        fprintf(stderr, "[%s-call f=%u] polybuf %u bytes\n", kind, tindrel_frame, end - begin);
        s_d.call_lines[k]++;
    }
    bool captured = false;
    if ((native_on || verify_on) && begin < end) {
        s_d.prim_count = 0;
        particle_native_capture(cpu, begin, end);
        captured = true;
    }
    if (k == K_SPARKLES && s_d.census_on) {
        // Without a capture the array may still hold another hook's packets, whose 0x40 lines
        // would be counted as sparkles.
        if (!captured) s_d.prim_count = 0;
        sparkle_walk_census(cpu);
    }
    if (native_on && begin < end && render_path_enabled(path)) {
        if (k == K_PARTICLES) {
            particle_native_feed_quads(cpu);
        } else if (k == K_GLOWS) {
            particle_native_glow_anim(cpu);
            int n = 0;
            // Fetches only the count, so that nothing is fed when the build produced no triangles.
            particle_glow_tris(&n);
            if (n > 0) particle_native_feed_glows();
        } else {
            particle_native_feed_sparkles(cpu);
        }
    }
    if (verify_on && begin < end && tindrel_frame >= s_d.verify_frame) {
        // The dump is printed once per kind, at the first call with packets from verify_frame on;
        // comparisons continue up to their limit.
        if (!s_d.dumped[k]) {
            if (dump) guest_state_dump(cpu);
            particle_polybuf_dump(cpu, kind, begin, end);
            s_d.dumped[k] = 1;
        }
        if (s_d.compare_lines[k] < COMPARE_LINES) {
            s_d.compare_lines[k]++;
            if (k == K_PARTICLES)
                particle_compare(cpu);
            else if (k == K_GLOWS)
                glow_compare(cpu);
            else
                sparkle_compare(cpu);
        }
    }
    return path_srend_done(&desc);
}

int particle_native_particles(CPUState *cpu, uint32_t)
{
    // Only this hook asks for the guest state dump, which already covers the glow and sparkle
    // slots too.
    return particle_native_render(cpu, PARTICLE_HOOK_PARTICLES, "particles", RP_PARTICLES, 1);
}

int particle_native_glows(CPUState *cpu, uint32_t)
{
    return particle_native_render(cpu, PARTICLE_HOOK_GLOWS, "glows", RP_GLOW, 0);
}

int particle_native_sparkles(CPUState *cpu, uint32_t)
{
    return particle_native_render(cpu, PARTICLE_HOOK_SPARKLES, "sparkles", RP_SPARKLE, 0);
}

// Follows the same steps as particle_native_render, but with its own descriptor, which has no
// pre-call, so the stored list base stays as it was.
int particle_native_frame(CPUState *cpu, uint32_t)
{
    read_switches();
    uint32_t begin, end, native_on, verify_on;
    if (!path_srend_run(cpu, PARTICLE_HOOK_STAR, &STAR_DESC, &begin, &end, &native_on, &verify_on))
        return 0;
    particle_path_census(cpu, '*', end - begin);
    if ((native_on || verify_on) && begin < end) {
        s_d.prim_count = 0;
        particle_native_capture(cpu, begin, end);
    }
    // Does not depend on begin < end, unlike the other kinds: the star is built from guest state
    // even if its routine wrote no packets.
    if (native_on) {
        particle_native_star(cpu);
        int n = 0;
        particle_star_tris(&n);
        if (n > 0) {
            particle_native_feed_star();
            // The star has no path of its own and counts as RP_PARTICLES, the path under which
            // particle_native_inter also feeds it.
            render_path_mark_drawn(RP_PARTICLES);
        }
    }
    if (verify_on && begin < end && tindrel_frame >= s_d.verify_frame) {
        if (!s_d.dumped[K_STAR]) {
            particle_polybuf_dump(cpu, "dstar", begin, end);
            s_d.dumped[K_STAR] = 1;
        }
        if (s_d.compare_lines[K_STAR] < COMPARE_LINES) {
            s_d.compare_lines[K_STAR]++;
            star_compare(cpu);
        }
    }
    return path_srend_done(&STAR_DESC);
}

// Feeds only the paths that are both enabled and reported as drawn by render_path_drawn_canon, and
// does nothing unless native drawing owns the display.
void particle_native_inter(CPUState *cpu)
{
    if (!native_owns_display()) return;
    const bool parts = render_path_enabled(RP_PARTICLES) && render_path_drawn_canon(RP_PARTICLES);
    const bool glows = render_path_enabled(RP_GLOW) && render_path_drawn_canon(RP_GLOW);
    const bool sparkles = render_path_enabled(RP_SPARKLE) && render_path_drawn_canon(RP_SPARKLE);
    if (!parts && !glows && !sparkles) return;
    // A non-zero time makes the builders interpolate the tracked records, so it must be set before
    // the first feed below.
    particle_set_present_time(interp_now_ns());
    if (parts) particle_native_feed_quads(cpu);
    if (glows) {
        particle_native_glow_anim(cpu);
        int n = 0;
        particle_glow_tris(&n);
        if (n > 0) particle_native_feed_glows();
    }
    if (sparkles) particle_native_feed_sparkles(cpu);
    // Back to 0 so that later builds use the current guest state. The star is built after this and
    // so is not interpolated.
    particle_set_present_time(0);
    if (parts) {
        particle_native_star(cpu);
        int n = 0;
        particle_star_tris(&n);
        if (n > 0) particle_native_feed_star();
    }
}

// Clears the driver and both runner states here, then has the builders clear their own.
void particle_native_reset_for_test(void)
{
    memset(&s_d, 0, sizeof s_d);
    s_kinds = {};
    s_star = {};
    particle_build_reset_for_test();
}
