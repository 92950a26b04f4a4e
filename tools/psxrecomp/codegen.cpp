// tools/psxrecomp/codegen.cpp: C emission. The generated code reads guest registers from C
// locals (read back after a call out where live) and stores every write to the CPU context as
// well, accesses RAM itself while the context's word says the memory callbacks are the
// runtime's defaults (everything else through one out-of-line helper per access kind; a
// straight run of accesses is checked once as a group) and is written without undefined
// behaviour (unsigned arithmetic, explicit sign extension).
#include "tools/psxrecomp/codegen.h"

#include "tools/psxrecomp/mips.h"
#include "recomp/src/psx_runtime.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

namespace {

// Functions above this many instructions are split into pieces of about PIECE instructions:
// the optimiser's time grows faster than linearly in the size of one C function.
const size_t GIANT_FUNCTION = 3000;
const size_t PIECE = 1500;
// Instructions per function file: enough files for a parallel compile, few enough headers.
const size_t FILE_BUDGET = 3000;

// The runtime entry a GTE command word calls: the command's own, else gte_execute.
const char *gte_entry(uint32_t word)
{
    switch (word & 0x3F) {
#define GTE_ENTRY_CASE(code, name) case code: return "gte_" #name;
        PSX_GTE_COMMANDS(GTE_ENTRY_CASE)
#undef GTE_ENTRY_CASE
    default: return "gte_execute";
    }
}

void put(std::string &o, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void put(std::string &o, const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < (int)sizeof buf) {
        o.append(buf, n > 0 ? (size_t)n : 0);
        return;
    }
    std::string big((size_t)n + 1, '\0');
    va_start(ap, fmt);
    vsnprintf(&big[0], big.size(), fmt, ap);
    va_end(ap);
    big.resize((size_t)n);
    o += big;
}

const char HEADER_HELPERS[] = R"(
/* Patch points are declared under names of their own, bound to the program's symbols, so that
 * the types a channel site passes never clash with another declaration of the same function. */
#define PSXR_STR2(x) #x
#define PSXR_STR(x) PSXR_STR2(x)
#define PSXR_SYMBOL(name) PSXR_STR(__USER_LABEL_PREFIX__) name

static inline uint32_t psxr_sx8(uint32_t v) { return ((v & 0xFFu) ^ 0x80u) - 0x80u; }
static inline uint32_t psxr_sx16(uint32_t v) { return ((v & 0xFFFFu) ^ 0x8000u) - 0x8000u; }
static inline uint32_t psxr_sra(uint32_t v, uint32_t s)
{
    return (v & 0x80000000u) ? ~(~v >> s) : v >> s;
}
static inline uint32_t psxr_slt(uint32_t a, uint32_t b)
{
    return (a ^ 0x80000000u) < (b ^ 0x80000000u);
}
static inline void psxr_mult(CPUState *cpu, uint32_t a, uint32_t b)
{
    const uint64_t ua = a, ub = b;
    uint64_t p = ua * ub;
    /* signed product from the unsigned one: subtract the other operand once per negative sign */
    if (a & 0x80000000u) p -= ub << 32;
    if (b & 0x80000000u) p -= ua << 32;
    cpu->lo = (uint32_t)p;
    cpu->hi = (uint32_t)(p >> 32);
}
static inline void psxr_multu(CPUState *cpu, uint32_t a, uint32_t b)
{
    const uint64_t p = (uint64_t)a * b;
    cpu->lo = (uint32_t)p;
    cpu->hi = (uint32_t)(p >> 32);
}
/* The console's divider: no trap. x / 0 gives LO = -1 (x >= 0) or 1 (x < 0) and HI = x;
 * 0x80000000 / -1 gives LO = 0x80000000 and HI = 0. */
static inline void psxr_div(CPUState *cpu, uint32_t a, uint32_t b)
{
    if (b == 0) {
        cpu->lo = (a & 0x80000000u) ? 1u : 0xFFFFFFFFu;
        cpu->hi = a;
    } else if (a == 0x80000000u && b == 0xFFFFFFFFu) {
        cpu->lo = 0x80000000u;
        cpu->hi = 0;
    } else {
        const uint32_t ma = (a & 0x80000000u) ? 0u - a : a, mb = (b & 0x80000000u) ? 0u - b : b;
        const uint32_t q = ma / mb, r = ma % mb;
        cpu->lo = ((a ^ b) & 0x80000000u) ? 0u - q : q;
        cpu->hi = (a & 0x80000000u) ? 0u - r : r;
    }
}
/* Guest memory. While every callback of the context is the runtime's default, the context's
 * fast_ram_bytes is the size of RAM and RAM is accessed in psx_guest_memory here, decoded as the
 * callbacks decode it (physical address: the top three bits ignored; RAM below 2 MiB, no further
 * mirror). Everything else (the scratchpad, an access running past the end of RAM, every access
 * while a callback is replaced) goes to this binary's one out-of-line helper of the access kind,
 * PSXR_HELPER(kind), which accesses the scratchpad in place under the defaults and else calls the
 * callback. The word is read at each access (a group of accesses without any call between them
 * reads it once), so a callback replaced or put back anywhere (a call out, a callback itself) is
 * seen at the next one. */
#define PSXR_IN_RAM(cpu, p, n) __builtin_expect((p) + (n) <= (cpu)->fast_ram_bytes, 1)
static inline uint32_t psxr_ld32(const uint8_t *h) { uint32_t v; __builtin_memcpy(&v, h, 4); return v; }
static inline uint32_t psxr_ld16(const uint8_t *h) { uint16_t v; __builtin_memcpy(&v, h, 2); return v; }
static inline void psxr_st32(uint8_t *h, uint32_t v) { __builtin_memcpy(h, &v, 4); }
static inline void psxr_st16(uint8_t *h, uint32_t v) { const uint16_t x = (uint16_t)v; __builtin_memcpy(h, &x, 2); }
/* lwl..swr on the aligned word under a, in place. */
static inline uint32_t psxr_merge_lwl(uint32_t w, uint32_t a, uint32_t rt)
{
    const uint32_t s = (3u - (a & 3u)) * 8u;
    return (w << s) | (rt & ~(0xFFFFFFFFu << s));
}
static inline uint32_t psxr_merge_lwr(uint32_t w, uint32_t a, uint32_t rt)
{
    const uint32_t s = (a & 3u) * 8u;
    return (w >> s) | (rt & ~(0xFFFFFFFFu >> s));
}
static inline uint32_t psxr_merge_swl(uint32_t w, uint32_t a, uint32_t rt)
{
    const uint32_t s = (3u - (a & 3u)) * 8u;
    return (rt >> s) | (w & ~(0xFFFFFFFFu >> s));
}
static inline uint32_t psxr_merge_swr(uint32_t w, uint32_t a, uint32_t rt)
{
    const uint32_t s = (a & 3u) * 8u;
    return (rt << s) | (w & ~(0xFFFFFFFFu << s));
}
#define PSXR_HELPER_DECLARE(kind, result, ...) \
    __attribute__((visibility("hidden"), cold)) result PSXR_HELPER(kind)(CPUState *cpu, uint32_t a, ##__VA_ARGS__);
/* psx_entry_check out of line: the same call at every function's entry, where nothing is live
 * yet, costs a call and return, inlined it made up a third of the compiler's work. */
__attribute__((visibility("hidden"))) int PSXR_HELPER(entry)(CPUState *cpu, uint32_t addr);
PSXR_HELPER_DECLARE(r32, uint32_t)
PSXR_HELPER_DECLARE(r16, uint32_t)
PSXR_HELPER_DECLARE(r8, uint32_t)
PSXR_HELPER_DECLARE(lwl, uint32_t, uint32_t rt)
PSXR_HELPER_DECLARE(lwr, uint32_t, uint32_t rt)
PSXR_HELPER_DECLARE(w32, void, uint32_t v)
PSXR_HELPER_DECLARE(w16, void, uint32_t v)
PSXR_HELPER_DECLARE(w8, void, uint32_t v)
PSXR_HELPER_DECLARE(swl, void, uint32_t rt)
PSXR_HELPER_DECLARE(swr, void, uint32_t rt)
/* A group's slow path: the n instruction words at code on the context's registers; pend (0:
 * none) is the register a load right before the group left pending with its old value old, the
 * result the old value of the register the group's last instruction loads. */
__attribute__((visibility("hidden"), cold)) uint32_t PSXR_HELPER(run)(CPUState *cpu, const uint32_t *code,
                                                                     uint32_t n, uint32_t pend, uint32_t old);
static inline uint32_t psxr_r32(CPUState *cpu, uint32_t a)
{
    const uint32_t p = a & 0x1FFFFFFFu;
    return PSXR_IN_RAM(cpu, p, 4u) ? psxr_ld32(psx_guest_memory + p) : PSXR_HELPER(r32)(cpu, a);
}
static inline uint32_t psxr_r16(CPUState *cpu, uint32_t a)
{
    const uint32_t p = a & 0x1FFFFFFFu;
    return PSXR_IN_RAM(cpu, p, 2u) ? psxr_ld16(psx_guest_memory + p) : PSXR_HELPER(r16)(cpu, a);
}
static inline uint32_t psxr_r8(CPUState *cpu, uint32_t a)
{
    const uint32_t p = a & 0x1FFFFFFFu;
    return PSXR_IN_RAM(cpu, p, 1u) ? psx_guest_memory[p] : PSXR_HELPER(r8)(cpu, a);
}
static inline uint32_t psxr_lwl(CPUState *cpu, uint32_t a, uint32_t rt)
{
    const uint32_t p = a & 0x1FFFFFFCu;
    return PSXR_IN_RAM(cpu, p, 4u) ? psxr_merge_lwl(psxr_ld32(psx_guest_memory + p), a, rt) : PSXR_HELPER(lwl)(cpu, a, rt);
}
static inline uint32_t psxr_lwr(CPUState *cpu, uint32_t a, uint32_t rt)
{
    const uint32_t p = a & 0x1FFFFFFCu;
    return PSXR_IN_RAM(cpu, p, 4u) ? psxr_merge_lwr(psxr_ld32(psx_guest_memory + p), a, rt) : PSXR_HELPER(lwr)(cpu, a, rt);
}
static inline void psxr_w32(CPUState *cpu, uint32_t a, uint32_t v)
{
    const uint32_t p = a & 0x1FFFFFFFu;
    if (PSXR_IN_RAM(cpu, p, 4u)) psxr_st32(psx_guest_memory + p, v); else PSXR_HELPER(w32)(cpu, a, v);
}
static inline void psxr_w16(CPUState *cpu, uint32_t a, uint32_t v)
{
    const uint32_t p = a & 0x1FFFFFFFu;
    if (PSXR_IN_RAM(cpu, p, 2u)) psxr_st16(psx_guest_memory + p, v); else PSXR_HELPER(w16)(cpu, a, v);
}
static inline void psxr_w8(CPUState *cpu, uint32_t a, uint32_t v)
{
    const uint32_t p = a & 0x1FFFFFFFu;
    if (PSXR_IN_RAM(cpu, p, 1u)) psx_guest_memory[p] = (uint8_t)v; else PSXR_HELPER(w8)(cpu, a, v);
}
static inline void psxr_swl(CPUState *cpu, uint32_t a, uint32_t rt)
{
    const uint32_t p = a & 0x1FFFFFFCu;
    uint8_t *h = psx_guest_memory + p;
    if (PSXR_IN_RAM(cpu, p, 4u)) psxr_st32(h, psxr_merge_swl(psxr_ld32(h), a, rt)); else PSXR_HELPER(swl)(cpu, a, rt);
}
static inline void psxr_swr(CPUState *cpu, uint32_t a, uint32_t rt)
{
    const uint32_t p = a & 0x1FFFFFFCu;
    uint8_t *h = psx_guest_memory + p;
    if (PSXR_IN_RAM(cpu, p, 4u)) psxr_st32(h, psxr_merge_swr(psxr_ld32(h), a, rt)); else PSXR_HELPER(swr)(cpu, a, rt);
}

/* add, addi and sub trap on signed overflow on the console: the result is not written. The
 * exception handler of the game is not modelled; the first overflow at each instruction is
 * logged with its address. */
static inline int psxr_add_ovf(uint32_t a, uint32_t b, uint32_t s) { return ((a ^ s) & (b ^ s)) >> 31; }
static inline int psxr_sub_ovf(uint32_t a, uint32_t b, uint32_t s) { return ((a ^ b) & (a ^ s)) >> 31; }
static __attribute__((noinline, cold)) void psxr_overflow(int *logged, const char *op, uint32_t pc)
{
    if (*logged)
        return;
    *logged = 1;
    tindrel_logf(PSX_LOG_WARN, "recomp", "integer overflow in %s at 0x%08X: the result is not written", op, pc);
}
static inline void psxr_divu(CPUState *cpu, uint32_t a, uint32_t b)
{
    if (b == 0) {
        cpu->lo = 0xFFFFFFFFu;
        cpu->hi = a;
    } else {
        cpu->lo = a / b;
        cpu->hi = a % b;
    }
}
)";

// The entry check, and the slow path of each access kind: the scratchpad in place while the
// callbacks are the defaults, everything else through the context's callback.
const char OUTLINE_HELPERS[] = R"(
int PSXR_HELPER(entry)(CPUState *cpu, uint32_t addr) { return psx_entry_check(cpu, addr); }
static uint8_t *psxr_scratchpad(const CPUState *cpu, uint32_t a, uint32_t n)
{
    const uint32_t q = (a & 0x1FFFFFFFu) - 0x1F800000u;
    return cpu->fast_ram_bytes && q <= 0x400u - n ? psx_guest_memory + 0x200000u + q : 0;
}
uint32_t PSXR_HELPER(r32)(CPUState *cpu, uint32_t a)
{
    const uint8_t *h = psxr_scratchpad(cpu, a, 4u);
    return h ? psxr_ld32(h) : cpu->read32(cpu, a);
}
uint32_t PSXR_HELPER(r16)(CPUState *cpu, uint32_t a)
{
    const uint8_t *h = psxr_scratchpad(cpu, a, 2u);
    return h ? psxr_ld16(h) : cpu->read16(cpu, a);
}
uint32_t PSXR_HELPER(r8)(CPUState *cpu, uint32_t a)
{
    const uint8_t *h = psxr_scratchpad(cpu, a, 1u);
    return h ? *h : cpu->read8(cpu, a);
}
uint32_t PSXR_HELPER(lwl)(CPUState *cpu, uint32_t a, uint32_t rt)
{
    const uint8_t *h = psxr_scratchpad(cpu, a & ~3u, 4u);
    return h ? psxr_merge_lwl(psxr_ld32(h), a, rt) : cpu->lwl(cpu, a, rt);
}
uint32_t PSXR_HELPER(lwr)(CPUState *cpu, uint32_t a, uint32_t rt)
{
    const uint8_t *h = psxr_scratchpad(cpu, a & ~3u, 4u);
    return h ? psxr_merge_lwr(psxr_ld32(h), a, rt) : cpu->lwr(cpu, a, rt);
}
void PSXR_HELPER(w32)(CPUState *cpu, uint32_t a, uint32_t v)
{
    uint8_t *h = psxr_scratchpad(cpu, a, 4u);
    if (h) psxr_st32(h, v); else cpu->write32(cpu, a, v);
}
void PSXR_HELPER(w16)(CPUState *cpu, uint32_t a, uint32_t v)
{
    uint8_t *h = psxr_scratchpad(cpu, a, 2u);
    if (h) psxr_st16(h, v); else cpu->write16(cpu, a, v);
}
void PSXR_HELPER(w8)(CPUState *cpu, uint32_t a, uint32_t v)
{
    uint8_t *h = psxr_scratchpad(cpu, a, 1u);
    if (h) *h = (uint8_t)v; else cpu->write8(cpu, a, v);
}
void PSXR_HELPER(swl)(CPUState *cpu, uint32_t a, uint32_t rt)
{
    uint8_t *h = psxr_scratchpad(cpu, a & ~3u, 4u);
    if (h) psxr_st32(h, psxr_merge_swl(psxr_ld32(h), a, rt)); else cpu->swl(cpu, a, rt);
}
void PSXR_HELPER(swr)(CPUState *cpu, uint32_t a, uint32_t rt)
{
    uint8_t *h = psxr_scratchpad(cpu, a & ~3u, 4u);
    if (h) psxr_st32(h, psxr_merge_swr(psxr_ld32(h), a, rt)); else cpu->swr(cpu, a, rt);
}
/* The instructions a group may hold, with the console's load delay: the instruction right after
 * a load reads the register's old value. Registers are read from and written to the context at
 * once, so a replaced callback finds them current. */
uint32_t PSXR_HELPER(run)(CPUState *cpu, const uint32_t *code, uint32_t n, uint32_t pend, uint32_t old)
{
    uint32_t *const g = cpu->gpr;
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t w = code[i], rs = w >> 21 & 31u, rt = w >> 16 & 31u, rd = w >> 11 & 31u;
        const uint32_t s = rs == 0 ? 0u : rs == pend ? old : g[rs], t = rt == 0 ? 0u : rt == pend ? old : g[rt];
        const uint32_t imm = ((w & 0xFFFFu) ^ 0x8000u) - 0x8000u, a = s + imm, sa = w >> 6 & 31u;
        uint32_t d = 0, v = 0;
        pend = 0;
        switch (w >> 26) {
        case 0x00:
            d = rd;
            switch (w & 0x3Fu) {
            case 0x00: v = t << sa; break;
            case 0x02: v = t >> sa; break;
            case 0x03: v = psxr_sra(t, sa); break;
            case 0x04: v = t << (s & 31u); break;
            case 0x06: v = t >> (s & 31u); break;
            case 0x07: v = psxr_sra(t, s & 31u); break;
            case 0x10: v = cpu->hi; break;
            case 0x12: v = cpu->lo; break;
            case 0x11: cpu->hi = s; d = 0; break;
            case 0x13: cpu->lo = s; d = 0; break;
            case 0x18: psxr_mult(cpu, s, t); d = 0; break;
            case 0x19: psxr_multu(cpu, s, t); d = 0; break;
            case 0x1A: psxr_div(cpu, s, t); d = 0; break;
            case 0x1B: psxr_divu(cpu, s, t); d = 0; break;
            case 0x21: v = s + t; break;
            case 0x23: v = s - t; break;
            case 0x24: v = s & t; break;
            case 0x25: v = s | t; break;
            case 0x26: v = s ^ t; break;
            case 0x27: v = ~(s | t); break;
            case 0x2A: v = psxr_slt(s, t); break;
            default: v = s < t; break; /* sltu */
            }
            break;
        case 0x09: d = rt; v = a; break;
        case 0x0A: d = rt; v = psxr_slt(s, imm); break;
        case 0x0B: d = rt; v = s < imm; break;
        case 0x0C: d = rt; v = s & (w & 0xFFFFu); break;
        case 0x0D: d = rt; v = s | (w & 0xFFFFu); break;
        case 0x0E: d = rt; v = s ^ (w & 0xFFFFu); break;
        case 0x0F: d = rt; v = w << 16; break;
        case 0x20: d = rt; v = psxr_sx8(psxr_r8(cpu, a)); break;
        case 0x21: d = rt; v = psxr_sx16(psxr_r16(cpu, a)); break;
        case 0x23: d = rt; v = psxr_r32(cpu, a); break;
        case 0x24: d = rt; v = psxr_r8(cpu, a) & 0xFFu; break;
        case 0x25: d = rt; v = psxr_r16(cpu, a) & 0xFFFFu; break;
        case 0x28: psxr_w8(cpu, a, t & 0xFFu); break;
        case 0x29: psxr_w16(cpu, a, t & 0xFFFFu); break;
        default: psxr_w32(cpu, a, t); break; /* sw */
        }
        if (d != 0) {
            if ((w >> 29) == 4u) { /* a load: the next instruction still sees the old value */
                pend = d;
                old = g[d];
            }
            g[d] = v;
        }
    }
    return old;
}
)";

std::string header_name(const CodegenOptions &opt)
{
    return opt.stem + "_recomp.h";
}

std::string helpers_name(const CodegenOptions &opt)
{
    return opt.stem + "_helpers.c";
}

std::string guard_of(const std::string &stem)
{
    std::string g = "PSXR_";
    for (char c : stem)
        g += (c >= 'a' && c <= 'z') ? (char)(c - 32) : ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ? c : '_');
    return g + "_RECOMP_H";
}

std::string hexu(uint32_t v)
{
    char b[16];
    snprintf(b, sizeof b, "0x%08Xu", v);
    return b;
}

// True when the instruction at a reads register r (for the load delay).
bool program_reads_at(const RecompProgram &prog, uint32_t a, int r)
{
    auto site = prog.sites.find(a);
    if (site != prog.sites.end()) {
        for (const SiteArg &x : site->second->args)
            if (x.kind == SiteArg::REG && x.reg == r)
                return true;
        return false;
    }
    const Insn in = insn_decode(prog.image->word(a));
    if ((in.op == OP_LWL || in.op == OP_LWR) && (int)in.rt == r)
        return (int)in.rs == r; // the merge sees the new value
    return insn_reads(in, r);
}

// The callees that take a delay-slot load's old value for their first instruction: entries
// called (jal, bal, a tail j) with a load in the delay slot whose register the entry's first
// instruction reads. Only plain entries qualify: the first instruction at the entry address,
// no jump back to it, not split into pieces, no channel site there.
std::map<uint32_t, int> find_delayed_callees(const RecompProgram &prog, const std::set<uint32_t> &translated)
{
    std::map<uint32_t, const RecompFunction *> by_entry;
    for (const RecompFunction &f : prog.funcs)
        if (f.ok)
            by_entry[f.entry] = &f;
    std::map<uint32_t, int> out;
    for (const RecompFunction &f : prog.funcs) {
        if (!f.ok)
            continue;
        for (uint32_t a : f.code) {
            if (prog.sites.count(a) || prog.sites.count(a + 4))
                continue;
            const Insn in = insn_decode(prog.image->word(a));
            const InsnClass c = insn_class(in);
            uint32_t t;
            if (c == IC_JAL)
                t = insn_jump_target(in, a);
            else if (c == IC_J && !f.labels.count(insn_jump_target(in, a)))
                t = insn_jump_target(in, a);
            else if (c == IC_BRANCH_LINK)
                t = insn_branch_target(in, a);
            else
                continue;
            const Insn d = insn_decode(prog.image->word(a + 4));
            const int r = insn_class(d) == IC_NORMAL ? insn_load_dest(d) : -1;
            auto callee = by_entry.find(t);
            if (r <= 0 || !translated.count(t) || prog.externals.count(t) || callee == by_entry.end() ||
                out.count(t))
                continue;
            const RecompFunction &g = *callee->second;
            if (g.code.empty() || g.code[0] != t || g.labels.count(t) || g.code.size() > GIANT_FUNCTION ||
                prog.sites.count(t) || insn_class(insn_decode(prog.image->word(t))) != IC_NORMAL ||
                !program_reads_at(prog, t, r))
                continue;
            out[t] = r;
        }
    }
    return out;
}


struct FileWriter {
    const RecompProgram &prog;
    const CodegenOptions &opt;
    const std::set<uint32_t> &translated; // entries with a compiled body
    std::set<uint32_t> called;     // translated functions this file calls
    std::set<uint32_t> ext_called; // externals this file calls
    std::set<std::string> sites_called;
    size_t tables = 0;
    size_t sites_used = 0;
    std::vector<uint32_t> run_words; // the groups' instruction words (psxr_runs)
    // Translated entries whose first instruction reads a register that some caller loads in the
    // delay slot of its call: entry -> that register. The callee takes the old value from the
    // program's two load-delay words for its first instruction.
    const std::map<uint32_t, int> &delayed_callees;

    std::string delay_reg() const { return opt.func_prefix + "load_delay_reg"; }
    std::string delay_old() const { return opt.func_prefix + "load_delay_old"; }

    std::string fname(uint32_t e) const
    {
        char b[16];
        snprintf(b, sizeof b, "%08X", e);
        return opt.func_prefix + b;
    }

    // A call of a known target: a compiled function, an SDK function or call_by_address.
    std::string call(uint32_t t)
    {
        auto ext = prog.externals.find(t);
        if (ext != prog.externals.end()) {
            ext_called.insert(t);
            return opt.ext_prefix + ext->second + "(cpu);";
        }
        if (translated.count(t)) {
            called.insert(t);
            return fname(t) + "(cpu);";
        }
        return "call_by_address(cpu, " + hexu(t) + ");";
    }
};

// Per-function emission state.
struct FuncEmitter {
    FileWriter &fw;
    const RecompFunction &fn;
    std::string &o;
    std::set<uint32_t> labels;
    int ov_reg = -1;       // a register read through a saved copy (load delay)
    std::string ov_var;
    unsigned ld_count = 0;
    std::vector<size_t> piece_begin; // code indices where the pieces of a split function start
    size_t cur_piece = 0;
    std::string ret = "return;";     // leaves the guest function
    // Guest registers live in the locals r1..r31 of the C function, and every write of one is
    // also stored to cpu->gpr (W), so the context holds them whenever anything outside the
    // function may look: a call out, a memory callback, a return, an exit to the piece loop.
    // After a call out the callee, a savestate load or a guest callback may have changed any of
    // them, so the locals are read back there, but only those some path from there reads before
    // writing them (find_live): the others are dead and are written again before any read.
    std::map<uint32_t, uint32_t> reload; // call-out address -> registers (bit r) read back after it
    uint32_t entry_live = 0;             // registers read from the context at the function's entry
    uint32_t used = 0;                   // every register the code names (a piece's start)
    // Labels reached from a branch whose delay slot loads a register that the instruction at
    // the label reads: label -> register (-2: two such registers or another pending load meet
    // there, and those loads complete at once). Their arrivals take the second label L_..._d.
    std::map<uint32_t, int> dtarget;

    std::string R(uint32_t r) const
    {
        if (r == 0)
            return "0u";
        if ((int)r == ov_reg)
            return ov_var;
        return G(r);
    }
    static std::string G(uint32_t r)
    {
        if (r == 0)
            return "0u";
        return "r" + std::to_string(r);
    }
    // Register write, to the local and the context; writes to r0 keep only the side effects of
    // the value. One store per write replaces copying every written register back at each call
    // out and at each callback site, which took about half the C compiler's time.
    void W(uint32_t r, const std::string &value, bool side_effects = false)
    {
        if (r == 0) {
            if (side_effects)
                put(o, "    (void)%s;\n", value.c_str());
            return;
        }
        if (group_mode == GROUP_IN_PLACE && (group_later_writes & bit((int)r)))
            put(o, "    r%u = %s;\n", r, value.c_str()); // stored by the group's last write of it
        else
            put(o, "    r%u = %s; cpu->gpr[%u] = r%u;\n", r, value.c_str(), r, r);
    }

    static std::string loads(uint32_t mask)
    {
        std::string t;
        for (int r = 1; r < 32; r++)
            if (mask >> r & 1u)
                t += " r" + std::to_string(r) + " = cpu->gpr[" + std::to_string(r) + "];";
        return t;
    }
    // A call out of compiled code at guest address at, with the registers read back after it.
    std::string callout(const std::string &call, uint32_t at) const
    {
        auto it = reload.find(at);
        return call + loads(it != reload.end() ? it->second : used);
    }
    std::string call(uint32_t t, uint32_t at) { return callout(fw.call(t), at); }

    static uint32_t bit(int r) { return r > 0 ? 1u << r : 0u; }
    // add, addi and sub: on overflow the destination keeps its value, so they write nothing for sure.
    static bool trapping(const Insn &in)
    {
        return in.op == OP_ADDI || (in.op == OP_SPECIAL && (in.funct == FN_ADD || in.funct == FN_SUB));
    }
    // The register the emitted code of a non-control instruction surely writes, or -1.
    static int emitted_dest(const Insn &in)
    {
        if (trapping(in))
            return -1;
        if (in.op == OP_COP0)
            return in.rs == 0x00 ? (int)in.rt : -1;
        return insn_dest(in);
    }
    static uint32_t reads_of(const Insn &in)
    {
        uint32_t m = 0;
        for (int r = 1; r < 32; r++)
            if (insn_reads(in, r))
                m |= 1u << r;
        return m;
    }

    // The registers live before the plain instruction at code index j (a site or a non-control
    // instruction, run in place or as a delay slot) when those in out are live after it; notes
    // the read-back set of a call out there. hazard: the emitter keeps the old value of a
    // load's destination first (the console's load delay), a read of it.
    uint32_t plain_live(size_t j, uint32_t out, bool hazard)
    {
        const uint32_t x = fn.code[j];
        auto site = fw.prog.sites.find(x);
        if (site != fw.prog.sites.end()) {
            const ChannelSite &s = *site->second;
            uint32_t args = 0;
            bool takes_cpu = false;
            for (const SiteArg &g : s.args) {
                if (g.kind == SiteArg::REG)
                    args |= bit(g.reg);
                takes_cpu |= g.kind == SiteArg::CPU;
            }
            const uint32_t after = out & ~bit(s.result);
            if (takes_cpu) {
                reload[x] |= after;
                return args;
            }
            return after | args;
        }
        const Insn in = insn_decode(fw.prog.image->word(x));
        if (in.op == OP_SPECIAL && in.funct == FN_SYSCALL) {
            reload[x] |= out;
            return 0;
        }
        const int ld = insn_load_dest(in);
        return (out & ~bit(emitted_dest(in))) | reads_of(in) | (hazard ? bit(ld) : 0u);
    }

    // The registers live before the code at index i (the control instruction there with its
    // delay slot, as emit_control emits it), from the sets of its successors in L.
    uint32_t node_live(size_t i, const std::vector<uint32_t> &L)
    {
        const std::vector<uint32_t> &code = fn.code;
        const uint32_t a = code[i];
        auto live_at = [&](uint32_t t) {
            const size_t k = std::lower_bound(code.begin(), code.end(), t) - code.begin();
            return k < code.size() && code[k] == t ? L[k] : 0u;
        };
        const uint32_t after = i + 2 < code.size() ? L[i + 2] : 0u; // past a control's delay slot
        uint32_t label_reads = 0;
        auto dt = dtarget.find(a);
        if (dt != dtarget.end() && dt->second > 0)
            label_reads = bit(dt->second); // dsv = r at the label
        auto site = fw.prog.sites.find(a);
        if (site != fw.prog.sites.end()) {
            const size_t next = i + site->second->span;
            return label_reads | plain_live(i, next < code.size() ? L[next] : 0u, false);
        }
        const Insn in = insn_decode(fw.prog.image->word(a));
        const InsnClass c = insn_class(in);
        if (c == IC_NORMAL) {
            const int dest = insn_load_dest(in);
            const bool hazard = dest > 0 && i + 1 < code.size() && code[i + 1] == a + 4 && reads_at(a + 4, dest);
            return label_reads | plain_live(i, i + 1 < code.size() ? L[i + 1] : 0u, hazard);
        }
        if (i + 1 >= code.size() || code[i + 1] != a + 4)
            return used; // no delay slot in the code: never emitted so
        const uint32_t dsv = bit(delay_load(a));
        uint32_t reads = reads_of(in), live = 0;
        switch (c) {
        case IC_BRANCH: {
            const uint32_t t = live_at(insn_branch_target(in, a));
            live = dsv | plain_live(i + 1, insn_branch_always(in) ? t : t | after, false);
            break;
        }
        case IC_BRANCH_LINK:
            reload[a] |= after;
            live = (dsv | plain_live(i + 1, insn_branch_always(in) ? 0u : after, false)) & ~bit(31);
            break;
        case IC_J: {
            const uint32_t t = insn_jump_target(in, a);
            if (fn.labels.count(t)) {
                live = dsv | plain_live(i + 1, live_at(t), false);
            } else {
                reload[a] |= 0u; // a tail call, then the return
                live = dsv | plain_live(i + 1, 0u, false);
            }
            break;
        }
        case IC_JAL:
            reload[a] |= after;
            live = (dsv | plain_live(i + 1, 0u, false)) & ~bit(31);
            break;
        case IC_JR: {
            uint32_t out = 0;
            if (in.rs == 31) {
                reads = 0; // returns without reading the local
            } else {
                auto tab = fn.tables.find(a);
                if (tab != fn.tables.end())
                    for (uint32_t t : tab->second)
                        out |= live_at(t);
                reload[a] |= 0u; // the tail call through call_by_address returns at once
            }
            live = plain_live(i + 1, out, false);
            break;
        }
        case IC_JALR:
            reload[a] |= after;
            live = plain_live(i + 1, 0u, false) & ~bit((int)in.rd);
            break;
        default:
            live = used;
            break;
        }
        return label_reads | reads | live;
    }

    // Fills used, reload and entry_live: backward liveness over the function's code in its
    // emitted order, repeated until no set grows (loops).
    void find_live()
    {
        const std::vector<uint32_t> &code = fn.code;
        used = 0;
        for (uint32_t a : code) {
            auto site = fw.prog.sites.find(a);
            if (site != fw.prog.sites.end()) {
                for (const SiteArg &x : site->second->args)
                    if (x.kind == SiteArg::REG)
                        used |= bit(x.reg);
                used |= bit(site->second->result);
            }
            const Insn in = insn_decode(fw.prog.image->word(a));
            used |= reads_of(in) | bit(insn_dest(in));
        }
        std::vector<uint32_t> L(code.size(), 0u);
        for (bool grew = true; grew;) {
            grew = false;
            for (size_t k = code.size(); k-- > 0;) {
                const uint32_t v = (node_live(k, L) & used) | L[k];
                if (v != L[k]) {
                    L[k] = v;
                    grew = true;
                }
            }
        }
        const size_t e = std::lower_bound(code.begin(), code.end(), fn.entry) - code.begin();
        entry_live = e < code.size() && code[e] == fn.entry ? L[e] : used;
    }

    // The declarations of the locals of the registers the code names, at the top of a C
    // function (fewer locals, less work for the compiler's promotion of them).
    void declare_registers()
    {
        std::string list;
        for (int r = 1; r < 32; r++)
            if (used >> r & 1u)
                list += (list.empty() ? "" : ", ") + G((uint32_t)r);
        if (!list.empty())
            put(o, "    uint32_t %s;\n", list.c_str());
    }

    // Guest memory accesses: the header's accessors (RAM in place under the default callbacks,
    // else the binary's out-of-line helper; the context already holds the registers a replaced
    // callback may look at). Inside a group (emit_group) whose check passed: RAM in place from
    // the group's base words.
    std::string mem_read(const char *kind, const Insn &in, const std::string &old = "") const
    {
        if (group_mode == GROUP_IN_PLACE) {
            const std::string at = in_place(in);
            if (kind[1] == '8')
                return "psx_guest_memory[" + at + "]";
            return std::string("psxr_ld") + (kind + 1) + "(psx_guest_memory + " + at + ")";
        }
        return std::string("psxr_") + kind + "(cpu, " + addr_of(in) + (old.empty() ? "" : ", " + old) + ")";
    }
    void mem_write(const char *kind, const Insn &in, const std::string &value)
    {
        if (group_mode == GROUP_IN_PLACE) {
            const std::string at = in_place(in);
            if (kind[1] == '8')
                put(o, "    psx_guest_memory[%s] = (uint8_t)(%s);\n", at.c_str(), value.c_str());
            else
                put(o, "    psxr_st%s(psx_guest_memory + %s, %s);\n", kind + 1, at.c_str(), value.c_str());
            return;
        }
        put(o, "    psxr_%s(cpu, %s, %s);\n", kind, addr_of(in).c_str(), value.c_str());
    }

    // Groups: a straight run of code (no label inside, no call out, nothing but plain
    // arithmetic, loads and stores of bytes, halves and words) whose accesses use at most
    // GROUP_BASES base registers, none written in the run before its last access, is checked
    // once: when each base's span of offsets lies in RAM under the default callbacks, the run
    // accesses RAM in place; else the binary's helper PSXR_HELPER(run) runs the group's
    // instruction words one by one on the context's registers, every access through the
    // header's accessors. A check and a slow call at every access made up about half of the C
    // compiler's work; one check and one call per group cost little more than the accesses, and
    // the guest code runs fewer checks.
    enum { GROUP_NONE, GROUP_IN_PLACE } group_mode = GROUP_NONE;
    struct GroupBase {
        uint32_t reg;
        int32_t lo, hi; // the offsets' span: [lo, hi) bytes from the register
    };
    static const size_t GROUP_BASES = 4;
    std::vector<GroupBase> group_bases;
    // Registers a later instruction of the group being emitted writes: nothing outside looks at
    // the context inside a group in place, so only a register's last write there stores it.
    uint32_t group_later_writes = 0;

    // The byte size of a load or store a group may hold, else 0.
    static unsigned group_access(const Insn &in)
    {
        switch (in.op) {
        case OP_LB: case OP_LBU: case OP_SB: return 1;
        case OP_LH: case OP_LHU: case OP_SH: return 2;
        case OP_LW: case OP_SW: return 4;
        default: return 0;
        }
    }
    // True for the arithmetic a group may hold: no call, no trap, no context but HI and LO.
    static bool group_plain(const Insn &in)
    {
        switch (in.op) {
        case OP_SPECIAL:
            switch (in.funct) {
            case FN_SLL: case FN_SRL: case FN_SRA: case FN_SLLV: case FN_SRLV: case FN_SRAV:
            case FN_MFHI: case FN_MTHI: case FN_MFLO: case FN_MTLO: case FN_MULT: case FN_MULTU:
            case FN_DIV: case FN_DIVU: case FN_ADDU: case FN_SUBU: case FN_AND: case FN_OR:
            case FN_XOR: case FN_NOR: case FN_SLT: case FN_SLTU:
                return true;
            default:
                return false;
            }
        case OP_ADDIU: case OP_SLTI: case OP_SLTIU: case OP_ANDI: case OP_ORI: case OP_XORI: case OP_LUI:
            return true;
        default:
            return false;
        }
    }
    // The group that starts at code index i (below end): one past its last access, and its
    // bases in group_bases; i when fewer than two accesses would share the check.
    size_t find_group(size_t i, size_t end)
    {
        const std::vector<uint32_t> &code = fn.code;
        group_bases.clear();
        // The register read through its saved copy reads another value than the local.
        uint32_t written = bit(ov_reg);
        size_t stop = i, accesses = 0;
        for (size_t k = i; k < end; k++) {
            const uint32_t a = code[k];
            if ((k > i && (a != code[k - 1] + 4 || labels.count(a))) || fw.prog.sites.count(a))
                break;
            const Insn in = insn_decode(fw.prog.image->word(a));
            const unsigned n = group_access(in);
            if (n) {
                if (written & bit((int)in.rs))
                    break;
                auto b = std::find_if(group_bases.begin(), group_bases.end(),
                                      [&](const GroupBase &g) { return g.reg == in.rs; });
                const int32_t off = (int32_t)in.simm;
                if (b == group_bases.end()) {
                    if (group_bases.size() == GROUP_BASES)
                        break;
                    group_bases.push_back({in.rs, off, off + (int32_t)n});
                } else {
                    b->lo = std::min(b->lo, off);
                    b->hi = std::max(b->hi, off + (int32_t)n);
                }
                accesses++;
                stop = k + 1;
            } else if (!group_plain(in)) {
                break;
            }
            written |= bit(insn_dest(in));
        }
        if (accesses < 2)
            return i;
        // Bases only the accesses past the last one would have added are no part of it.
        return stop;
    }
    // An access's place in psx_guest_memory inside a checked group.
    std::string in_place(const Insn &in) const
    {
        for (size_t k = 0; k < group_bases.size(); k++)
            if (group_bases[k].reg == in.rs) {
                const uint32_t d = in.simm - (uint32_t)group_bases[k].lo;
                return "g" + std::to_string(k) + "_" + (d ? " + " + std::to_string(d) + "u" : "");
            }
        return "";
    }
    // The instructions of code[begin, end) as emit_range emits straight-line code.
    void emit_run(size_t begin, size_t end)
    {
        const std::vector<uint32_t> &code = fn.code;
        for (size_t i = begin; i < end; i++) {
            const uint32_t a = code[i];
            const Insn in = insn_decode(fw.prog.image->word(a));
            const int dest = insn_load_dest(in);
            group_later_writes = 0;
            for (size_t k = i + 1; k < end && group_mode == GROUP_IN_PLACE; k++)
                group_later_writes |= bit(insn_dest(insn_decode(fw.prog.image->word(code[k]))));
            if (dest > 0 && i + 1 < code.size() && code[i + 1] == a + 4 && reads_at(a + 4, dest)) {
                // The console's load delay: the next instruction still sees the old value.
                const std::string var = (ld_count++ & 1) ? "ld1" : "ld0";
                put(o, "    %s = r%d;\n", var.c_str(), dest);
                emit_normal(in, a);
                ov_reg = dest;
                ov_var = var;
            } else {
                emit_normal(in, a);
                ov_reg = -1;
            }
        }
    }
    // The group code[begin, end): the check, the run with RAM in place, else the run by the
    // binary's helper on the context's registers (the register a load before the group left
    // pending, and the one the group's last load leaves pending, pass through its arguments and
    // result), then the registers the group writes read back.
    void emit_group(size_t begin, size_t end)
    {
        put(o, "    {\n");
        std::string check;
        for (size_t k = 0; k < group_bases.size(); k++) {
            const GroupBase &g = group_bases[k];
            const std::string base = g.lo ? R(g.reg) + " + " + hexu((uint32_t)g.lo) : R(g.reg);
            put(o, "    const uint32_t g%zu_ = (%s) & 0x1FFFFFFFu;\n", k, base.c_str());
            check += std::string(k ? " & " : "") + "PSXR_IN_RAM(cpu, g" + std::to_string(k) + "_, " +
                     std::to_string(g.hi - g.lo) + "u)";
        }
        const std::string run = "PSXR_HELPER(run)(cpu, psxr_runs + " + std::to_string(fw.run_words.size()) + ", " +
                                std::to_string(end - begin) + "u, " + std::to_string(ov_reg > 0 ? ov_reg : 0) + "u, " +
                                (ov_reg > 0 ? ov_var : std::string("0u")) + ")";
        uint32_t written = 0;
        for (size_t i = begin; i < end; i++) {
            const uint32_t w = fw.prog.image->word(fn.code[i]);
            fw.run_words.push_back(w);
            written |= bit(insn_dest(insn_decode(w)));
        }
        put(o, "    if (%s) {\n", check.c_str());
        group_mode = GROUP_IN_PLACE;
        emit_run(begin, end);
        group_mode = GROUP_NONE;
        if (ov_reg > 0)
            put(o, "    } else {\n    %s = %s;%s\n    }\n    }\n", ov_var.c_str(), run.c_str(), loads(written).c_str());
        else
            put(o, "    } else {\n    %s;%s\n    }\n    }\n", run.c_str(), loads(written).c_str());
    }
    std::string addr_of(const Insn &in) const
    {
        if (in.simm == 0)
            return R(in.rs);
        return R(in.rs) + " + " + hexu(in.simm);
    }
    std::string label(uint32_t a) const
    {
        char b[16];
        snprintf(b, sizeof b, "L_%08X", a);
        return b;
    }

    void emit_site(const ChannelSite &s)
    {
        fw.sites_used++;
        fw.sites_called.insert(s.name);
        std::string args;
        for (size_t i = 0; i < s.args.size(); i++) {
            const SiteArg &a = s.args[i];
            if (i)
                args += ", ";
            if (a.kind == SiteArg::CPU)
                args += "cpu";
            else if (a.kind == SiteArg::CONST)
                args += hexu(a.value);
            else if (a.value)
                args += "(" + R((uint32_t)a.reg) + " + " + hexu(a.value) + ")";
            else
                args += R((uint32_t)a.reg);
        }
        const std::string callx = "psxr_site_" + s.name + "(" + args + ")";
        bool takes_cpu = false;
        for (const SiteArg &a : s.args)
            takes_cpu |= a.kind == SiteArg::CPU;
        if (!takes_cpu) {
            if (s.result > 0)
                W((uint32_t)s.result, callx);
            else
                put(o, "    %s;\n", callx.c_str());
            return;
        }
        // A patch point that takes the context sees and may change the registers.
        if (s.result > 0) {
            put(o, "    { const uint32_t v_ = %s;%s\n", callx.c_str(), callout("", s.addr).c_str());
            W((uint32_t)s.result, "v_");
            put(o, "    }\n");
        } else {
            put(o, "    %s\n", callout(callx + ";", s.addr).c_str());
        }
    }

    // add, addi, sub: on signed overflow the destination keeps its value (the console traps).
    void emit_trapping(uint32_t rd, const std::string &x, const std::string &y, const char *op, uint32_t a)
    {
        const bool sub = op[0] == 's';
        put(o, "    {\n        const uint32_t a_ = %s, b_ = %s, s_ = a_ %c b_;\n", x.c_str(), y.c_str(), sub ? '-' : '+');
        put(o, "        if (psxr_%s_ovf(a_, b_, s_)) {\n            static int logged_;\n", sub ? "sub" : "add");
        put(o, "            psxr_overflow(&logged_, \"%s\", %s);\n        } else {\n    ", op, hexu(a).c_str());
        W(rd, "s_");
        put(o, "        }\n    }\n");
    }

    void emit_normal(const Insn &in, uint32_t a)
    {
        char tmp[64];
        switch (in.op) {
        case OP_SPECIAL:
            switch (in.funct) {
            case FN_SLL:
                W(in.rd, in.sa ? R(in.rt) + " << " + std::to_string(in.sa) : R(in.rt));
                return;
            case FN_SRL:
                W(in.rd, in.sa ? R(in.rt) + " >> " + std::to_string(in.sa) : R(in.rt));
                return;
            case FN_SRA:
                W(in.rd, "psxr_sra(" + R(in.rt) + ", " + std::to_string(in.sa) + ")");
                return;
            case FN_SLLV: W(in.rd, R(in.rt) + " << (" + R(in.rs) + " & 31u)"); return;
            case FN_SRLV: W(in.rd, R(in.rt) + " >> (" + R(in.rs) + " & 31u)"); return;
            case FN_SRAV: W(in.rd, "psxr_sra(" + R(in.rt) + ", " + R(in.rs) + " & 31u)"); return;
            case FN_SYSCALL:
                snprintf(tmp, sizeof tmp, "psx_syscall(cpu, 0x%Xu);", (in.word >> 6) & 0xFFFFF);
                put(o, "    %s\n", callout(tmp, a).c_str());
                return;
            case FN_BREAK:
                put(o, "    tindrel_logf(PSX_LOG_WARN, \"recomp\", \"BREAK 0x%%X at 0x%%08X\", 0x%Xu, 0x%08Xu);\n",
                    (in.word >> 6) & 0xFFFFF, a);
                return;
            case FN_MFHI: W(in.rd, "cpu->hi"); return;
            case FN_MFLO: W(in.rd, "cpu->lo"); return;
            case FN_MTHI: put(o, "    cpu->hi = %s;\n", R(in.rs).c_str()); return;
            case FN_MTLO: put(o, "    cpu->lo = %s;\n", R(in.rs).c_str()); return;
            case FN_MULT: case FN_MULTU: case FN_DIV: case FN_DIVU: {
                const char *f = in.funct == FN_MULT ? "psxr_mult" : in.funct == FN_MULTU ? "psxr_multu"
                              : in.funct == FN_DIV ? "psxr_div" : "psxr_divu";
                put(o, "    %s(cpu, %s, %s);\n", f, R(in.rs).c_str(), R(in.rt).c_str());
                return;
            }
            case FN_ADD: emit_trapping(in.rd, R(in.rs), R(in.rt), "add", a); return;
            case FN_SUB: emit_trapping(in.rd, R(in.rs), R(in.rt), "sub", a); return;
            case FN_ADDU: W(in.rd, R(in.rs) + " + " + R(in.rt)); return;
            case FN_SUBU: W(in.rd, R(in.rs) + " - " + R(in.rt)); return;
            case FN_AND: W(in.rd, R(in.rs) + " & " + R(in.rt)); return;
            case FN_OR: W(in.rd, R(in.rs) + " | " + R(in.rt)); return;
            case FN_XOR: W(in.rd, R(in.rs) + " ^ " + R(in.rt)); return;
            case FN_NOR: W(in.rd, "~(" + R(in.rs) + " | " + R(in.rt) + ")"); return;
            case FN_SLT: W(in.rd, "psxr_slt(" + R(in.rs) + ", " + R(in.rt) + ")"); return;
            case FN_SLTU: W(in.rd, "(uint32_t)(" + R(in.rs) + " < " + R(in.rt) + ")"); return;
            }
            break;
        case OP_ADDI:
            emit_trapping(in.rt, R(in.rs), hexu(in.simm), "addi", a);
            return;
        case OP_ADDIU:
            W(in.rt, in.rs ? R(in.rs) + " + " + hexu(in.simm) : hexu(in.simm));
            return;
        case OP_SLTI: W(in.rt, "psxr_slt(" + R(in.rs) + ", " + hexu(in.simm) + ")"); return;
        case OP_SLTIU: W(in.rt, "(uint32_t)(" + R(in.rs) + " < " + hexu(in.simm) + ")"); return;
        case OP_ANDI: W(in.rt, R(in.rs) + " & " + hexu(in.imm)); return;
        case OP_ORI: W(in.rt, in.rs ? R(in.rs) + " | " + hexu(in.imm) : hexu(in.imm)); return;
        case OP_XORI: W(in.rt, R(in.rs) + " ^ " + hexu(in.imm)); return;
        case OP_LUI: W(in.rt, hexu(in.imm << 16)); return;
        case OP_LB: W(in.rt, "psxr_sx8(" + mem_read("r8", in) + ")", true); return;
        case OP_LBU: W(in.rt, "(" + mem_read("r8", in) + " & 0xFFu)", true); return;
        case OP_LH: W(in.rt, "psxr_sx16(" + mem_read("r16", in) + ")", true); return;
        case OP_LHU: W(in.rt, "(" + mem_read("r16", in) + " & 0xFFFFu)", true); return;
        case OP_LW: W(in.rt, mem_read("r32", in), true); return;
        // lwl/lwr merge with the register's newest value: they may follow a load of the same
        // register without waiting for its delay.
        case OP_LWL: W(in.rt, mem_read("lwl", in, G(in.rt)), true); return;
        case OP_LWR: W(in.rt, mem_read("lwr", in, G(in.rt)), true); return;
        case OP_SB: mem_write("w8", in, R(in.rt) + " & 0xFFu"); return;
        case OP_SH: mem_write("w16", in, R(in.rt) + " & 0xFFFFu"); return;
        case OP_SW: mem_write("w32", in, R(in.rt)); return;
        case OP_SWL: mem_write("swl", in, R(in.rt)); return;
        case OP_SWR: mem_write("swr", in, R(in.rt)); return;
        case OP_LWC2:
            put(o, "    gte_regs_mtc2(cpu, %u, %s);\n", in.rt, mem_read("r32", in).c_str());
            return;
        case OP_SWC2:
            mem_write("w32", in, "gte_regs_mfc2(cpu, " + std::to_string(in.rt) + "u)");
            return;
        case OP_COP0:
            if (in.rs == 0x00) {
                snprintf(tmp, sizeof tmp, "cpu->cop0[%u]", in.rd);
                W(in.rt, tmp);
            } else if (in.rs == 0x04) {
                put(o, "    cpu->cop0[%u] = %s;\n", in.rd, R(in.rt).c_str());
            } else { // rfe pops the interrupt-enable / kernel-mode stack of the status register
                put(o, "    cpu->cop0[12] = (cpu->cop0[12] & ~0xFu) | ((cpu->cop0[12] >> 2) & 0xFu);\n");
            }
            return;
        case OP_COP2:
            if (in.rs & 0x10) {
                // A GTE command reads and writes only the coprocessor's registers; a known
                // code calls its own entry, anything else gte_execute.
                put(o, "    tindrel_gte_caller_pc = 0x%08Xu;\n    %s(cpu, 0x%08Xu);\n", a,
                    gte_entry(in.word), in.word);
            } else if (in.rs == 0x00) {
                snprintf(tmp, sizeof tmp, "gte_regs_mfc2(cpu, %u)", in.rd);
                W(in.rt, tmp);
            } else if (in.rs == 0x02) {
                snprintf(tmp, sizeof tmp, "gte_regs_cfc2(cpu, %u)", in.rd);
                W(in.rt, tmp);
            } else if (in.rs == 0x04) {
                put(o, "    gte_regs_mtc2(cpu, %u, %s);\n", in.rd, R(in.rt).c_str());
            } else {
                put(o, "    gte_regs_ctc2(cpu, %u, %s);\n", in.rd, R(in.rt).c_str());
            }
            return;
        }
    }

    // The instruction at a as straight-line code (a site or a non-control instruction).
    void emit_plain(uint32_t a)
    {
        auto site = fw.prog.sites.find(a);
        if (site != fw.prog.sites.end()) {
            emit_site(*site->second);
            return;
        }
        emit_normal(insn_decode(fw.prog.image->word(a)), a);
    }

    std::string cond(const Insn &in) const
    {
        switch (in.op) {
        case OP_BEQ: return R(in.rs) + " == " + R(in.rt);
        case OP_BNE: return R(in.rs) + " != " + R(in.rt);
        case OP_BLEZ: return "(" + R(in.rs) + " ^ 0x80000000u) <= 0x80000000u";
        case OP_BGTZ: return "(" + R(in.rs) + " ^ 0x80000000u) > 0x80000000u";
        default: // regimm: bit 0 of rt selects >= 0
            return (in.rt & 1) ? "!(" + R(in.rs) + " & 0x80000000u)" : "(" + R(in.rs) + " & 0x80000000u) != 0";
        }
    }

    // Emits the control instruction at a with its delay slot. Returns true when control can
    // continue at a + 8.
    bool emit_control(const Insn &in, InsnClass c, uint32_t a)
    {
        const uint32_t d = a + 4;
        const int saved_reg = ov_reg;
        switch (c) {
        case IC_BRANCH: {
            const uint32_t t = insn_branch_target(in, a);
            if (insn_branch_always(in)) {
                ov_reg = -1;
                emit_delay_slot(a);
                put(o, "    %s\n", delayed_jump(a, t).c_str());
                return false;
            }
            put(o, "    bc = %s;\n", cond(in).c_str());
            ov_reg = -1;
            emit_delay_slot(a);
            put(o, "    if (bc) %s\n", delayed_jump(a, t).c_str());
            return true;
        }
        case IC_BRANCH_LINK: {
            const uint32_t t = insn_branch_target(in, a);
            if (insn_branch_always(in)) {
                ov_reg = -1;
                W(31, hexu(a + 8));
                emit_delay_slot(a);
                put(o, "    %s\n", delayed_call(a, t).c_str());
                return true;
            }
            put(o, "    bc = %s;\n", cond(in).c_str());
            ov_reg = -1;
            W(31, hexu(a + 8));
            emit_delay_slot(a);
            put(o, "    if (bc) { %s }\n", delayed_call(a, t).c_str());
            return true;
        }
        case IC_J: {
            const uint32_t t = insn_jump_target(in, a);
            ov_reg = -1;
            emit_delay_slot(a);
            if (fn.labels.count(t))
                put(o, "    %s\n", delayed_jump(a, t).c_str());
            else
                put(o, "    %s\n    %s\n", delayed_call(a, t).c_str(), ret.c_str());
            return false;
        }
        case IC_JAL:
            ov_reg = -1;
            W(31, hexu(a + 8));
            emit_delay_slot(a);
            put(o, "    %s\n", delayed_call(a, insn_jump_target(in, a)).c_str());
            return true;
        case IC_JR: {
            if (in.rs == 31) {
                ov_reg = -1;
                emit_plain(d);
                put(o, "    %s\n", ret.c_str());
                return false;
            }
            put(o, "    jt = %s;\n", R(in.rs).c_str());
            ov_reg = -1;
            emit_plain(d);
            auto tab = fn.tables.find(a);
            if (tab != fn.tables.end()) {
                fw.tables++;
                put(o, "    switch (jt) {\n");
                for (uint32_t t : tab->second)
                    put(o, "    case %s: %s\n", hexu(t).c_str(), jump(t).c_str());
                put(o, "    default: break;\n    }\n");
            }
            // A jump through a register: back to the caller when it holds the return address,
            // else a tail call of whatever code is there.
            put(o, "    if (jt == entry_ra) { %s }\n    %s\n    %s\n", ret.c_str(), callout("call_by_address(cpu, jt);", a).c_str(),
                ret.c_str());
            return false;
        }
        case IC_JALR:
            put(o, "    jt = %s;\n", R(in.rs).c_str());
            ov_reg = -1;
            W(in.rd, hexu(a + 8));
            emit_plain(d);
            put(o, "    %s\n", callout("call_by_address(cpu, jt);", a).c_str());
            return true;
        default:
            break;
        }
        ov_reg = saved_reg;
        return false;
    }

    // The delay slot of the control instruction at a; a load there first keeps the register's
    // old value in dsv, for the instruction that runs next (the console's load delay).
    void emit_delay_slot(uint32_t a)
    {
        const int r = delay_load(a);
        if (r > 0)
            put(o, "    dsv = r%d;\n", r);
        emit_plain(a + 4);
    }

    // The taken branch of the control instruction at a to the label t.
    std::string delayed_jump(uint32_t a, uint32_t t) const
    {
        const int r = delay_load(a);
        auto it = dtarget.find(t);
        if (r > 0 && it != dtarget.end() && it->second == r)
            return "goto " + label(t) + "_d;";
        return jump(t);
    }

    // The call of t from the control instruction at a: a callee whose first instruction reads
    // the register loaded in the delay slot gets the old value through the load-delay words.
    std::string delayed_call(uint32_t a, uint32_t t)
    {
        const int r = delay_load(a);
        auto it = fw.delayed_callees.find(t);
        if (r > 0 && it != fw.delayed_callees.end() && it->second == r)
            return fw.delay_old() + " = dsv; " + fw.delay_reg() + " = " + std::to_string(r) + "u; " + call(t, a);
        return call(t, a);
    }

    // The register the delay slot of the control instruction at a loads (no channel site
    // there), or -1.
    int delay_load(uint32_t a) const
    {
        if (fw.prog.sites.count(a + 4))
            return -1;
        const Insn d = insn_decode(fw.prog.image->word(a + 4));
        return insn_class(d) == IC_NORMAL ? insn_load_dest(d) : -1;
    }

    // The register still pending when control falls into code[i] from code[i - 1] (a load
    // right before it, or a not-taken branch whose delay slot loads), when code[i] reads it.
    int pending_into(size_t i) const
    {
        const std::vector<uint32_t> &code = fn.code;
        if (i == 0 || code[i - 1] + 4 != code[i] || fw.prog.sites.count(code[i - 1]))
            return -1;
        const Insn p = insn_decode(fw.prog.image->word(code[i - 1]));
        if (insn_class(p) == IC_NORMAL) {
            const int dest = insn_load_dest(p);
            if (i >= 2 && code[i - 2] + 4 == code[i - 1] && !fw.prog.sites.count(code[i - 2]) &&
                insn_class(insn_decode(fw.prog.image->word(code[i - 2]))) != IC_NORMAL) {
                // code[i - 1] is a delay slot: the fall-through of a conditional branch.
                const InsnClass c = insn_class(insn_decode(fw.prog.image->word(code[i - 2])));
                // After a call the callee has run: only a not-taken branch leaves the load pending.
                const bool falls = c == IC_BRANCH && !insn_branch_always(insn_decode(fw.prog.image->word(code[i - 2])));
                if (!falls || labels.count(code[i - 1]))
                    return -1;
            }
            return dest > 0 && reads_at(code[i], dest) ? dest : -1;
        }
        return -2; // code[i] is a delay slot
    }

    // Fills dtarget for the branches of this function (after the pieces are known).
    void find_delayed_targets()
    {
        const std::vector<uint32_t> &code = fn.code;
        for (size_t i = 0; i + 1 < code.size(); i++) {
            const uint32_t a = code[i];
            if (fw.prog.sites.count(a))
                continue;
            const Insn in = insn_decode(fw.prog.image->word(a));
            const InsnClass c = insn_class(in);
            if (c != IC_BRANCH && c != IC_J)
                continue;
            const int r = delay_load(a);
            if (r <= 0)
                continue;
            const uint32_t t = c == IC_BRANCH ? insn_branch_target(in, a) : insn_jump_target(in, a);
            if (!fn.labels.count(t) || !reads_at(t, r) ||
                (piece_begin.size() > 1 && piece_of(t) != piece_of(a)))
                continue;
            const size_t ti = std::lower_bound(code.begin(), code.end(), t) - code.begin();
            const int pend = ti < code.size() && code[ti] == t ? pending_into(ti) : -2;
            auto it = dtarget.find(t);
            if ((pend != -1 && pend != r) || (it != dtarget.end() && it->second != r))
                dtarget[t] = -2;
            else
                dtarget[t] = r;
        }
    }

    bool reads_at(uint32_t a, int r) const { return program_reads_at(fw.prog, a, r); }

    // The piece holding the instruction at address t (split functions only).
    size_t piece_of(uint32_t t) const
    {
        const size_t i = std::lower_bound(fn.code.begin(), fn.code.end(), t) - fn.code.begin();
        return std::upper_bound(piece_begin.begin(), piece_begin.end(), i) - piece_begin.begin() - 1;
    }

    // A jump to the label at t: a goto inside the same body, else (between the pieces of a
    // split function) a return of the target to the piece loop.
    std::string jump(uint32_t t) const
    {
        if (piece_begin.size() > 1 && piece_of(t) != cur_piece)
            return "return " + hexu(t) + ";";
        return "goto " + label(t) + ";";
    }

    // True when a piece may start at code index i: not in a delay slot, not inside a channel
    // site's span, not right after a load whose delay the instruction at i sees.
    bool can_cut(size_t i) const
    {
        const std::vector<uint32_t> &code = fn.code;
        const uint32_t a = code[i], p = code[i - 1];
        if (p + 4 != a)
            return true;
        auto site = fw.prog.sites.upper_bound(a);
        if (site != fw.prog.sites.begin()) {
            --site;
            if (site->first < a && a < site->first + 4 * site->second->span)
                return false;
            if (site->first == p)
                return true;
        }
        const Insn in = insn_decode(fw.prog.image->word(p));
        if (insn_class(in) != IC_NORMAL)
            return false;
        const int dest = insn_load_dest(in);
        return !(dest > 0 && reads_at(a, dest));
    }

    void emit_range(size_t begin, size_t end)
    {
        const std::vector<uint32_t> &code = fn.code;
        const RecompImage &img = *fw.prog.image;
        for (size_t i = begin; i < end; i++) {
            const uint32_t a = code[i];
            auto dt = dtarget.find(a);
            if (labels.count(a) && dt != dtarget.end() && dt->second > 0) {
                // Arrivals from a branch whose delay slot loads the register take L_..._d with
                // the old value in dsv; a fall-through may still hold it in its own copy.
                if (ov_reg == dt->second)
                    put(o, "    dsv = %s;\n    goto %s_d;\n", ov_var.c_str(), label(a).c_str());
                put(o, "%s:;\n    dsv = r%d;\n%s_d:;\n", label(a).c_str(), dt->second, label(a).c_str());
                ov_reg = dt->second;
                ov_var = "dsv";
            } else if (labels.count(a)) {
                if (ov_reg >= 0) {
                    // Arrived here by a jump, no load is pending: the copy is the register.
                    put(o, "    goto %s_ld;\n%s:;\n    %s = r%d;\n%s_ld:;\n", label(a).c_str(),
                        label(a).c_str(), ov_var.c_str(), ov_reg, label(a).c_str());
                } else {
                    put(o, "%s:;\n", label(a).c_str());
                }
            }
            auto site = fw.prog.sites.find(a);
            if (site != fw.prog.sites.end()) {
                emit_site(*site->second);
                ov_reg = -1;
                i += site->second->span - 1;
                continue;
            }
            const Insn in = insn_decode(img.word(a));
            const InsnClass c = insn_class(in);
            if (c == IC_NORMAL) {
                const size_t group_end = group_access(in) ? find_group(i, end) : i;
                if (group_end > i) {
                    emit_group(i, group_end);
                    i = group_end - 1;
                } else {
                    emit_run(i, i + 1);
                }
                continue;
            }
            const uint32_t d = a + 4;
            const bool falls = emit_control(in, c, a);
            ov_reg = -1;
            if (i + 1 < code.size() && code[i + 1] == d)
                i++;
            const int r = delay_load(a);
            if (falls && c == IC_BRANCH && r > 0 && !labels.count(d) && i + 1 < code.size() &&
                code[i + 1] == d + 4 && reads_at(d + 4, r)) {
                // Not taken: the instruction after the delay slot still sees the old value.
                ov_reg = r;
                ov_var = "dsv";
            }
            if (labels.count(d)) {
                // Something jumps straight to the delay slot: it runs as ordinary code there.
                if (falls) {
                    put(o, "    %s\n", jump(d + 4).c_str());
                    labels.insert(d + 4);
                }
                put(o, "%s:;\n", label(d).c_str());
                emit_plain(d);
            }
        }
    }

    void run()
    {
        labels = fn.labels;
        const std::string name = fw.fname(fn.entry);
        const std::vector<uint32_t> &code = fn.code;
        piece_begin = {0};
        if (code.size() > GIANT_FUNCTION) {
            size_t count = 0;
            for (size_t i = 1; i < code.size(); i++)
                if (++count >= PIECE && can_cut(i)) {
                    piece_begin.push_back(i);
                    count = 0;
                }
        }
        find_delayed_targets();
        find_live();
        if (piece_begin.size() == 1) {
            ret = "return;";
            put(o, "void %s(CPUState *cpu)\n{\n", name.c_str());
            declare_registers();
            put(o, "    uint32_t jt, ld0, ld1, dsv;\n    int bc;\n    uint32_t entry_ra;\n");
            put(o, "    (void)jt; (void)ld0; (void)ld1; (void)dsv; (void)bc;\n");
            auto delayed = fw.delayed_callees.find(fn.entry);
            if (delayed != fw.delayed_callees.end()) {
                // A caller may have loaded this register in its delay slot: the first
                // instruction sees the old value.
                put(o, "    const uint32_t dreg = %s;\n    %s = 0;\n", fw.delay_reg().c_str(), fw.delay_reg().c_str());
            }
            put(o, "    if (PSXR_HELPER(entry)(cpu, %s))\n        return;\n", hexu(fn.entry).c_str());
            put(o, "    entry_ra = cpu->gpr[31];\n    (void)entry_ra;\n   %s\n", loads(entry_live).c_str());
            if (delayed != fw.delayed_callees.end()) {
                char b[160];
                snprintf(b, sizeof b, "(dreg == %du ? %s : r%d)", delayed->second, fw.delay_old().c_str(),
                         delayed->second);
                ov_reg = delayed->second;
                ov_var = b;
            }
            if (!code.empty() && code[0] != fn.entry) {
                // Code below the entry (reached by backward jumps) comes first in address order.
                labels.insert(fn.entry);
                put(o, "    goto %s;\n", label(fn.entry).c_str());
            }
            emit_range(0, code.size());
            put(o, "    %s\n}\n\n", ret.c_str());
            return;
        }
        // A giant function: one C function per piece of about PIECE instructions, run by a loop
        // that follows the address each piece returns (1: the guest function returned).
        ret = "return 1u;";
        labels.insert(fn.entry);
        put(o, "/* %s: %zu instructions, split into %zu pieces so that no C function is big enough "
               "to make the optimiser's time grow faster than linearly. */\n",
            name.c_str(), code.size(), piece_begin.size());
        for (size_t k = 0; k < piece_begin.size(); k++) {
            cur_piece = k;
            const size_t begin = piece_begin[k], end = k + 1 < piece_begin.size() ? piece_begin[k + 1] : code.size();
            labels.insert(code[begin]);
            put(o, "static uint32_t %s_p%zu(CPUState *cpu, uint32_t start, uint32_t entry_ra)\n{\n",
                name.c_str(), k);
            declare_registers();
            put(o, "    uint32_t jt, ld0, ld1, dsv;\n    int bc;\n    (void)jt; (void)ld0; (void)ld1; (void)dsv; (void)bc;\n");
            put(o, "   %s\n", loads(used).c_str());
            put(o, "    switch (start) {\n");
            for (auto it = labels.lower_bound(code[begin]); it != labels.end() && *it <= code[end - 1]; ++it)
                put(o, "    case %s: goto %s;\n", hexu(*it).c_str(), label(*it).c_str());
            put(o, "    default: return 1u;\n    }\n");
            emit_range(begin, end);
            put(o, "    return %s;\n}\n\n", end < code.size() ? hexu(code[end]).c_str() : "1u");
        }
        put(o, "void %s(CPUState *cpu)\n{\n    uint32_t next = %s, entry_ra;\n", name.c_str(), hexu(fn.entry).c_str());
        put(o, "    if (PSXR_HELPER(entry)(cpu, %s))\n        return;\n", hexu(fn.entry).c_str());
        put(o, "    entry_ra = cpu->gpr[31];\n    while (next != 1u) {\n");
        for (size_t k = 0; k < piece_begin.size(); k++) {
            if (k + 1 < piece_begin.size())
                put(o, "        %sif (next < %s)\n    ", k ? "else " : "", hexu(code[piece_begin[k + 1]]).c_str());
            else
                put(o, "        else\n    ");
            put(o, "        next = %s_p%zu(cpu, next, entry_ra);\n", name.c_str(), k);
        }
        put(o, "    }\n}\n\n");
    }
};

int write_file(const std::string &dir, const std::string &name, const std::string &text,
               std::string *err)
{
    const std::string path = dir + "/" + name, tmp = path + ".tmp";
    FILE *f = fopen(tmp.c_str(), "wb");
    if (!f) {
        *err = "cannot create " + tmp + ": " + strerror(errno);
        return -1;
    }
    const bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    const bool closed = fclose(f) == 0;
    if (!ok || !closed) {
        *err = "cannot write " + tmp + ": " + strerror(errno);
        remove(tmp.c_str());
        return -1;
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        *err = "cannot rename " + tmp + " to " + path + ": " + strerror(errno);
        remove(tmp.c_str());
        return -1;
    }
    return 0;
}

std::string site_decl(const ChannelSite &s)
{
    std::string d = s.result >= 0 ? "uint32_t " : "void ";
    d += "psxr_site_" + s.name + "(";
    for (size_t i = 0; i < s.args.size(); i++) {
        if (i)
            d += ", ";
        d += s.args[i].kind == SiteArg::CPU ? "CPUState *" : "uint32_t";
    }
    if (s.args.empty())
        d += "void";
    return d + ") __asm__(PSXR_SYMBOL(\"" + s.name + "\"));\n";
}

} // namespace

int codegen_write(const RecompProgram &prog, const CodegenOptions &opt, CodegenStats *stats,
                  std::string *err)
{
    std::error_code ec;
    std::filesystem::create_directories(opt.out_dir, ec);
    if (!std::filesystem::is_directory(opt.out_dir)) {
        *err = "cannot create the output folder " + opt.out_dir + (ec ? ": " + ec.message() : "");
        return -1;
    }
    std::set<uint32_t> translated;
    for (const RecompFunction &f : prog.funcs)
        if (f.ok)
            translated.insert(f.entry);
    const std::map<uint32_t, int> delayed_callees = find_delayed_callees(prog, translated);
    std::map<std::string, const ChannelSite *> site_by_name;
    for (const auto &s : prog.sites)
        site_by_name.emplace(s.second->name, s.second);

    // The shared header.
    std::string h;
    put(h, "/* Generated by PSXRecomp from %s: declarations and helpers shared by its files. */\n",
        opt.source_name.c_str());
    const std::string guard = guard_of(opt.stem);
    put(h, "#ifndef %s\n#define %s\n#include <stdint.h>\n#include \"psx_runtime.h\"\n#include \"gte_regs.h\"\n",
        guard.c_str(), guard.c_str());
    put(h, "/* The out-of-line memory helpers of this binary (%s), one per access kind. */\n"
           "#define PSXR_HELPER(name) %shelper_##name\n",
        helpers_name(opt).c_str(), opt.func_prefix.c_str());
    h += HEADER_HELPERS;
    put(h, "/* A load in the delay slot of a call: the register and its old value, for the callee's first\n"
           " * instruction (set by the caller, cleared by the callee). */\n"
           "extern uint32_t %sload_delay_reg, %sload_delay_old;\n",
        opt.func_prefix.c_str(), opt.func_prefix.c_str());
    h += "#endif\n";
    std::vector<std::string> files;
    if (write_file(opt.out_dir, header_name(opt), h, err) != 0)
        return -1;
    files.push_back(header_name(opt));

    // Function files, FILE_BUDGET instructions each.
    size_t index = 0, funcs_done = 0, tables = 0, sites_used = 0, instructions = 0;
    size_t fi = 0;
    while (fi < prog.funcs.size()) {
        FileWriter fw{prog, opt, translated, {}, {}, {}, 0, 0, {}, delayed_callees};
        std::string body;
        size_t budget = 0;
        for (; fi < prog.funcs.size() && (budget < FILE_BUDGET || budget == 0); fi++) {
            const RecompFunction &f = prog.funcs[fi];
            if (!f.ok)
                continue;
            FuncEmitter fe{fw, f, body, {}, -1, "", 0};
            fe.run();
            budget += f.code.size();
            instructions += f.code.size();
            funcs_done++;
        }
        if (body.empty())
            continue;
        std::string text;
        put(text, "/* Generated by PSXRecomp from %s. */\n#include \"%s\"\n\n", opt.source_name.c_str(),
            header_name(opt).c_str());
        for (uint32_t e : fw.called)
            put(text, "void %s(CPUState *cpu);\n", fw.fname(e).c_str());
        for (uint32_t e : fw.ext_called)
            put(text, "void %s%s(CPUState *cpu);\n", opt.ext_prefix.c_str(), prog.externals.at(e).c_str());
        for (const std::string &n : fw.sites_called)
            text += site_decl(*site_by_name.at(n));
        if (!fw.run_words.empty()) {
            text += "/* The instructions of this file's groups, run by PSXR_HELPER(run) when a group's check fails. */\n"
                    "static const uint32_t psxr_runs[] = {";
            for (size_t k = 0; k < fw.run_words.size(); k++)
                put(text, "%s0x%08Xu,", k % 8 ? " " : "\n    ", fw.run_words[k]);
            text += "\n};\n";
        }
        text += "\n";
        text += body;
        char name[64];
        snprintf(name, sizeof name, "_%03zu.c", index++);
        if (write_file(opt.out_dir, opt.stem + name, text, err) != 0)
            return -1;
        files.push_back(opt.stem + name);
        tables += fw.tables;
        sites_used += fw.sites_used;
    }

    // The helpers every function shares: its entry check, every memory access but one in place in RAM.
    std::string mem;
    put(mem, "/* Generated by PSXRecomp from %s: the out-of-line helpers. */\n#include \"%s\"\n",
        opt.source_name.c_str(), header_name(opt).c_str());
    mem += OUTLINE_HELPERS;
    if (write_file(opt.out_dir, helpers_name(opt), mem, err) != 0)
        return -1;
    files.push_back(helpers_name(opt));

    // The dispatch: guest address -> compiled body or SDK entry, by binary search.
    std::map<uint32_t, std::string> targets;
    for (uint32_t e : translated) {
        char b[16];
        snprintf(b, sizeof b, "%08X", e);
        targets[e] = opt.func_prefix + b;
    }
    for (const auto &x : prog.externals)
        targets[x.first] = opt.ext_prefix + x.second.c_str();
    std::string d;
    put(d, "/* Generated by PSXRecomp from %s: guest address -> compiled code. */\n#include <stddef.h>\n"
           "#include <stdint.h>\n#include \"psx_cpu.h\"\n\n",
        opt.source_name.c_str());
    for (const auto &t : targets)
        put(d, "void %s(CPUState *cpu);\n", t.second.c_str());
    put(d, "uint32_t %sload_delay_reg, %sload_delay_old;\n", opt.func_prefix.c_str(), opt.func_prefix.c_str());
    d += "\nstatic const struct {\n    uint32_t addr;\n    void (*fn)(CPUState *cpu);\n} psxr_table[] = {\n";
    for (const auto &t : targets)
        put(d, "    {0x%08Xu, %s},\n", t.first, t.second.c_str());
    if (targets.empty())
        d += "    {0u, NULL},\n";
    put(d, "};\nstatic const size_t psxr_count = %zu;\n\n", targets.size());
    // The one entry of the binary by address stays visible in a module built with hidden
    // visibility (a host that loads the binary alone looks it up).
    d += "__attribute__((visibility(\"default\"))) int psx_dispatch_compiled(CPUState *cpu, uint32_t addr)\n{\n"
         "    size_t lo = 0, hi = psxr_count;\n"
         "    while (lo < hi) {\n"
         "        const size_t mid = lo + (hi - lo) / 2;\n"
         "        if (psxr_table[mid].addr == addr) {\n"
         "            psxr_table[mid].fn(cpu);\n"
         "            return 1;\n"
         "        }\n"
         "        if (psxr_table[mid].addr < addr)\n"
         "            lo = mid + 1;\n"
         "        else\n"
         "            hi = mid;\n"
         "    }\n"
         "    return 0;\n}\n";
    const std::string dname = opt.stem + "_dispatch.c";
    if (write_file(opt.out_dir, dname, d, err) != 0)
        return -1;
    files.push_back(dname);

    stats->functions = funcs_done;
    stats->jump_tables = tables;
    stats->instructions = instructions;
    stats->sites_used = sites_used;
    stats->files = std::move(files);
    return 0;
}
