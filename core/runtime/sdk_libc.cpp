// core/runtime/sdk_libc.cpp: the SDK's C-library and kernel calls: start-up, exit, memcpy,
// strlen, the game's own random generator kept in guest RAM, and a printf engine that reads
// its arguments from guest registers and the guest stack. Every guest string and buffer is
// read and written only inside its mapped region.
#include "core/host/base/log.h"
#include "core/runtime/psxtrace_schedule.h"
#include "core/runtime/sdk.h"
#include "core/runtime/sdk_internal.h"
#include "recomp/src/psx_runtime.h"
#include "refcore/refx.h"
#include <cstdlib>
#include <cstring>

// Each call takes its arguments from the guest's registers, gpr[4] onward, and leaves its result
// in gpr[2]. The memory and string calls turn guest addresses into host pointers through
// sdk_guest_region and clamp their lengths to the bytes mapped there. psyq_rand and psyq_srand
// share one seed, held in guest RAM when game_seed_address gives an address and in s_libc
// otherwise. psyq_printf and psyq_sprintf both run guest_format, which parses the format and sends
// its pieces through out_field and out_chars into a bounded FmtOut.
static const char TAG[] = "thunks";

enum : uint32_t {
    PRINTF_BYTES = 512,
    SPRINTF_LIMIT = 4096,
    COUNT_MAX = 0x7FFFFFFFu, // a formatted length as the guest's int sees it
};

struct LibcThunks { // simulation thread
    // Used only when game_seed_address gives 0; otherwise the seed word in guest RAM is the one
    // that counts.
    uint32_t host_seed;
};
static LibcThunks s_libc;

void psyq___main(CPUState *cpu)
{
    game_startup_flag(cpu);
    game_stack_residue(cpu, GAME_RESIDUE_MAIN);
}

void psyq_StopCallback(CPUState *cpu) { cpu->gpr[2] = (uint32_t)StopCallback(); }

// Leaves gpr[2] as it was and returns, so the guest carries on after the call.
void psyq_LoadExec(CPUState *cpu) { tindrel_logf(TD_LOG_WARN, TAG, "LoadExec called - ignoring"); }

void psyq_exit(CPUState *cpu)
{
    const uint32_t code = cpu->gpr[4];
    tindrel_logf(TD_LOG_INFO, TAG, "exit(%u) from compiled code", code);
    // Ends the host process, running its atexit handlers and static destructors on the way.
    exit((int)code);
}

void psyq_memcpy(CPUState *cpu)
{
    const uint32_t dst = cpu->gpr[4], src = cpu->gpr[5], n = cpu->gpr[6];
    uint32_t dst_left, src_left;
    uint8_t *d = sdk_guest_region(dst, &dst_left);
    const uint8_t *s = sdk_guest_region(src, &src_left);
    if (d && s) {
        // The length is unsigned and is cut to the shorter of the two mapped runs: n = 0x100 with
        // 0x40 bytes left at dst and 0x80 at src copies 0x40. If either address is unmapped
        // nothing is copied, yet dst is still returned.
        uint32_t len = n < dst_left ? n : dst_left;
        if (len > src_left) len = src_left;
        // The two guest ranges may overlap, which memmove allows and memcpy does not.
        memmove(d, s, len);
    }
    cpu->gpr[2] = dst;
}

void psyq_strlen(CPUState *cpu)
{
    uint32_t left;
    const uint8_t *s = sdk_guest_region(cpu->gpr[4], &left);
    // Stays 0 for an unmapped address; a string without a NUL is counted up to the end of its
    // region.
    uint32_t n = 0;
    if (s)
        while (n < left && s[n]) n++;
    cpu->gpr[2] = n;
}

void psyq_rand(CPUState *cpu)
{
    const uint32_t at = game_seed_address();
    const uint32_t seed = at ? cpu->read32(cpu, at) : s_libc.host_seed;
    // Unsigned arithmetic wraps modulo 2^32, as the generator needs. Seed 1 gives 0x41C67EA6,
    // whose upper half makes the returned value 0x41C6 (16838); results lie in 0..32767.
    const uint32_t next = seed * 1103515245u + 12345u;
    if (at)
        cpu->write32(cpu, at, next);
    else
        s_libc.host_seed = next;
    cpu->gpr[2] = (next >> 16) & 0x7FFF;
}

void psyq_srand(CPUState *cpu)
{
    uint32_t seed = cpu->gpr[4], ref;
    const PsxtraceScheduleOps *sched = psxtrace_schedule();
    // The schedule is asked for a seed only while it is active, and ref holds a value only when
    // the answer is nonzero.
    if (sched->psxtrace_schedule_active() && sched->psxtrace_answer_srand(&ref)) {
        if (ref != seed)
            tindrel_logf(TD_LOG_INFO, "psxtrace", "schedule: srand(0x%08X) replaces the game's 0x%08X",
                         ref, seed);
        // The argument register changes too, so it agrees with the seed actually stored.
        seed = cpu->gpr[4] = ref;
    }
    // Built after any replacement, so the captured event carries the seed that takes effect, with
    // the caller's return address from gpr[31].
    const PsxtraceEvent e = {PSXTRACE_EV_SRAND, 0, 0, 0, 0, cpu->gpr[31], seed};
    sched->psxtrace_capture(&e);
    const uint32_t at = game_seed_address();
    if (at)
        cpu->write32(cpu, at, seed);
    else
        s_libc.host_seed = seed;
}

uint32_t sdk_host_seed(void) { return s_libc.host_seed; }
// Clears the host copy only; a seed kept in guest RAM is left alone.
void sdk_libc_reset(void) { s_libc = LibcThunks{}; }

// ---- The printf engine ----

// Output into buf of limit bytes (at least 1): characters beyond limit - 1 are dropped but
// counted; the count saturates so that huge widths cannot wrap it.
struct FmtOut {
    char *buf;
    uint32_t limit, pos;
    // 64 bits wide, and clamped to COUNT_MAX only when guest_format returns.
    uint64_t count;
};

static void out_chars(FmtOut &o, const char *s, uint32_t n)
{
    // Keeps one byte back for the NUL. With limit 512 and pos 510 the room is 1, so five
    // characters store one and count five; pos therefore stays at or below limit - 1.
    const uint32_t room = o.limit - 1 - o.pos;
    const uint32_t w = n < room ? n : room;
    memcpy(o.buf + o.pos, s, w);
    o.pos += w;
    o.count += n;
}

static void out_fill(FmtOut &o, char c, uint64_t n)
{
    const uint32_t room = o.limit - 1 - o.pos;
    // The comparison is made in 64 bits before the cast, so a huge padding length cannot be
    // truncated to a small one.
    const uint32_t w = n < room ? (uint32_t)n : room;
    memset(o.buf + o.pos, c, w);
    o.pos += w;
    o.count += n;
}

struct FmtConv {
    int left, zero;
    uint32_t width;
    // Kept apart from prec because "%.0d" and "%d" differ when the value is 0.
    int has_prec;
    uint32_t prec;
};

// Writes prefix, body and padding to the field's width; zero padding goes after the prefix.
static void out_field(FmtOut &o, const FmtConv &f, const char *prefix, uint32_t prefix_len,
                      uint32_t zeros, const char *body, uint32_t body_len)
{
    const uint64_t len = (uint64_t)prefix_len + zeros + body_len;
    const uint64_t pad = f.width > len ? f.width - len : 0;
    // A '-' flag or a precision switches zero padding off. For -42, "%5d" gives two spaces and
    // then -42, while "%05d" gives -0042 because the sign is written before the zeros.
    const int zero_pad = f.zero && !f.left && !f.has_prec;
    if (!f.left && !zero_pad) out_fill(o, ' ', pad);
    out_chars(o, prefix, prefix_len);
    out_fill(o, '0', zeros + (zero_pad ? pad : 0));
    out_chars(o, body, body_len);
    if (f.left) out_fill(o, ' ', pad);
}

static void out_number(FmtOut &o, const FmtConv &f, uint32_t v, unsigned base, int upper,
                       const char *prefix, uint32_t prefix_len)
{
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // Large enough for the longest case, a 32-bit value in octal, which takes 11 digits.
    char tmp[12];
    uint32_t n = 0;
    // A zero value with precision 0 prints no digits, as in C; the do loop otherwise gives at
    // least one.
    if (!(f.has_prec && f.prec == 0 && v == 0))
        do {
            // Digits come out lowest first, so they are stored from the end of tmp backwards and
            // the number starts at tmp + sizeof tmp - n.
            tmp[sizeof tmp - 1 - n++] = digits[v % base];
            v /= base;
        } while (v);
    const uint32_t zeros = f.has_prec && f.prec > n ? f.prec - n : 0;
    out_field(o, f, prefix, prefix_len, zeros, tmp + sizeof tmp - n, n);
}

// Decimal digits at fmt[*i], saturating well below the count's limit.
static uint32_t read_number(const uint8_t *fmt, uint32_t end, uint32_t *i)
{
    uint32_t v = 0;
    while (*i < end && fmt[*i] >= '0' && fmt[*i] <= '9') {
        // Once v reaches 214748364 any further digit gives COUNT_MAX, so the multiplication cannot
        // wrap. No digits at all give 0, which makes a bare '.' mean precision 0.
        v = v >= COUNT_MAX / 10 ? COUNT_MAX : v * 10 + (fmt[*i] - '0');
        (*i)++;
    }
    return v;
}

// Formats the guest format string at fmt_addr with arguments from index arg on into buf
// (NUL-terminated; *written bytes before the NUL). The full length (saturated), or -1 when
// the format does not map.
static int64_t guest_format(CPUState *cpu, uint32_t fmt_addr, unsigned arg, char *buf,
                            uint32_t limit, uint32_t *written)
{
    uint32_t left;
    const uint8_t *fmt = sdk_guest_region(fmt_addr, &left);
    if (!fmt) return -1;
    // The length is measured first so that all later reads of fmt stay below end, even when the
    // region ends without a NUL.
    uint32_t end = 0;
    while (end < left && fmt[end]) end++;
    FmtOut o = {buf, limit, 0, 0};
    for (uint32_t i = 0; i < end;) {
        if (fmt[i] != '%') {
            uint32_t j = i;
            while (j < end && fmt[j] != '%') j++;
            out_chars(o, (const char *)fmt + i, j - i);
            i = j;
            continue;
        }
        i++;
        FmtConv f = {};
        // strchr would also match a NUL, but fmt[i] cannot be one below end. A leading 0 is taken
        // here as a flag, so "%05d" leaves 5 for the width; '#', '+' and space are skipped without
        // effect.
        for (; i < end && strchr("-0#+ ", fmt[i]); i++) {
            if (fmt[i] == '-') f.left = 1;
            if (fmt[i] == '0') f.zero = 1;
        }
        f.width = read_number(fmt, end, &i);
        if (i < end && fmt[i] == '.') {
            i++;
            f.has_prec = 1;
            f.prec = read_number(fmt, end, &i);
        }
        while (i < end && strchr("hjltz", fmt[i])) i++;
        // A format that stops inside a conversion prints a lone percent sign: "50%" gives 50%, and
        // "%5" gives %.
        if (i >= end) {
            out_chars(o, "%", 1);
            break;
        }
        const char c = (char)fmt[i++];
        switch (c) {
        case 'd':
        case 'i': {
            const int32_t v = (int32_t)sdk_arg(cpu, arg++);
            // Negating in unsigned arithmetic keeps the lowest int valid: 0x80000000 gives the
            // magnitude 2147483648.
            const uint32_t mag = v < 0 ? 0u - (uint32_t)v : (uint32_t)v;
            out_number(o, f, mag, 10, 0, "-", v < 0);
            break;
        }
        case 'u': out_number(o, f, sdk_arg(cpu, arg++), 10, 0, "", 0); break;
        case 'o': out_number(o, f, sdk_arg(cpu, arg++), 8, 0, "", 0); break;
        case 'x': out_number(o, f, sdk_arg(cpu, arg++), 16, 0, "", 0); break;
        case 'X': out_number(o, f, sdk_arg(cpu, arg++), 16, 1, "", 0); break;
        case 'p': out_number(o, f, sdk_arg(cpu, arg++), 16, 0, "0x", 2); break;
        case 'c': {
            const char ch = (char)sdk_arg(cpu, arg++);
            // The body length is fixed at 1, so a zero character is stored and counted like any
            // other.
            out_field(o, FmtConv{f.left, f.zero, f.width, 0, 0}, "", 0, 0, &ch, 1);
            break;
        }
        case 's': {
            uint32_t s_left;
            const uint8_t *s = sdk_guest_region(sdk_arg(cpu, arg++), &s_left);
            const FmtConv sf = {f.left, f.zero, f.width, 0, 0};
            if (!s) {
                out_field(o, sf, "", 0, 0, "(null)", 6);
                break;
            }
            // The precision limits the scan itself, so "%.8s" reads at most eight bytes and needs
            // no NUL among them.
            const uint32_t max = f.has_prec && f.prec < s_left ? f.prec : s_left;
            uint32_t n = 0;
            while (n < max && s[n]) n++;
            out_field(o, sf, "", 0, 0, (const char *)s, n);
            break;
        }
        case '%': out_chars(o, "%", 1); break;
        default: {
            // An unknown conversion is echoed with its percent sign and consumes no argument.
            const char two[2] = {'%', c};
            out_chars(o, two, 2);
        }
        }
    }
    buf[o.pos] = 0;
    *written = o.pos;
    return o.count > COUNT_MAX ? (int64_t)COUNT_MAX : (int64_t)o.count;
}

void psyq_printf(CPUState *cpu)
{
    char buf[PRINTF_BYTES];
    uint32_t written;
    // Arguments start at index 1 because index 0 is the format itself.
    const int64_t n = guest_format(cpu, cpu->gpr[4], 1, buf, sizeof buf, &written);
    if (n < 0) {
        cpu->gpr[2] = 0;
        return;
    }
    // The text is passed as an argument, so percent signs in it are not interpreted a second time.
    tindrel_logf(TD_LOG_INFO, "psx-printf", "%s", buf);
    // The full length, even when the logged text was cut at 511 characters.
    cpu->gpr[2] = (uint32_t)n;
}

void psyq_sprintf(CPUState *cpu)
{
    uint32_t room;
    uint8_t *dst = sdk_guest_region(cpu->gpr[4], &room);
    if (!dst) {
        cpu->gpr[2] = 0;
        return;
    }
    // Formatted apart and copied after, so a source inside the destination reads as it was.
    char buf[SPRINTF_LIMIT];
    // Limiting the text to the mapped room keeps the final copy, NUL included, inside the
    // destination's region.
    const uint32_t limit = room < SPRINTF_LIMIT ? room : SPRINTF_LIMIT;
    uint32_t written;
    const int64_t n = guest_format(cpu, cpu->gpr[5], 2, buf, limit, &written);
    if (n < 0) {
        cpu->gpr[2] = 0;
        return;
    }
    memcpy(dst, buf, written + 1);
    cpu->gpr[2] = (uint32_t)n;
}

// Clears the state of the sound, pad and C-library calls; the registered sound and pad tables stay
// in place.
void sdk_reset(void)
{
    sdk_spu_reset();
    sdk_pad_reset();
    sdk_libc_reset();
}
