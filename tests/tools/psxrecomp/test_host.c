/* tests/tools/psxrecomp/test_host.c: the machine that runs recompiled test programs. Guest
 * memory is 4 MiB of flat RAM from address 0 (the test programs are linked at 0x00010000, where
 * qemu-mipsel runs them too); a few Linux system calls (write, exit) are answered so that a
 * program's output (written to the file named by the second argument) can be compared with
 * its run under qemu-mipsel. Everything the generated code
 * imports from the program is defined here. "test_host PSX-EXE OUTPUT callbacks" runs with the
 * counting callbacks (below) installed from the start, so that every access takes the compiled
 * code's slow path. */
#include "psx_runtime.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MEM_BYTES (4u << 20)
static uint8_t mem[MEM_BYTES];
/* The compiled code's own RAM and scratchpad accesses land in the same bytes: RAM from address
 * 0 is the first 2 MiB of mem (the test programs never touch the scratchpad). */
extern uint8_t psx_guest_memory[0x200000 + 0x400] __attribute__((alias("mem")));
uint32_t tindrel_gte_caller_pc;

int psx_dispatch_compiled(CPUState *cpu, uint32_t addr);

static void fault(const char *what, uint32_t addr)
{
    fprintf(stderr, "test_host: %s at 0x%08X\n", what, addr);
    exit(97);
}

static uint8_t *at(uint32_t addr, uint32_t len)
{
    if (addr >= MEM_BYTES || MEM_BYTES - addr < len)
        fault("access outside memory", addr);
    return mem + addr;
}

static uint32_t rd32(CPUState *c, uint32_t a) { uint32_t v; memcpy(&v, at(a, 4), 4); return v; }
static void wr32(CPUState *c, uint32_t a, uint32_t v) { memcpy(at(a, 4), &v, 4); }
static uint32_t rd16(CPUState *c, uint32_t a) { uint16_t v; memcpy(&v, at(a, 2), 2); return v; }
static void wr16(CPUState *c, uint32_t a, uint32_t v) { uint16_t x = (uint16_t)v; memcpy(at(a, 2), &x, 2); }
static uint32_t rd8(CPUState *c, uint32_t a) { return *at(a, 1); }
static void wr8(CPUState *c, uint32_t a, uint32_t v) { *at(a, 1) = (uint8_t)v; }
static uint32_t lwl(CPUState *c, uint32_t a, uint32_t rt)
{
    const uint32_t w = rd32(c, a & ~3u), s = (3 - (a & 3)) * 8;
    return (w << s) | (rt & ~(0xFFFFFFFFu << s));
}
static uint32_t lwr(CPUState *c, uint32_t a, uint32_t rt)
{
    const uint32_t w = rd32(c, a & ~3u), s = (a & 3) * 8;
    return (w >> s) | (rt & ~(0xFFFFFFFFu >> s));
}
static void swl(CPUState *c, uint32_t a, uint32_t rt)
{
    const uint32_t w = rd32(c, a & ~3u), s = (3 - (a & 3)) * 8;
    wr32(c, a & ~3u, (rt >> s) | (w & ~(0xFFFFFFFFu >> s)));
}
static void swr(CPUState *c, uint32_t a, uint32_t rt)
{
    const uint32_t w = rd32(c, a & ~3u), s = (a & 3) * 8;
    wr32(c, a & ~3u, (rt << s) | (w & ~(0xFFFFFFFFu << s)));
}

const PsxMemoryCallbacks psx_memory_defaults = {rd32, wr32, rd16, wr16, rd8, wr8, lwl, lwr, swl, swr};

/* SYSCALL 0x100 replaces all ten callbacks by counting ones, SYSCALL 0x101 puts the defaults
 * back and returns the count in v0 and the sum of t9 as each callback saw it in the context in
 * v1: every access in between must have gone through them, with the registers up to date. */
static unsigned long long counted;
static uint32_t t9_seen;
static void note(const CPUState *c)
{
    counted++;
    t9_seen += c->gpr[25];
}
static uint32_t c_rd32(CPUState *c, uint32_t a) { note(c); return rd32(c, a); }
static void c_wr32(CPUState *c, uint32_t a, uint32_t v) { note(c); wr32(c, a, v); }
static uint32_t c_rd16(CPUState *c, uint32_t a) { note(c); return rd16(c, a); }
static void c_wr16(CPUState *c, uint32_t a, uint32_t v) { note(c); wr16(c, a, v); }
static uint32_t c_rd8(CPUState *c, uint32_t a) { note(c); return rd8(c, a); }
static void c_wr8(CPUState *c, uint32_t a, uint32_t v) { note(c); wr8(c, a, v); }
static uint32_t c_lwl(CPUState *c, uint32_t a, uint32_t rt) { note(c); return lwl(c, a, rt); }
static uint32_t c_lwr(CPUState *c, uint32_t a, uint32_t rt) { note(c); return lwr(c, a, rt); }
static void c_swl(CPUState *c, uint32_t a, uint32_t rt) { note(c); swl(c, a, rt); }
static void c_swr(CPUState *c, uint32_t a, uint32_t rt) { note(c); swr(c, a, rt); }

static const PsxMemoryCallbacks counting = {c_rd32, c_wr32, c_rd16, c_wr16, c_rd8,
                                            c_wr8,  c_lwl,  c_lwr,  c_swl,  c_swr};

static void install(CPUState *cpu, const PsxMemoryCallbacks *t)
{
    cpu->read32 = t->read32; cpu->write32 = t->write32; cpu->read16 = t->read16;
    cpu->write16 = t->write16; cpu->read8 = t->read8; cpu->write8 = t->write8;
    cpu->lwl = t->lwl; cpu->lwr = t->lwr; cpu->swl = t->swl; cpu->swr = t->swr;
    cpu->fast_ram_bytes = t == &psx_memory_defaults ? PSX_CPU_FAST_RAM_BYTES : 0u;
}

static unsigned long long entries;
static FILE *guest_out; /* the program's fd 1 */

void call_by_address(CPUState *cpu, uint32_t addr)
{
    fprintf(stderr, "call_by_address 0x%08X\n", addr);
    if (psx_dispatch_compiled(cpu, addr))
        return;
    fprintf(stderr, "no code at 0x%08X\n", addr);
    cpu->gpr[2] = cpu->gpr[3] = 0;
}

/* Closed: every entry comes to psx_override_dispatch, which counts it. */
PsxEntryGate psx_entry_gate;

int psx_override_dispatch(CPUState *cpu, uint32_t addr)
{
    entries++;
    return 0;
}

void psx_syscall(CPUState *cpu, uint32_t code)
{
    const uint32_t nr = cpu->gpr[2];
    if (code == 0x100) {
        counted = 0;
        t9_seen = 0;
        install(cpu, &counting);
        return;
    }
    if (code == 0x101) {
        install(cpu, &psx_memory_defaults);
        cpu->gpr[2] = (uint32_t)counted;
        cpu->gpr[3] = t9_seen;
        return;
    }
    if (nr == 4004) { /* write(fd, buf, len) */
        const uint32_t len = cpu->gpr[6];
        fwrite(at(cpu->gpr[5], len), 1, len, cpu->gpr[4] == 1 ? guest_out : stderr);
        cpu->gpr[2] = len;
        cpu->gpr[7] = 0;
        return;
    }
    if (nr == 4001) { /* exit(code) */
        fclose(guest_out);
        fprintf(stderr, "override entries %llu\n", entries);
        exit((int)(cpu->gpr[4] & 0xFF));
    }
    fprintf(stderr, "syscall code=0x%X v0=%u a0=0x%08X\n", code, nr, cpu->gpr[4]);
}

void gte_execute(CPUState *cpu, uint32_t command)
{
    (void)cpu;
    fprintf(stderr, "gte execute 0x%08X pc=0x%08X\n", command, tindrel_gte_caller_pc);
}
#define TEST_GTE_ENTRY(code, name)                                                              \
    void gte_##name(CPUState *cpu, uint32_t command)                                            \
    {                                                                                          \
        (void)cpu;                                                                             \
        fprintf(stderr, "gte " #name " 0x%08X pc=0x%08X\n", command, tindrel_gte_caller_pc);    \
    }
PSX_GTE_COMMANDS(TEST_GTE_ENTRY)
#undef TEST_GTE_ENTRY

/* Patch points of the channel-site test. */
uint32_t test_site_sum(uint32_t a, uint32_t b) { return a + b + 1000u; }
uint32_t test_site_const(void) { return 0xC0FFEEu; }
void test_site_store(CPUState *cpu, uint32_t addr, uint32_t value) { cpu->write8(cpu, addr, value ^ 0xFFu); }

void tindrel_logf(unsigned level, const char *tag, const char *fmt, ...)
{
    va_list ap;
    fprintf(stderr, "log %u %s: ", level, tag);
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
}

int main(int argc, char **argv)
{
    static CPUState cpu;
    FILE *f;
    static uint8_t exe[MEM_BYTES];
    size_t n;
    uint32_t pc, load, size;
    const int replaced = argc == 4 && strcmp(argv[3], "callbacks") == 0;
    if ((argc != 3 && !replaced) || !(f = fopen(argv[1], "rb")) || !(guest_out = fopen(argv[2], "wb"))) {
        fprintf(stderr, "usage: test_host PSX-EXE OUTPUT [callbacks]\n");
        return 96;
    }
    n = fread(exe, 1, sizeof exe, f);
    fclose(f);
    memcpy(&pc, exe + 16, 4);
    memcpy(&load, exe + 24, 4);
    memcpy(&size, exe + 28, 4);
    if (n < 2048 || size > n - 2048)
        fault("bad PS-X EXE", 0);
    memcpy(at(load, size), exe + 2048, size);
    install(&cpu, replaced ? &counting : &psx_memory_defaults);
    cpu.gpr[29] = MEM_BYTES - 0x100;
    cpu.gpr[31] = 0xBFC03D60u;
    if (!psx_dispatch_compiled(&cpu, pc))
        fault("no compiled code at the entry", pc);
    fprintf(stderr, "test_host: the program returned without exit\n");
    return 98;
}
