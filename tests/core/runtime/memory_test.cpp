// Guest memory: the address decoding table, straddling accesses, the loader and the windows.
#include "core/host/base/env_switches.h"
#include "core/runtime/guest_window.h"
#include "core/runtime/memory.h"
#include "recomp/src/psx_runtime.h"
#include "tests/support/test_env.h"
#include <cstdlib>
#include <cstring>
#include <string>
#include <gtest/gtest.h>
#include <vector>

namespace {

// The context comes from the runtime, not from the test, so a test that uses it resets it first.
// PsxLoad calls this for the reset alone and drops the pointer.
CPUState *fresh_cpu()
{
    CPUState *cpu = psx_cpu_context();
    psx_cpu_reset(cpu);
    return cpu;
}

// One word is stored through 0x80000010 and read back through addresses that differ in their top
// three bits: each of them masked with 0x1FFFFFFF gives 0x10. 0x00200010 lies exactly one RAM size
// higher and must read 0, so RAM does not repeat above its 2 MiB.
TEST(GuestMemory, MirrorsScratchpadAndUnmappedAddresses)
{
    CPUState *cpu = fresh_cpu();
    cpu->write32(cpu, 0x80000010, 0x11223344);
    struct Case {
        uint32_t addr;
        uint32_t expect32;
    } cases[] = {
        {0x80000010, 0x11223344}, {0x00000010, 0x11223344}, {0xA0000010, 0x11223344},
        {0xE0000010, 0x11223344}, // the three top bits are ignored whatever they are
        {0x00200010, 0},          // 2..8 MiB is not RAM
        {0x1F900000, 0},          // nothing mapped
    };
    for (const Case &c : cases) EXPECT_EQ(cpu->read32(cpu, c.addr), c.expect32) << std::hex << c.addr;

    // The last halfword of the scratchpad, read back through a mirror: 0x9F8003FE masked is
    // 0x1F8003FE. The low byte is stored first, so 0xEF lands at offset 0x3FE and 0xBE at 0x3FF.
    cpu->write16(cpu, 0x1F8003FE, 0xBEEF);
    EXPECT_EQ(cpu->read16(cpu, 0x9F8003FE), 0xBEEFu);
    EXPECT_EQ(psx_scratchpad_base()[0x3FE], 0xEF);
    cpu->write32(cpu, 0x1F900000, 5); // dropped without trace
    EXPECT_EQ(cpu->read8(cpu, 0x1F900000), 0u);

    // Guest address 0 converts to a null host pointer although it decodes to RAM, so a guest null
    // stays null on the host. The addresses below it check the last scratchpad byte, then the
    // first byte past the scratchpad and past RAM, which both have no host pointer.
    EXPECT_EQ(psx_guest_ptr(0), nullptr);
    EXPECT_EQ(psx_guest_ptr(0x80000010), psx_ram_base() + 0x10);
    EXPECT_EQ(psx_guest_ptr(0x1F8003FF), psx_scratchpad_base() + 0x3FF);
    EXPECT_EQ(psx_guest_ptr(0x1F800400), nullptr);
    EXPECT_EQ(psx_guest_ptr(0x00200000), nullptr);
    EXPECT_EQ(psx_ram_offset(0x801FFFFF), 0x1FFFFFu);
}

TEST(GuestMemory, TimerAndBiosRom)
{
    CPUState *cpu = fresh_cpu();
    EXPECT_EQ(cpu->read32(cpu, 0x1F801120), 0u);
    psx_timer2_set(0x1234);
    EXPECT_EQ(cpu->read32(cpu, 0x1F801120), 0x1234u);
    EXPECT_EQ(cpu->read16(cpu, 0xBF801120), 0x1234u);
    // Byte reads of the timer answer 0 even while it holds 0x1234, whose low byte is 0x34; the
    // 32-bit and 16-bit reads above do return the value.
    EXPECT_EQ(cpu->read8(cpu, 0x1F801120), 0u);
    // The counter is set through a call that takes no CPU state, so it is put back to the 0 this
    // test expects at its start.
    psx_timer2_set(0);

    const uint64_t reads = psx_bios_rom_reads();
    EXPECT_EQ(cpu->read8(cpu, 0xBFC00100), 0x04u);
    EXPECT_EQ(cpu->read8(cpu, 0xBFC00103), 0x19u);
    // The same bytes as a little-endian word: 0x04 at the lowest address is the low byte and 0x19
    // at offset 3 the high one.
    EXPECT_EQ(cpu->read32(cpu, 0xBFC00100), 0x19951204u);
    EXPECT_EQ(cpu->read32(cpu, 0xBFC00104), 3u);
    EXPECT_EQ(cpu->read32(cpu, 0xBFC00000), 0u);
    EXPECT_EQ(cpu->read8(cpu, 0x1FC7FF32), (uint32_t)'S');
    // The four bytes from 0x1FC7FFFE would end at 0x1FC80001, two bytes beyond the 512 KiB that
    // start at 0x1FC00000.
    EXPECT_EQ(cpu->read32(cpu, 0x1FC7FFFE), 0u) << "straddles the end of the ROM window";
    EXPECT_GT(psx_bios_rom_reads(), reads);
    EXPECT_EQ(cpu->read16(cpu, 0x1FC00100), 0x1204u);
}

// Accesses at the last bytes of each region see zeros past the end and store nothing there.
TEST(GuestMemory, StraddlingAccessesStayInsideTheirRegion)
{
    CPUState *cpu = fresh_cpu();
    std::vector<uint8_t> window(16, 0);
    ASSERT_EQ(guest_window_register(0x80A00000, (uint32_t)window.size(), window.data()), 0);
    struct Region {
        uint32_t last; // guest address of the region's last byte
        uint8_t *host_last;
    } regions[] = {
        {0x801FFFFF, psx_ram_base() + PSX_RAM_BYTES - 1},
        {0x1F8003FF, psx_scratchpad_base() + PSX_SCRATCHPAD_BYTES - 1},
        {0x80A0000F, window.data() + window.size() - 1},
    };
    for (const Region &r : regions) {
        SCOPED_TRACE(r.last);
        r.host_last[-2] = 0xAA;
        r.host_last[-1] = 0xBB;
        r.host_last[0] = 0xCC;
        // Three bytes lie inside the region, AA BB CC from the lowest address up, and the fourth
        // reads as 0, which gives 0x00CCBBAA.
        EXPECT_EQ(cpu->read32(cpu, r.last - 2), 0x00CCBBAAu);
        EXPECT_EQ(cpu->read32(cpu, r.last), 0x000000CCu);
        EXPECT_EQ(cpu->read16(cpu, r.last), 0x00CCu);
        // Starting one byte before the last, 0x11 and 0x22 are stored and 0x33 and 0x44 are
        // dropped. For the window, those two would otherwise land past the end of the vector's
        // buffer.
        cpu->write32(cpu, r.last - 1, 0x44332211);
        EXPECT_EQ(r.host_last[-1], 0x11);
        EXPECT_EQ(r.host_last[0], 0x22);
        cpu->write16(cpu, r.last, 0x6655);
        EXPECT_EQ(r.host_last[0], 0x55);
    }
    // The window refers to the vector's own memory, as the host-side checks above show, so it must
    // be gone before the vector is destroyed.
    EXPECT_EQ(guest_window_remove(0x80A00000), 0);
}

TEST(GuestMemory, UnalignedLoadsAndStores)
{
    CPUState *cpu = fresh_cpu();
    cpu->write32(cpu, 0x80001000, 0x44332211);
    // The word's bytes are 11 22 33 44 from the lowest address. At offset 1, lwl puts bytes 1 and
    // 0 (22 11) at the top of the register and keeps CCDD; lwr puts bytes 1 to 3 at the bottom and
    // keeps AA.
    EXPECT_EQ(cpu->lwl(cpu, 0x80001001, 0xAABBCCDD), 0x2211CCDDu);
    EXPECT_EQ(cpu->lwr(cpu, 0x80001001, 0xAABBCCDD), 0xAA443322u);
    // At offset 3 lwl loads the whole word, and at offset 0 lwr does, so nothing of the old
    // register is left.
    EXPECT_EQ(cpu->lwl(cpu, 0x80001003, 0), 0x44332211u);
    EXPECT_EQ(cpu->lwr(cpu, 0x80001000, 0), 0x44332211u);
    // The stores mirror the loads: swl at offset 1 writes the register's top half AABB into bytes
    // 1 and 0, then swr at offset 2 writes its low half CCDD into bytes 3 and 2. Each leaves the
    // other half of the word alone.
    cpu->swl(cpu, 0x80001001, 0xAABBCCDD);
    EXPECT_EQ(cpu->read32(cpu, 0x80001000), 0x4433AABBu);
    cpu->swr(cpu, 0x80001002, 0xAABBCCDD);
    EXPECT_EQ(cpu->read32(cpu, 0x80001000), 0xCCDDAABBu);
    // An unaligned 32-bit access is a plain unaligned host access inside RAM.
    cpu->write32(cpu, 0x80001005, 0x01020304);
    EXPECT_EQ(cpu->read32(cpu, 0x80001005), 0x01020304u);
    // Unmapped: swl changes nothing, lwl reads through the slow path (ROM here).
    cpu->swl(cpu, 0x1F900001, 0xFFFFFFFF);
    EXPECT_EQ(cpu->read32(cpu, 0x1F900000), 0u);
    EXPECT_EQ(cpu->lwr(cpu, 0xBFC00100, 0), 0x19951204u);
}

// The runtime's own lwl and lwr against qemu-mipsel's: each row was taken from a run of the
// instruction under qemu-mipsel over the bytes 11 22 .. 88 at each of offsets 0..7, with the
// register holding rt before it. Run in RAM (and its mirrors) and the scratchpad.
TEST(GuestMemory, UnalignedLoadsAgreeWithQemu)
{
    const struct {
        // Nonzero runs lwr, zero runs lwl.
        int lwr;
        uint32_t rt;
        // Indexed by the offset from the base. Entries 0 to 3 fall in the first aligned word and 4
        // to 7 in the second, so the merge pattern repeats with other bytes: for lwr over
        // 0x01234567, offset 1 gives 0x01443322 and offset 5 gives 0x01887766.
        uint32_t want[8];
    } rows[] = {
        {0, 0x00000000u, {0x11000000u, 0x22110000u, 0x33221100u, 0x44332211u, 0x55000000u, 0x66550000u, 0x77665500u, 0x88776655u}},
        {1, 0x00000000u, {0x44332211u, 0x00443322u, 0x00004433u, 0x00000044u, 0x88776655u, 0x00887766u, 0x00008877u, 0x00000088u}},
        {0, 0xFFFFFFFFu, {0x11FFFFFFu, 0x2211FFFFu, 0x332211FFu, 0x44332211u, 0x55FFFFFFu, 0x6655FFFFu, 0x776655FFu, 0x88776655u}},
        {1, 0xFFFFFFFFu, {0x44332211u, 0xFF443322u, 0xFFFF4433u, 0xFFFFFF44u, 0x88776655u, 0xFF887766u, 0xFFFF8877u, 0xFFFFFF88u}},
        {0, 0x01234567u, {0x11234567u, 0x22114567u, 0x33221167u, 0x44332211u, 0x55234567u, 0x66554567u, 0x77665567u, 0x88776655u}},
        {1, 0x01234567u, {0x44332211u, 0x01443322u, 0x01234433u, 0x01234544u, 0x88776655u, 0x01887766u, 0x01238877u, 0x01234588u}},
    };
    CPUState *cpu = fresh_cpu();
    for (uint32_t base : {0x80001000u, 0x00001000u, 0xA0001000u, 0x1F800100u}) {
        for (uint32_t i = 0; i < 8; i++)
            cpu->write8(cpu, base + i, (uint8_t)(0x11 * (i + 1)));
        for (const auto &r : rows)
            for (uint32_t off = 0; off < 8; off++) {
                const uint32_t addr = base + off;
                // Calls the runtime functions directly, where the test above goes through the
                // pointers in the CPU state.
                const uint32_t got = r.lwr ? psx_lwr(cpu, addr, r.rt) : psx_lwl(cpu, addr, r.rt);
                EXPECT_EQ(got, r.want[off]) << (r.lwr ? "lwr" : "lwl") << " at 0x" << std::hex
                                            << addr << " over 0x" << r.rt;
            }
    }
}

// Builds an executable image: the magic, ten header words from offset 16, then the payload. The
// header's size and the real payload length are separate arguments, so a test can make the header
// claim more than the image holds.
std::vector<uint8_t> exe(uint32_t pc, uint32_t load, uint32_t size, uint32_t bss,
                         uint32_t bss_size, uint32_t stack, uint32_t stack_off, size_t payload)
{
    std::vector<uint8_t> img(PSX_EXE_HEADER_BYTES + payload, 0);
    memcpy(img.data(), "PS-X EXE", 8);
    // 0x80012345 is the value the boot test expects in gpr[28]. The load address ends up at offset
    // 24, its size at 28, the range to clear at 40 and 44, and the stack base and offset at 48 and
    // 52.
    const uint32_t words[] = {pc, 0x80012345, load, size, 0, 0, bss, bss_size, stack, stack_off};
    memcpy(img.data() + 16, words, sizeof words);
    // The values wrap at a byte: payload byte 0 is 1 and byte 255 is 0.
    for (size_t i = 0; i < payload; i++) img[PSX_EXE_HEADER_BYTES + i] = (uint8_t)(i + 1);
    return img;
}

TEST(PsxBoot, LoadsPayloadZeroesBssAndSetsRegisters)
{
    CPUState *cpu = fresh_cpu();
    // Fills twice the 0x80 bytes the header asks to clear, so the end of the clear shows: 0x2007F
    // becomes 0 and 0x20080 keeps 0x5A.
    memset(psx_ram_base() + 0x20000, 0x5A, 0x100);
    auto img = exe(0x80010000, 0x80010000, 0x100, 0x80020000, 0x80, 0, 0x10, 0x100);
    ASSERT_EQ(tindrel_psx_boot(cpu, img.data(), img.size()), 0);
    EXPECT_EQ(psx_ram_base()[0x10000], 1);
    EXPECT_EQ(psx_ram_base()[0x100FF], 0);
    EXPECT_EQ(psx_ram_base()[0x2007F], 0);
    EXPECT_EQ(psx_ram_base()[0x20080], 0x5A);
    EXPECT_EQ(cpu->pc, 0x80010000u);
    EXPECT_EQ(cpu->gpr[28], 0x80012345u);
    // The header's stack base is 0, so the boot uses 0x801FFFF0 and still adds the header's offset
    // 0x10. gpr[29] and gpr[30] get the same sum.
    EXPECT_EQ(cpu->gpr[29], 0x801FFFF0u + 0x10);
    EXPECT_EQ(cpu->gpr[30], 0x801FFFF0u + 0x10);
    EXPECT_EQ(cpu->gpr[31], 0xBFC03D60u);
}

// Headers whose sizes wrap in 32 bits, and the other refusals.
TEST(PsxBoot, RefusesBadImages)
{
    CPUState *cpu = fresh_cpu();
    auto ok = exe(0x80010000, 0x80010000, 0x100, 0, 0, 0, 0, 0x100);
    EXPECT_EQ(tindrel_psx_boot(nullptr, ok.data(), ok.size()), 1);
    EXPECT_EQ(tindrel_psx_boot(cpu, nullptr, ok.size()), 1);
    // One byte short of the 2048-byte header.
    EXPECT_EQ(tindrel_psx_boot(cpu, ok.data(), 2047), 1);
    auto bad_magic = ok;
    bad_magic[3] = 'Y';
    EXPECT_EQ(tindrel_psx_boot(cpu, bad_magic.data(), bad_magic.size()), 1);
    // The header claims 0x101 payload bytes and only 0x100 follow.
    auto truncated = exe(0x80010000, 0x80010000, 0x101, 0, 0, 0, 0, 0x100);
    EXPECT_EQ(tindrel_psx_boot(cpu, truncated.data(), truncated.size()), 1);
    // 0xFFFFF800 + 2048 is 0 in 32 bits.
    auto wraps = exe(0x80010000, 0x80010000, 0xFFFFF800u, 0, 0, 0, 0, 0x100);
    // A length check done in 32 bits would need only 0 bytes here and accept the image.
    EXPECT_EQ(tindrel_psx_boot(cpu, wraps.data(), wraps.size()), 1);
}

// The payload must land in RAM whole; a KSEG2 address is not RAM 0 (where the vectors live).
TEST(PsxBoot, PayloadOutsideRamIsRefused)
{
    const struct {
        const char *what;
        uint32_t load, size;
        // What the boot returns; a nonzero value also makes the loop look for the refusal message.
        int result;
    } cases[] = {
        {"KSEG0", 0x80010000u, 0x100, 0},
        {"KUSEG", 0x00010000u, 0x100, 0},
        {"KSEG1", 0xA0010000u, 0x100, 0},
        {"ends at the last byte of RAM", 0x801FFF00u, 0x100, 0},
        {"one byte past RAM", 0x801FFF00u, 0x101, 1},
        {"expansion region", 0x1F000000u, 0x100, 1},
        {"KSEG2", 0xC0000000u, 0x100, 1},
        {"KSEG2 high", 0xFFFE0000u, 0x100, 1},
        {"beyond the RAM's size", 0x80200000u, 0x100, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CPUState *cpu = fresh_cpu();
        memset(psx_ram_base(), 0x77, 0x200);
        // The payload is as long as the header says and the entry point stays valid, so only the
        // load range can decide the outcome. For example, 0x801FFF00 + 0x100 ends exactly at the
        // end of RAM and passes, while 0x101 is refused.
        auto img = exe(0x80010000, c.load, c.size, 0, 0, 0, 0, c.size);
        std::string err = test_capture_stderr(
            [&] { EXPECT_EQ(tindrel_psx_boot(cpu, img.data(), img.size()), c.result); });
        if (c.result) {
            char want[96];
            snprintf(want, sizeof want, "PSX EXE load range 0x%08X+0x%X is not in RAM", c.load, c.size);
            EXPECT_NE(err.find(want), std::string::npos) << err;
            EXPECT_EQ(psx_ram_base()[0x100], 0x77) << "RAM changed by a refused image";
        }
    }
}

TEST(PsxBoot, WrappingBssRangeIsSkipped)
{
    CPUState *cpu = fresh_cpu();
    // 0x50 lies in the first 256 bytes a wrapped clear would reach, between the BIOS vectors
    // the boot writes.
    psx_ram_base()[0x50] = 0x77;
    psx_ram_base()[0x1FFFFF] = 0x77;
    // 0x1FFFFF00 + 0xE0000100 wraps to 0 in 32 bits; the range lies far outside RAM.
    auto img = exe(0x80010000, 0x80010000, 0, 0x9FFFFF00u, 0xE0000100u, 0, 0, 0);
    // Unlike a bad load range, a bad clear range does not fail the boot.
    ASSERT_EQ(tindrel_psx_boot(cpu, img.data(), img.size()), 0);
    EXPECT_EQ(psx_ram_base()[0x50], 0x77);
    EXPECT_EQ(psx_ram_base()[0x1FFFFF], 0x77);
    // This range runs one byte past RAM. It is skipped whole, not shortened to fit, so the last
    // RAM byte keeps its mark; psx_load, in contrast, clamps.
    auto past_end = exe(0x80010000, 0x80010000, 0, 0x801FFF00u, 0x101, 0, 0, 0);
    ASSERT_EQ(tindrel_psx_boot(cpu, past_end.data(), past_end.size()), 0);
    EXPECT_EQ(psx_ram_base()[0x1FFFFF], 0x77);
}

TEST(PsxLoad, ClampsAtTheEndOfRamAndRefusesOtherTargets)
{
    fresh_cpu();
    std::vector<uint8_t> src(0x100, 0xEE);
    testing::internal::CaptureStderr();
    // 0x1FFF80 + 0x100 passes the end of RAM by 0x80, so the first 128 bytes are copied and the
    // rest dropped.
    psx_load(0x801FFF80, src.data(), 0x100);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("psx_load: clamped 256→128 bytes at 0x801FFF80"), std::string::npos) << err;
    EXPECT_EQ(psx_ram_base()[0x1FFF80], 0xEE);
    EXPECT_EQ(psx_ram_base()[0x1FFFFF], 0xEE);
    psx_load(0x1F800000, src.data(), 0x10);
    // The source is all 0xEE, so a 0 here means nothing was copied; it relies on this byte being 0
    // before the call.
    EXPECT_EQ(psx_scratchpad_base()[0], 0);
    psx_load(0x1F900000, src.data(), 0x10); // unmapped: logged, nothing copied
}

// Each refusal has its own code: 1 for an empty or null window, 2 for a full table, 3 for an
// overlap with RAM, 4 for one with the scratchpad and 5 for one with another window. A refused
// call takes no slot, or the loop that fills the table would fail.
TEST(GuestWindows, RegistrationRules)
{
    static uint8_t arena[8u << 20];
    static uint8_t buf[17][0x200];
    EXPECT_EQ(guest_window_register(0x80700000, 0, arena), 1);
    EXPECT_EQ(guest_window_register(0x80700000, 16, nullptr), 1);
    EXPECT_EQ(guest_window_register(0x80700000, 8u << 20, arena), 0);
    EXPECT_EQ(guest_window_register(0x80000000, 0x100, buf[1]), 3);
    // Masked, this range runs from 0x1F7FFF00 to 0x1F800100, so only its second half touches the
    // scratchpad.
    EXPECT_EQ(guest_window_register(0x9F7FFF00, 0x200, buf[1]), 4);
    EXPECT_EQ(guest_window_register(0x1F800200, 0x10, buf[1]), 4);
    EXPECT_EQ(guest_window_register(0x80700100, 0x100, buf[1]), 5);
    // Starts at 1 because the 8 MiB window already holds one slot. The test needs GUEST_WINDOW_MAX
    // to be at most 16, since buf[16] must stay unregistered for the checks below.
    for (int i = 1; i < GUEST_WINDOW_MAX; i++)
        ASSERT_EQ(guest_window_register(0x81000000 + 0x1000 * i, 0x200, buf[i]), 0) << i;
    EXPECT_EQ(guest_window_register(0x82000000, 0x200, buf[16]), 2);

    uint32_t g = 0;
    // The reverse lookup gives the guest address as it was registered, top bits included:
    // 0x81003000 plus 5.
    ASSERT_TRUE(guest_window_from_host(buf[3] + 5, &g));
    EXPECT_EQ(g, 0x81003005u);
    EXPECT_FALSE(guest_window_from_host(buf[16], &g));
    EXPECT_EQ(psx_guest_ptr(0x01003005), buf[3] + 5) << "windows alias through every mirror";

    EXPECT_EQ(guest_window_remove(0x12345678), GUEST_WINDOW_MAX);
    // The table outlives the test, so windows left here would take slots from later tests and
    // point at these buffers.
    for (int i = 1; i < GUEST_WINDOW_MAX; i++) guest_window_remove(0x81000000 + 0x1000 * i);
    EXPECT_EQ(guest_window_remove(0x80700000), 0);
    EXPECT_EQ(psx_guest_ptr(0x80700000), nullptr);
}

TEST(Vstream, FieldsHandlesAndBinding)
{
    // A field of 0x8000 or more is an address, and a second argument of 1 doubles it. Smaller
    // fields are handles that must be bound first.
    EXPECT_EQ(vstream_resolve_field(0x8000, 0), 0x8000u);
    EXPECT_EQ(vstream_resolve_field(0x8000, 1), 0x10000u);
    // These two take a whole frame word and find the field from bit 11 up.
    EXPECT_EQ(psx_runtime_vstream_moby(0x8000u << 11), 0x8000u);
    EXPECT_EQ(psx_runtime_vstream_halved(0x8000u << 11), 0x10000u);
    ASSERT_EQ(vstream_bind_handle(5, 0x80700100), 1);
    EXPECT_EQ(vstream_resolve_field(5, 0), 0x80700100u);
    // A bound handle gives its address as it is; the doubling does not apply.
    EXPECT_EQ(vstream_resolve_field(5, 1), 0x80700100u);
    EXPECT_EQ(vstream_resolve_field(6, 0), 0u);
    uint64_t st[4];
    vstream_stats(st);
    // Holds only if no earlier lookup in this process met an unbound handle. The death test's
    // lookup does not count, because it runs in a child process.
    EXPECT_EQ(st[3], 6u) << "first unbound field";
    EXPECT_GE(st[2], 1u);

    EXPECT_EQ(vstream_bind_handle(7, 0x80700200), 1);
    // A handle keeps its first address: another one is refused, while repeating the same one
    // succeeds. Handle 0, a handle of 0x8000 and address 0 are refused too, which lets 0 mean
    // "none" in the lookups.
    EXPECT_EQ(vstream_bind_handle(7, 0x80700300), 0);
    EXPECT_EQ(vstream_bind_handle(7, 0x80700200), 1);
    EXPECT_EQ(vstream_bind_handle(0, 0x80700200), 0);
    EXPECT_EQ(vstream_bind_handle(0x8000, 0x80700200), 0);
    EXPECT_EQ(vstream_bind_handle(8, 0), 0);
    EXPECT_EQ(vstream_find_handle(0x80700200), 7u);
    EXPECT_EQ(vstream_find_handle(0), 0u);
    EXPECT_EQ(vstream_handle_address(7), 0x80700200u);

    uint8_t *host;
    uint32_t left;
    // 0x10000 is above the handle bound, so it is taken as a RAM address; the bytes left run to
    // the end of RAM, 0x200000 - 0x10000 = 0x1F0000.
    EXPECT_EQ(vstream_resolve_pointer(0x10000, 0, &host, &left), 0x10000u);
    EXPECT_EQ(host, psx_ram_base() + 0x10000);
    EXPECT_EQ(left, PSX_RAM_BYTES - 0x10000);
}

TEST(VstreamDeathTest, FatalSwitchAbortsOnAnUnboundHandle)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in a child process, so the variable and the fatal switch do not reach the
    // other tests. The reread must come between setenv and the lookup for the new value to count.
    EXPECT_DEATH(
        {
            setenv("TINDREL_VSTREAM_FATAL", "1", 1);
            env_switches_reread();
            vstream_resolve_field(0x7FFE, 0);
        },
        "frame word field 0x7ffe is below the handle bound");
}

TEST(Vstream, HudObjectRange)
{
    // A range that starts at 0 contains nothing, not even 0 itself.
    guest_hud_object_range_set(0, 0x100);
    EXPECT_FALSE(guest_hud_object_contains(0));
    guest_hud_object_range_set(0x80077FEC, 0x8007840C);
    EXPECT_TRUE(guest_hud_object_contains(0x80077FEC));
    // The end address is outside the range.
    EXPECT_FALSE(guest_hud_object_contains(0x8007840C));
    EXPECT_TRUE(guest_hud_static_object_contains(0x80078000));
}

} // namespace
