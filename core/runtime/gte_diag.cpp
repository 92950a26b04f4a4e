// core/runtime/gte_diag.cpp: the GTE's environment-switched diagnostics: the CSV trace against
// RefCore's interpreter, the caller histogram, the screen-box log, the X-offset census, the
// render-probe counts, and the always-on FLAG-error and unknown-command reports.
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include "core/runtime/gte.h"
#include "core/runtime/gte_internal.h"
#include "refcore/gte_interp.h"
#include "refcore/refx.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// RefCore's spine and the frame loop own these; the weak copies let the GTE run in tools and
// tests that link neither.
__attribute__((weak)) int g_RefX_RenderProbe = -1;
__attribute__((weak)) RefX_RenderProbeCounts g_RefX_ProbeCounts;
__attribute__((weak)) uint32_t tindrel_frame;

namespace {

// The one static instance starts zeroed, so each diagnostic is off and each table empty until
// gte_diag_init turns it on. The tables have fixed sizes, and a full one drops new entries. A
// non-null trace doubles as the trace's on switch.
struct Diag {
    // TINDREL_GTE_TRACE
    FILE *trace;
    // Half-open window: frame trace_lo is traced, frame trace_hi is not and leads to the file
    // being closed.
    uint32_t trace_lo, trace_hi;
    // Bit n set means command code n is traced; codes are six bits, so 64 bits cover them.
    uint64_t trace_ops;
    // TINDREL_GTE_PCHIST
    int pchist_on;
    uint32_t pchist_frame;
    int pchist_printed;
    // Slots in use in the two parallel arrays below; slot i of both belongs to the same PC.
    uint32_t pchist_n;
    uint32_t pchist_pc[4096];
    uint32_t pchist_count[4096];
    // TINDREL_RTPS_BOXLOG
    int box_on;
    // Left, top, right and bottom in whole pixels, edges included.
    int32_t box[4];
    uint32_t box_frame;
    uint32_t box_lines;
    // TINDREL_OFX_CENSUS
    int ofx_on;
    uint32_t ofx_n;
    // One record per calling PC, with lo and hi kept as raw 16.16 values and shifted down to
    // pixels when printed.
    struct {
        uint32_t pc;
        int32_t lo, hi;
        uint64_t count;
    } ofx[64];
    // Always on: FLAG-error reports of RTPS/RTPT and unknown command codes.
    uint32_t flag_reports;
    uint32_t unknown;
    // The first five control words, which hold the nine 16-bit rotation elements; have_rt says
    // whether they have been filled yet.
    uint32_t last_rt[5];
    int have_rt;
};
Diag s_diag;

// Unset, empty or "0" is off.
int env_on(const char *name, const char **value)
{
    const char *v = env_switch_named(name);
    *value = v;
    return v && *v && strcmp(v, "0") != 0;
}


// Used when the configured list yields no valid code: RTPS, NCLIP, AVSZ3, AVSZ4 and RTPT.
const uint64_t kDefaultTraceOps =
    1ull << 0x01 | 1ull << 0x06 | 1ull << 0x2D | 1ull << 0x2E | 1ull << 0x30;

// These 44 columns must stay in step with the format string and argument order in trace_row.
const char kTraceHeader[] =
    "frame,engine,op,vidx,Vx,Vy,Vz,TRx,TRy,TRz,RT00,RT01,RT02,RT10,RT11,RT12,RT20,RT21,RT22,"
    "OFX,OFY,H,DQA,DQB,MAC0,MAC1,MAC2,MAC3,IR0,IR1,IR2,IR3,SZ0,SZ1,SZ2,SZ3,SXY0,SXY1,SXY2,"
    "RGB0,RGB1,RGB2,FLAG,PC";

// Runs through atexit, so the totals appear on a normal exit and not after an abort.
void ofx_census_report(void)
{
    for (uint32_t i = 0; i < s_diag.ofx_n; i++)
        fprintf(stderr, "[ofx-census] pc=%08X ofx=[%d..%d] rp=%llu off=%llu\n", s_diag.ofx[i].pc,
                s_diag.ofx[i].lo >> 16, s_diag.ofx[i].hi >> 16, 0ull,
                (unsigned long long)s_diag.ofx[i].count);
}

} // namespace

GteDiagGate gte_diag_gate;

// Turns the environment into s_diag's settings, then derives the two gate flags last, because they
// depend on whether the trace file really opened.
void gte_diag_init(void)
{
    gte_diag_gate.ready = 1;
    const char *v;
    // A negative value means undecided. If the owner has already set 0 or 1, that choice stands
    // and the environment is not read.
    if (g_RefX_RenderProbe < 0) g_RefX_RenderProbe = env_on("TINDREL_RENDER_PROBE", &v) ? 1 : 0;
    if (env_on("TINDREL_GTE_TRACE", &v)) {
        s_diag.trace_lo = (uint32_t)env_switch_int(ENV_GTE_TRACE_LO, 1100);
        s_diag.trace_hi = (uint32_t)env_switch_int(ENV_GTE_TRACE_HI, 1111);
        uint64_t ops = 0;
        const char *list = env_switch_text(ENV_GTE_TRACE_OPS);
        // Parses hex codes split by commas or spaces: "1,30" sets bits 0x01 and 0x30. Where
        // strtoul consumes nothing, p still moves one character, so junk cannot stall the loop.
        // Codes of 64 and up are dropped because shifting a 64-bit value that far is undefined.
        for (const char *p = list; p && *p;) {
            char *end = nullptr;
            const unsigned long code = strtoul(p, &end, 16);
            if (end != p && code < 64) ops |= 1ull << code;
            p = (end != p) ? end : p + 1;
            while (*p == ',' || *p == ' ') p++;
        }
        s_diag.trace_ops = ops ? ops : kDefaultTraceOps;
        // The switch's value is itself the path, and an existing file is overwritten.
        s_diag.trace = fopen(v, "w");
        if (!s_diag.trace) {
            tindrel_logf(TD_LOG_WARN, "gte", "cannot open the GTE trace %s: %s (trace off)", v,
                         strerror(errno));
        } else {
            fprintf(s_diag.trace, "%s\n", kTraceHeader);
            printf("[GTE-TRACE] writing to %s frames [%u,%u) ops=0x%llX\n", v, s_diag.trace_lo,
                   s_diag.trace_hi, (unsigned long long)s_diag.trace_ops);
            fflush(stdout);
        }
    }
    if (env_on("TINDREL_GTE_PCHIST", &v)) {
        s_diag.pchist_on = 1;
        s_diag.pchist_frame = (uint32_t)env_switch_int(ENV_GTE_PCHIST, 0);
    }
    if (env_on("TINDREL_RTPS_BOXLOG", &v)) {
        int b[5];
        // Expects left, top, right, bottom and frame, as in "100,50,200,120,900"; with fewer than
        // five numbers the log stays off.
        if (sscanf(v, "%d,%d,%d,%d,%d", &b[0], &b[1], &b[2], &b[3], &b[4]) == 5) {
            s_diag.box_on = 1;
            // The size is that of box, so the first four numbers are copied and the fifth goes to
            // box_frame.
            memcpy(s_diag.box, b, sizeof s_diag.box);
            s_diag.box_frame = (uint32_t)b[4];
        }
    }
    if (env_on("TINDREL_OFX_CENSUS", &v)) {
        s_diag.ofx_on = 1;
        atexit(ofx_census_report);
    }
    gte_diag_gate.any = s_diag.trace || s_diag.pchist_on || s_diag.box_on || s_diag.ofx_on;
    gte_diag_gate.quiet = !gte_diag_gate.any && g_RefX_RenderProbe != 1;
}

// Takes x and y as 16.16 screen coordinates. The box log and the offset census are independent,
// and both tag their lines with the PC the module left behind.
void gte_diag_vertex(const Gte &g, int64_t x, int64_t y, uint32_t sz3)
{
    const uint32_t pc = tindrel_gte_caller_pc;
    if (s_diag.box_on && tindrel_frame == s_diag.box_frame && s_diag.box_lines < 4000) {
        // The shift and the comparison stay in 64 bits, so a far-off coordinate cannot wrap into
        // the box. For example, 0x00A08000 becomes pixel 160.
        const int64_t sx = x >> 16, sy = y >> 16;
        if (sx >= s_diag.box[0] && sx <= s_diag.box[2] && sy >= s_diag.box[1] &&
            sy <= s_diag.box[3]) {
            s_diag.box_lines++;
            fprintf(stderr, "[rtps-box] pc=%08X sx=%d sy=%d sz3=%u\n", pc, (int)sx, (int)sy,
                    sz3);
        }
    }
    const int32_t ofx = (int32_t)g.c[GTE_C_OFX];
    // 0x1000000 is an offset of 256.0 in 16.16; projections using it are left out of the census.
    if (s_diag.ofx_on && ofx != 0x1000000) {
        uint32_t i = 0;
        while (i < s_diag.ofx_n && s_diag.ofx[i].pc != pc) i++;
        if (i == s_diag.ofx_n) {
            // With 64 PCs recorded a new one is ignored, while known ones still reach the update
            // below.
            if (s_diag.ofx_n == 64) return;
            s_diag.ofx_n++;
            s_diag.ofx[i].pc = pc;
            s_diag.ofx[i].lo = s_diag.ofx[i].hi = ofx;
            // Starts at zero because the shared code below counts this first projection too.
            s_diag.ofx[i].count = 0;
            fprintf(stderr, "[ofx-census] NEW pc=%08X ofx=%d rp=%d rot=%u\n", pc, ofx >> 16, 0,
                    tindrel_frame);
        }
        if (ofx < s_diag.ofx[i].lo) s_diag.ofx[i].lo = ofx;
        if (ofx > s_diag.ofx[i].hi) s_diag.ofx[i].hi = ofx;
        s_diag.ofx[i].count++;
    }
}

// Counts commands per PC during the chosen frame. The first command seen in a later frame prints
// the table, in order of first appearance, so nothing is printed if no later command arrives.
static void pchist_note(uint32_t frame)
{
    if (frame == s_diag.pchist_frame) {
        const uint32_t pc = tindrel_gte_caller_pc;
        for (uint32_t i = 0; i < s_diag.pchist_n; i++) {
            if (s_diag.pchist_pc[i] == pc) {
                s_diag.pchist_count[i]++;
                return;
            }
        }
        if (s_diag.pchist_n < 4096) {
            s_diag.pchist_pc[s_diag.pchist_n] = pc;
            // The increment comes with the second store so that both arrays are written at the
            // same slot.
            s_diag.pchist_count[s_diag.pchist_n++] = 1;
        }
    } else if (frame > s_diag.pchist_frame && !s_diag.pchist_printed) {
        s_diag.pchist_printed = 1;
        for (uint32_t i = 0; i < s_diag.pchist_n; i++)
            fprintf(stderr, "[gtehist] pc=%08X n=%u cmd?\n", s_diag.pchist_pc[i],
                    s_diag.pchist_count[i]);
    }
}

// Called ahead of a command. True means the command is to be traced and the snapshot is filled; on
// false the snapshot is untouched. The histogram is fed first, so the trace's filter and window do
// not affect it. op must be below 64 for the shift.
bool gte_diag_before(uint32_t frame, uint32_t op, const Gte &g, GteSnapshot *before)
{
    if (s_diag.pchist_on) pchist_note(frame);
    if (!s_diag.trace || !((s_diag.trace_ops >> op) & 1)) return false;
    // Reached by the first selected command at or past the end frame. Clearing the pointer stops
    // further rows, and the gate flags are recomputed because the trace may have been the last
    // diagnostic on.
    if (frame >= s_diag.trace_hi) {
        fclose(s_diag.trace);
        s_diag.trace = nullptr;
        gte_diag_gate.any = s_diag.pchist_on || s_diag.box_on || s_diag.ofx_on;
        gte_diag_gate.quiet = !gte_diag_gate.any && g_RefX_RenderProbe != 1;
        printf("[GTE-TRACE] window closed at frame %u\n", frame);
        fflush(stdout);
        return false;
    }
    if (frame < s_diag.trace_lo) return false;
    memcpy(before->d, g.d, sizeof before->d);
    memcpy(before->c, g.c, sizeof before->c);
    // FLAG comes from g.flag, replacing whatever the control-word copy held.
    before->c[GTE_C_FLAG] = g.flag;
    return true;
}

// A null result marks a code without a name, which gte_diag_trace_command labels UNK.
static const char *op_name(uint32_t op)
{
    switch (op) {
    case 0x01: return "RTPS";
    case 0x06: return "NCLIP";
    case 0x0C: return "OP";
    case 0x10: return "DPCS";
    case 0x11: return "INTPL";
    case 0x12: return "MVMVA";
    case 0x13: return "NCDS";
    case 0x14: return "CDP";
    case 0x16: return "NCDT";
    case 0x1B: return "NCCS";
    case 0x1C: return "CC";
    case 0x1E: return "NCS";
    case 0x20: return "NCT";
    case 0x28: return "SQR";
    case 0x29: return "DPCL";
    case 0x2A: return "DPCT";
    case 0x2D: return "AVSZ3";
    case 0x2E: return "AVSZ4";
    case 0x30: return "RTPT";
    case 0x3D: return "GPF";
    case 0x3E: return "GPL";
    case 0x3F: return "NCCT";
    default: return nullptr;
    }
}

// Writes one CSV row. Vertex n is read from vin words 2n (X low, Y high) and 2n+1 (Z low), so
// vertex 1 uses words 2 and 3. A negative vidx is printed as given but reads vertex 0. Null d or c
// prints zeros for its columns, and a null d zeroes the vertex as well.
static void trace_row(uint32_t frame, const char *engine, const char *op, int vidx,
                      const uint32_t *d, const uint32_t *c, const uint32_t *vin)
{
    const int n = vidx < 0 ? 0 : vidx;
    const uint32_t z = 0;
    auto D = [&](int r) { return d ? d[r] : z; };
    auto C = [&](int r) { return c ? c[r] : z; };
    fprintf(s_diag.trace,
            "%u,%s,%s,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%u,%d,%d,%d,%d,%d,%d,"
            "%d,%d,%d,%d,%u,%u,%u,%u,0x%08X,0x%08X,0x%08X,0x%08X,0x%08X,0x%08X,0x%08X,0x%08X\n",
            frame, engine, op, vidx, d ? s16(vin[2 * n]) : 0, d ? hi16(vin[2 * n]) : 0,
            d ? s16(vin[2 * n + 1]) : 0, (int32_t)C(GTE_C_TRX), (int32_t)C(GTE_C_TRY),
            (int32_t)C(GTE_C_TRZ), s16(C(0)), hi16(C(0)), s16(C(1)), hi16(C(1)), s16(C(2)),
            hi16(C(2)), s16(C(3)), hi16(C(3)), s16(C(4)), (int32_t)C(GTE_C_OFX),
            (int32_t)C(GTE_C_OFY), C(GTE_C_H) & 0xFFFFu, s16(C(GTE_C_DQA)), (int32_t)C(GTE_C_DQB),
            (int32_t)D(GTE_D_MAC0), (int32_t)D(GTE_D_MAC1), (int32_t)D(GTE_D_MAC2),
            (int32_t)D(GTE_D_MAC3), s16(D(GTE_D_IR0)), s16(D(GTE_D_IR1)), s16(D(GTE_D_IR2)),
            s16(D(GTE_D_IR3)), D(GTE_D_SZ0) & 0xFFFFu, D(GTE_D_SZ1) & 0xFFFFu,
            D(GTE_D_SZ2) & 0xFFFFu, D(GTE_D_SZ3) & 0xFFFFu, D(GTE_D_SXY0), D(GTE_D_SXY1),
            D(GTE_D_SXY2), D(GTE_D_RGB0), D(GTE_D_RGB1), D(GTE_D_RGB2), C(GTE_C_FLAG),
            tindrel_gte_caller_pc);
}

// Writes the rows of one traced command: this GTE ("rec"), RefCore's interpreter run on the
// registers before the command ("psy"), and the unattached third engine ("pcsx").
void gte_diag_trace_command(uint32_t frame, uint32_t cmd, const GteSnapshot &before,
                            const Gte &after)
{
    uint32_t saved[64], regs[64];
    // The interpreter keeps its own registers, so they are saved here and put back after the run;
    // otherwise tracing would change its state.
    GTE_GetRegisters(saved);
    // The interpreter's 64 words are the 32 data words followed by the 32 control words.
    memcpy(regs, before.d, sizeof before.d);
    memcpy(regs + 32, before.c, sizeof before.c);
    GTE_SetRegisters(regs);
    GTE_RunCommand(cmd);
    GTE_GetRegisters(regs);
    GTE_SetRegisters(saved);

    const uint32_t op = cmd & 0x3F;
    const char *name = op_name(op);
    // RTPT, NCDT, NCT and NCCT work on three vertices and get rows _v0 to _v2. These differ in the
    // vertex input columns; the register columns repeat the state after the whole command.
    const bool three = op == 0x30 || op == 0x16 || op == 0x20 || op == 0x3F;
    // A named command runs v from 0, while an unnamed one gets a single pass with v at -1.
    const int first = name ? 0 : -1, last = name ? (three ? 2 : 0) : -1;
    for (int v = first; v <= last; v++) {
        char label[16];
        if (!name) snprintf(label, sizeof label, "UNK");
        else if (three) snprintf(label, sizeof label, "%s_v%d", name, v);
        else snprintf(label, sizeof label, "%s", name);
        trace_row(frame, "rec", label, v, after.d, after.c, before.d);
        trace_row(frame, "psy", label, v, regs, regs + 32, before.d);
        trace_row(frame, "pcsx", label, v, nullptr, nullptr, before.d);
    }
}

// Stops after 60 reports so that a scene full of errors cannot flood the output.
void gte_diag_flag_report(const Gte &g)
{
    if (s_diag.flag_reports >= 60) return;
    s_diag.flag_reports++;
    printf("[GTE-FLAG] RTPS err #%d f%u FLAG=0x%08X V0=(%d,%d,%d) TR=(%d,%d,%d) H=%u SZ3=%u "
           "MAC=(%d,%d,%d) IR=(%d,%d,%d) SXY=0x%08X\n",
           (int)s_diag.flag_reports, tindrel_frame, g.flag, vx(g, 0), vy(g, 0), vz(g, 0),
           (int32_t)g.c[GTE_C_TRX], (int32_t)g.c[GTE_C_TRY], (int32_t)g.c[GTE_C_TRZ],
           g.c[GTE_C_H] & 0xFFFFu, g.d[GTE_D_SZ3], (int32_t)g.d[GTE_D_MAC1],
           (int32_t)g.d[GTE_D_MAC2], (int32_t)g.d[GTE_D_MAC3], ir(g, 1), ir(g, 2), ir(g, 3),
           g.d[GTE_D_SXY2]);
    fflush(stdout);
}

void gte_diag_probe_count(const Gte &g, uint32_t op)
{
    if (op == 0x01) g_RefX_ProbeCounts.rtps++;
    else if (op == 0x30) g_RefX_ProbeCounts.rtpt++;
    else if (op == 0x12) g_RefX_ProbeCounts.mvmva++;
    else g_RefX_ProbeCounts.other++;
    // Compares the matrix at each counted command, so one loaded and replaced between commands
    // goes unseen. The first is recorded without counting as a change: matrices A, A, B, A give
    // two changes.
    if (!s_diag.have_rt || memcmp(s_diag.last_rt, g.c, sizeof s_diag.last_rt) != 0) {
        if (s_diag.have_rt) g_RefX_ProbeCounts.matrix_changes++;
        memcpy(s_diag.last_rt, g.c, sizeof s_diag.last_rt);
        s_diag.have_rt = 1;
    }
}

void gte_diag_unknown(uint32_t op, uint32_t command)
{
    // The count goes on after the 20 printed lines, so gte_unimplemented_count reports the full
    // total.
    if (s_diag.unknown++ < 20) {
        printf("[GTE] unimplemented cmd=0x%02X (full=0x%07X)\n", op, command);
        fflush(stdout);
    }
}

uint32_t gte_unimplemented_count(void)
{
    return s_diag.unknown;
}
