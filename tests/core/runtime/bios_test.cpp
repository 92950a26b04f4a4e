// The BIOS as guest code reaches it through call_by_address: the table entries, kernel events
// (with handlers run as guest code), the memory-card BIOS driven by its per-VBL step, the
// low-RAM words and the card state's savestate packing.
#include "core/host/base/env_switches.h"
#include "core/runtime/bios.h"
#include "core/runtime/dispatch.h"
#include "core/runtime/memcard.h"
#include "core/runtime/memory.h"
#include "tests/support/test_env.h"
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// Guest functions of the test's "module": event handlers at fixed addresses.
enum : uint32_t {
    H_COUNT = 0x80020000,   // counts its runs and records what it was entered with
    H_SELF = 0x80020010,    // delivers its own event again
};
// Set back to 0 by the fixture's SetUp, so each test counts its handler runs from zero.
int s_runs;
uint32_t s_seen_ra;
// The event H_SELF delivers from inside itself; a test sets both before the first delivery.
uint32_t s_self_class, s_self_code;

// Calls a BIOS function the way guest code does: the function number goes in t1, the arguments in
// a0 to a3, and the answer comes back in v0. Arguments left out are written as 0, so a0 to a3
// never keep earlier values across this call.
uint32_t bios(CPUState *cpu, uint32_t table, uint32_t fn, uint32_t a0 = 0, uint32_t a1 = 0,
              uint32_t a2 = 0, uint32_t a3 = 0)
{
    cpu->gpr[9] = fn;
    cpu->gpr[4] = a0;
    cpu->gpr[5] = a1;
    cpu->gpr[6] = a2;
    cpu->gpr[7] = a3;
    call_by_address(cpu, table);
    return cpu->gpr[2];
}

// Returns 1 when it ran a body for the address and 0 otherwise. The 0 is what makes a handler
// address such as 0x80400000 count as having no compiled body.
int test_dispatch(CPUState *cpu, uint32_t addr)
{
    switch (addr) {
    case H_COUNT:
        s_runs++;
        s_seen_ra = cpu->gpr[31];
        cpu->gpr[2] = cpu->gpr[3] = cpu->gpr[4] = 0x5555; // clobbered, to be restored
        return 1;
    case H_SELF:
        s_runs++;
        bios(cpu, 0xB0, 0x07, s_self_class, s_self_code); // DeliverEvent
        return 1;
    }
    return 0;
}
const RecompModuleDescriptor TEST_MODULE = {1, "fnv1a-0000000000000000-O2", "", test_dispatch};

class Bios : public testing::Test {
protected:
    CPUState *cpu = psx_cpu_context();
    // The module is registered first, since handlers can only run through its dispatch; a failed
    // ASSERT here keeps the test body from running. The cards get a test directory of their own.
    void SetUp() override
    {
        ASSERT_EQ(tindrel_recomp_register(&TEST_MODULE), 0);
        psx_cpu_reset(cpu);
        bios_reset();
        memcard_reset();
        memcard_set_dir(test_make_dir("cards").c_str());
        s_runs = 0;
    }
    // Returns the event's handle. Mode 0x2000 events are polled with TestEvent and need no
    // handler; mode 0x1000 events run the given handler on delivery.
    uint32_t open_event(uint32_t cls, uint32_t code, uint32_t mode, uint32_t handler = 0)
    {
        return bios(cpu, 0xB0, 0x08, cls, code, mode, handler);
    }
};

TEST_F(Bios, InstallsTheKernelWordsIntoLowRam)
{
    // Written through the host pointer but read back below through guest addresses, for example
    // 0x68C as 0x8000068C, so both views of RAM must agree.
    bios_install_vectors(psx_ram_base());
    const struct { uint32_t at, word; } words[] = {
        {0x00, 0x3C1A0000}, {0x04, 0x275A0C80}, {0x08, 0x03400008}, {0x0C, 0},
        {0x80, 0x3C1A0000}, {0x84, 0x275A0C80}, {0x88, 0x03400008}, {0x8C, 0},
        {0xA0, 0x3C080000}, {0xA4, 0x250805C4}, {0xA8, 0x01000008}, {0xAC, 0},
        {0xB0, 0x3C080000}, {0xB4, 0x250805E0}, {0xB8, 0x01000008},
        {0xC0, 0x3C080000}, {0xC4, 0x25080600}, {0xC8, 0x01000008},
        {0x60, 2}, {0x68, 0xFF}, {0x68C, 0x0C80}, {0x9E0, 0x43D0},
        {0xCF0, 0x3C020000}, {0xCF4, 0x2442641C},
    };
    for (const auto &w : words)
        EXPECT_EQ(psx_read32(cpu, 0x80000000 | w.at), w.word) << std::hex << "at 0x" << w.at;
}

TEST_F(Bios, TableEntriesAnswerAndUnknownOnesClearV0V1)
{
    // Functions without a row answer 0 in both v0 and v1; rows set v0 only.
    const struct { uint32_t table, fn, v0; bool unknown; } rows[] = {
        {0xA0, 0x44, 0, false}, {0xA0, 0x70, 0, false}, {0xA0, 0x13, 0, true},
        {0xB0, 0x56, 0x674, false}, {0xB0, 0x57, 0x874, false}, {0xB0, 0x50, 1, false},
        {0xB0, 0x5B, 1, false}, {0xB0, 0x54, 0, false}, {0xB0, 0x55, 0, false},
        {0xB0, 0x03, 0, true}, {0xC0, 0x0A, 0, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.table << "(" << r.fn << ")");
        // A non-zero marker in both registers, so a 0 found afterwards was written by the call,
        // and an untouched v1 still shows 0x1234.
        cpu->gpr[2] = cpu->gpr[3] = 0x1234;
        EXPECT_EQ(bios(cpu, r.table, r.fn), r.v0);
        EXPECT_EQ(cpu->gpr[3], r.unknown ? 0u : 0x1234u);
    }
    // Only the three table addresses are the BIOS's; t1's upper bits do not matter.
    EXPECT_EQ(psx_bios_call(cpu, 0xA4), 0);
    // A null context answers 0 like a foreign address does, even though 0xB0 is a table.
    EXPECT_EQ(psx_bios_call(nullptr, 0xB0), 0);
    // Only the low byte selects the function: 0x1256 acts as 0x56 and gives the same 0x674 as its
    // row above.
    EXPECT_EQ(bios(cpu, 0xB0, 0x1256), 0x674u);
}

TEST_F(Bios, EventsOpenUpToThirtyOneAndCloseOrWaitAlwaysAnswerOne)
{
    // Handles are 0xF1000000 plus the slot number and start at 1. Slot 0 is not handed out, so 31
    // opens, up to 0xF100001F, fill the table.
    EXPECT_EQ(open_event(0xF2000003, 2, 0x2000), 0xF1000001u);
    for (int i = 2; i <= 31; i++) EXPECT_EQ(open_event(0xF2000003, 2, 0x2000), 0xF1000000u + i);
    testing::internal::CaptureStderr();
    EXPECT_EQ(open_event(0xF2000003, 2, 0x2000), 0xFFFFFFFFu);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("OpenEvent: all 32 slots in use"),
              std::string::npos);
    // A handle that is not open, or not a handle at all.
    for (uint32_t h : {0xF1000000u, 0xF1000020u, 0x12345678u}) {
        // The three handles are slot 0, slot 32 (one past the last) and a value without the handle
        // prefix. WaitEvent must return at once for them instead of blocking.
        EXPECT_EQ(bios(cpu, 0xB0, 0x09, h), 1u); // CloseEvent
        EXPECT_EQ(bios(cpu, 0xB0, 0x0A, h), 1u); // WaitEvent
        EXPECT_EQ(bios(cpu, 0xB0, 0x0B, h), 0u); // TestEvent
    }
    // With the table full, slot 5 becomes the one free place, so the next open must reuse its
    // handle.
    EXPECT_EQ(bios(cpu, 0xB0, 0x09, 0xF1000005), 1u);
    EXPECT_EQ(open_event(1, 2, 0x2000), 0xF1000005u) << "the freed slot is the lowest free one";
}

TEST_F(Bios, DeliveryMarksReadyOnlyWhenEnabledAndTestConsumesIt)
{
    const uint32_t e = open_event(0xF2000003, 2, 0x2000);
    bios(cpu, 0xB0, 0x07, 0xF2000003, 2);
    EXPECT_EQ(bios(cpu, 0xB0, 0x0B, e), 0u) << "disabled: nothing delivered";
    EXPECT_EQ(bios(cpu, 0xB0, 0x0C, e), 1u);
    // The event is enabled by now, so the 0 that follows shows two things: the code must match,
    // and the delivery made while it was disabled was dropped, not kept for later.
    bios(cpu, 0xB0, 0x07, 0xF2000003, 3);
    EXPECT_EQ(bios(cpu, 0xB0, 0x0B, e), 0u) << "another code";
    bios(cpu, 0xB0, 0x07, 0xF2000003, 2);
    EXPECT_EQ(bios(cpu, 0xB0, 0x0B, e), 1u);
    // A successful TestEvent clears the ready mark, so one delivery is seen once.
    EXPECT_EQ(bios(cpu, 0xB0, 0x0B, e), 0u);
    bios(cpu, 0xB0, 0x07, 0xF2000003, 2);
    EXPECT_EQ(bios(cpu, 0xB0, 0x20, 0xF2000003, 2), 0u); // UnDeliverEvent
    EXPECT_EQ(bios(cpu, 0xB0, 0x0B, e), 0u);
    bios(cpu, 0xB0, 0x07, 0xF2000003, 2);
    bios(cpu, 0xB0, 0x0D, e); // DisableEvent clears ready too
    EXPECT_EQ(bios(cpu, 0xB0, 0x0B, e), 0u);
}

TEST_F(Bios, CallbackEventsRunTheHandlerAsGuestCodeWithTheCallersRegistersKept)
{
    const uint32_t h = open_event(0xF2000001, 2, 0x1000, H_COUNT);
    bios(cpu, 0xB0, 0x07, 0xF2000001, 2);
    EXPECT_EQ(s_runs, 0) << "disabled";
    bios(cpu, 0xB0, 0x0C, h);
    cpu->gpr[31] = 0x80012345;
    cpu->gpr[3] = 0x77;
    bios(cpu, 0xB0, 0x07, 0xF2000001, 2);
    EXPECT_EQ(s_runs, 1);
    // The handler is entered with a marker return address, not the caller's 0x80012345, which must
    // be back in place afterwards.
    EXPECT_EQ(s_seen_ra, 0xDEADBEEFu);
    EXPECT_EQ(cpu->gpr[31], 0x80012345u);
    EXPECT_EQ(cpu->gpr[3], 0x77u);
    // The class passed to DeliverEvent; the handler overwrote a0 with 0x5555, so this value shows
    // the restore.
    EXPECT_EQ(cpu->gpr[4], 0xF2000001u);
    EXPECT_EQ(cpu->gpr[2], 0u) << "DeliverEvent's own answer";
    bios(cpu, 0xB0, 0x07, 0xF2000001, 2);
    EXPECT_EQ(s_runs, 2) << "a callback event never becomes ready, so it runs every time";

    open_event(0xF2000001, 2, 0x1000, 0x80400000); // no compiled body
    testing::internal::CaptureStderr();
    // The second open took slot 2, hence this handle. Both events match the next delivery: H_COUNT
    // runs a third time and the other one only logs.
    bios(cpu, 0xB0, 0x0C, 0xF1000002);
    bios(cpu, 0xB0, 0x07, 0xF2000001, 2);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "event handler 0x80400000 has no compiled body"),
              std::string::npos);
    EXPECT_EQ(s_runs, 3);
}

TEST_F(Bios, AHandlerDeliveringItsOwnEventIsDepthLimited)
{
    s_self_class = 0xF2000001;
    s_self_code = 4;
    // Each run of H_SELF delivers the same event again, so the nesting ends only at the depth
    // limit.
    bios(cpu, 0xB0, 0x0C, open_event(s_self_class, s_self_code, 0x1000, H_SELF));
    testing::internal::CaptureStderr();
    bios(cpu, 0xB0, 0x07, s_self_class, s_self_code);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s_runs, (int)BIOS_EVENT_DEPTH_MAX);
    EXPECT_NE(err.find("delivered 8 deep inside event handlers"), std::string::npos) << err;
    // Deliveries work normally afterwards.
    s_runs = 0;
    // H_SELF now delivers class 0, which no event was opened for, so the nesting stops after one
    // run. That run also shows the depth count came back down.
    s_self_class = 0;
    bios(cpu, 0xB0, 0x07, 0xF2000001, 4);
    EXPECT_EQ(s_runs, 1);
}

// The card BIOS: commands queue per port and complete in the per-VBL step, which polls the two
// ports in turn (port 1 first).
class BiosCard : public Bios {
protected:
    uint32_t done = 0, timeout = 0, error = 0;
    // The base SetUp resets the BIOS and so must come before the card is started and the events
    // are opened. The three events are then enabled, as a disabled event would lose its delivery.
    void SetUp() override
    {
        Bios::SetUp();
        EXPECT_EQ(bios(cpu, 0xB0, 0x4A), 1u); // InitCARD
        EXPECT_EQ(bios(cpu, 0xB0, 0x4B), 1u); // StartCARD
        done = open_event(BIOS_CLASS_CARD, 4, 0x2000);
        timeout = open_event(BIOS_CLASS_CARD, 0x100, 0x2000);
        error = open_event(BIOS_CLASS_CARD, 0x8000, 0x2000);
        for (uint32_t e : {done, timeout, error}) bios(cpu, 0xB0, 0x0C, e);
    }
    // Consumes the ready mark, so asking twice after one completion gives 1 and then 0.
    uint32_t fired(uint32_t e) { return bios(cpu, 0xB0, 0x0B, e); }
    // The tests below see 2 while a read is pending, 1 when it succeeded, 17 after a timeout and
    // 33 after an error. The channel is 0x00 for port 0 and 0x10 for port 1.
    uint32_t status(uint32_t channel) { return bios(cpu, 0xB0, 0x5C, channel); }
};

TEST_F(BiosCard, ReadCompletesAtTheFirstPollOfItsPort)
{
    uint8_t *buf = psx_ram_base() + 0x1000;
    // Filled with a byte that is neither 'M' nor 'C', so the header letters must come from the
    // card.
    memset(buf, 0xEE, 128);
    EXPECT_EQ(bios(cpu, 0xB0, 0x4F, 0x00, 0, 0x80001000), 1u); // read sector 0 (the header)
    EXPECT_EQ(status(0x00), 2u);
    EXPECT_EQ(bios(cpu, 0xB0, 0x4F, 0x00, 1, 0x80001000), 0u) << "the port is busy";
    bios_card_tick(cpu);
    EXPECT_EQ(status(0x00), 2u) << "the first step polls port 1";
    bios_card_tick(cpu);
    EXPECT_EQ(status(0x00), 1u);
    EXPECT_EQ(fired(done), 1u);
    EXPECT_EQ(fired(timeout) | fired(error), 0u);
    EXPECT_EQ(buf[0], 'M');
    EXPECT_EQ(buf[1], 'C');
    EXPECT_EQ(bios(cpu, 0xB0, 0x58), 0x00u) << "the channel of the last completion";
}

TEST_F(BiosCard, WriteReachesTheCardAndItsFile)
{
    uint8_t *buf = psx_ram_base() + 0x2000;
    for (int i = 0; i < 128; i++) buf[i] = (uint8_t)i;
    EXPECT_EQ(bios(cpu, 0xB0, 0x4E, 0x10, 200, 0x80002000), 1u); // write, port 1
    // One step is enough here, because the first one polls port 1.
    bios_card_tick(cpu);
    EXPECT_EQ(fired(done), 1u);
    // Sectors are 128 bytes, so sector 200 starts at byte 25600 of the image.
    EXPECT_EQ(memcmp(memcard_image(1) + 200 * 128, buf, 128), 0);
}

TEST_F(BiosCard, NoCardTimesOutOneStepLater)
{
    memcard_set_inserted(0, 0);
    bios(cpu, 0xB0, 0x4F, 0x00, 3, 0x80001000);
    bios_card_tick(cpu);
    bios_card_tick(cpu);
    EXPECT_EQ(fired(timeout), 0u);
    EXPECT_EQ(status(0x00), 2u);
    // The second step was port 0's poll and found no card; the timeout is delivered only by the
    // step after it.
    bios_card_tick(cpu);
    EXPECT_EQ(fired(timeout), 1u);
    EXPECT_EQ(status(0x00), 17u);
}

TEST_F(BiosCard, BadBuffersAndSectorsEndInErrorOrAreRefused)
{
    // Refused outright with 0, while sector 1024 below is accepted and fails only when the port is
    // polled.
    EXPECT_EQ(bios(cpu, 0xB0, 0x4F, 0x00, 1025, 0x80001000), 0u);
    // 0x801FFFC0 plus 128 bytes ends at 0x80200040, 64 bytes beyond the 2 MB of RAM.
    EXPECT_EQ(bios(cpu, 0xB0, 0x4F, 0x10, 1, 0x801FFFC0), 1u) << "runs past the end of RAM";
    bios_card_tick(cpu);
    EXPECT_EQ(status(0x10), 33u);
    EXPECT_EQ(fired(error), 1u);
    EXPECT_EQ(bios(cpu, 0xB0, 0x4F, 0x10, 1024, 0x80001000), 1u) << "queued, beyond the card";
    bios_card_tick(cpu);
    // The earlier step already took port 1's turn, so port 0 comes next and port 1 is reached at
    // this second step.
    bios_card_tick(cpu);
    EXPECT_EQ(status(0x10), 33u);
}

TEST_F(BiosCard, InfoCallsDeliverTheInfoEventFirst)
{
    const uint32_t info = open_event(BIOS_CLASS_CARD_INFO, 4, 0x2000);
    bios(cpu, 0xB0, 0x0C, info);
    EXPECT_EQ(bios(cpu, 0xA0, 0xAB, 0x10), 1u); // _card_info on port 1
    EXPECT_EQ(status(0x10), 0u);
    bios_card_tick(cpu);
    EXPECT_EQ(fired(info), 1u);
    // The same single step makes both events ready.
    EXPECT_EQ(fired(done), 1u);
}

TEST_F(BiosCard, StopCardHaltsTheStepAndTheStateRoundTrips)
{
    bios(cpu, 0xB0, 0x4F, 0x10, 7, 0x80001000);
    uint32_t packed[BIOS_CARD_WORDS];
    bios_card_pack(packed);
    EXPECT_EQ(packed[0] & 1, 1u);
    // Words 4 to 6 hold the pending command's sector, buffer and channel. These positions are the
    // savestate layout, so moving a field changes what a saved state means.
    EXPECT_EQ(packed[4], 7u);
    EXPECT_EQ(packed[5], 0x80001000u);
    EXPECT_EQ(packed[6], 0x10u);
    EXPECT_EQ((packed[0] >> 16) & 0xFF, 2u);
    EXPECT_EQ((packed[0] >> 28) & 3, 2u);
    bios(cpu, 0xB0, 0x4C); // StopCARD
    bios_card_tick(cpu);
    // Still pending: a step taken while stopped must not complete the command.
    EXPECT_EQ(status(0x10), 2u);
    bios_card_unpack(packed);
    uint32_t again[BIOS_CARD_WORDS];
    bios_card_pack(again);
    EXPECT_EQ(memcmp(packed, again, sizeof packed), 0);
    // The restored state has port 1 next in turn, so a single step completes the read.
    bios_card_tick(cpu);
    EXPECT_EQ(fired(done), 1u) << "active again after the restore";
}

// TINDREL_BIOS_CENSUS: "1" logs the first call of each function, "2" every call.
TEST_F(Bios, CensusLogsCallsOnceOrAll)
{
    // Three calls are made to two different functions, so "1" expects 2 lines and "2" expects 3.
    const struct { const char *value; int lines; } cases[] = {{"0", 0}, {"1", 2}, {"2", 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        setenv("TINDREL_BIOS_CENSUS", c.value, 1);
        // Has the changed environment variable read again; each case then starts from a reset
        // BIOS.
        env_switches_reread();
        bios_reset();
        testing::internal::CaptureStderr();
        bios(cpu, 0xA0, 0x44, 0x11);
        bios(cpu, 0xA0, 0x44, 0x22);
        bios(cpu, 0xB0, 0x57);
        const std::string err = testing::internal::GetCapturedStderr();
        int lines = 0;
        for (size_t p = err.find("bios: 0x"); p != std::string::npos; p = err.find("bios: 0x", p + 1))
            lines++;
        EXPECT_EQ(lines, c.lines) << err;
        if (c.lines) {
            EXPECT_NE(err.find("0xA0(0x44) a0=0x00000011"), std::string::npos) << err;
        }
    }
    // The environment belongs to the whole process, so the switch is removed and read again for
    // the tests that run later.
    unsetenv("TINDREL_BIOS_CENSUS");
    env_switches_reread();
    bios_reset();
}

TEST_F(Bios, SyscallOnlyWarns)
{
    // The warning prints the return address, so it is set to a known value first.
    cpu->gpr[31] = 0x80011110;
    testing::internal::CaptureStderr();
    psx_syscall(cpu, 0x20);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "syscall code=0x20 (ra=0x80011110) — ignored"),
              std::string::npos);
}

} // namespace
