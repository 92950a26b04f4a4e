// core/runtime/memory.cpp: guest RAM, scratchpad, address decoding, the memory callbacks and
// the PSX-EXE loader.
#include "core/runtime/memory.h"
#include "recomp/src/psx_runtime.h"
#include "core/host/base/le_bytes.h"
#include "core/host/base/log.h"
#include "core/runtime/guest_window.h"
#include "core/runtime/bios.h"
#include "core/runtime/cd.h"
#include "core/runtime/vbl.h"
#include <cstring>

// Guest addresses are masked to physical ones and resolved by decode to a host pointer plus the
// bytes left in that region. The loads, stores and unaligned accesses go through it; where it
// finds nothing, reads fall back to timer 2, the CD registers or the ROM bytes. psx_cpu_reset
// clears memory and installs the callbacks in a context, and tindrel_psx_boot then checks an
// executable, copies it to RAM and sets the start registers. Reset has to come before boot, since
// it would erase the loaded program.
static const char TAG[] = "boot";

struct GuestMemory { // static storage: zero before the first reset
    // The context psx_cpu_context hands out. psx_cpu_reset clears the context it is given but
    // leaves timer2 and rom_reads as they were.
    CPUState cpu;
    uint16_t timer2;
    // Counts bytes, not accesses: a 32-bit read inside the ROM window adds four.
    uint64_t rom_reads;
};
// Exported: compiled code reads and writes RAM and the scratchpad here while the context's
// callbacks are the defaults. Page-aligned, so a savestate read straight into RAM always meets
// the kernel's copy at the same alignment (some CPUs copy ten times slower at a few others).
alignas(4096) uint8_t psx_guest_memory[PSX_RAM_BYTES + PSX_SCRATCHPAD_BYTES];
static_assert(sizeof psx_guest_memory == 0x200000 + 0x400, "the module contract's size");
static GuestMemory s_mem;
// Sits directly behind RAM in the same array, so running past the end of RAM would land here; the
// left counts keep accesses apart.
static uint8_t *const SCRATCHPAD = psx_guest_memory + PSX_RAM_BYTES;
const PsxMemoryCallbacks psx_memory_defaults = {psx_read32, psx_write32, psx_read16, psx_write16,
                                                psx_read8,  psx_write8,  psx_lwl,    psx_lwr,
                                                psx_swl,    psx_swr};

// The BIOS ROM identity: the bytes the game reads from the ROM window.
struct RomChunk {
    uint64_t offset;
    const uint8_t *bytes;
    uint64_t length;
};
static const uint8_t ROM_DATE[8] = {0x04, 0x12, 0x95, 0x19, 0x03, 0x00, 0x00, 0x00};
static const char ROM_MAKER[] = "Tindrel Console Works Inc. 1995"; // 31 + NUL = 32
static const char ROM_BUILDER[] = "Kernel build: Tindrel ROM"; // 25 + NUL = 26
static const char ROM_VERSION[] = "System ROM Version 2.2 12/04/95 A";
static const char ROM_NOTICE[] = "Copyright 1993-95 Tindrel Console Works. All rights reserved.";
static_assert(sizeof ROM_MAKER == 32 && sizeof ROM_BUILDER == 26);
static_assert(sizeof ROM_VERSION - 1 == 33 && sizeof ROM_NOTICE - 1 == 61);
// The gaps read as zero: the second chunk ends at 0x128, four bytes before the third. The last two
// lengths leave out the NUL, which rom_byte's default zero supplies.
static const RomChunk ROM_CHUNKS[] = {
    {0x100, ROM_DATE, 8},
    {0x108, (const uint8_t *)ROM_MAKER, 32},
    {0x12C, (const uint8_t *)ROM_BUILDER, 26},
    {0x7FF32, (const uint8_t *)ROM_VERSION, 33},
    {0x7FF54, (const uint8_t *)ROM_NOTICE, 61},
};

// Drops the segment bits, so 0x80010000 and 0xA0010000 both become 0x00010000.
static inline uint32_t phys(uint32_t addr) { return addr & 0x1FFFFFFFu; }

// Steps 1-3 of the decoding (RAM, scratchpad, window) with the bytes left in that region, or
// NULL. Address 0 is RAM here.
static inline uint8_t *decode(uint32_t addr, uint32_t *left)
{
    const uint32_t p = phys(addr);
    // True only below 0x200000, so RAM is not mirrored above 2 MiB. For p = 0x1FFFFE, left becomes
    // 2.
    if ((p & 0x1FE00000u) == 0) {
        *left = PSX_RAM_BYTES - p;
        return psx_guest_memory + p;
    }
    // An address below the scratchpad wraps to a huge unsigned value, so the single comparison
    // checks both bounds.
    const uint32_t s = p - PSX_SCRATCHPAD_BASE;
    if (s < PSX_SCRATCHPAD_BYTES) {
        *left = PSX_SCRATCHPAD_BYTES - s;
        return SCRATCHPAD + s;
    }
    uint8_t *host;
    // The count test spares the lookup when no window is live. RAM and scratchpad were tried
    // first, so a window cannot shadow them.
    if (guest_window_live_count() > 0 && guest_window_lookup(p, &host, left)) return host;
    return nullptr;
}

// Little-endian load of n bytes where only `left` of them exist: the rest read as zero.
static inline uint32_t load_le(const uint8_t *h, uint32_t left, unsigned n)
{
    // The copy relies on a little-endian host. The byte loop handles a region's end: with left = 2
    // and n = 4, bytes 34 12 give 0x00001234.
    if (left >= n) {
        uint32_t v = 0;
        memcpy(&v, h, n);
        return v;
    }
    uint32_t v = 0;
    for (unsigned i = 0; i < left; i++) v |= (uint32_t)h[i] << (8 * i);
    return v;
}

// Counterpart of load_le: bytes past the region's end are dropped instead of spilling into
// whatever host memory follows.
static inline void store_le(uint8_t *h, uint32_t left, unsigned n, uint32_t v)
{
    if (left >= n) {
        memcpy(h, &v, n);
        return;
    }
    for (unsigned i = 0; i < left; i++) h[i] = (uint8_t)(v >> (8 * i));
}

// Returns 1 for every address in the window, with zero for bytes outside the chunks; on 0, out is
// left unwritten.
static int rom_byte(uint32_t addr, uint8_t *out)
{
    const uint32_t off = phys(addr) - PSX_BIOS_ROM_BASE;
    if (off >= PSX_BIOS_ROM_BYTES) return 0;
    s_mem.rom_reads++;
    *out = 0;
    for (const RomChunk &c : ROM_CHUNKS)
        if (off >= c.offset && off - c.offset < c.length) *out = c.bytes[off - c.offset];
    return 1;
}

// 0 as soon as one of the n bytes lies outside the ROM window.
static uint32_t rom_read(uint32_t addr, unsigned n)
{
    uint32_t v = 0;
    for (unsigned i = 0; i < n; i++) {
        uint8_t b;
        // Bytes gathered before the failure are discarded, though they stay counted in rom_reads.
        if (!rom_byte(addr + i, &b)) return 0;
        v |= (uint32_t)b << (8 * i);
    }
    return v;
}

// Needs no context, which lets aligned_word pass null. An address that nothing claims reads as
// zero.
uint32_t psx_read32(CPUState *, uint32_t addr)
{
    uint32_t left;
    if (const uint8_t *h = decode(addr, &left)) return load_le(h, left, 4);
    if (phys(addr) == PSX_TIMER2_ADDR) return s_mem.timer2;
    return rom_read(addr, 4);
}

// Only decoded memory is writable; stores to timer 2 or the ROM are silently dropped.
void psx_write32(CPUState *, uint32_t addr, uint32_t value)
{
    uint32_t left;
    if (uint8_t *h = decode(addr, &left)) store_le(h, left, 4, value);
}

uint32_t psx_read16(CPUState *, uint32_t addr)
{
    uint32_t left;
    if (const uint8_t *h = decode(addr, &left)) return load_le(h, left, 2);
    if (phys(addr) == PSX_TIMER2_ADDR) return s_mem.timer2;
    return rom_read(addr, 2);
}

void psx_write16(CPUState *, uint32_t addr, uint32_t value)
{
    uint32_t left;
    if (uint8_t *h = decode(addr, &left)) store_le(h, left, 2, value);
}

uint32_t psx_read8(CPUState *, uint32_t addr)
{
    uint32_t left;
    if (const uint8_t *h = decode(addr, &left)) return *h;
    uint8_t b;
    // The mask matches the four byte registers 0x1F801800 to 0x1F801803 through any segment. A
    // refused read goes on to the ROM test.
    if ((addr & 0x1FFFFFFCu) == 0x1F801800u && cdrom_reg_read(addr, &b)) return b;
    return rom_byte(addr, &b) ? b : 0;
}

void psx_write8(CPUState *, uint32_t addr, uint32_t value)
{
    uint32_t left;
    if (uint8_t *h = decode(addr, &left)) {
        *h = (uint8_t)value;
        return;
    }
    if ((addr & 0x1FFFFFFCu) == 0x1F801800u) cdrom_reg_write(addr, (uint8_t)value);
}

// The aligned word under an unaligned access, and where it lives (NULL: not storable).
static uint32_t aligned_word(uint32_t addr, uint8_t **where, uint32_t *left)
{
    // A null where still comes with a readable value from timer 2 or ROM, so unaligned loads work
    // there while stores give up.
    const uint32_t a = addr & ~3u;
    *where = decode(a, left);
    if (*where) return load_le(*where, *left, 4);
    return psx_read32(nullptr, a);
}

// Fills the register's upper bytes. With addr & 3 = 1, word 0x44332211 and rt 0xAABBCCDD, the
// shift is 16 and the result 0x2211CCDD.
uint32_t psx_lwl(CPUState *, uint32_t addr, uint32_t rt)
{
    uint8_t *h;
    uint32_t left;
    const uint32_t w = aligned_word(addr, &h, &left);
    const unsigned s = (3 - (addr & 3)) * 8;
    return (w << s) | (rt & ~(0xFFFFFFFFu << s));
}

// Fills the lower bytes: the same inputs shift by 8 and give 0xAA443322. Shifts stay within 0 to
// 24, so they are always defined.
uint32_t psx_lwr(CPUState *, uint32_t addr, uint32_t rt)
{
    uint8_t *h;
    uint32_t left;
    const uint32_t w = aligned_word(addr, &h, &left);
    const unsigned s = (addr & 3) * 8;
    return (w >> s) | (rt & ~(0xFFFFFFFFu >> s));
}

// Stores the register's upper bytes into the word's lower ones and writes the others back
// unchanged: the same inputs leave 0x4433AABB in memory.
void psx_swl(CPUState *, uint32_t addr, uint32_t rt)
{
    uint8_t *h;
    uint32_t left;
    const uint32_t w = aligned_word(addr, &h, &left);
    if (!h) return;
    const unsigned s = (3 - (addr & 3)) * 8;
    store_le(h, left, 4, (rt >> s) | (w & ~(0xFFFFFFFFu >> s)));
}

// Stores the register's lower bytes into the word's upper ones: the same inputs leave 0xBBCCDD11.
void psx_swr(CPUState *, uint32_t addr, uint32_t rt)
{
    uint8_t *h;
    uint32_t left;
    const uint32_t w = aligned_word(addr, &h, &left);
    if (!h) return;
    const unsigned s = (addr & 3) * 8;
    store_le(h, left, 4, (rt << s) | (w & ~(0xFFFFFFFFu << s)));
}

CPUState *psx_cpu_context(void) { return &s_mem.cpu; }

void psx_cpu_reset(CPUState *cpu)
{
    memset(cpu, 0, sizeof *cpu);
    memset(psx_guest_memory, 0, PSX_RAM_BYTES);
    memset(SCRATCHPAD, 0, PSX_SCRATCHPAD_BYTES);
    cpu->read32 = psx_read32;
    cpu->write32 = psx_write32;
    cpu->read16 = psx_read16;
    cpu->write16 = psx_write16;
    cpu->read8 = psx_read8;
    cpu->write8 = psx_write8;
    cpu->lwl = psx_lwl;
    cpu->lwr = psx_lwr;
    cpu->swl = psx_swl;
    cpu->swr = psx_swr;
    // Must follow the assignments above, because it compares the installed pointers.
    psx_cpu_note_callbacks(cpu);
}

// One replaced callback is enough to set the fast range to zero, so accesses go through the
// callbacks. Call it again after changing any of them.
void psx_cpu_note_callbacks(CPUState *cpu)
{
    const PsxMemoryCallbacks &d = psx_memory_defaults;
    const bool defaults = cpu->read32 == d.read32 && cpu->write32 == d.write32 && cpu->read16 == d.read16 &&
                          cpu->write16 == d.write16 && cpu->read8 == d.read8 && cpu->write8 == d.write8 &&
                          cpu->lwl == d.lwl && cpu->lwr == d.lwr && cpu->swl == d.swl && cpu->swr == d.swr;
    cpu->fast_ram_bytes = defaults ? PSX_CPU_FAST_RAM_BYTES : 0u;
}

uint8_t *psx_ram_base(void) { return psx_guest_memory; }
uint8_t *psx_scratchpad_base(void) { return SCRATCHPAD; }
// Folds any address into RAM without a range check: 0x80200010 gives 0x10, where decode would not
// find RAM.
uint32_t psx_ram_offset(uint32_t addr) { return addr & 0x1FFFFFu; }

void *psx_guest_ptr(uint32_t addr)
{
    // Keeps a guest null pointer null on the host, although decode maps address 0 to RAM.
    // 0x80000000 still yields the RAM base.
    if (addr == 0) return nullptr;
    uint32_t left;
    return decode(addr, &left);
}

void psx_load(uint32_t addr, const void *src, uint32_t size)
{
    uint32_t left;
    uint8_t *h = decode(addr, &left);
    if (!h) {
        tindrel_logf(TD_LOG_ERROR, TAG, "psx_load: unmapped target addr=0x%08X size=%u", addr,
                     size);
        return;
    }
    // Scratchpad and window targets decode too, but only RAM may be loaded; for them nothing is
    // copied.
    if (h < psx_guest_memory || h >= psx_guest_memory + PSX_RAM_BYTES) {
        if (size)
            tindrel_logf(TD_LOG_WARN, TAG, "psx_load: clamped %u→%u bytes at 0x%08X", size, 0u,
                         addr);
        return;
    }
    // Loading 0x20 bytes at 0x801FFFF0 copies only the 0x10 that fit before the end of RAM.
    const uint32_t n = size < left ? size : left;
    if (n < size)
        tindrel_logf(TD_LOG_WARN, TAG, "psx_load: clamped %u→%u bytes at 0x%08X", size, n, addr);
    memcpy(h, src, n);
}

// Returns 0 on success and 1 on rejection. All rejecting checks precede the first write, so a
// refused image leaves RAM and registers untouched.
int tindrel_psx_boot(CPUState *cpu, const uint8_t *image, size_t image_size)
{
    if (!cpu || !image) {
        tindrel_logf(TD_LOG_ERROR, TAG, "tindrel_psx_boot: NULL arg (cpu=%p bytes=%p)",
                     (void *)cpu, (const void *)image);
        return 1;
    }
    // Comes first because the magic and the header fields are read without further length checks.
    if (image_size < PSX_EXE_HEADER_BYTES) {
        tindrel_logf(TD_LOG_ERROR, TAG, "PSX EXE too small: %zu < %u", image_size,
                     (unsigned)PSX_EXE_HEADER_BYTES);
        return 1;
    }
    if (memcmp(image, "PS-X EXE", 8) != 0) {
        tindrel_logf(TD_LOG_ERROR, TAG, "Bad magic: not a PSX EXE");
        return 1;
    }
    const uint32_t pc = le32(image + 16), gp = le32(image + 20);
    const uint32_t load = le32(image + 24), size = le32(image + 28);
    const uint32_t bss = le32(image + 40), bss_size = le32(image + 44);
    const uint32_t stack_base = le32(image + 48), stack_off = le32(image + 52);
    // 64-bit sums: a payload size near 4 GiB must not wrap past the check.
    if ((uint64_t)size + PSX_EXE_HEADER_BYTES > (uint64_t)image_size) {
        tindrel_logf(TD_LOG_ERROR, TAG, "PSX EXE truncated: header file_size=%u + 2048 > buf %zu",
                     size, image_size);
        return 1;
    }
    // The payload lies in RAM whole, reached through KUSEG, KSEG0 or KSEG1. KSEG2 (0xC0000000
    // and up) is no RAM mirror although its low bits would decode to RAM 0, over the vectors.
    const uint32_t load_phys = phys(load);
    if (load >= 0xC0000000u || load_phys >= PSX_RAM_BYTES ||
        (uint64_t)load_phys + size > PSX_RAM_BYTES) {
        tindrel_logf(TD_LOG_ERROR, TAG, "PSX EXE load range 0x%08X+0x%X is not in RAM", load,
                     size);
        return 1;
    }
    tindrel_logf(TD_LOG_INFO, TAG,
                 "PSX EXE: pc=0x%08X gp=0x%08X load=0x%08X size=0x%X bss=[0x%08X+0x%X] "
                 "sp=0x%08X+0x%X",
                 pc, gp, load, size, bss, bss_size, stack_base, stack_off);
    // Installed before the payload, so where the two overlap the program's bytes remain.
    bios_install_vectors(psx_guest_memory);
    psx_load(load, image + PSX_EXE_HEADER_BYTES, size);
    // Cleared after the copy, so a BSS range overlapping the payload ends up zero. A range leaving
    // RAM is skipped and the boot continues.
    if (bss_size != 0) {
        const uint32_t b = phys(bss);
        if ((uint64_t)b + bss_size > PSX_RAM_BYTES)
            tindrel_logf(TD_LOG_WARN, TAG, "memfill range out of bounds: 0x%08X+0x%X — skipping",
                         bss, bss_size);
        else
            memset(psx_guest_memory + b, 0, bss_size);
    }
    // A zero base selects the default stack; the header's offset is added either way.
    const uint32_t sp = (stack_base ? stack_base : (uint32_t)PSX_DEFAULT_STACK) + stack_off;
    cpu->gpr[28] = gp;
    cpu->pc = pc;
    cpu->gpr[29] = sp;
    cpu->gpr[30] = sp;
    // The return address the entry point sees, so returning from it jumps to PSX_BOOT_RA.
    cpu->gpr[31] = PSX_BOOT_RA;
    tindrel_logf(TD_LOG_INFO, TAG,
                 "BSS zeroed (%u bytes); sp=0x%08X fp=0x%08X gp=0x%08X ra=0x%08X pc=0x%08X",
                 bss_size, sp, sp, gp, cpu->gpr[31], pc);
    return 0;
}

// Guest reads of 16 or 32 bits return this value until the next set; nothing here advances it.
void psx_timer2_set(uint16_t value) { s_mem.timer2 = value; }
uint16_t psx_timer2_get(void) { return s_mem.timer2; }
uint64_t psx_bios_rom_reads(void) { return s_mem.rom_reads; }
