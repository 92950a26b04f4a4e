// tools/gte-check/gte_vectors.cpp: parsing, running and classifying GTE register vectors.
#include "tools/gte-check/gte_vectors.h"
#include "core/runtime/gte.h"
#include "recomp/src/gte_regs.h"
#include "refcore/gte_interp.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Text lines become GteCase records, each record is played through one of two GTE engines, and a
// register that comes back different from the recording is looked up in that engine's table of
// departures. One index from 0 to 63 runs through the names, the input and result arrays and the
// 64-bit register masks: data registers first, control registers from 32, so H is 58 and FLAG is
// 63. gte_vectors_run has to fill got before gte_vectors_explain is asked about a register.
// Explaining may run the interpreter again on a rewritten case, so the interpreter is both an
// engine under test and the reference for the runtime engine.
static const char *const kRegisterNames[64] = {
    "VXY0", "VZ0",  "VXY1", "VZ1",  "VXY2", "VZ2",  "RGBC", "OTZ",  "IR0",  "IR1",  "IR2",
    "IR3",  "SXY0", "SXY1", "SXY2", "SXYP", "SZ0",  "SZ1",  "SZ2",  "SZ3",  "RGB0", "RGB1",
    "RGB2", "RES1", "MAC0", "MAC1", "MAC2", "MAC3", "IRGB", "ORGB", "LZCS", "LZCR", "RT11RT12",
    "RT13RT21", "RT22RT23", "RT31RT32", "RT33", "TRX", "TRY", "TRZ", "L11L12", "L13L21",
    "L22L23", "L31L32", "L33", "RBK", "GBK", "BBK", "LR1LR2", "LR3LG1", "LG2LG3", "LB1LB2",
    "LB3", "RFC", "GFC", "BFC", "OFX", "OFY", "H", "DQA", "DQB", "ZSF3", "ZSF4", "FLAG"};

const char *gte_engine_name(int engine)
{
    return engine == GTE_ENGINE_RUNTIME ? "runtime" : "interp";
}

const char *gte_register_name(int reg)
{
    return reg >= 0 && reg < 64 ? kRegisterNames[reg] : "?";
}

// Reads one hexadecimal word with optional 0x; advances *p. 0 or -1.
static int read_word(const char **p, const char *end, uint32_t *out)
{
    const char *s = *p;
    while (s < end && (*s == ' ' || *s == '\t')) s++;
    // A bare "0x" fails: the prefix is skipped, no digit follows and digits stays 0.
    if (end - s >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s += 2;
    uint64_t v = 0;
    int digits = 0;
    for (; s < end; s++, digits++) {
        const char ch = *s;
        int d;
        if (ch >= '0' && ch <= '9') d = ch - '0';
        else if (ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
        else break;
        // Tested before the shift, so a ninth digit fails even after leading zeros (000000001 is
        // rejected) and v always fits 32 bits.
        if (digits >= 8) return -1;
        v = v << 4 | (uint64_t)d;
    }
    if (digits == 0) return -1;
    *out = (uint32_t)v;
    *p = s;
    return 0;
}

// Reads exactly n words, then skips trailing blanks so that the caller can test what comes next. A
// surplus word is left unread and fails the caller's check for ';' or the end of the line.
static int read_words(const char **p, const char *end, uint32_t *out, int n)
{
    for (int i = 0; i < n; i++)
        if (read_word(p, end, &out[i]) != 0) return -1;
    while (*p < end && (**p == ' ' || **p == '\t')) (*p)++;
    return 0;
}

int gte_vectors_parse(const char *text, size_t len, std::vector<GteCase> *cases, std::string *error)
{
    // Cases collect here and reach the caller's vector only after the last line has parsed, which
    // keeps *cases untouched on an error.
    std::vector<GteCase> parsed;
    const char *p = text, *const end = text + len;
    for (int line = 1; p < end; line++) {
        const char *eol = static_cast<const char *>(memchr(p, '\n', (size_t)(end - p)));
        const char *stop = eol ? eol : end;
        const char *next = eol ? eol + 1 : end;
        // Drops the CR of a CRLF ending; otherwise the q == stop test below would reject the line,
        // and a line holding only a CR would not count as blank.
        if (stop > p && stop[-1] == '\r') stop--;
        const char *s = p;
        while (s < stop && (*s == ' ' || *s == '\t')) s++;
        if (s == stop || *s == '#') {
            p = next;
            continue;
        }
        GteCase c{};
        c.line = line;
        const char *semi = static_cast<const char *>(memchr(s, ';', (size_t)(stop - s)));
        const char *q = semi ? semi + 1 : nullptr;
        // The name must not be empty, and the ';' must directly follow the command's last digit,
        // since read_word does not skip trailing blanks.
        bool ok = semi && semi > s && read_word(&q, stop, &c.command) == 0 && q < stop && *q == ';';
        if (ok) {
            q++;
            ok = read_words(&q, stop, c.in, 64) == 0 && q < stop && *q == ';';
        }
        if (ok) {
            q++;
            ok = read_words(&q, stop, c.want, 64) == 0 && q == stop;
        }
        if (!ok) {
            char msg[96];
            snprintf(msg, sizeof msg, "line %d: expected NAME;COMMAND;64 words;64 words", line);
            *error = msg;
            return -1;
        }
        c.name.assign(s, (size_t)(semi - s));
        parsed.push_back(std::move(c));
        p = next;
    }
    cases->insert(cases->end(), parsed.begin(), parsed.end());
    return 0;
}

int gte_vectors_load(const char *path, std::vector<GteCase> *cases, std::string *error)
{
    FILE *f = fopen(path, "rb");
    if (!f) {
        *error = std::string("cannot open ") + path + ": " + strerror(errno);
        return -1;
    }
    std::string text;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    // The error state has to be read before fclose, after which f is no longer valid.
    const bool bad = ferror(f);
    fclose(f);
    if (bad) {
        *error = std::string("cannot read ") + path;
        return -1;
    }
    if (gte_vectors_parse(text.data(), text.size(), cases, error) != 0) {
        *error = std::string(path) + ": " + *error;
        return -1;
    }
    return 0;
}

// Marks a case without a command. Its low six bits are 0x3F, which is also a known opcode, so
// predicates must test has_command before they trust op_of.
static const uint32_t kNoCommand = 0xFFFFFFFFu;

void gte_vectors_run(const GteCase &c, int engine, uint32_t got[64])
{
    if (engine == GTE_ENGINE_RUNTIME) {
        CPUState cpu;
        memset(&cpu, 0, sizeof cpu);
        for (uint32_t r = 0; r < 32; r++) gte_regs_mtc2(&cpu, r, 0);
        for (uint32_t r = 0; r < 32; r++) gte_regs_ctc2(&cpu, r, 0);
        // Ascending order matters: on the GTE a write to IRGB (28) also sets IR1-IR3 (9-11), and a
        // write to SXYP (15) shifts the SXY registers, so another order would load another state.
        for (uint32_t r = 0; r < 32; r++) gte_regs_mtc2(&cpu, r, c.in[r]);
        for (uint32_t r = 0; r < 32; r++) gte_regs_ctc2(&cpu, r, c.in[32 + r]);
        if (c.command != kNoCommand) gte_execute(&cpu, c.command);
        for (uint32_t r = 0; r < 32; r++) got[r] = gte_regs_mfc2(&cpu, r);
        for (uint32_t r = 0; r < 32; r++) got[32 + r] = gte_regs_cfc2(&cpu, r);
    } else {
        // The interpreter takes no state argument, so its registers persist between cases and are
        // reset here. Its write calls take the value first and the register second, the reverse of
        // the runtime's.
        GTE_Reset();
        for (int r = 0; r < 32; r++) GTE_MTC2(0, r);
        for (int r = 0; r < 32; r++) GTE_CTC2(0, r);
        for (int r = 0; r < 32; r++) GTE_MTC2(c.in[r], r);
        for (int r = 0; r < 32; r++) GTE_CTC2(c.in[32 + r], r);
        if (c.command != kNoCommand) GTE_RunCommand(c.command);
        for (int r = 0; r < 32; r++) got[r] = GTE_MFC2(r);
        for (int r = 0; r < 32; r++) got[32 + r] = GTE_CFC2(r);
    }
}

// ---- Classification ------------------------------------------------------------------------
// Each engine's known departures from the console: when a departure is in play for a case,
// the registers (and FLAG bits) it can change may differ from the recording.

static uint64_t bit(int reg) { return 1ull << reg; }
static const int kFlag = 63;
static uint32_t op_of(const GteCase &c) { return c.command & 0x3F; }
static bool has_command(const GteCase &c) { return c.command != kNoCommand; }
static bool sf_of(const GteCase &c) { return (c.command >> 19) & 1; }
static bool lm_of(const GteCase &c) { return (c.command >> 10) & 1; }

// IRGB and ORGB (28, 29) belong here because they read back IR1-IR3 in packed form, so a change in
// those shows in them too. MAC0 and IR0 are left out.
static const uint64_t kMacIr = bit(25) | bit(26) | bit(27) | bit(9) | bit(10) | bit(11) |
                               bit(28) | bit(29);
static const uint64_t kColours = bit(20) | bit(21) | bit(22);
static const uint64_t kScreen = bit(12) | bit(13) | bit(14) | bit(15);

static bool is_known_op(uint32_t op)
{
    static const uint8_t kOps[] = {0x01, 0x06, 0x0C, 0x10, 0x11, 0x12, 0x13, 0x14,
                                   0x16, 0x1B, 0x1C, 0x1E, 0x20, 0x28, 0x29, 0x2A,
                                   0x2D, 0x2E, 0x30, 0x3D, 0x3E, 0x3F};
    for (uint8_t k : kOps)
        if (k == op) return true;
    return false;
}
static bool is_projection(uint32_t op) { return op == 0x01 || op == 0x30; }

static bool any_command(const GteCase &c) { return has_command(c) && is_known_op(op_of(c)); }
static bool registers_only(const GteCase &c) { return !has_command(c); }
static bool unknown_command(const GteCase &c) { return has_command(c) && !is_known_op(op_of(c)); }
// In play only with sf clear, since with sf set an engine that acts as if it were set gives the
// same result. The list also holds 0x06, 0x2D and 0x2E (NCLIP, AVSZ3, AVSZ4), whose results do not
// depend on sf.
static bool sf_ignored(const GteCase &c)
{
    static const uint8_t kHonour[] = {0x0C, 0x12, 0x28, 0x3D, 0x3E, 0x06, 0x2D, 0x2E};
    if (!any_command(c) || sf_of(c)) return false;
    for (uint8_t k : kHonour)
        if (k == op_of(c)) return false;
    return true;
}
static bool projection_lm(const GteCase &c) { return any_command(c) && is_projection(op_of(c)) && lm_of(c); }
static bool projection(const GteCase &c) { return any_command(c) && is_projection(op_of(c)); }
static bool mvmva_matrix3_fc(const GteCase &c)
{
    const uint32_t mx = (c.command >> 17) & 3, cv = (c.command >> 13) & 3;
    return any_command(c) && op_of(c) == 0x12 && (mx == 3 || cv == 2);
}
static bool nclip(const GteCase &c) { return any_command(c) && op_of(c) == 0x06; }
static bool always(const GteCase &) { return true; }

// Accepts only the recorded value with its upper half cleared: want 0xFFFF8000 allows got
// 0x00008000 and nothing else.
static bool h_zero_extended(const GteCase &c, int reg, const uint32_t got[64])
{
    return got[reg] == (c.want[reg] & 0xFFFFu);
}
static bool reads_zero(const GteCase &, int reg, const uint32_t got[64]) { return got[reg] == 0; }
// The console counts leading ones when LZCS is negative. For 0xFFFF0000 it gives 16, while a count
// of leading zeros gives 0, the one value accepted here.
static bool leading_zeros_only(const GteCase &c, int reg, const uint32_t got[64])
{
    const uint32_t lzcs = c.in[30];
    return (lzcs & 0x80000000u) && got[reg] == 0;
}

// A departure either accepts the registers it covers (with an optional test of the value), or,
// when it has a model, accepts a value only when the interpreter, which follows the console,
// gives that very value for the case the model rewrites: "sf ignored" must match the
// console's result with sf set, "ignores lm" the result with lm clear, MVMVA's zero matrix the
// result with RT zero, its plain far colour the result with FC as the translation.
struct Departure {
    const char *name;
    bool (*in_play)(const GteCase &c);
    uint64_t regs;       // registers other than FLAG it may change
    uint32_t flag_bits;  // FLAG bits it may change (departures without a model)
    bool (*value_ok)(const GteCase &c, int reg, const uint32_t got[64]);  // null: any value
    void (*model)(GteCase *c);  // the same computation in the console's terms; null: none
};

static void model_sf(GteCase *c) { c->command |= 1u << 19; }
static void model_lm(GteCase *c) { c->command &= ~(1u << 10); }
// Clearing the fields selects matrix RT (mx = 0) and vector TR (cv = 0), which is why the
// replacement values go into those inputs. Command 0x00060012 has mx = 3: RT is zeroed and the
// command becomes 0x00000012. The changed RT and TR inputs do not disturb the comparison, because
// this departure covers only kMacIr.
static void model_mvmva(GteCase *c)
{
    const uint32_t mx = (c->command >> 17) & 3, cv = (c->command >> 13) & 3;
    if (mx == 3) {
        for (int r = 0; r < 5; r++) c->in[32 + r] = 0;  // RT
        c->command &= ~(3u << 17);
    }
    if (cv == 2) {
        for (int r = 0; r < 3; r++) c->in[32 + 5 + r] = c->in[32 + 21 + r];  // TR = FC
        c->command &= ~(3u << 13);
    }
}
// Order decides which name is reported when several entries fit, not whether a difference is
// accepted. Entries with a model keep flag_bits at 0, as their FLAG changes are checked against
// the model's run.
static const Departure kRuntimeDepartures[] = {
    {"H reads zero-extended", always, bit(58), 0, h_zero_extended, nullptr},
    {"RES1 is not kept", always, bit(23), 0, reads_zero, nullptr},
    {"a written FLAG keeps bits 12-30 until the next command", registers_only, 0, 0x80000000u,
     nullptr, nullptr},
    {"MAC1-MAC3 overflow bits only from MVMVA", any_command, 0, 0x7E000000u, nullptr, nullptr},
    {"sf ignored outside OP/MVMVA/SQR/GPF/GPL", sf_ignored, kMacIr | kColours | kScreen, 0,
     nullptr, model_sf},
    {"RTPS/RTPT ignore lm", projection_lm, kMacIr | kScreen, 0, nullptr, model_lm},
    {"RTPS/RTPT projection leaves MAC0 flags; depth cue on the last vertex only", projection, 0,
     0x00019000u, nullptr, nullptr},
    {"MVMVA mx = 3 is a zero matrix and cv = 2 adds FC", mvmva_matrix3_fc, kMacIr, 0, nullptr,
     model_mvmva},
    {"unknown command changes no register", unknown_command, ~bit(kFlag), 0x7FFFF000u, nullptr,
     nullptr},
};

// No entry has a model, since the interpreter cannot serve as a reference for itself.
static const Departure kInterpDepartures[] = {
    {"NCLIP from the projected-vertex FIFO", nclip, bit(24), 0x00018000u, nullptr, nullptr},
    {"LZCR of a negative LZCS counts leading zeros", always, bit(31), 0, leading_zeros_only,
     nullptr},
    {"unknown command only clears FLAG", unknown_command, ~bit(kFlag), 0x7FFFF000u, nullptr,
     nullptr},
};

const char *gte_vectors_explain(const GteCase &c, int engine, int reg, const uint32_t got[64])
{
    const Departure *list = engine == GTE_ENGINE_RUNTIME ? kRuntimeDepartures : kInterpDepartures;
    const size_t n = engine == GTE_ENGINE_RUNTIME
                         ? sizeof kRuntimeDepartures / sizeof kRuntimeDepartures[0]
                         : sizeof kInterpDepartures / sizeof kInterpDepartures[0];
    // The console's answer for the command as the model departures in play change it.
    GteCase model = c;
    const char *model_name = nullptr;
    uint64_t model_regs = 0;
    // in_play looks at the original case while the rewrites add up in model, so one rewrite cannot
    // switch another on or off. RTPS as 0x00000401 (sf clear, lm set) gets both and runs as
    // 0x00080001. The first model's name stands for them all.
    for (size_t i = 0; i < n; i++) {
        const Departure &d = list[i];
        if (!d.model || !d.in_play(c)) continue;
        d.model(&model);
        model_regs |= d.regs;
        if (!model_name) model_name = d.name;
    }
    // Filled only when a model is in play; each read below depends on model_name for that reason.
    uint32_t console[64];
    if (model_name) gte_vectors_run(model, GTE_ENGINE_INTERP, console);

    if (reg == kFlag) {
        // After a command bit 31 follows from the other bits; only a plain write keeps it apart.
        const uint32_t mask = has_command(c) ? 0x7FFFFFFFu : ~0u;
        const uint32_t diff = (got[reg] ^ c.want[reg]) & mask;
        // With a model, only the bits that still differ from its result need an allowance from
        // flag_bits.
        const uint32_t left = model_name ? (got[reg] ^ console[reg]) & mask : diff;
        uint32_t allowed = 0;
        const char *first = nullptr;
        for (size_t i = 0; i < n; i++) {
            if (!list[i].in_play(c)) continue;
            allowed |= list[i].flag_bits;
            if (!first && (list[i].flag_bits & left)) first = list[i].name;
        }
        if (!diff || (left & ~allowed)) return nullptr;
        // Never null here. If want is 0 and both got and the model's FLAG are 0x00400000 for an
        // RTPS with sf clear, left is 0 and the bit lies outside allowed, so the model is named.
        // Without a model, left equals diff and some entry in play covers one of its bits.
        return model_name && (diff & ~allowed) ? model_name : (first ? first : model_name);
    }
    if (model_name && (model_regs & bit(reg)) && console[reg] == got[reg]) return model_name;
    for (size_t i = 0; i < n; i++) {
        const Departure &d = list[i];
        // Departures with a model are skipped, so a covered register whose value misses the
        // model's result is not excused by its mask alone.
        if (d.model || !(d.regs & bit(reg)) || !d.in_play(c)) continue;
        if (!d.value_ok || d.value_ok(c, reg, got)) return d.name;
    }
    return nullptr;
}
