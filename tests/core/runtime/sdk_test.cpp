// The sound, pad, card and C-library replacements as compiled code calls them: arguments in
// a0..a3 and on the guest stack, results in v0, guest memory touched only where it is mapped.
#include "core/runtime/memcard.h"
#include "core/runtime/memory.h"
#include "core/runtime/refcore_sound_pads.h"
#include "core/runtime/sdk.h"
#include "recomp/src/psx_runtime.h"
#include "refcore/refx_pad.h"
#include "refcore/refx_spu.h"
#include "refcore/refx_xa.h"
#include "tests/support/test_env.h"
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// With RAM ending at 0x80200000, 4096 bytes lie above this stack pointer. Stack arguments start at
// SP + 16, well below the blocks at 0x801FFFC0 and up that the end-of-RAM cases use.
const uint32_t SP = 0x801FF000;
// Guest scratch areas of the tests.
const uint32_t FMT = 0x80100000, STR = 0x80101000, DST = 0x80102000;

// Each test loads guest registers and memory, calls a replacement directly and reads the answer
// from gpr[2], which is v0.
class Sdk : public testing::Test {
protected:
    CPUState *cpu = psx_cpu_context();
    void SetUp() override
    {
        // The back ends are installed before sdk_reset, and the stack pointer is written last so
        // that neither reset can replace it.
        sdk_spu_set_ops(refcore_spu_ops());
        sdk_pad_set_ops(refcore_pad_ops());
        psx_cpu_reset(cpu);
        sdk_reset();
        cpu->gpr[29] = SP;
    }
    // Keeps the low 21 bits of the address and checks nothing: 0x00300000 would land on the same
    // byte as FMT. Use it only with addresses inside the 2 MB of RAM.
    uint8_t *ram(uint32_t addr) { return psx_ram_base() + (addr & 0x1FFFFF); }
    void put_str(uint32_t addr, const char *s) { memcpy(ram(addr), s, strlen(s) + 1); }
    // Arguments from index 0 on: a0..a3, then the stack words from sp + 16.
    void args(const std::vector<uint32_t> &words)
    {
        // Word 4 goes to SP + 16, since the first four stack slots belong to a0..a3 and stay
        // unwritten here. Registers beyond the given words keep their earlier values.
        for (size_t i = 0; i < words.size(); i++) {
            if (i < 4)
                cpu->gpr[4 + i] = words[i];
            else
                psx_write32(cpu, SP + 4 * (uint32_t)i, words[i]);
        }
    }
    std::string guest_str(uint32_t addr) { return (const char *)ram(addr); }
};

TEST_F(Sdk, SprintfFormatsFromRegistersAndTheStack)
{
    const uint32_t S_ABC = STR, S_AB = STR + 16;
    put_str(S_ABC, "abc");
    put_str(S_AB, "ab");
    // The values in rest follow DST and FMT, so the first two travel in a2 and a3 and the third is
    // read from SP + 16. In the first row, precision 2 cuts "abc" to "ab" and width 5 pads it with
    // three spaces. Unknown conversions come out as written, the flags #, + and space have no
    // effect, and hhu does not narrow 300 to a byte. Null and unmapped strings print (null).
    const struct { const char *fmt; std::vector<uint32_t> rest; const char *want; } cases[] = {
        {"%5.2s|%-4d|%p", {S_ABC, 7, 0x1234}, "   ab|7   |0x1234"},
        {"%d %u %x %X %c %%", {(uint32_t)-5, 4000000000u, 0xBEEF, 0xBEEF, 'Q'},
         "-5 4000000000 beef BEEF Q %"},
        {"%d,%d,%d,%d,%d,%d", {1, 2, 3, 4, 5, 6}, "1,2,3,4,5,6"},
        {"%08X|%-6s|%s", {0xABC, S_AB, 0}, "00000ABC|ab    |(null)"},
        {"%s|%s", {0x00300000, 0x1F800400}, "(null)|(null)"},
        {"%05d|%-5x|%o|%i", {(uint32_t)-42, 0xA, 8, (uint32_t)0x80000000},
         "-0042|a    |10|-2147483648"},
        {"%.3d|%.0d|%3c|%ld|%hhu", {7, 0, 'z', 12, 300}, "007||  z|12|300"},
        {"%n %q %", {}, "%n %q %"},
        {"%#x %+d % d", {255, 3, 4}, "ff 3 4"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fmt);
        put_str(FMT, c.fmt);
        std::vector<uint32_t> a = {DST, FMT};
        a.insert(a.end(), c.rest.begin(), c.rest.end());
        args(a);
        psyq_sprintf(cpu);
        EXPECT_EQ(guest_str(DST), c.want);
        // The count in v0 leaves out the terminator.
        EXPECT_EQ(cpu->gpr[2], strlen(c.want));
    }
}

TEST_F(Sdk, SprintfStaysInsideItsBuffers)
{
    // A huge width is counted, not written past the 4096-byte limit.
    memset(ram(DST), 0x7E, 8192);
    put_str(FMT, "%999999d");
    args({DST, FMT, 5});
    psyq_sprintf(cpu);
    EXPECT_EQ(cpu->gpr[2], 999999u);
    // 4095 characters and the terminator fill the 4096 bytes exactly, so the 0x7E right behind
    // them must survive.
    EXPECT_EQ(strlen((const char *)ram(DST)), 4095u);
    EXPECT_EQ(ram(DST)[4096], 0x7E);

    // Widths beyond any int saturate instead of wrapping.
    put_str(FMT, "%99999999999999d|%4294967297d");
    // The second width is 2^32 + 1, which would become 1 if it wrapped at 32 bits. The total is
    // capped at the largest int as well.
    args({DST, FMT, 1, 2});
    psyq_sprintf(cpu);
    EXPECT_EQ(cpu->gpr[2], 0x7FFFFFFFu);

    // The destination near the end of RAM: the output is cut to what is mapped there.
    const uint32_t end_dst = 0x801FFFF8;
    put_str(FMT, "0123456789abcdef");
    // Eight bytes remain at this address: seven characters and the terminator fit, while v0 still
    // reports the full 16.
    args({end_dst, FMT});
    psyq_sprintf(cpu);
    EXPECT_EQ(cpu->gpr[2], 16u);
    // Both strings are built with an explicit length of 8 so that the terminator is part of the
    // comparison.
    EXPECT_EQ(std::string((const char *)ram(end_dst), 8), std::string("0123456\0", 8));

    // An unterminated string (and format) at the very end of RAM end there.
    memset(ram(0x801FFFF0), 'x', 16);
    put_str(FMT, "[%s]");
    args({DST, FMT, 0x801FFFF0});
    psyq_sprintf(cpu);
    EXPECT_EQ(guest_str(DST), "[" + std::string(16, 'x') + "]");
    args({DST, 0x801FFFF0});
    psyq_sprintf(cpu);
    EXPECT_EQ(guest_str(DST), std::string(16, 'x'));

    // A null destination is refused like an unmapped one. Presetting v0 to 99 shows that the 0 is
    // really written by the call.
    for (uint32_t dst : {0u, 0x00300000u}) {
        args({dst, FMT});
        cpu->gpr[2] = 99;
        psyq_sprintf(cpu);
        EXPECT_EQ(cpu->gpr[2], 0u);
    }
    args({DST, 0x00300000});
    psyq_sprintf(cpu);
    EXPECT_EQ(cpu->gpr[2], 0u) << "unmapped format";
}

TEST_F(Sdk, PrintfLogsTheLineAndReturnsItsLength)
{
    put_str(FMT, "demo: printf %d\n");
    // With no destination argument the format moves to a0 and the values start at a1.
    args({FMT, 42});
    testing::internal::CaptureStderr();
    psyq_printf(cpu);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(cpu->gpr[2], 16u);
    EXPECT_NE(err.find("psx-printf: demo: printf 42"), std::string::npos) << err;

    // Longer than the 512-byte line: cut, but counted whole.
    put_str(FMT, "%600d");
    args({FMT, 1});
    testing::internal::CaptureStderr();
    psyq_printf(cpu);
    // Ends the capture and drops the text; only the count matters here.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(cpu->gpr[2], 600u);
}

TEST_F(Sdk, MemcpyAndStrlenStopAtTheEndOfTheirRegion)
{
    put_str(STR, "hello");
    args({STR});
    psyq_strlen(cpu);
    EXPECT_EQ(cpu->gpr[2], 5u);
    memset(ram(0x801FFFF0), 'y', 16);
    args({0x801FFFF0});
    psyq_strlen(cpu);
    EXPECT_EQ(cpu->gpr[2], 16u);
    args({0x00300000});
    psyq_strlen(cpu);
    EXPECT_EQ(cpu->gpr[2], 0u);

    // Six bytes include the terminator, which the string comparison below relies on.
    args({DST, STR, 6});
    psyq_memcpy(cpu);
    EXPECT_EQ(cpu->gpr[2], DST);
    EXPECT_EQ(guest_str(DST), "hello");
    // Source and destination both run off the end of RAM: cut, nothing beyond touched.
    memset(ram(0x801FFFF8), 0, 8);
    // Only 8 of the 0x1000 bytes fit. The first six are compared because they are the ones known
    // from "hello" and its terminator.
    args({0x801FFFF8, STR, 0x1000});
    psyq_memcpy(cpu);
    EXPECT_EQ(memcmp(ram(0x801FFFF8), "hello\0", 6), 0);
    args({DST, 0x801FFFFC, 0x1000});
    psyq_memcpy(cpu);
    EXPECT_EQ(cpu->gpr[2], DST);
    args({0x00300000, STR, 4});
    psyq_memcpy(cpu);
    // The destination comes back in v0 even when nothing could be copied to it.
    EXPECT_EQ(cpu->gpr[2], 0x00300000u);
}

TEST_F(Sdk, RandKeepsTheGamesSeedWord)
{
    args({1});
    psyq_srand(cpu);
    EXPECT_EQ(psx_read32(cpu, 0x80075AC0), 1u);
    psyq_rand(cpu);
    // The new seed is 1 * 1103515245 + 12345 = 1103527590, and the result is its bits 16 to 30:
    // 1103527590 >> 16 = 16838. The seed stays in guest memory, where the next call finds it.
    EXPECT_EQ(cpu->gpr[2], 16838u);
    EXPECT_EQ(psx_read32(cpu, 0x80075AC0), 1103527590u);
}

TEST_F(Sdk, MainSetsTheStartupFlagAndLeavesItsFrame)
{
    cpu->gpr[31] = 0x80010ABC;
    psyq___main(cpu);
    EXPECT_EQ(psx_read32(cpu, 0x800730BC), 1u);
    // The return address is stored at offset 12 of a 16-byte frame below SP, so the stack memory
    // ends up as the guest routine would leave it.
    EXPECT_EQ(psx_read32(cpu, SP - 16 + 12), 0x80010ABCu);
    psx_write32(cpu, 0x800730BC, 5);
    psyq___main(cpu);
    // A flag that is already nonzero is kept, not set to 1 again.
    EXPECT_EQ(psx_read32(cpu, 0x800730BC), 5u);
}

TEST_F(Sdk, CommonAttrScalesMasterAndCdVolume)
{
    const uint32_t ATTR = 0x80103000;
    // Mask bits 0 and 1 select the master volumes, bits 6 and 7 the CD volumes; an unselected
    // factor stays 1. Each factor is the mean of left and right, over 0x4000 for master and 0x8000
    // for CD. A negative master volume counts as 0: -5 and 0x4000 give (0 + 16384) / 2 / 16384 =
    // 0.5.
    const struct { uint32_t mask; int16_t ml, mr, cl, cr; float master, cd; } cases[] = {
        {3, 0x3FFF, 0x3FFF, 0, 0, 16383.0f / 16384.0f, 1.0f},
        {3, -5, 0x4000, 0, 0, 0.5f, 1.0f},
        {0xC0, 0, 0, 0x7FFF, 0x7FFF, 1.0f, 32767.0f / 32768.0f},
        {0x04, 0x100, 0x100, 0x100, 0x100, 1.0f, 1.0f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "mask " << c.mask << " master " << c.ml << "," << c.mr);
        // Without this reset the 0.5 from the second row would still be in force in the third,
        // which expects 1.
        sdk_reset();
        psx_write32(cpu, ATTR, c.mask);
        psx_write16(cpu, ATTR + 4, (uint16_t)c.ml);
        psx_write16(cpu, ATTR + 6, (uint16_t)c.mr);
        psx_write16(cpu, ATTR + 16, (uint16_t)c.cl);
        psx_write16(cpu, ATTR + 18, (uint16_t)c.cr);
        args({ATTR});
        psyq_SpuSetCommonAttr(cpu);
        float master, cd;
        sdk_spu_volume_factors(&master, &cd);
        EXPECT_FLOAT_EQ(master, c.master);
        EXPECT_FLOAT_EQ(cd, c.cd);
    }
}

TEST_F(Sdk, SpuTransfersReadBackWhatWasWritten)
{
    // 0x1010 and 0x200000 are both accepted, while one below the first and one above the second
    // are refused with 0.
    const struct { uint32_t addr, ok; } starts[] = {
        {0x1010, 1}, {0x100, 0}, {0x100F, 0}, {0x200000, 1}, {0x200001, 0}};
    for (const auto &s : starts) {
        args({s.addr});
        psyq_SpuSetTransferStartAddr(cpu);
        EXPECT_EQ(cpu->gpr[2], s.ok) << std::hex << s.addr;
    }
    // The factor 7 is odd, so all 256 bytes differ and a shifted block cannot compare equal.
    for (int i = 0; i < 256; i++) ram(STR)[i] = (uint8_t)(i * 7 + 3);
    psyq_SpuInit(cpu);
    args({0x1010});
    psyq_SpuSetTransferStartAddr(cpu);
    args({STR, 256});
    psyq_SpuWrite(cpu);
    EXPECT_EQ(cpu->gpr[2], 256u);
    // A transfer moves the address on by its size, 0x1010 + 0x100 = 0x1110, so it has to be set
    // again before reading back.
    EXPECT_EQ(sdk_spu_transfer_address(), 0x1110u);
    args({1});
    psyq_SpuIsTransferCompleted(cpu);
    EXPECT_EQ(cpu->gpr[2], 1u);
    args({0x1010});
    psyq_SpuSetTransferStartAddr(cpu);
    args({DST, 256});
    psyq_SpuRead(cpu);
    EXPECT_EQ(cpu->gpr[2], 256u);
    EXPECT_EQ(memcmp(ram(DST), ram(STR), 256), 0);

    // A read into a buffer at the end of RAM fills only what is there.
    args({0x1010});
    psyq_SpuSetTransferStartAddr(cpu);
    args({0x801FFFF0, 256});
    psyq_SpuRead(cpu);
    // The count returned is the clipped one, unlike sprintf, which reports the full length.
    EXPECT_EQ(cpu->gpr[2], 16u);
    EXPECT_EQ(memcmp(ram(0x801FFFF0), ram(STR), 16), 0);
}

TEST_F(Sdk, SpuVoiceVolumesAndKeys)
{
    psyq_SpuInit(cpu);
    args({0, 0x1234, 0x0567});
    psyq_SpuSetVoiceVolume(cpu);
    args({0, DST, DST + 2});
    psyq_SpuGetVoiceVolume(cpu);
    EXPECT_EQ(psx_read16(cpu, DST), 0x1234u);
    EXPECT_EQ(psx_read16(cpu, DST + 2), 0x0567u);
    // The mask 0x5 keys on voices 0 and 2.
    args({1, 0x5});
    psyq_SpuSetKey(cpu);
    // The status query wants exactly one voice bit. Two bits at once (5) or a bit past the 24
    // voices give 0.
    const struct { uint32_t bit, status; } keys[] = {{1, 1}, {2, 0}, {4, 1}, {5, 0}, {1u << 24, 0}};
    for (const auto &k : keys) {
        args({k.bit});
        psyq_SpuGetKeyStatus(cpu);
        EXPECT_EQ(cpu->gpr[2], k.status) << k.bit;
    }
    args({DST});
    psyq_SpuGetAllKeysStatus(cpu);
    EXPECT_EQ(ram(DST)[0], 1);
    EXPECT_EQ(ram(DST)[1], 0);
    EXPECT_EQ(ram(DST)[2], 1);
    // Key off releases; release rate 0 lowers the level to 0 within a sample.
    args({0, 1});
    psyq_SpuSetKey(cpu);
    args({1});
    psyq_SpuGetKeyStatus(cpu);
    // Status 2 means released but still sounding; it drops to 0 once the level has reached 0.
    EXPECT_EQ(cpu->gpr[2], 2u);
    sdk_spu_tick(1);
    // a0 still holds voice bit 1 from the query before the tick.
    psyq_SpuGetKeyStatus(cpu);
    EXPECT_EQ(cpu->gpr[2], 0u);

    // The mute switch reaches RefCore's.
    EXPECT_EQ(sdk_spu_set_mute(1), 0);
    // The call returns the previous setting, so a 1 here shows that both functions work on the
    // same switch.
    EXPECT_EQ(RefX_SPU_SetMute(1), 1);
    EXPECT_EQ(sdk_spu_set_mute(0), 1);
}

// A main-mode switch takes seven polled VBLs: the pad refuses another one meanwhile and reads
// as changing mode after the first of them.
TEST_F(Sdk, PadModeSwitchCountsDown)
{
    psyq_PadSetMainMode(cpu);
    EXPECT_EQ(cpu->gpr[2], 1u);
    // Row i holds the state seen after i VBLs, the answer to a mode switch tried then, and whether
    // the next VBL polls the pad. The last row is only checked for its state, as the countdown has
    // ended by then.
    const struct { uint32_t set_mode, state; int polled; } vbls[] = {
        {0, 6, 1}, {0, 5, 1}, {0, 5, 0}, {0, 5, 0}, {0, 5, 0}, {0, 5, 1}, {0, 5, 1}, {1, 6, 1},
    };
    for (size_t i = 0; i < sizeof vbls / sizeof *vbls; i++) {
        SCOPED_TRACE(testing::Message() << "after " << i << " VBLs");
        args({0});
        psyq_PadGetState(cpu);
        EXPECT_EQ(cpu->gpr[2], vbls[i].state);
        if (i + 1 < sizeof vbls / sizeof *vbls) {
            // These refused requests must not restart the countdown, or the state would never
            // return to 6 in the last row.
            args({0, 1, 0});
            psyq_PadSetMainMode(cpu);
            EXPECT_EQ(cpu->gpr[2], vbls[i].set_mode);
            EXPECT_EQ(sdk_pad_countdown_vbl(), vbls[i].polled);
        }
    }
    args({0, 1, 0});
    psyq_PadSetMainMode(cpu);
    EXPECT_EQ(cpu->gpr[2], 1u) << "the countdown has run out";
    uint32_t c, s;
    sdk_pad_countdown_get(&c, &s);
    EXPECT_EQ(c, 7u);
    EXPECT_EQ(s, 7u);
    args({0x10});
    // Clearing the countdown removes the switch just started, so the 0 below comes from the empty
    // port alone.
    sdk_pad_countdown_set(0, 0);
    psyq_PadGetState(cpu);
    EXPECT_EQ(cpu->gpr[2], 0u) << "port 1 has no pad";
}

TEST_F(Sdk, PadInitDirectRegistersTheBuffersAndMirrorsTheLibrary)
{
    const uint32_t P1 = 0x80104000, P2 = 0x80104040;
    args({P1, P2});
    psyq_PadInitDirect(cpu);
    EXPECT_EQ(sdk_pad_buffer_address(), P1);
    // The buffer starts out as a valid idle report: status 0, analog pad type 0x73, no buttons
    // pressed (the bits are active low) and both sticks centred at 0x80.
    EXPECT_EQ(ram(P1)[0], 0x00);
    EXPECT_EQ(ram(P1)[1], 0x73);
    EXPECT_EQ(psx_read16(cpu, P1 + 2), 0xFFFFu);
    EXPECT_EQ(psx_read32(cpu, P1 + 4), 0x80808080u);
    EXPECT_EQ(ram(P2)[0], 0xFF) << "no pad in port 1";
    // The library's own variables in guest memory are filled in too, here with the two buffer
    // addresses.
    EXPECT_EQ(psx_read32(cpu, 0x80075D18 + 4 * 12), P1);
    EXPECT_EQ(psx_read32(cpu, 0x80075E38), P2);
    EXPECT_EQ(psx_read32(cpu, 0x800751BC), 0x8006B1D8u);
    EXPECT_EQ(psx_read32(cpu, 0x80075D18 + 4 * 24), 0x00FFFFFFu);
}

TEST_F(Sdk, MemCardCallsTakeGuestNamesBuffersAndSyncWords)
{
    memcard_reset();
    memcard_set_dir(test_make_dir("cards").c_str());
    const uint32_t NAME = STR, BUF = DST, CMD = 0x80105000, RES = 0x80105004;
    put_str(NAME, "BASCUS-00000TDTEST");
    psyq_MemCardInit(cpu);
    EXPECT_EQ(psx_read8(cpu, 0x800749E0), 5u);
    args({0});
    psyq_MemCardExist(cpu);
    EXPECT_EQ(cpu->gpr[2], 1u);
    // Presetting the word to all ones shows that the sync call really writes it.
    psx_write32(cpu, CMD, 0xFFFFFFFF);
    args({0, CMD, RES});
    psyq_MemCardSync(cpu);
    EXPECT_EQ(psx_read32(cpu, CMD), 1u);
    EXPECT_EQ(psx_read32(cpu, RES), 3u);
    args({0, NAME, 1});
    psyq_MemCardCreateFile(cpu);
    EXPECT_EQ(cpu->gpr[2], 0u);
    for (int i = 0; i < 128; i++) ram(BUF)[i] = (uint8_t)i;
    args({0, NAME, BUF, 0, 128}); // the byte count is the fifth word, on the stack
    psyq_MemCardWriteFile(cpu);
    EXPECT_EQ(cpu->gpr[2], 0u);
    // The buffer is cleared so that the bytes checked below can only come from the card.
    memset(ram(BUF), 0, 128);
    args({0, NAME, BUF, 0, 128});
    psyq_MemCardReadFile(cpu);
    EXPECT_EQ(cpu->gpr[2], 0u);
    EXPECT_EQ(ram(BUF)[127], 127);
    // A buffer that RAM does not hold whole is refused, as is an unmapped one.
    args({0, NAME, 0x801FFFC0, 0, 128});
    psyq_MemCardReadFile(cpu);
    EXPECT_EQ(cpu->gpr[2], 5u);
    args({0, NAME, 0x00300000, 0, 16});
    psyq_MemCardWriteFile(cpu);
    EXPECT_EQ(cpu->gpr[2], 5u);
    args({0, 0, 0});
    psyq_MemCardSync(cpu); // no words to write: only the answer
    EXPECT_EQ(cpu->gpr[2], 1u);
}

} // namespace
