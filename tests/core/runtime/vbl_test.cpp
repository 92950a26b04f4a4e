// The VBL tick, VSync, VSyncCallback, guest callbacks and DrawOTag's fast-boot walk, against a
// test module whose compiled bodies are C++ functions of this file.
#include "core/host/base/env_switches.h"
#include "core/host/base/fiber.h"
#include "core/host/base/game_addresses.h"
#include "core/runtime/dispatch.h"
#include "core/runtime/memory.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_runtime.h"
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

constexpr uint32_t CALLBACK_ADDR = 0x80020000u, NO_BODY_ADDR = 0x80020100u;
constexpr uint32_t LINE7_ADDR = 0x80020200u, LINE6_ADDR = 0x80020300u;
constexpr uint32_t OT_BASE = 0x80030000u;

struct Seen {
    int calls;
    uint32_t a0, a1, ra;
    std::vector<uint32_t> order; // every handler run, in order
};
Seen s_seen;

int test_dispatch(CPUState *cpu, uint32_t addr)
{
    if (addr == LINE7_ADDR || addr == LINE6_ADDR) {
        s_seen.order.push_back(addr);
        cpu->gpr[4] = 0xBADBAD04u;
        return 1;
    }
    if (addr != CALLBACK_ADDR) return 0;
    s_seen.order.push_back(addr);
    s_seen.calls++;
    s_seen.a0 = cpu->gpr[4];
    s_seen.a1 = cpu->gpr[5];
    s_seen.ra = cpu->gpr[31];
    for (int r : {2, 3, 4, 5, 6, 7, 31}) cpu->gpr[r] = 0xBADBAD00u + r; // what a callee may clobber
    return 1;
}
const RecompModuleDescriptor TEST_MODULE = {TINDREL_RECOMP_ABI_VERSION, "test", "", test_dispatch};

CPUState *cpu() { return psx_cpu_context(); }

uint32_t vsync(int32_t mode)
{
    cpu()->gpr[4] = (uint32_t)mode;
    psyq_VSync(cpu());
    return cpu()->gpr[2];
}

void set_callback(uint32_t addr)
{
    cpu()->gpr[4] = addr;
    psyq_VSyncCallback(cpu());
}

// One packet of an ordering table: its GPU command code and its length in payload words.
struct Packet {
    uint32_t code, words;
};

// Writes an ordering table at OT_BASE, head first, then the terminator; returns the head's
// address. Payload words after the command word are zero.
uint32_t write_ot(const std::vector<Packet> &packets)
{
    uint32_t at = OT_BASE;
    for (const Packet &p : packets) at += 4 * (p.words + 1);
    const uint32_t term = at;
    psx_write32(cpu(), term, 0x00FFFFFFu);
    at = OT_BASE;
    for (const Packet &p : packets) {
        const uint32_t next = at + 4 * (p.words + 1);
        psx_write32(cpu(), at, (p.words << 24) | (next & 0xFFFFFFu));
        psx_write32(cpu(), at + 4, p.code << 24);
        for (uint32_t w = 1; w < p.words; w++) psx_write32(cpu(), at + 4 + 4 * w, 0);
        at = next;
    }
    return packets.empty() ? term : OT_BASE;
}

void draw_ot(uint32_t addr)
{
    cpu()->gpr[4] = addr;
    psyq_DrawOTag(cpu());
}

class Vbl : public testing::Test {
  protected:
    void SetUp() override
    {
        psx_cpu_reset(cpu());
        psx_vbl_reset();
        for (int i = 0; i < PSX_INTERRUPT_LINES; i++) psx_interrupt_callbacks()[i] = 0;
        s_seen = {};
        ASSERT_EQ(tindrel_recomp_register(&TEST_MODULE), 0);
    }
};

TEST_F(Vbl, VSyncAdvancesByItsModeAndMinusOneOnlyReads)
{
    const struct { int32_t mode; uint32_t advance; } cases[] = {{0, 1}, {1, 1}, {3, 3}, {-1, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        const uint32_t before = tindrel_vbl.load();
        const uint32_t v0 = vsync(c.mode);
        EXPECT_EQ(tindrel_vbl.load(), before + c.advance);
        EXPECT_EQ(v0, tindrel_vbl.load()); // -1 reads the counter; the others return it after
    }
}

TEST_F(Vbl, CallbackRunsOncePerTickWithZeroArgumentAndSentinelReturnAddress)
{
    set_callback(CALLBACK_ADDR);
    EXPECT_EQ(cpu()->gpr[2], 0u);
    EXPECT_EQ(psx_vsync_callback(), CALLBACK_ADDR);
    cpu()->gpr[5] = 0x55u;
    cpu()->gpr[31] = 0x80012345u;
    vsync(3);
    EXPECT_EQ(s_seen.calls, 1);
    EXPECT_EQ(s_seen.a0, 0u);
    EXPECT_EQ(s_seen.a1, 0u);
    EXPECT_EQ(s_seen.ra, PSX_CALLBACK_RA);
    EXPECT_EQ(cpu()->gpr[31], 0x80012345u);
    EXPECT_EQ(cpu()->gpr[5], 0x55u);
    vsync(-1);
    EXPECT_EQ(s_seen.calls, 1) << "VSync(-1) ticks nothing";
    set_callback(0);
    vsync(0);
    EXPECT_EQ(s_seen.calls, 1) << "a cleared callback does not run";
}

// Each tick refreshes the words the game's interrupt code would, and a registration reaches the
// game's own VSync-callback variable.
TEST_F(Vbl, TickRefreshesTheGameWordsAndRegistrationReachesTheGamesVariable)
{
    const struct {
        uint32_t addr, value;
    } words[] = {{0x80078E50u, 255}, {0x80078E54u, 0}, {0x80078E9Cu, 400}};
    for (const auto &w : words) psx_write32(cpu(), w.addr, 0x12345678u);
    vsync(0);
    for (const auto &w : words) EXPECT_EQ(psx_read32(cpu(), w.addr), w.value) << std::hex << w.addr;
    set_callback(CALLBACK_ADDR);
    EXPECT_EQ(psx_read32(cpu(), kelto_vsync_callback_address), CALLBACK_ADDR);
    set_callback(0);
    EXPECT_EQ(psx_read32(cpu(), kelto_vsync_callback_address), 0u);
}

// The vertical blank's interrupt line (7) runs its handler every tick, after the VSync callback,
// during the fast boot and after it; other lines' handlers do not run.
TEST_F(Vbl, InterruptLineSevenRunsAfterTheVSyncCallback)
{
    set_callback(CALLBACK_ADDR);
    psx_interrupt_callbacks()[PSX_VBLANK_INTERRUPT_LINE] = LINE7_ADDR;
    psx_interrupt_callbacks()[6] = LINE6_ADDR;
    cpu()->gpr[4] = 0;
    vsync(2);
    EXPECT_EQ(s_seen.order, (std::vector<uint32_t>{CALLBACK_ADDR, LINE7_ADDR})) << "one run per tick";
    draw_ot(write_ot({{0x20, 4}, {0x60, 3}}));
    ASSERT_FALSE(psx_fast_boot_active());
    s_seen.order.clear();
    vsync(0);
    EXPECT_EQ(s_seen.order, (std::vector<uint32_t>{CALLBACK_ADDR, LINE7_ADDR}));
    set_callback(0);
    s_seen.order.clear();
    vsync(0);
    EXPECT_EQ(s_seen.order, (std::vector<uint32_t>{LINE7_ADDR}));
}

// Without a host fiber a one-VBL tick after the fast boot waits for the reference layer's VBlank
// (VSync(0)), only while it runs: a stopped reference layer would never count one.
int s_ref_running, s_ref_waits, s_ref_mode;
int fake_running() { return s_ref_running; }
int fake_vsync(int mode)
{
    s_ref_waits++;
    s_ref_mode = mode;
    return 0;
}
const VblReferenceOps FAKE_REFERENCE = {.RefX_IsRunning = fake_running, .VSync = fake_vsync};

TEST_F(Vbl, WithoutAHostFiberATickWaitsForTheReferenceVBlank)
{
    psx_vbl_set_reference_ops(&FAKE_REFERENCE);
    const struct {
        const char *what;
        int fast_boot_over, running;
        int32_t mode;
        int waits;
    } cases[] = {
        {"during the fast boot", 0, 1, 0, 0},
        {"VSync(0)", 1, 1, 0, 1},
        {"VSync(1)", 1, 1, 1, 1},
        {"VSync(2): more than one VBL", 1, 1, 2, 0},
        {"VSync(-1) ticks nothing", 1, 1, -1, 0},
        {"the reference layer stopped", 1, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        psx_vbl_reset();
        if (c.fast_boot_over) draw_ot(write_ot({{0x20, 4}, {0x60, 3}}));
        s_ref_running = c.running;
        s_ref_waits = 0;
        s_ref_mode = -9;
        vsync(c.mode);
        EXPECT_EQ(s_ref_waits, c.waits);
        if (c.waits) {
            EXPECT_EQ(s_ref_mode, 0);
        }
    }
    psx_vbl_set_reference_ops(nullptr);
    psx_vbl_reset();
    draw_ot(write_ot({{0x20, 4}, {0x60, 3}}));
    s_ref_waits = 0;
    vsync(0);
    EXPECT_EQ(s_ref_waits, 0) << "the idle table waits for nothing";
}

TEST_F(Vbl, GuestCallbackLeavesTheCallersRegistersAsTheyWere)
{
    uint32_t before[32];
    for (int r = 0; r < 32; r++) before[r] = cpu()->gpr[r] = 0x1000u + r;
    psx_invoke_guest_callback(cpu(), CALLBACK_ADDR, 0x77u);
    EXPECT_EQ(s_seen.a0, 0x77u);
    for (int r = 0; r < 32; r++) EXPECT_EQ(cpu()->gpr[r], before[r]) << "r" << r;

    testing::internal::CaptureStderr();
    psx_invoke_guest_callback(cpu(), NO_BODY_ADDR, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("callback 0x80020100 has no compiled body"), std::string::npos) << err;
    for (int r = 0; r < 32; r++) EXPECT_EQ(cpu()->gpr[r], before[r]) << "r" << r;
}

// TINDREL_CB_DEBUG: a line as the callback is entered and one as it is left, with the
// caller's stack pointer; nothing without it.
TEST_F(Vbl, CallbackDebugLinesBracketTheCall)
{
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "set" : "unset");
        if (on) setenv("TINDREL_CB_DEBUG", "1", 1);
        else unsetenv("TINDREL_CB_DEBUG");
        env_switches_reread();
        cpu()->gpr[29] = 0x801FFF00u;
        testing::internal::CaptureStderr();
        psx_invoke_guest_callback(cpu(), CALLBACK_ADDR, 0);
        const std::string err = testing::internal::GetCapturedStderr();
        const size_t enter = err.find("DBG callback 0x80020000 enter pos=0 sp=0x801FFF00");
        const size_t leave = err.find("DBG callback 0x80020000 leave pos=0 sp=0x801FFF00");
        if (on) {
            ASSERT_NE(enter, std::string::npos) << err;
            ASSERT_NE(leave, std::string::npos) << err;
            EXPECT_LT(enter, leave);
        } else {
            EXPECT_EQ(err.find("DBG callback"), std::string::npos) << err;
        }
    }
    unsetenv("TINDREL_CB_DEBUG");
    env_switches_reread();
}

// Flat triangle 0x20 (4 words), flat quad 0x28 (5), tile 0x60 (3), 16x16 sprite 0x7C (3),
// draw mode 0xE1 (1), fill 0x02 (3), VRAM copy 0x80 (4).
TEST_F(Vbl, DrawOTagEndsTheFastBootOnlyForMoreThanOneDrawingPrimitive)
{
    const struct {
        const char *what;
        std::vector<Packet> packets;
        bool ends;
    } cases[] = {
        {"two drawing primitives", {{0x20, 4}, {0x60, 3}}, true},
        {"a quad and a sprite", {{0x28, 5}, {0x7C, 3}}, true},
        {"one drawing primitive and a draw-mode packet", {{0x20, 4}, {0xE1, 1}}, false},
        {"fill and VRAM copy are not drawing", {{0x02, 3}, {0x80, 4}, {0x60, 3}}, false},
        {"only the terminator", {}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        psx_vbl_reset();
        draw_ot(write_ot(c.packets));
        EXPECT_EQ(psx_fast_boot_active(), !c.ends);
        EXPECT_EQ(psx_frame_submitted_take(), 1) << "every walked table submits a frame";
        EXPECT_EQ(psx_frame_submitted_take(), 0) << "the mark is taken once";
    }
}

TEST_F(Vbl, DrawOTagWithNoTableOrAnUnmappedOneSubmitsNothing)
{
    for (uint32_t addr : {0u, 0x1F000000u}) {
        SCOPED_TRACE(addr);
        draw_ot(addr);
        EXPECT_EQ(psx_frame_submitted_take(), 0);
        EXPECT_TRUE(psx_fast_boot_active());
    }
}

TEST_F(Vbl, DrawOTagStopsOnALoopingTable)
{
    // A packet linking to itself: the walk must end by its record limit.
    psx_write32(cpu(), OT_BASE, (3u << 24) | (OT_BASE & 0xFFFFFFu));
    psx_write32(cpu(), OT_BASE + 4, 0x60u << 24);
    draw_ot(OT_BASE);
    EXPECT_FALSE(psx_fast_boot_active());
    EXPECT_EQ(psx_frame_submitted_take(), 1);
}

// ---- the fast boot against the host fiber ----

struct Pass {
    uint32_t vbl, frame;
};

void guest_script(void)
{
    const uint32_t one = write_ot({{0x20, 4}, {0xE1, 1}});
    for (int i = 0; i < 5; i++) vsync(0);
    draw_ot(one);
    vsync(2);
    draw_ot(write_ot({{0x20, 4}, {0x28, 5}}));
    vsync(1);
    vsync(3);
    vsync(0);
    for (;;) co_switch_to_host();
}

TEST_F(Vbl, FastBootNeverYieldsAndEveryLaterTickYieldsOnce)
{
    CoFiber host = co_active();
    CoFiber game = co_create(1 << 20, guest_script);
    ASSERT_NE(game, nullptr);
    co_set_host_fiber(host);
    psx_vbl_set_reference_ops(&FAKE_REFERENCE);
    s_ref_running = 1;
    s_ref_waits = 0;
    std::vector<Pass> passes;
    for (int i = 0; i < 3; i++) {
        co_switch(game);
        passes.push_back({tindrel_vbl.load(), tindrel_frame});
    }
    co_set_host_fiber(nullptr);
    co_delete(game);
    psx_vbl_set_reference_ops(nullptr);
    EXPECT_EQ(s_ref_waits, 0) << "with a host fiber the frame loop paces the game";
    // The first switch runs the whole fast boot (5 + 2 VBLs) and the first tick after it.
    ASSERT_EQ(passes.size(), 3u);
    EXPECT_EQ(passes[0].vbl, 8u);
    EXPECT_EQ(passes[0].frame, 1u);
    EXPECT_EQ(passes[1].vbl, 11u);
    EXPECT_EQ(passes[1].frame, 2u) << "a three-VBL tick yields once";
    EXPECT_EQ(passes[2].vbl, 12u);
    EXPECT_EQ(passes[2].frame, 3u);
}

TEST_F(Vbl, WithoutAHostFiberTheTickNeverYields)
{
    draw_ot(write_ot({{0x20, 4}, {0x60, 3}}));
    ASSERT_FALSE(psx_fast_boot_active());
    vsync(0);
    vsync(2);
    EXPECT_EQ(tindrel_vbl.load(), 3u);
    EXPECT_EQ(tindrel_frame, 0u);
}

} // namespace
