// Registration, call_by_address and its miss tracker, the overridable-entry diagnostics, the
// feature hook dispatch, the SDK stubs and the patch points.
#include "core/host/base/env_switches.h"
#include "core/runtime/dispatch.h"
#include "core/host/base/fiber.h"
#include "core/host/base/profiler.h"
#include "core/runtime/feature_modules_internal.h"
#include "core/runtime/gte.h"
#include "core/runtime/memory.h"
#include "core/runtime/bios.h"
#include "core/runtime/cd.h"
#include "core/runtime/vbl.h"
#include "tests/support/test_env.h"
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// A folder that a death test's child, which runs in a fresh test home of its own, shares with
// the parent: the parent names it in the environment the child inherits.
std::string shared_dir(void)
{
    // Sets the variable when it is missing and leaves it otherwise. The parent therefore creates
    // the folder once, and a child that starts the test again finds the name already there and
    // writes where the parent will look.
    if (!getenv("TD_SHARED_TEST_DIR"))
        setenv("TD_SHARED_TEST_DIR", test_make_dir("shared").c_str(), 1);
    return getenv("TD_SHARED_TEST_DIR");
}

// The search resumes one character after each match, so overlapping occurrences would count
// separately.
int count_of(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) n++;
    return n;
}

// One address has a body, and it leaves 0xC0DE in v0 as proof that it ran. Other addresses return
// 0, which call_by_address treats as a miss.
int test_dispatch(CPUState *cpu, uint32_t addr)
{
    if (addr != 0x80010000) return 0;
    cpu->gpr[2] = 0xC0DE;
    return 1;
}
const RecompModuleDescriptor TEST_MODULE = {1, "fnv1a-0000000000000000-O2", "", test_dispatch};

TEST(DispatchDeathTest, CallBeforeRegistrationAborts)
{
    // In this style the child starts the program afresh and runs this test alone, so no module
    // registered by another test can be present when the call is made.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(call_by_address(psx_cpu_context(), 0x80010000),
                 "dispatch to 0x80010000 before a recomp module was registered");
}

TEST(Dispatch, RegistrationChecksTheAbi)
{
    const RecompModuleDescriptor abi2 = {2, "x", "y", test_dispatch};
    // A refused registration must leave the current module as it was, whatever it was, so the
    // pointer is remembered instead of assuming that none is set.
    const RecompModuleDescriptor *before = psx_recomp_module();
    testing::internal::CaptureStderr();
    EXPECT_EQ(tindrel_recomp_register(&abi2), -1);
    // A null descriptor is refused with the same message, reported as version 0.
    EXPECT_EQ(tindrel_recomp_register(nullptr), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("recomp module refused: abi_version 2 != 1"), std::string::npos) << err;
    EXPECT_NE(err.find("recomp module refused: abi_version 0 != 1"), std::string::npos) << err;
    EXPECT_EQ(psx_recomp_module(), before);

    testing::internal::CaptureStderr();
    ASSERT_EQ(tindrel_recomp_register(&TEST_MODULE), 0);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("recomp module registered (codegen=fnv1a-0000000000000000-O2 rom=-)"),
              std::string::npos)
        << err;
    EXPECT_EQ(psx_recomp_module(), &TEST_MODULE);
}

TEST(Dispatch, StubMissesAreCountedAndReportedOnPowersOfTwo)
{
    ASSERT_EQ(tindrel_recomp_register(&TEST_MODULE), 0);
    CPUState *cpu = psx_cpu_context();
    psx_cpu_reset(cpu);
    call_by_address(cpu, 0x80010000);
    EXPECT_EQ(cpu->gpr[2], 0xC0DEu) << "compiled body ran";

    // Both result registers start non-zero, so the zeros checked below must come from the miss
    // itself.
    cpu->gpr[2] = cpu->gpr[3] = 7;
    testing::internal::CaptureStderr();
    // Eight misses are reported at counts 1, 2, 4 and 8, which makes four lines, while the counter
    // goes up on each call.
    for (int i = 0; i < 8; i++) call_by_address(cpu, 0x80400000);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(cpu->gpr[2], 0u);
    EXPECT_EQ(cpu->gpr[3], 0u);
    EXPECT_EQ(psx_stub_miss_count(0x80400000), 8u);
    EXPECT_EQ(count_of(err, "stub miss 0x80400000"), 4) << err;
    for (const char *n : {"(#1)", "(#2)", "(#4)", "(#8)"}) EXPECT_NE(err.find(n), std::string::npos);
    EXPECT_NE(err.find("likely overlay/untranslated"), std::string::npos);

    // Fill the tracker: 63 more distinct addresses, then two that do not fit.
    testing::internal::CaptureStderr();
    // The address missed above already holds one slot, so the loop takes the remaining ones. The
    // next new address prints the single full message, the one after it prints nothing, and
    // neither is counted. An address that already has a slot goes on counting, here to 9.
    for (uint32_t i = 1; i < STUB_MISS_TRACKER; i++) call_by_address(cpu, 0x80400000 + 4 * i);
    call_by_address(cpu, 0x80500000);
    call_by_address(cpu, 0x80500004);
    call_by_address(cpu, 0x80400000);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "miss-tracker full"), 1) << err;
    EXPECT_EQ(count_of(err, "0x80500004"), 0) << err;
    EXPECT_EQ(psx_stub_miss_count(0x80500000), 0u);
    EXPECT_EQ(psx_stub_miss_count(0x80400000), 9u);
}

// A miss gives up the rest of the VBL: the game fiber switches to the host and continues
// where it stopped when the host runs it again.
int s_fiber_step;
// The step variable tells the test how far the fiber got: 1 while it is suspended inside the miss,
// 2 once the call has returned. The entry function must not return, so it ends by handing control
// back for good.
void game_fiber_entry(void)
{
    CPUState *cpu = psx_cpu_context();
    s_fiber_step = 1;
    call_by_address(cpu, 0x80400000);
    s_fiber_step = 2;
    for (;;) co_switch_to_host();
}

TEST(Dispatch, StubMissYieldsToTheHostFiber)
{
    ASSERT_EQ(tindrel_recomp_register(&TEST_MODULE), 0);
    // Counts last for the whole process, so the test checks the difference. Reusing this address
    // matters as well: an earlier test may have filled the tracker, and a new address would then
    // stay at 0.
    const uint32_t misses = psx_stub_miss_count(0x80400000);
    CoFiber host = co_active();
    co_set_host_fiber(host);
    CoFiber game = co_create(256 * 1024, game_fiber_entry);
    ASSERT_NE(game, nullptr);
    co_switch(game);
    EXPECT_EQ(s_fiber_step, 1) << "the miss returned to the host inside call_by_address";
    co_switch(game);
    EXPECT_EQ(s_fiber_step, 2);
    // Cleared before the game fiber is deleted, so the last miss has no host to switch to and
    // returns to this test directly.
    co_set_host_fiber(nullptr);
    co_delete(game);
    // Without a host fiber the miss returns at once.
    call_by_address(psx_cpu_context(), 0x80400000);
    EXPECT_EQ(psx_stub_miss_count(0x80400000), misses + 2);
}

int s_hook_calls;
// Claims odd addresses and declines even ones, so a test picks the answer through the lowest bit.
// The call counter also shows whether the hook was asked at all.
int claim_odd(CPUState *, uint32_t addr)
{
    s_hook_calls++;
    return addr & 1;
}

// Declared claims: the list a hook's owners name.
const uint32_t LISTED = 0x80018000u, UNLISTED = 0x80018100u, ANCHOR = 0x80018200u;
std::vector<uint32_t> s_listed;
// Walks the list as it stands when the runtime asks for the claims. Changing s_listed alone has no
// effect on marks already made; they follow at the next rebuild or registration.
void listed_claims(PsxClaimMark mark)
{
    for (uint32_t a : s_listed) mark(a);
}
int claim_listed_and_unlisted(CPUState *, uint32_t addr)
{
    s_hook_calls++;
    return addr == LISTED || addr == UNLISTED;
}

TEST(Dispatch, OverrideHookDecides)
{
    CPUState *cpu = psx_cpu_context();
    // With no hook set the dispatch answers 0 and counts no hook call, so the two calls after
    // registration account for the whole expected count of 2.
    EXPECT_EQ(psx_override_dispatch(cpu, 0x80011000), 0);
    psx_override_hook_set(claim_odd);
    EXPECT_EQ(psx_override_dispatch(cpu, 0x80011001), 1);
    EXPECT_EQ(psx_override_dispatch(cpu, 0x80011000), 0);
    EXPECT_EQ(s_hook_calls, 2);
    psx_override_hook_set(nullptr);
}

int s_anchor_cb;
TEST(Dispatch, AnchorCountsAndCallsBackFromTheTarget)
{
    const std::string log = test_make_dir("anchor") + "/anchor.txt";
    setenv("TINDREL_ANCHOR_VBL_LOG", log.c_str(), 1);
    env_switches_reread();
    // With a target of 2, hits 2 and 3 run the callback and hit 1 does not. The log has a line for
    // all three, and the neighbouring address 0x80012004 adds nothing to either.
    psx_anchor_set(0x80012000, 2, [](uint32_t) { s_anchor_cb++; });
    CPUState *cpu = psx_cpu_context();
    for (int i = 0; i < 3; i++) psx_override_dispatch(cpu, 0x80012000);
    psx_override_dispatch(cpu, 0x80012004);
    EXPECT_EQ(psx_anchor_hit_count(), 3u);
    EXPECT_EQ(s_anchor_cb, 2);
    EXPECT_EQ(test_read_file(log), "# hit vbl\n1 0\n2 0\n3 0\n");
    unsetenv("TINDREL_ANCHOR_VBL_LOG");
    env_switches_reread();
}

// The watchdog counts entries within one VBL: the 101st after a VBL's first trips it.
TEST(DispatchDeathTest, WatchdogTripsWritesTraceAndExits2)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string dir = shared_dir();
    const std::string trace = dir + "/hang-trace.bin", ram = dir + "/hang-ram.bin";
    EXPECT_EXIT(
        {
            setenv("TINDREL_HANG_THRESHOLD", "100", 1);
            setenv("TINDREL_HANG_TRACE", trace.c_str(), 1);
            setenv("TINDREL_HANG_RAM", ram.c_str(), 1);
            env_switches_reread();
            CPUState *cpu = psx_cpu_context();
            tindrel_vbl.store(5);
            for (int i = 0; i <= 100; i++) psx_override_dispatch(cpu, 0x80013000);
            fprintf(stderr, "survived 101 entries\n");
            tindrel_vbl.store(6); // a new VBL starts the count again
            for (int i = 0; i <= 100; i++) psx_override_dispatch(cpu, 0x80013000);
            fprintf(stderr, "survived the second VBL\n");
            psx_override_dispatch(cpu, 0x80013004);
            fprintf(stderr, "not reached\n");
            exit(0);
        },
        testing::ExitedWithCode(2),
        "survived the second VBL(.|\n)*hang detected: 101 dispatch entries since tindrel_vbl=6 "
        "\\(trip addr=0x80013004\\)");
    // The file starts with a four-byte tag, followed by the ring size and the number of entries
    // taken; the records begin at byte 12 with the address. The count is 2 * 101 = 202, because
    // the rings carry on across a VBL even though the watchdog's own count starts again.
    const std::string t = test_read_file(trace);
    ASSERT_EQ(t.size(), (size_t)HANG_TRACE_BYTES);
    EXPECT_EQ(t.substr(0, 4), "HNG2");
    uint32_t w[3];
    memcpy(w, t.data() + 4, 8);
    EXPECT_EQ(w[0], 4096u);
    EXPECT_EQ(w[1], 202u) << "ring A took 202 entries; the tripping one is not recorded";
    memcpy(w, t.data() + 12, 12);
    EXPECT_EQ(w[0], 0x80013000u);
    EXPECT_EQ(test_read_file(ram).size(), (size_t)PSX_RAM_BYTES);
}

// A hang in functions without an override, entered as compiled code enters them: the entry
// check trips the watchdog with the very trace and line psx_override_dispatch gives. Two VBLs
// of entries (ring A filling, spin steps, ring C wrapping), then the hang.
void hang_entries(int (*enter)(CPUState *, uint32_t))
{
    // Above the 7000 entries of one VBL, so both full rounds pass even though they add up to
    // 14000. The hang then continues in VBL 4 on top of its 7000 entries and trips when the count
    // reaches 9001.
    setenv("TINDREL_HANG_THRESHOLD", "9000", 1);
    env_switches_reread();
    CPUState *cpu = psx_cpu_context();
    psx_cpu_reset(cpu);
    for (uint32_t v = 3; v < 5; v++) {
        tindrel_vbl.store(v);
        for (uint32_t i = 0; i < 7000; i++) {
            // Stack pointer, return address and function follow cycles of different length (64,
            // none and 5), so neighbouring trace records differ and a lost or reordered entry
            // changes the file.
            cpu->gpr[29] = 0x801FF000u - (i & 63u) * 8u;
            cpu->gpr[31] = 0x80020000u + i * 4u;
            enter(cpu, 0x80015000u + (i % 5u) * 0x40u);
        }
    }
    fprintf(stderr, "survived two VBLs\n");
    // Has no end of its own: the watchdog is expected to finish the process from inside enter().
    for (uint32_t i = 0;; i++) {
        cpu->gpr[31] = 0x80030000u + (i & 15u) * 4u;
        enter(cpu, 0x80016000u);
    }
}

TEST(DispatchDeathTest, EntryCheckTripsTheWatchdogWithTheDispatchTrace)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string dir = shared_dir();
    const char *const MSG = "survived two VBLs(.|\n)*hang detected: 9001 dispatch entries since "
                            "tindrel_vbl=4 \\(trip addr=0x80016000\\)";
    // The entry check alone, then with a declared hook that lists one of the looping
    // functions (and declines it) but not the hanging one.
    std::string trace[3];
    // Round 0 enters through psx_override_dispatch and gives the reference trace; rounds 1 and 2
    // enter through the check, and round 2 adds the declared hook. Each round writes its own file,
    // named through the environment that the child inherits.
    for (int k = 0; k < 3; k++) {
        trace[k] = dir + "/trace-" + std::to_string(k) + ".bin";
        setenv("TINDREL_HANG_TRACE", trace[k].c_str(), 1);
        setenv("TINDREL_HANG_RAM", (dir + "/check-ram.bin").c_str(), 1);
        EXPECT_EXIT(
            {
                if (k == 2) {
                    // One of the five addresses the rounds loop over (0x80015000 + 1 * 0x40). It
                    // is even, so claim_odd declines it and the trace must come out as if no hook
                    // were there.
                    s_listed = {0x80015040u};
                    psx_override_hook_set_declared(claim_odd, listed_claims);
                }
                hang_entries(k ? psx_entry_check : psx_override_dispatch);
            },
            testing::ExitedWithCode(2), MSG);
    }
    unsetenv("TINDREL_HANG_TRACE");
    unsetenv("TINDREL_HANG_RAM");
    const std::string a = test_read_file(trace[0]);
    ASSERT_EQ(a.size(), (size_t)HANG_TRACE_BYTES);
    // Compares whole files byte for byte, so the rings' order and counters have to agree as well
    // as the line printed.
    for (int k = 1; k < 3; k++)
        EXPECT_TRUE(a == test_read_file(trace[k])) << "the entry check's trace differs (" << k << ")";
}

// Whatever psx_override_dispatch must see still reaches it through the entry check: the hook
// (which then claims calls), the anchor's address; other addresses pass.
TEST(Dispatch, EntryCheckCallsOutForTheHookAndTheAnchor)
{
    CPUState *cpu = psx_cpu_context();
    psx_anchor_set(0x80017000, 1, nullptr);
    // Taken after the anchor is set, so the check below measures just the hit this test causes.
    const uint32_t hits = psx_anchor_hit_count();
    EXPECT_EQ(psx_entry_check(cpu, 0x80017004), 0);
    EXPECT_EQ(psx_entry_check(cpu, 0x80017000), 0);
    EXPECT_EQ(psx_anchor_hit_count(), hits + 1);
    // Address 0 turns the anchor off, which leaves the hook as the one reason for the calls that
    // follow to reach the dispatch.
    psx_anchor_set(0, 1, nullptr);
    s_hook_calls = 0;
    psx_override_hook_set(claim_odd);
    EXPECT_EQ(psx_entry_check(cpu, 0x80017001), 1);
    EXPECT_EQ(psx_entry_check(cpu, 0x80017000), 0);
    EXPECT_EQ(s_hook_calls, 2);
    psx_override_hook_set(nullptr);
    EXPECT_EQ(psx_entry_check(cpu, 0x80017001), 0) << "no hook: nothing claims the call";
    EXPECT_EQ(s_hook_calls, 2);
}

// A hook set with its claims declared: through the entry check only the entries its list
// names reach it (a mark is a hash bit, so a neighbour 16 KiB away is asked too, and the hook
// declines it); an address the hook would claim without listing it is never asked. A claim
// made later is seen at once, a rebuild drops what the list no longer names, the diagnostics'
// marks and the declared ones stand together, and a hook set without claims is asked on
// every entry.

TEST(Dispatch, EntryCheckAsksADeclaredHookOnlyAtItsClaims)
{
    CPUState *cpu = psx_cpu_context();
    psx_override_dispatch(cpu, 0); // reads the environment: the gate can open
    // asked is the number of hook calls the entry must cause and result is what the check must
    // return. Asked without a claim, 1 and 0, is the case of a hook that declines.
    struct Entry {
        uint32_t addr;
        int asked, result;
    };
    // A step changes the setup and then tries its entries. Nothing is reset in between, so each
    // step builds on the state the one before it left, and the order of the table is part of the
    // test.
    struct Step {
        const char *what;
        void (*change)();
        std::vector<Entry> entries;
    };
    const Step steps[] = {
        {"declared",
         [] {
             s_listed = {LISTED};
             psx_override_hook_set_declared(claim_listed_and_unlisted, listed_claims);
         },
         {{LISTED, 1, 1}, {LISTED + 0x4000u, 1, 0}, {LISTED + 4u, 0, 0}, {UNLISTED, 0, 0}}},
        {"claimed later", [] { psx_override_claim(UNLISTED); }, {{UNLISTED, 1, 1}}},
        {"the list emptied and rebuilt",
         [] {
             // The rebuild starts from the list alone, so it also drops the claim on UNLISTED that
             // the step before added by hand.
             s_listed.clear();
             psx_override_claims_rebuild();
         },
         {{LISTED, 0, 0}, {UNLISTED, 0, 0}}},
        {"listed again beside an anchor",
         [] {
             s_listed = {LISTED};
             psx_override_claims_rebuild();
             // The anchor's mark sends its address to the full dispatch, which asks the hook too,
             // although the hook never listed it. The hook declines, hence 1 and 0.
             psx_anchor_set(ANCHOR, 1, nullptr);
         },
         {{ANCHOR, 1, 0}, {LISTED, 1, 1}}},
        {"the anchor off", [] { psx_anchor_set(0, 1, nullptr); }, {{ANCHOR, 0, 0}, {LISTED, 1, 1}}},
        {"undeclared", [] { psx_override_hook_set(claim_listed_and_unlisted); },
         {{UNLISTED, 1, 1}, {LISTED + 4u, 1, 0}}},
        {"declared again, then no hook",
         [] {
             psx_override_hook_set_declared(claim_listed_and_unlisted, listed_claims);
             psx_override_hook_set(nullptr);
         },
         {{LISTED, 0, 0}, {UNLISTED, 0, 0}}},
    };
    for (const Step &st : steps) {
        st.change();
        for (const Entry &e : st.entries) {
            // Counted anew for each entry, so a call caused by one address cannot make up for one
            // missing at the next.
            s_hook_calls = 0;
            EXPECT_EQ(psx_entry_check(cpu, e.addr), e.result) << st.what << " " << std::hex << e.addr;
            EXPECT_EQ(s_hook_calls, e.asked) << st.what << " " << std::hex << e.addr;
        }
    }
}

// Stub misses count as entries: a storm of calls with no body while the VBL counter stands
// still ends at the watchdog (exit 2), not in a spin at frame 0.
TEST(DispatchDeathTest, StubMissStormTripsTheWatchdog)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string dir = shared_dir();
    // There is no host fiber here, so a miss returns at once and the loop spins within VBL 9.
    // Entry 102 brings the count since the first to 101, over the threshold of 100; without that
    // the child would reach exit(0) and fail the test.
    EXPECT_EXIT(
        {
            setenv("TINDREL_HANG_THRESHOLD", "100", 1);
            setenv("TINDREL_HANG_TRACE", (dir + "/miss-trace.bin").c_str(), 1);
            setenv("TINDREL_HANG_RAM", (dir + "/miss-ram.bin").c_str(), 1);
            env_switches_reread();
            tindrel_recomp_register(&TEST_MODULE);
            CPUState *cpu = psx_cpu_context();
            tindrel_vbl.store(9);
            for (int i = 0; i < 100000; i++) call_by_address(cpu, 0x80400000);
            fprintf(stderr, "spun through every miss\n");
            exit(0);
        },
        testing::ExitedWithCode(2), "hang detected: 101 dispatch entries since tindrel_vbl=9 "
                                    "\\(trip addr=0x80400000\\)");
}

TEST(DispatchDeathTest, ThresholdZeroSwitchesTheWatchdogOff)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 5000 entries in one VBL with the threshold at 0. Exit code 7 comes from the end of the
    // block, so it proves that the loop ran through.
    EXPECT_EXIT(
        {
            setenv("TINDREL_HANG_THRESHOLD", "0", 1);
            env_switches_reread();
            for (int i = 0; i < 5000; i++) psx_override_dispatch(psx_cpu_context(), 0x80013000);
            exit(7);
        },
        testing::ExitedWithCode(7), "");
}

TEST(DispatchDeathTest, HaltAtPcDumpsRamAndCpuOnTheThirdHit)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string dir = shared_dir();
    const std::string ram = dir + "/ram.bin", cpu_path = dir + "/cpu.bin";
    // The first two hits pass, and the third writes both files and ends the process with 0. The
    // block's own exit(5) would show that the halt did not happen.
    EXPECT_EXIT(
        {
            CPUState *cpu = psx_cpu_context();
            psx_cpu_reset(cpu);
            cpu->gpr[29] = 0x801FFF00;
            psx_halt_at_pc_set(0x80014000, 3, ram.c_str(), cpu_path.c_str());
            for (int i = 0; i < 2; i++) psx_override_dispatch(cpu, 0x80014000);
            fprintf(stderr, "two hits\n");
            psx_override_dispatch(cpu, 0x80014000);
            exit(5);
        },
        testing::ExitedWithCode(0), "two hits(.|\n)*halted at PC=0x80014000, wrote 2097152 bytes");
    EXPECT_EQ(test_read_file(ram).size(), (size_t)PSX_RAM_BYTES);
    const std::string c = test_read_file(cpu_path);
    // Four tag bytes and 131 words make 4 + 524 = 528. The 32 general registers come first, so the
    // stack pointer is word 29, at byte 120, and the program counter follows them as word 32, at
    // byte 132.
    ASSERT_EQ(c.size(), 528u);
    EXPECT_EQ(c.substr(0, 4), "CSv1");
    uint32_t sp, pc;
    memcpy(&sp, c.data() + 4 + 29 * 4, 4);
    memcpy(&pc, c.data() + 4 + 32 * 4, 4);
    EXPECT_EQ(sp, 0x801FFF00u);
    EXPECT_EQ(pc, 0x80014000u);
}

// Feature hooks over a small module list.
int s_order[8], s_order_n;
// The comma expression notes that the handler ran and then yields its answer: 0 passes the call on
// to the next module, 1 claims it and ends the search.
int first_declines(CPUState *, uint32_t) { return s_order[s_order_n++] = 1, 0; }
int second_claims(CPUState *, uint32_t) { return s_order[s_order_n++] = 2, 1; }
int third_never(CPUState *, uint32_t) { return s_order[s_order_n++] = 3, 1; }
uint32_t condition_three(void) { return 3; }

TEST(FeatureHooks, OrderConditionsAndUnfilledEntries)
{
    const FeatureHook a[] = {{0x80020000, first_declines, 0}, {0, nullptr, 0}};
    const FeatureHook b[] = {{0x80020000, second_claims, 0}, {0, nullptr, 0}};
    const FeatureHook c[] = {{0x80020000, third_never, 0}, {0, nullptr, 0}};
    // An entry with address 0 ends a list wherever it stands, so the hook behind this one cannot
    // be reached by the dispatch and does not appear among the claims.
    const FeatureHook unfilled[] = {{0, nullptr, 0}, {0x80020004, third_never, 0}, {0, nullptr, 0}};
    // The third field is a condition number. The hook runs while the condition function returns
    // that same value, and 0 in the other lists means that it runs without one.
    const FeatureHook conditional[] = {{0x80020008, second_claims, 3}, {0, nullptr, 0}};
    const FeatureModule mods[] = {{"a", nullptr, a},           {"none", nullptr, nullptr},
                                  {"b", nullptr, b},           {"c", nullptr, c},
                                  {"unfilled", nullptr, unfilled}, {"cond", nullptr, conditional}};
    CPUState *cpu = psx_cpu_context();
    // Modules are asked in list order. The first declines, the one without hooks is passed over,
    // and the next claims the call, so third_never stays out of s_order.
    EXPECT_EQ(feature_hooks_dispatch_list(mods, 6, cpu, 0x80020000), 1);
    ASSERT_EQ(s_order_n, 2);
    EXPECT_EQ(s_order[0], 1);
    EXPECT_EQ(s_order[1], 2);
    EXPECT_EQ(feature_hooks_dispatch_list(mods, 6, cpu, 0x80020004), 0) << "hidden by the 0 entry";
    // No condition function is set yet, so a hook that asks for condition 3 is skipped and the
    // call goes unclaimed.
    EXPECT_EQ(feature_hooks_dispatch_list(mods, 6, cpu, 0x80020008), 0);
    feature_hooks_set_condition(condition_three);
    EXPECT_EQ(feature_hooks_dispatch_list(mods, 6, cpu, 0x80020008), 1);
    feature_hooks_set_condition(nullptr);
    EXPECT_EQ(feature_hooks_dispatch_list(mods, 6, cpu, 0x80020010), 0);
    // The claims are what the dispatch can reach: a conditional hook whatever the condition,
    // nothing behind a list's end.
    s_listed.clear();
    feature_hooks_claims_list(mods, 6, [](uint32_t a) { s_listed.push_back(a); });
    // The shared address appears three times, once for each module that hooks it: the claims list
    // does not remove duplicates, and a receiver has to accept them.
    EXPECT_EQ(s_listed, (std::vector<uint32_t>{0x80020000, 0x80020000, 0x80020000, 0x80020008}));
}

// While the profiler records, a handler's time goes to the span of its module.
TEST(FeatureHooks, HandlerTimeGoesToTheModuleSpan)
{
    const std::string trace = test_make_dir("prof") + "/trace.tdpr";
    ASSERT_EQ(td_prof_open(trace.c_str()), 0);
    const FeatureHook hooks[] = {{0x80020000, second_claims, 0}, {0, nullptr, 0}};
    // The first eleven modules stay zeroed and have no hooks, so the dispatch passes over them.
    // Index 11 is the place portal_native also has in the fixed list.
    FeatureModule mods[12] = {};
    mods[11] = {"portal_native", nullptr, hooks};
    EXPECT_EQ(feature_hooks_dispatch_list(mods, 12, psx_cpu_context(), 0x80020000), 1);
    // The trace is closed before it is read back, so the span's name is looked for in the finished
    // file.
    td_prof_close();
    EXPECT_NE(test_read_file(trace).find("hook.portal_native"), std::string::npos);
}

TEST(FeatureHooks, FixedModuleList)
{
    size_t n = 0;
    const FeatureModule *m = feature_modules(&n);
    // Pins the count and a few positions. Order matters because modules are asked in turn and the
    // first claim wins, so inserting or moving one has to be done on purpose and followed up here.
    ASSERT_EQ(n, 19u);
    EXPECT_STREQ(m[0].name, "render_paths");
    EXPECT_STREQ(m[11].name, "portal_native");
    EXPECT_STREQ(m[14].name, "credits-skip");
    EXPECT_STREQ(m[18].name, "polybuf_guard");
    feature_modules_init(nullptr);
    EXPECT_EQ(feature_hooks_dispatch(psx_cpu_context(), 0x80020000), 0);
}

TEST(PsyqStubDeathTest, DefaultModeAborts)
{
    CPUState *cpu = psx_cpu_context();
    // The stub's message quotes the return address, which is how a reader finds the guest code
    // that made the call.
    cpu->gpr[31] = 0x80011234;
    EXPECT_DEATH(psyq_func_8005B9F8(cpu),
                 "tindrel: PSYQ stub psyq_func_8005B9F8 @ 0x8005B9F8 reached \\(no thunk for it "
                 "yet\\)\n  ra=0x80011234");
    EXPECT_DEATH(psyq__96_init(cpu), "PSYQ stub psyq__96_init");
}

TEST(PsyqStubDeathTest, ContinueModeReportsOncePerName)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The stub is called twice, but the pattern wants the other stub's line directly after its
    // first one, so a repeated report would break the match. v0 must keep its value across the
    // stubs: a change ends the child with 9 instead of 4.
    EXPECT_EXIT(
        {
            setenv("TINDREL_PSYQ_STUB_CONTINUE", "1", 1);
            env_switches_reread();
            CPUState *cpu = psx_cpu_context();
            cpu->gpr[2] = 0x1234;
            psyq_D_800626B0(cpu);
            psyq_D_800626B0(cpu);
            psyq__96_remove(cpu);
            if (cpu->gpr[2] != 0x1234) exit(9);
            exit(4);
        },
        testing::ExitedWithCode(4),
        "^psyq-missing: psyq_D_800626B0 @ 0x800626B0 \\(ra=0x[0-9A-F]{8}\\)\n"
        "psyq-missing: psyq__96_remove @ 0x00000000");
}

TEST(PatchPoints, ConesAndDistanceGateTheDrawnStore)
{
    CPUState *cpu = psx_cpu_context();
    psx_cpu_reset(cpu);
    const uint32_t flag = 0x80030000;
    EXPECT_EQ(psx_runtime_cone_widen_shaded(102, 0), 0u);
    // The store writes a single byte, so 0x101 arrives as 1.
    psx_runtime_mwasdrawn_store(cpu, flag, 0x101);
    EXPECT_EQ(cpu->read8(cpu, flag), 1u) << "cone latch set, distance latch starts at 1";
    // A value of 0 closes the distance latch, and the store of 2 below is dropped: the flag keeps
    // its 1 although the cone latch is still set.
    psx_runtime_dist_gate_lower(0);
    psx_runtime_mwasdrawn_store(cpu, flag, 2);
    EXPECT_EQ(cpu->read8(cpu, flag), 1u);
    // The clearing store also opens the distance latch again, which is why the 3 below gets
    // through without another gate call.
    psx_runtime_mwasdrawn_clear_store(cpu, flag, 0);
    psx_runtime_mwasdrawn_store(cpu, flag, 3);
    EXPECT_EQ(cpu->read8(cpu, flag), 3u);
    EXPECT_EQ(psx_runtime_cone_widen_permoby(10, 4, 1, 1), 6u); // 24 - 6 >= 0: latch clear
    psx_runtime_mwasdrawn_store(cpu, flag, 4);
    EXPECT_EQ(cpu->read8(cpu, flag), 3u);
    // 1 - 4 is -3, returned as 0xFFFFFFFD. This time the cone test passes and sets the latch that
    // the call before had cleared.
    EXPECT_EQ(psx_runtime_cone_widen_permoby(1, 4, 1, 1), 0xFFFFFFFDu);
    // The upper gate lets a negative value through and closes at 0, so the 5 is stored and the 6
    // is not.
    psx_runtime_dist_gate_upper(-1);
    psx_runtime_mwasdrawn_store(cpu, flag, 5);
    EXPECT_EQ(cpu->read8(cpu, flag), 5u);
    psx_runtime_dist_gate_upper(0);
    psx_runtime_mwasdrawn_store(cpu, flag, 6);
    EXPECT_EQ(cpu->read8(cpu, flag), 5u);
}

TEST(PatchPoints, ParticleCullOnScreenX)
{
    CPUState *cpu = psx_cpu_context();
    psx_cpu_reset(cpu);
    const uint32_t flag = 0x80030010;
    struct Case {
        int64_t x16;
        // Positions are fixed point with 16 fraction bits. 0x10000 is 1.0 and 0x1FFFFFF lies just
        // below 512, and both count as on screen; 0.5, 512.0 and -1.0 do not. So the drawn flag is
        // stored from 1 up to, but not including, 512.
        uint32_t stored;
    } cases[] = {{0x2000000, 0}, {0x8000, 0}, {0x10000, 1}, {0x1FFFFFF, 1}, {-0x10000, 0}};
    for (const Case &c : cases) {
        gte_sx_history[0] = c.x16;
        gte_sx_history[1] = gte_sx_history[2] = 0;
        cpu->write8(cpu, flag, 0);
        // The return value is the plain difference 9 - 4 and does not depend on the position. The
        // position decides whether the next drawn store takes effect.
        EXPECT_EQ(psx_runtime_part_cull_sx2(9, 4), 5u);
        psx_runtime_part_drawn_store(cpu, flag, 1);
        EXPECT_EQ(cpu->read8(cpu, flag), c.stored) << std::hex << c.x16;
    }
    // Entry 0 is now off screen and entry 1 on it. The sx2 form therefore blocks the store and the
    // sx1 form lets it through, which shows that they look at different entries.
    gte_sx_history[0] = 0;
    gte_sx_history[1] = 0x10000;
    psx_runtime_part_cull_sx2(0, 0);
    psx_runtime_part_drawn_store(cpu, flag, 2);
    EXPECT_EQ(cpu->read8(cpu, flag), 0u);
    psx_runtime_part_cull_sx1(0, 0);
    psx_runtime_part_drawn_store(cpu, flag, 2);
    EXPECT_EQ(cpu->read8(cpu, flag), 2u);
    gte_sx_history[1] = 0;
    gte_sx_history[2] = 0x20000;
    // The argument moves up by 16 bits and its top digit falls off: 0x12345 becomes 0x23450000.
    // Entry 2 alone is on screen here, and that is enough for the store of 3.
    EXPECT_EQ(psx_runtime_part_cull_4vert(0x12345), 0x23450000u);
    psx_runtime_part_drawn_store(cpu, flag, 3);
    EXPECT_EQ(cpu->read8(cpu, flag), 3u);
    gte_sx_history[0] = 0x1234ABCD;
    // Keeps the whole part of the position and clears the 16 fraction bits: 0x1234ABCD becomes
    // 0x12340000.
    EXPECT_EQ(psx_runtime_sparkle_canon_sx(), 0x12340000u);
    gte_sx_history[0] = gte_sx_history[2] = 0;
    EXPECT_EQ(psx_runtime_g_velk_image_base, 0x8006FCF4u);
}

} // namespace
