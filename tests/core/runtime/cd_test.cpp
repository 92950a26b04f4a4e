// The CD-ROM replacements over an in-memory raw image: reads into guest memory and where they
// may land, the game's CD state block, commands and their refusals, music streams, GetlocP,
// the spin guard, the load delay and a scheduled read (through a schedule double), and the
// controller registers with their table and replay.
#include "core/host/base/env_switches.h"
#include "core/runtime/cd.h"
#include "core/runtime/dispatch.h"
#include "core/runtime/memory.h"
#include "core/runtime/vbl.h"
#include "refcore/refx_cd.h"
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The module's overlay switch: the test has no module, so it records the magics.
std::vector<uint32_t> s_overlay_magics;
void record_overlay(uint32_t magic)
{
    s_overlay_magics.push_back(magic);
}
const CdOverlayOps OVERLAYS = {record_overlay};

constexpr int RAW = CD_RAW_SECTOR_BYTES;
constexpr int FRAMES = 200;
// The tests read single bytes of this block: 12 for the drive status, 24 to 26 for the last
// position parameters, 28 for the mode and 29 for the last command. block() adds these offsets to
// the base.
constexpr uint32_t BLOCK = 0x80074E38u; // the game's CD library state
constexpr uint32_t PARAM = 0x80010000u; // a guest parameter buffer
constexpr uint32_t RESULT = 0x80010010u;
constexpr uint32_t CALLBACK = 0x80030000u; // the guest read callback
constexpr uint32_t BUF = 0x80040000u;

// Packs two decimal digits into one byte, tens in the high nibble: 42 gives 4 << 4 | 2 = 0x42. The
// argument has to lie in 0 to 99 for the result to be valid BCD.
uint8_t bcd(int v)
{
    return (uint8_t)((v / 10) << 4 | (v % 10));
}
// The byte wraps at 256. 13 is odd and the image has 200 sectors, so two sectors never share a
// byte at the same offset, and a read that lands the wrong sector shows up at its first byte.
uint8_t pattern(int sector, int i)
{
    return (uint8_t)(sector * 13 + i * 3);
}

// Built on the first call and kept for the whole process, so the pointer SetUp hands to the
// reference layer stays valid through the last test. Tests share this one copy and must not write
// to it.
std::vector<uint8_t> &image()
{
    static std::vector<uint8_t> img = [] {
        std::vector<uint8_t> v((size_t)FRAMES * RAW);
        // The pattern covers the raw sector from byte 0, so the 24 bytes before the user data hold
        // no real sync or header. A read that starts at a wrong offset inside the sector returns
        // different bytes and fails holds().
        for (int s = 0; s < FRAMES; s++)
            for (int i = 0; i < RAW; i++)
                v[(size_t)s * RAW + i] = pattern(s, i);
        return v;
    }();
    return img;
}

constexpr uint32_t DMA3_HANDLER = 0x80030100u; // the guest handler of DMA channel 3

std::vector<uint32_t> s_callbacks; // a0 of each run of the read callback
// Has its own equality so that whole vectors of runs can be compared at once, which checks the
// order of the handlers as well as their arguments.
struct GuestRun {
    uint32_t addr, a0;
    bool operator==(const GuestRun &o) const { return addr == o.addr && a0 == o.a0; }
};
std::vector<GuestRun> s_runs; // every guest handler run, in order
// Stands in for the compiled module: 1 tells the dispatcher that the address has a body, 0 that it
// has none. A run of the read callback goes into both lists, while the DMA handler appears in
// s_runs alone, so tests that count callbacks are not disturbed by it.
int test_dispatch(CPUState *cpu, uint32_t addr)
{
    if (addr != CALLBACK && addr != DMA3_HANDLER) return 0;
    s_runs.push_back({addr, cpu->gpr[4]});
    if (addr == CALLBACK) s_callbacks.push_back(cpu->gpr[4]);
    return 1;
}
const RecompModuleDescriptor TEST_MODULE = {1, "fnv1a-0000000000000000-O2", "", test_dispatch};

// The runtime under test is global state, so SetUp brings the scheduler, controller, hooks,
// schedule ops and recorders back to a known start before each test. It does not touch the image's
// read observer: a test that sets one has to clear it itself, or later reads of sector 101 and
// beyond would fail.
class Cd : public testing::Test {
  protected:
    CPUState *cpu = psx_cpu_context();
    void SetUp() override
    {
        ASSERT_EQ(tindrel_recomp_register(&TEST_MODULE), 0);
        psx_cpu_reset(cpu);
        psx_vbl_reset();
        cdsched_reset();
        cdrom_reset();
        cd_game_hooks_set(game_cd_hooks());
        cd_schedule_set_ops(nullptr);
        cd_overlay_set_ops(&OVERLAYS);
        cdsched_set_load_delay(0);
        *cd_thunk() = CdThunk{};
        s_callbacks.clear();
        s_runs.clear();
        s_overlay_magics.clear();
        RefX_CDFS_Init_Mem(image().data(), image().size(), 0, 0);
        ASSERT_EQ(call(psyq_CdInit), 1u);
        call(psyq_CdReadCallback, CALLBACK);
    }
    // Follows the MIPS calling convention: registers 4 to 6 carry the first three arguments and
    // register 2 the result. The defaults write zero to arguments left out, so nothing from an
    // earlier call is passed on by accident.
    uint32_t call(void (*fn)(CPUState *), uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0)
    {
        cpu->gpr[4] = a0, cpu->gpr[5] = a1, cpu->gpr[6] = a2;
        fn(cpu);
        return cpu->gpr[2];
    }
    uint8_t block(uint32_t n) { return (uint8_t)psx_read8(cpu, BLOCK + n); }
    // Writes the three bytes as given, without converting or checking them, which lets a test pass
    // positions that are not BCD.
    void put_pos(uint8_t m, uint8_t s, uint8_t f)
    {
        psx_write8(cpu, PARAM, m), psx_write8(cpu, PARAM + 1, s), psx_write8(cpu, PARAM + 2, f);
        psx_write8(cpu, PARAM + 3, 0);
    }
    // A disc position counts from two seconds before sector 0, hence 150 more frames at 75 a
    // second. Sector 30 gives n = 180: 180 / 4500 = 0 minutes, 180 / 75 = 2 seconds, 180 % 75 = 30
    // frames, written as 00:02:30.
    void put_sector(int sector)
    {
        const int n = sector + 150;
        put_pos(bcd(n / 4500), bcd(n / 75 % 60), bcd(n % 75));
    }
    // Returns 1 when the position is accepted and 0 when it is refused. It leaves the position at
    // PARAM, over whatever an earlier command put there.
    uint32_t setloc(int sector)
    {
        put_sector(sector);
        return call(psyq_CdControl, 0x02, PARAM, RESULT);
    }
    // The parameter shares PARAM with the position, so this overwrites the minute byte. A test
    // that needs both sends this command first and calls put_sector afterwards.
    uint32_t command(uint8_t c, uint8_t param)
    {
        psx_write8(cpu, PARAM, param);
        return call(psyq_CdControl, c, PARAM, RESULT);
    }
    // 1 when `bytes` bytes of guest memory at addr hold sectors from `sector` on.
    bool holds(uint32_t addr, int sector, uint32_t bytes)
    {
        // User data starts 24 bytes into a raw sector and is 2048 bytes long, so guest byte 2048
        // of a read from sector 16 is compared with pattern(17, 24). With zero bytes the loop does
        // not run and the answer is true, which suits cases where nothing may land.
        for (uint32_t i = 0; i < bytes; i++)
            if (psx_read8(cpu, addr + i) != pattern(sector + (int)(i / 2048), 24 + (int)(i % 2048)))
                return false;
        return true;
    }
};

TEST_F(Cd, ReadWithoutAScheduleCompletesInsideCdRead)
{
    ASSERT_EQ(setloc(16), 1u);
    // Mode 0x80 asks for double speed. No schedule and no load delay are set, so data, callback
    // and status are in place when the call returns, and the checks below need no VBL tick.
    EXPECT_EQ(call(psyq_CdRead, 2, BUF, 0x80), 1u);
    EXPECT_TRUE(holds(BUF, 16, 4096));
    EXPECT_EQ(s_callbacks, std::vector<uint32_t>{2});
    EXPECT_EQ(block(12), 0x02);
    EXPECT_EQ(block(29), 0x09);
    // 0x80 from the caller with 0x20 added gives 0xA0.
    EXPECT_EQ(block(28), 0xA0) << "the read's mode with the size bit";
    EXPECT_EQ(call(psyq_CdLastCom), 9u);
    EXPECT_EQ(CdLastCom(), 9) << "the reference layer's word follows";
    // Registering a callback returns the one it replaces, here the address SetUp registered.
    EXPECT_EQ(call(psyq_CdReadCallback, 0), CALLBACK);
}

// The image lost everything from inside sector 101 on (it was cut under the game).
int lost_from_101(int64_t, int64_t end, uint64_t, uint64_t)
{
    // Sector 100 ends at byte 101 * RAW, below the limit, and still reads. Sector 101 ends a full
    // raw sector later and fails with -1. So a two-sector read from 100 fails, while one from 99
    // succeeds.
    return end > (int64_t)101 * RAW + 7 ? -1 : 0;
}

// The CD-ROM DMA channel's handler runs with a0 = 3 once per completed read, after the read
// callback: inside CdRead for an immediate read, at the completing VBL for a deferred one, and
// never for a read the image fails.
TEST_F(Cd, CompletedReadRunsTheDmaChannel3HandlerAfterTheReadCallback)
{
    psx_dma_callbacks()[PSX_DMA_CHANNEL_CDROM] = DMA3_HANDLER;
    const std::vector<GuestRun> completion = {{CALLBACK, 2}, {DMA3_HANDLER, 3}};
    ASSERT_EQ(setloc(16), 1u);
    ASSERT_EQ(call(psyq_CdRead, 1, BUF, 0x80), 1u);
    EXPECT_EQ(s_runs, completion);

    CdGameHooks hooks = *cd_game_hooks();
    hooks.load_in_progress = [] { return 1; };
    hooks.load_cap = [] { return 2u; };
    cd_game_hooks_set(&hooks);
    // The allowance of 10 VBLs is capped at 2 for one read, so the read stays pending after the
    // first tick and completes on the second.
    cdsched_set_load_delay(10);
    s_runs.clear();
    ASSERT_EQ(setloc(20), 1u);
    ASSERT_EQ(call(psyq_CdRead, 1, BUF, 0x80), 1u);
    cd_vbl_tick(cpu, 1);
    EXPECT_TRUE(s_runs.empty()) << "the deferred read still owes a VBL";
    cd_vbl_tick(cpu, 1);
    EXPECT_EQ(s_runs, completion);

    cd_game_hooks_set(game_cd_hooks());
    s_runs.clear();
    RefX_CDFS_SetReadObserver(lost_from_101);
    ASSERT_EQ(setloc(100), 1u);
    call(psyq_CdRead, 2, BUF, 0x80);
    // Cleared before the check because SetUp leaves the observer alone.
    RefX_CDFS_SetReadObserver(nullptr);
    EXPECT_EQ(s_runs, (std::vector<GuestRun>{{CALLBACK, 5}})) << "a failed read moved no data";
}

TEST_F(Cd, ReadIntoTheOverlayWindowActivatesItsOverlay)
{
    ASSERT_EQ(setloc(40), 1u);
    call(psyq_CdRead, 1, 0x8007AA38u, 0x80);
    ASSERT_EQ(s_overlay_magics.size(), 1u);
    uint32_t magic;
    // The expected magic is the first word of sector 40's user data, in host byte order. memcpy
    // avoids a misaligned load from the byte vector.
    memcpy(&magic, &image()[40 * RAW + 24], 4);
    EXPECT_EQ(s_overlay_magics[0], magic);
    ASSERT_EQ(setloc(40), 1u);
    // One word past the load address: the read goes through, but the switch must not run a second
    // time, so the count stays at 1.
    call(psyq_CdRead, 1, 0x8007AA3Cu, 0x80);
    EXPECT_EQ(s_overlay_magics.size(), 1u) << "only a read at the load address itself";
}

TEST_F(Cd, ReadsLandOnlyWhereTheBufferHasRoom)
{
    // A read that does not fit its buffer is still accepted and completes; the part without room
    // is dropped. From 0x801FF800 there are 0x800 bytes to the end of RAM, so one of two sectors
    // lands; from 0x1F800300 there are 0x100 left in the scratchpad. A bad count is refused
    // outright: from sector 10, 191 sectors would need sector 200, and the last is 199.
    const struct {
        const char *what;
        uint32_t buf;
        int32_t sectors;
        uint32_t v0;
        uint32_t landed; // bytes of sector data at buf
    } cases[] = {
        {"crossing the end of RAM", 0x801FF800u, 2, 1, 2048},
        {"ending exactly at the end of RAM", 0x801FF000u, 2, 1, 4096},
        {"into the scratchpad", 0x1F800000u, 1, 1, 1024},
        {"crossing the scratchpad's end", 0x1F800300u, 1, 1, 256},
        {"to an unmapped buffer", 0x1F000000u, 1, 1, 0},
        {"of no sectors", BUF, 0, 0, 0},
        {"of a negative count", BUF, -1, 0, 0},
        {"running past the image", BUF, FRAMES - 10 + 1, 0, 0},
        {"of 2^31 - 1 sectors", BUF, 0x7FFFFFFF, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        psx_cpu_reset(cpu);
        call(psyq_CdReadCallback, CALLBACK);
        s_callbacks.clear();
        // A known fill makes a stray write visible: data running past the end of RAM or landing
        // before the buffer would change some of these bytes.
        memset(psx_scratchpad_base(), 0x5A, PSX_SCRATCHPAD_BYTES);
        ASSERT_EQ(setloc(10), 1u);
        // Planted after Setloc, so CdRead is the one call that could replace it before the check.
        psx_write8(cpu, BLOCK + 29, 0x77);
        EXPECT_EQ(call(psyq_CdRead, (uint32_t)c.sectors, c.buf, 0x80), c.v0);
        EXPECT_TRUE(holds(c.buf, 10, c.landed));
        EXPECT_EQ(s_callbacks.size(), c.v0 ? 1u : 0u);
        if (!c.v0) {
            EXPECT_EQ(block(29), 0x77) << "a refused read leaves the game's block alone";
        }
        // The mask drops the segment bits: 0x801FF800 becomes 0x001FF800, which is below the RAM
        // size.
        if ((c.buf & 0x1FFFFFFFu) < PSX_RAM_BYTES) {
            for (uint32_t i = 0; i < PSX_SCRATCHPAD_BYTES; i++)
                ASSERT_EQ(psx_scratchpad_base()[i], 0x5A) << "nothing spills past RAM";
        } else if (c.landed < PSX_SCRATCHPAD_BYTES) {
            // Where the buffer lies inside the scratchpad, the bytes before it must be untouched:
            // 0x300 of them for 0x1F800300. For the unmapped 0x1F000000 the subtraction wraps to a
            // huge value, and the second loop condition skips the check.
            const uint32_t off = (c.buf & 0x1FFFFFFFu) - PSX_SCRATCHPAD_BASE;
            for (uint32_t i = 0; i < off && off <= PSX_SCRATCHPAD_BYTES; i++)
                ASSERT_EQ(psx_scratchpad_base()[i], 0x5A);
        }
    }
}

TEST_F(Cd, PositionsOffTheDiscAreRefused)
{
    // 00:02:00 is frame 150 and so sector 0. 00:01:74 is frame 149, which would be sector -1. The
    // first sector after the image is 200, frame 350, or 00:04:50. In 0x1F the low digit is above
    // 9.
    const struct {
        const char *what;
        uint8_t m, s, f;
        uint32_t v0;
    } cases[] = {
        {"00:02:00", 0x00, 0x02, 0x00, 1},
        {"00:01:74, before the first sector", 0x00, 0x01, 0x74, 0},
        {"the sector after the image", bcd((FRAMES + 150) / 4500), bcd((FRAMES + 150) / 75 % 60),
         bcd((FRAMES + 150) % 75), 0},
        {"not BCD", 0x00, 0x02, 0x1F, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Sector 7 is a marker: a refused Setloc must leave it in place, while the accepted one
        // replaces it with 0.
        ASSERT_EQ(setloc(7), 1u);
        put_pos(c.m, c.s, c.f);
        EXPECT_EQ(call(psyq_CdControl, 0x02, PARAM, RESULT), c.v0);
        EXPECT_EQ(cd_thunk()->setloc_sector, c.v0 ? 0 : 7);
    }
}

TEST_F(Cd, ReadSIsMusicOnlyInRealTimeMode)
{
    // Bit 0x40 of Setmode is the real-time audio mode. With it set, the ReadS below starts music;
    // after the mode goes back to 0, the same command is a plain data stream.
    EXPECT_EQ(command(0x0E, 0x40), 1u);
    EXPECT_EQ(block(28), 0x40);
    put_sector(30);
    EXPECT_EQ(call(psyq_CdControl, 0x1B, PARAM, RESULT), 1u);
    EXPECT_EQ(cd_thunk()->music_start_sector, 30u);
    EXPECT_EQ(cd_thunk()->cd_streaming, 1u);
    EXPECT_EQ(block(24), 0x00);
    EXPECT_EQ(block(26), bcd(180 % 75)) << "ReadS parameters in the block";

    EXPECT_EQ(command(0x09, 0), 1u);
    EXPECT_EQ(cd_thunk()->cd_streaming, 0u);
    EXPECT_EQ(command(0x0E, 0x00), 1u);
    // The position has to be written again, because the two commands before it overwrote the first
    // byte at PARAM.
    put_sector(50);
    EXPECT_EQ(call(psyq_CdControl, 0x1B, PARAM, RESULT), 1u) << "the reference layer's answer";
    EXPECT_EQ(cd_thunk()->music_start_sector, 30u) << "a data stream starts no music";
    EXPECT_EQ(cd_thunk()->cd_streaming, 1u);
    EXPECT_EQ(RefX_CD_LocToSector(nullptr), 50);
}

TEST_F(Cd, GetlocPDuringMusicReportsTheStreamsPosition)
{
    command(0x0E, 0x40);
    // The VBL counter is set by hand and serves as the music's clock: the stream starts at 1000
    // and is asked for its position at 1100.
    tindrel_vbl.store(1000);
    put_sector(30);
    call(psyq_CdControl, 0x1B, PARAM, RESULT);
    EXPECT_EQ(call(psyq_CdControlF, 0x11, 0), 0u);
    tindrel_vbl.store(1100);
    EXPECT_EQ(call(psyq_CdSync, 1, RESULT), 2u);
    // 100 * 2.5025 is 250.25 and the fraction is dropped, so n = 430. That is 00:05:55, expected
    // as the BCD bytes 0x00, 0x05 and 0x55 at offsets 5 to 7 of the result.
    const int n = 30 + 250 + 150; // 100 VBLs at 2.5025 sectors each
    EXPECT_EQ(psx_read8(cpu, RESULT + 5), bcd(n / 4500));
    EXPECT_EQ(psx_read8(cpu, RESULT + 6), bcd(n / 75 % 60));
    EXPECT_EQ(psx_read8(cpu, RESULT + 7), bcd(n % 75));
}

TEST_F(Cd, SpinGuardEndsTheRunWithCodeThree)
{
    // The same limit in decimal, hexadecimal and octal: 0x3E8 = 1000 and 01750 = 512 + 448 + 40 =
    // 1000. The prefix has to choose the base.
    const char *limits[] = {"1000", "0x3E8", "01750"};
    for (const char *limit : limits) {
        SCOPED_TRACE(limit);
        // The block runs in a child process, so its environment and call count do not reach the
        // next round. Call 1000 must still pass and call 1001 must end the process; the exit(0) is
        // reached if the guard stays quiet, and then fails the test.
        EXPECT_EXIT(
            {
                setenv("TINDREL_PSYQ_CDSYNC_LIMIT", limit, 1);
                env_switches_reread();
                for (int i = 0; i < 1000; i++)
                    call(psyq_CdSync, 1, RESULT);
                fprintf(stderr, "1000 calls passed\n");
                call(psyq_CdSync, 1, RESULT);
                exit(0);
            },
            testing::ExitedWithCode(3),
            "1000 calls passed\n.*psyq_CdSync spin guard: 1001 calls in frame=0");
    }
    // This part runs in the test process itself. With a limit of 1, a count that did not restart
    // on the new frame would end the whole run with code 3.
    setenv("TINDREL_PSYQ_CDSYNC_LIMIT", "1", 1);
    env_switches_reread();
    call(psyq_CdSync, 1, RESULT);
    tindrel_frame++;
    call(psyq_CdSync, 1, RESULT); // a new frame restarts the count
    unsetenv("TINDREL_PSYQ_CDSYNC_LIMIT");
    env_switches_reread();
}

// A game whose hook reports a load in progress, with a per-read cap of 4.
int s_loading;
int loading(void)
{
    return s_loading;
}
uint32_t cap4(void)
{
    return 4;
}

TEST_F(Cd, LoadDelayDefersReadsWhileTheGameLoads)
{
    CdGameHooks hooks = *cd_game_hooks();
    hooks.load_in_progress = loading;
    hooks.load_cap = cap4;
    cd_game_hooks_set(&hooks);
    cdsched_set_load_delay(10);
    s_loading = 1;
    // The allowance is 10 VBLs in total and at most 4 for one read. Three reads take 4, 4 and 2,
    // and the fourth finds nothing left and completes at once. The fifth comes while no load is in
    // progress and restores the allowance, so the sixth waits 4 again.
    const struct {
        int loading;
        uint32_t owed; // VBLs until the callback runs; 0 = inside CdRead
    } reads[] = {{1, 4}, {1, 4}, {1, 2}, {1, 0}, {0, 0}, {1, 4}};
    for (const auto &r : reads) {
        SCOPED_TRACE(testing::Message() << "read " << (&r - reads) + 1);
        s_loading = r.loading;
        s_callbacks.clear();
        ASSERT_EQ(setloc(20), 1u);
        ASSERT_EQ(call(psyq_CdRead, 1, BUF, 0x80), 1u);
        // Checks before each tick that the callback has not run yet, so a completion one VBL early
        // fails just as a late one does. With nothing owed, the loop is skipped and the callback
        // must have run inside CdRead.
        for (uint32_t v = 0; v < r.owed; v++) {
            EXPECT_TRUE(s_callbacks.empty()) << "after " << v << " VBL(s)";
            cd_vbl_tick(cpu, 1);
        }
        EXPECT_EQ(s_callbacks, std::vector<uint32_t>{2});
        EXPECT_FALSE(cdsched_deferred_pending());
    }
    // A read issued while another is deferred completes the older one first.
    s_callbacks.clear();
    setloc(20);
    call(psyq_CdRead, 1, BUF, 0x80); // the load goes on: deferred by the cap again
    EXPECT_TRUE(cdsched_deferred_pending());
    // With the load over, the second read is not deferred itself. Both callbacks have run when it
    // returns, and the buffer holds sector 21, which shows that the older read landed first.
    s_loading = 0;
    setloc(21);
    call(psyq_CdRead, 1, BUF, 0x80);
    EXPECT_EQ(s_callbacks.size(), 2u) << "the flushed read, then the new one at once";
    EXPECT_TRUE(holds(BUF, 21, 2048));
}

// A reference schedule: record 5 throughout, the reference VBLANK where the test puts it.
uint32_t s_ref;
std::string s_fail;
int on(void)
{
    return 1;
}
uint32_t ref_vblank(void)
{
    return s_ref;
}
uint32_t record5(void)
{
    return 5;
}
uint32_t zero32(void)
{
    return 0;
}
uint64_t zero64(void)
{
    return 0;
}
// Describes one asynchronous read: issued at VBLANK 100 and due at 106, in record 5. These values
// have to agree with the rows of READN_REPLAY, whose command stands at 100 and whose last
// interrupt stands at 106.
int cdread_async(int32_t, uint32_t, uint32_t *issue, uint32_t *target, uint32_t *record, int *sync)
{
    *issue = 100, *target = 106, *record = 5, *sync = 0;
    return 1;
}
int no_cdsync(int32_t, uint32_t, int32_t *, uint32_t *)
{
    return 0;
}
int no_peek(uint32_t *, uint64_t *)
{
    return 0;
}
int no_window(uint32_t, uint32_t, uint32_t *)
{
    return 0;
}
int no_stamp(uint32_t, uint32_t *)
{
    return 0;
}
// Keeps the first message and ignores later ones, so a follow-up complaint cannot hide the cause.
// A test that expects a certain message has to clear s_fail beforehand.
void fail(const char *fmt, ...)
{
    if (!s_fail.empty()) return;
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    s_fail = buf;
}
int no_skip(uint32_t)
{
    return 0;
}
void advance(CPUState *, uint32_t target, const char *)
{
    s_ref = target;
}
// The entries are matched to the fields by position. Several have the same signature, so swapping
// two of them could compile without a complaint and answer the wrong question.
const CdScheduleOps SCHEDULE = {on,     ref_vblank, record5, cdread_async, zero64,
                                zero64, no_cdsync,  no_peek, no_window,    no_stamp,
                                fail,   zero32,     no_skip, advance};

// The reference's ReadN at record 5: the acknowledge at VBLANK 100, sectors at 102 and 104.
const char READN_REPLAY[] = "psxtrace-cdirq 1\n"
                            "C 0 5 100 80001000 6 0\n"
                            "I 0 5 100 3 1 02\n"
                            "I 0 5 102 1 1 22\n"
                            "I 0 5 104 1 1 22\n"
                            "I 0 5 106 2 1 02\n";

TEST_F(Cd, ScheduledReadRevealsSectorsWhenTheReferenceDeliveredThem)
{
    ASSERT_EQ(cdrom_replay_parse(READN_REPLAY, sizeof READN_REPLAY - 1), 1);
    cd_schedule_set_ops(&SCHEDULE);
    s_ref = 100;
    ASSERT_EQ(setloc(60), 1u);
    // 0xCC marks memory nothing has reached. The first data bytes of sectors 60 and 61 are 0x54
    // and 0x61, so reading one byte is enough to tell whether a sector has landed.
    memset(psx_ram_base() + (BUF & 0x1FFFFF), 0xCC, 4096);
    ASSERT_EQ(call(psyq_CdRead, 2, BUF, 0x80), 1u);
    EXPECT_EQ(psx_read8(cpu, BUF), 0xCC) << "held back until the reference delivered it";
    EXPECT_EQ(block(12), 0x02) << "the acknowledge";
    EXPECT_TRUE(cdsched_deferred_pending());

    s_ref = 102;
    cdsched_anchor_step(cpu, 0);
    EXPECT_EQ(psx_read8(cpu, BUF), 0xCC) << "the anchor step itself reveals nothing of its record";
    cd_vbl_tick(cpu, 0);
    EXPECT_TRUE(holds(BUF, 60, 2048));
    EXPECT_EQ(psx_read8(cpu, BUF + 2048), 0xCC);
    EXPECT_EQ(block(12), 0x22) << "the drive's answer after the acknowledge";

    cd_vbl_tick(cpu, 2); // 102 + 2 reaches the second sector's VBLANK
    EXPECT_TRUE(holds(BUF, 60, 4096));
    EXPECT_TRUE(s_callbacks.empty());
    // Both sectors have been in memory since VBLANK 104, yet the callback waits for the completion
    // row at 106.
    s_ref = 106;
    cd_vbl_tick(cpu, 0);
    EXPECT_EQ(s_callbacks, std::vector<uint32_t>{2});
    EXPECT_FALSE(cdsched_deferred_pending());
    EXPECT_EQ(block(29), 0x09);
    EXPECT_TRUE(s_fail.empty()) << s_fail;
}

// A read of a sector the image lost: nothing of it lands (not even its good sectors), the
// game's callback hears CdlDiskError, the status byte and CdSync show the error until the
// next command, and the next read of what the image holds works as before.
TEST_F(Cd, ALostSectorFailsTheReadWithTheDiscError)
{
    const struct {
        const char *what;
        int load_delay;
        int scheduled;
        uint32_t buf;
    } cases[] = {
        {"read at once", 0, 0, BUF},
        {"read the load delay would defer", 10, 0, BUF},
        {"read the reference delivers later", 0, 1, BUF},
        {"read into the overlay window", 0, 0, 0x8007AA38u},
    };
    CdGameHooks hooks = *cd_game_hooks();
    hooks.load_in_progress = loading;
    cd_game_hooks_set(&hooks);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        cdsched_reset();
        cdrom_reset();
        call(psyq_CdReadCallback, CALLBACK);
        s_callbacks.clear();
        s_overlay_magics.clear();
        s_loading = c.load_delay > 0;
        cdsched_set_load_delay(c.load_delay);
        if (c.scheduled) {
            ASSERT_EQ(cdrom_replay_parse(READN_REPLAY, sizeof READN_REPLAY - 1), 1);
            cd_schedule_set_ops(&SCHEDULE);
            s_ref = 100;
        }
        RefX_CDFS_SetReadObserver(lost_from_101);
        memset(psx_ram_base() + (c.buf & 0x1FFFFF), 0xCC, 4096);
        ASSERT_EQ(setloc(100), 1u);
        EXPECT_EQ(call(psyq_CdRead, 2, c.buf, 0x80), 1u) << "the read was issued";
        // Failure is reported inside CdRead in all four cases, including the two whose success
        // would have been deferred. That is why nothing may be pending on the next line.
        EXPECT_EQ(s_callbacks, std::vector<uint32_t>{5});
        EXPECT_FALSE(cdsched_deferred_pending());
        for (uint32_t i = 0; i < 4096; i++)
            ASSERT_EQ(psx_read8(cpu, c.buf + i), 0xCC) << "byte " << i << " landed";
        EXPECT_TRUE(s_overlay_magics.empty());
        // 0x03 is the usual status 0x02 with the error bit 0x01 added.
        EXPECT_EQ(block(12), 0x03);
        EXPECT_EQ(call(psyq_CdSync, 1, RESULT), 5u);
        EXPECT_EQ(psx_read8(cpu, RESULT), 0x03u);
        EXPECT_EQ(call(psyq_CdSync, 0, RESULT), 5u) << "until the next command";
        // Nothing of the failed read comes later either.
        s_ref = 106;
        // 20 VBLs exceed the load delay of 10, and the reference clock now stands at the scheduled
        // read's completion, so data or a second callback still queued in either form would appear
        // here.
        cd_vbl_tick(cpu, 20);
        EXPECT_EQ(psx_read8(cpu, c.buf), 0xCC);
        EXPECT_EQ(s_callbacks.size(), 1u);
        if (!c.scheduled) {
            // The game's retry of what the image still holds.
            s_loading = 0;
            // Sectors 99 and 100 end exactly where the loss begins, so this read succeeds with the
            // observer still in place.
            ASSERT_EQ(setloc(99), 1u);
            EXPECT_NE(call(psyq_CdSync, 1, RESULT), 5u) << "a new command ends the error";
            EXPECT_EQ(call(psyq_CdRead, 2, BUF, 0x80), 1u);
            EXPECT_EQ(s_callbacks, (std::vector<uint32_t>{5, 2}));
            EXPECT_TRUE(holds(BUF, 99, 4096));
            EXPECT_EQ(block(12), 0x02);
            EXPECT_EQ(call(psyq_CdSync, 1, RESULT), 2u);
        }
        RefX_CDFS_SetReadObserver(nullptr);
        cd_schedule_set_ops(nullptr);
        cdsched_set_load_delay(0);
    }
    EXPECT_TRUE(s_fail.empty()) << s_fail;
}

// ---- The controller ----

class CdController : public Cd {
  protected:
    uint8_t reg(uint32_t n) { return (uint8_t)psx_read8(cpu, 0x1F801800u + n); }
    void set(uint32_t n, uint8_t v) { psx_write8(cpu, 0x1F801800u + n, v); }
    void cmd(uint8_t c, std::vector<uint8_t> params = {})
    {
        set(0, 0);
        // Parameters go in before the command byte, because writing the command is what issues it
        // with the parameters collected so far.
        for (uint8_t p : params)
            set(2, p);
        set(1, c);
    }
    uint8_t current() // the interrupt shown (index 1)
    {
        set(0, 1);
        return reg(3) & 0x1F;
    }
    void ack()
    {
        set(0, 1);
        set(3, 0x07);
    }
    // Bit 0x20 of the status port says that response bytes are left. Reading takes them out, so a
    // second call returns an empty vector until another answer is shown.
    std::vector<uint8_t> response()
    {
        std::vector<uint8_t> r;
        while (reg(0) & 0x20)
            r.push_back(reg(1));
        return r;
    }
};

TEST_F(CdController, NopAnswersWithItsAcknowledgeOneVblLater)
{
    cmd(0x01);
    EXPECT_EQ(current(), 0);
    cdrom_vbl_step(1);
    set(0, 1);
    // The low bits hold interrupt 3, the acknowledge, and the top three bits of this register read
    // as ones: 0xE0 | 3 = 0xE3.
    EXPECT_EQ(reg(3), 0xE3);
    EXPECT_EQ(response(), std::vector<uint8_t>{0x02});
    EXPECT_EQ(reg(1), 0) << "no response bytes left";
    set(0, 0);
    EXPECT_EQ(reg(0) & 0x18, 0x18) << "parameter FIFO empty and not full";
}

TEST_F(CdController, InitCompletesOnlyAfterItsAcknowledge)
{
    cmd(0x0A);
    cdrom_vbl_step(1);
    EXPECT_EQ(current(), 3);
    cdrom_vbl_step(60);
    EXPECT_EQ(current(), 3) << "INT2 waits behind the unacknowledged INT3";
    ack();
    EXPECT_EQ(current(), 2);
    EXPECT_EQ(response(), std::vector<uint8_t>{0x02});

    // The second run acknowledges at once, which exposes the completion's own time: 1 + 47 VBLs
    // show nothing, and one more shows interrupt 2.
    cdrom_reset();
    cmd(0x0A);
    cdrom_vbl_step(1);
    ack();
    cdrom_vbl_step(47);
    EXPECT_EQ(current(), 0) << "48 VBLs after the command";
    cdrom_vbl_step(1);
    EXPECT_EQ(current(), 2) << "49 VBLs after the command";
}

TEST_F(CdController, QueueDropsTheNinthInterrupt)
{
    // Four Init commands queue an acknowledge and a completion each, 8 in all, and the Nop adds a
    // ninth that finds no room. After 100 VBLs they are all due, so the loop below counts what the
    // queue kept.
    for (int i = 0; i < 4; i++)
        cmd(0x0A); // two interrupts each
    cmd(0x01);
    cdrom_vbl_step(100);
    int shown = 0;
    while (current()) {
        shown++;
        ack();
    }
    EXPECT_EQ(shown, 8);
}

TEST_F(CdController, TableAnswers)
{
    // 1000 sectors and the 150 frames before them make 1150, and 1150 / 75 is 15 whole seconds.
    // The answer gives minute and second in BCD, 0x00 and 0x15, without the frames.
    cdrom_set_image_sectors(1000);
    const struct {
        const char *what;
        uint8_t command;
        std::vector<uint8_t> params, ack;
    } cases[] = {
        {"GetTN", 0x13, {}, {0x02, 0x01, 0x01}},
        {"GetTD of the disc (1,150 sectors = 15 s)", 0x14, {0x00}, {0x02, 0x00, 0x15}},
        {"GetTD without a parameter", 0x14, {}, {0x02, 0x00, 0x15}},
        {"GetTD of track 2", 0x14, {0x02}, {0x02, 0x00, 0x02}},
        {"Test 0x20", 0x19, {0x20}, {0x94, 0x09, 0x19, 0xC0}},
        {"Test 0x05", 0x19, {0x05}, {0x82, 0x00, 0x00}},
        {"Test 0x04", 0x19, {0x04}, {0x02}},
        {"Setloc", 0x02, {0x00, 0x02, 0x00}, {0x02}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        cmd(c.command, c.params);
        cdrom_vbl_step(1);
        EXPECT_EQ(current(), 3);
        EXPECT_EQ(response(), c.ack);
        ack();
    }
    cmd(0x1A);
    cdrom_vbl_step(1);
    ack();
    cdrom_vbl_step(2);
    EXPECT_EQ(current(), 2);
    EXPECT_EQ(response().size(), 8u) << "GetID's completion";
}

TEST_F(CdController, ReplayAnswersDirectCommandsUnderASchedule)
{
    // The first command was issued at VBLANK 50 and answered at 52, so the replay has to reproduce
    // a gap of 2. The second command row is there to be contradicted by the last step of the test.
    const char replay[] = "psxtrace-cdirq\n"
                          "C 0 0 50 80002000 01 0\n"
                          "I 0 0 52 3 2 0A 0B\n"
                          "C 0 0 60 80002000 0A 0\n";
    ASSERT_EQ(cdrom_replay_parse(replay, sizeof replay - 1), 1);
    cd_schedule_set_ops(&SCHEDULE);
    s_fail.clear();

    cmd(0x01);
    EXPECT_TRUE(s_fail.find("beyond the reference's 2 rows") != std::string::npos) << s_fail;
    cdrom_vbl_step(1);
    EXPECT_EQ(response(), std::vector<uint8_t>{0x02}) << "the table answers anyway";
    ack();

    cdrom_reset();
    ASSERT_EQ(cdrom_replay_parse(replay, sizeof replay - 1), 1);
    // After this call the first command is matched to the replay's first row instead of being
    // reported as beyond the rows, so the recorded bytes 0A 0B come back instead of the table's
    // 0x02.
    cdrom_set_raw_threshold(0x80000000u);
    s_fail.clear();
    cmd(0x01);
    cdrom_vbl_step(2);
    EXPECT_EQ(current(), 0) << "the reference answered 2 VBLANKs after the command";
    cdrom_vbl_step(1);
    EXPECT_EQ(current(), 3);
    EXPECT_EQ(response(), (std::vector<uint8_t>{0x0A, 0x0B}));
    ack();
    cmd(0x09);
    EXPECT_EQ(s_fail, "CD-ROM command 0x09, the reference issued 0x0A (record 0)");
}

TEST(CdReplay, MalformedFilesLeaveTheReplayOff)
{
    // The first line decides whether a replay loads. The last case has a good one, so it counts as
    // loaded despite an interrupt without a command, counts larger than the bytes that follow, and
    // rows of unknown kinds.
    const struct {
        const char *what, *text;
        int loaded;
    } cases[] = {
        {"wrong first line", "psxtrace-vsync\nC 0 0 0 0 1 0\n", 0},
        {"empty", "", 0},
        {"interrupt before any command, over-long counts, junk",
         "psxtrace-cdirq\nI 0 1 2 3 99 1\n"
         "C 0 0 0 0 1 300 1 2\nR x\nZZ\n",
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(cdrom_replay_parse(c.text, strlen(c.text)), c.loaded);
    }
    cdrom_reset();
    EXPECT_EQ(cdrom_replay_open("/nonexistent/trace"), 0);
}

} // namespace
