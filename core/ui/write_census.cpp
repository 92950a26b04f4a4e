// core/ui/write_census.cpp: the write census's ranges, CSV rows and store wrappers.
#include "core/ui/write_census.h"
#include "core/disc/recomp_module.h"
#include "core/host/base/env_switches.h"
#include "core/platform/safe_write.h"
#include "core/runtime/memory.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_cpu.h"
#include "recomp/src/psx_runtime.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Logs guest stores by taking the place of the CPU context's five store callbacks.
// write_census_install reads the ranges, opens the CSV, keeps the callbacks it finds and puts the
// wrappers in; each wrapper logs through write_census_log_store and then calls the kept one.
// write_census_summary puts them back, commits the file and prints the totals, at exit at the
// latest. They share s_census, whose active flag turns logging on after the install and off at the
// summary.
enum { REG_RA = 31 };

struct WriteCensus { // game fiber
    WriteCensusRange ranges[WRITE_CENSUS_RANGES_MAX];
    int count;
    PlatSafeFile file;
    psx_write32_fn prev32;
    psx_write16_fn prev16;
    psx_write8_fn prev8;
    psx_swx_fn prev_left, prev_right;
    CPUState *cpu;
    uint32_t rows;
    int32_t phase;        // no phase marks in this program: all three stay 0
    int32_t phase_mark;
    uint32_t phase_marks;
    int active;
    // Survives a second install, so the exit handler is registered once.
    int exit_registered;
};
static WriteCensus s_census;

// A hexadecimal number of 1..8 digits at *p; 0 when there is none.
static int read_hex(const char **p, uint32_t *out)
{
    uint32_t v = 0;
    int digits = 0;
    for (const char *s = *p;; s++, digits++) {
        int d;
        if (*s >= '0' && *s <= '9') d = *s - '0';
        else if (*s >= 'a' && *s <= 'f') d = *s - 'a' + 10;
        else if (*s >= 'A' && *s <= 'F') d = *s - 'A' + 10;
        else {
            // Digits past the eighth are still read, and their count then rejects the number,
            // leaving *p and *out untouched.
            if (digits == 0 || digits > 8) return 0;
            *p = s;
            *out = v;
            return 1;
        }
        v = v << 4 | (uint32_t)d;
    }
}

// Ranges before a malformed piece are kept: "100..1FF,zz" gives one. There is no 0x prefix; the x
// would end the number and with it the parsing.
int write_census_parse(const char *text, WriteCensusRange *out, int max)
{
    int n = 0;
    const char *p = text ? text : "";
    while (*p && n < max) {
        uint32_t lo = 0, hi = 0;
        if (!read_hex(&p, &lo) || strncmp(p, "..", 2) != 0) break;
        p += 2;
        if (!read_hex(&p, &hi) || hi < lo) break;
        out[n++] = {lo, hi};
        if (*p == ',') p++;
        else if (*p) break;
    }
    return n;
}

// "none" stands for no module, no active overlay, an unknown magic or a missing name, so the row
// never prints a null string.
static const char *overlay_name(void)
{
    if (!recomp_module_handle()) return "none";
    const uint32_t magic = recomp_call_get_active_overlay_magic();
    const kelto_overlay_entry_t *e = magic ? recomp_call_overlay_find(magic) : nullptr;
    return e && e->name ? e->name : "none";
}

void write_census_log_store(uint32_t addr, uint32_t size, uint32_t value)
{
    if (!s_census.active || size == 0) return;
    // 64-bit, so 4 bytes at 0xFFFFFFFE end at 0x100000001 instead of wrapping round to 1.
    const uint64_t first = addr, last = (uint64_t)addr + size - 1;
    for (int i = 0; i < s_census.count; i++) {
        const WriteCensusRange &r = s_census.ranges[i];
        if (last < r.lo || first > r.hi) continue;
        // Drops register bits that a narrow store does not write: size 1 keeps 0xFF, size 2
        // 0xFFFF. Size 4 is apart because a 32-bit shift by 32 is undefined.
        const uint32_t mask = size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
        // Register 31 as it stands at the store: it tells where a call returns to, not which
        // instruction stored.
        const uint32_t ra = s_census.cpu ? s_census.cpu->gpr[REG_RA] : 0;
        fprintf(s_census.file.f, "%u,%u,0x%08X,%u,0x%08X,0x%08X,0x%08X,%d,%s\n",
                tindrel_vbl.load(std::memory_order_relaxed), s_census.phase_marks, addr, size,
                value & mask, ra, (uint32_t)s_census.phase, s_census.phase_mark, overlay_name());
        s_census.rows++;
        return;
    }
}

void write_census_store32(CPUState *cpu, uint32_t addr, uint32_t value)
{
    write_census_log_store(addr, 4, value);
    s_census.prev32(cpu, addr, value);
}
void write_census_store16(CPUState *cpu, uint32_t addr, uint32_t value)
{
    write_census_log_store(addr, 2, value);
    s_census.prev16(cpu, addr, value);
}
void write_census_store8(CPUState *cpu, uint32_t addr, uint32_t value)
{
    write_census_log_store(addr, 1, value);
    s_census.prev8(cpu, addr, value);
}
// An unaligned store is logged as its whole aligned word with the whole register value: address
// 0x1002 gives 0x1000, size 4. The row can therefore cover bytes the store leaves alone. The kept
// callback still gets the original address.
void write_census_store_left(CPUState *cpu, uint32_t addr, uint32_t value)
{
    write_census_log_store(addr & ~3u, 4, value);
    s_census.prev_left(cpu, addr, value);
}
void write_census_store_right(CPUState *cpu, uint32_t addr, uint32_t value)
{
    write_census_log_store(addr & ~3u, 4, value);
    s_census.prev_right(cpu, addr, value);
}

static void summary_at_exit(void) { write_census_summary(); }

void write_census_install(CPUState *cpu)
{
    const char *text = env_switch_text(ENV_WRITE_CENSUS);
    if (!cpu || s_census.active || !text || !*text) return;
    WriteCensusRange ranges[WRITE_CENSUS_RANGES_MAX];
    const int n = write_census_parse(text, ranges, WRITE_CENSUS_RANGES_MAX);
    if (n == 0) {
        fprintf(stderr, "[write-census] TINDREL_WRITE_CENSUS=%s: no range parsed\n", text);
        return;
    }
    const char *out = env_switch_text(ENV_WRITE_CENSUS_OUT);
    const char *path = out && *out ? out : "write-census.csv";
    PlatSafeFile file = {};
    // Opened before the context is touched, so a failure leaves the callbacks as they were.
    if (plat_safe_open(&file, path) != 0) {
        fprintf(stderr, "[write-census] cannot open %s\n", path);
        return;
    }
    fputs("vbl,seq,addr,size,value,ra,entry,phase,overlay\n", file.f);
    const int registered = s_census.exit_registered;
    s_census = WriteCensus{};
    s_census.exit_registered = registered;
    memcpy(s_census.ranges, ranges, sizeof ranges);
    s_census.count = n;
    s_census.file = file;
    s_census.cpu = cpu;
    s_census.prev32 = cpu->write32;
    s_census.prev16 = cpu->write16;
    s_census.prev8 = cpu->write8;
    s_census.prev_left = cpu->swl;
    s_census.prev_right = cpu->swr;
    cpu->write32 = write_census_store32;
    cpu->write16 = write_census_store16;
    cpu->write8 = write_census_store8;
    cpu->swl = write_census_store_left;
    cpu->swr = write_census_store_right;
    // Follows the change of the callback fields, here and in write_census_summary.
    psx_cpu_note_callbacks(cpu);
    s_census.active = 1;
    // atexit returns 0 on success; after a failure the flag stays 0 and the next install tries
    // again.
    if (!s_census.exit_registered) s_census.exit_registered = atexit(summary_at_exit) == 0;
    fprintf(stderr, "[write-census] %d range(s) -> %s\n", n, path);
}

// The context given at install must still exist, even at exit. The callbacks found then are
// restored, so a replacement made in between is lost.
void write_census_summary(void)
{
    if (!s_census.active) return;
    CPUState *cpu = s_census.cpu;
    cpu->write32 = s_census.prev32;
    cpu->write16 = s_census.prev16;
    cpu->write8 = s_census.prev8;
    cpu->swl = s_census.prev_left;
    cpu->swr = s_census.prev_right;
    psx_cpu_note_callbacks(cpu);
    // Makes the exit handler do nothing after an earlier call and lets a new install start.
    s_census.active = 0;
    if (plat_safe_commit(&s_census.file) != 0)
        fprintf(stderr, "[write-census] cannot write %s\n", s_census.file.target);
    fprintf(stderr, "[write-census] %u rows, %u phase marks\n", s_census.rows,
            s_census.phase_marks);
}

int write_census_active(void) { return s_census.active; }
