// tests/core/mods/mods_override_test.cpp: override chains over a fake game module whose guest
// functions enter as compiled code does (each case twice: through the override dispatch with
// the hook asked on every entry, and through the entry gate with the hook's claims declared),
// the link timing's report, and the SDK symbol table's lookups and list reader.
#include "core/mods/mod_api.h"
#include "core/mods/mod_override.h"
#include "core/mods/mod_runtime.h"
#include "core/mods/mods.h"
#include "core/mods/sdk_symbols.h"
#include "core/host/base/env_switches.h"
#include "core/runtime/dispatch.h"
#include "core/runtime/memory.h"
#include "tests/core/mods/mods_test_util.h"
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

const uint32_t FN = 0x80012340u;    // a guest function that records "G"
const uint32_t RECURSE = 0x80012400u; // calls itself once through call_by_address
const uint32_t DRAW = 0x80015000u;  // listed as DrawOTag
const uint32_t LATE = 0x80012800u;  // a guest function that records "H"

std::string s_trace;
int s_recurse_depth;
int s_hook_calls;
// How compiled code enters: psx_override_dispatch, or the entry gate's check.
int (*s_enter)(CPUState *, uint32_t) = psx_override_dispatch;

// The body of a compiled guest function: the entry first, then its own work.
void guest_fn(CPUState *cpu)
{
    if (s_enter(cpu, FN)) return;
    s_trace += "G";
    cpu->gpr[2] = cpu->gpr[4] + 1;
}
void guest_late(CPUState *cpu)
{
    if (s_enter(cpu, LATE)) return;
    s_trace += "H";
}
void guest_recurse(CPUState *cpu)
{
    if (s_enter(cpu, RECURSE)) return;
    s_trace += "R";
    if (s_recurse_depth++ == 0) call_by_address(cpu, RECURSE);
}

int fake_dispatch(CPUState *cpu, uint32_t addr)
{
    if (addr == FN) guest_fn(cpu);
    else if (addr == RECURSE) guest_recurse(cpu);
    else if (addr == LATE) guest_late(cpu);
    else if (addr == DRAW) s_trace += "D";
    else return 0;
    return 1;
}
const RecompModuleDescriptor FAKE_MODULE = {TINDREL_RECOMP_ABI_VERSION, "test", "", fake_dispatch};

int game_hook(CPUState *cpu, uint32_t addr)
{
    s_hook_calls++;
    return mod_override_chains_exist() && mod_override_dispatch(cpu, addr);
}

CPUState *cpu() { return psx_cpu_context(); }
void call(uint32_t addr) { call_by_address(cpu(), addr); }

// Overrides that write their letter, call base() as many times as their count says.
template <char L, int BASES> void link_fn(CPUState *c)
{
    s_trace += L;
    for (int i = 0; i < BASES; i++) mod_override_base(c);
    s_trace += (char)(L + 32);
}

// The parameter: 1 enters through the gate with the hook declared by the chains' claims.
class Overrides : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override
    {
        mods_reset();
        ASSERT_EQ(tindrel_recomp_register(&FAKE_MODULE), 0);
        psx_override_dispatch(cpu(), 0); // reads the environment: the gate can open
        if (GetParam()) {
            s_enter = psx_entry_check;
            psx_override_hook_set_declared(game_hook, mod_override_claims);
        } else {
            s_enter = psx_override_dispatch;
            psx_override_hook_set(game_hook);
        }
        s_trace.clear();
        s_recurse_depth = 0;
        s_hook_calls = 0;
    }
    void TearDown() override
    {
        psx_override_hook_set(nullptr);
        s_enter = psx_override_dispatch;
        mods_reset();
        sdk_symbols_install(nullptr, 0);
    }
};
INSTANTIATE_TEST_SUITE_P(Entries, Overrides, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return std::string(i.param ? "ThroughTheGate" : "ThroughTheDispatch");
                         });

TEST_P(Overrides, NewestFirstAndBaseRunsWhatLiesBeneath)
{
    call(FN);
    EXPECT_EQ(s_trace, "G") << "no chain: the guest function";
    ASSERT_EQ(mod_override_chain_add(FN, link_fn<'A', 2>, "a"), 0);
    ASSERT_EQ(mod_override_chain_add(FN, link_fn<'B', 1>, "b"), 0);
    s_trace.clear();
    call(FN);
    EXPECT_EQ(s_trace, "BAGGab") << "B first; A's two base() calls run the guest function twice";

    mod_override_set_owner_enabled("b", 0);
    s_trace.clear();
    call(FN);
    EXPECT_EQ(s_trace, "AGGa") << "B disabled: straight to A";
    mod_override_set_owner_enabled("a", 0);
    s_trace.clear();
    call(FN);
    EXPECT_EQ(s_trace, "G");
    EXPECT_EQ(mod_override_enabled_links(), 0);
    EXPECT_EQ(mod_override_current_owner(nullptr), nullptr) << "no mod frame ran";
}

TEST_P(Overrides, AnOverrideWithoutBaseSuppressesTheGuestFunction)
{
    ASSERT_EQ(mod_override_chain_add(FN, link_fn<'A', 0>, "a"), 0);
    call(FN);
    EXPECT_EQ(s_trace, "Aa");
}

TEST_P(Overrides, RecursionThroughTheGuestFunctionEntersTheChainAgain)
{
    ASSERT_EQ(mod_override_chain_add(RECURSE, link_fn<'A', 1>, "a"), 0);
    call(RECURSE);
    EXPECT_EQ(s_trace, "ARARaa") << "the pass-through mark is cleared on first use";
}

// Registers a second link on the running chain, then calls base().
void registering_link(CPUState *c)
{
    s_trace += "N";
    mod_override_chain_add(FN, link_fn<'X', 1>, "x");
    mod_override_base(c);
    s_trace += "n";
}

TEST_P(Overrides, ALinkAddedWhileItsChainRunsSkipsNothing)
{
    ASSERT_EQ(mod_override_chain_add(FN, link_fn<'A', 1>, "a"), 0);
    ASSERT_EQ(mod_override_chain_add(FN, registering_link, "n"), 0);
    call(FN);
    EXPECT_EQ(s_trace, "NAGan") << "the running base() still reaches A once";
    s_trace.clear();
    call(FN);
    EXPECT_EQ(s_trace, "XNAGanx") << "the new link runs first from the next call on";
}

// Makes the case's change to the chains from inside the override, then calls base().
void (*s_change)();
void changing_link(CPUState *c)
{
    s_trace += "C";
    s_change();
    mod_override_base(c);
    s_trace += "c";
}

// What a running link changes below it is what its base() meets: links switched off or removed
// are passed over, and links added (enough to move the chain's links) keep its place.
TEST_P(Overrides, ChangesMadeInsideARunningLinkAreSeenByItsBase)
{
    struct Case {
        const char *what;
        void (*change)();
        const char *trace;
    };
    const Case cases[] = {
        {"nothing changed", [] {}, "CBAGabc"},
        {"the next link disabled", [] { mod_override_set_owner_enabled("b", 0); }, "CAGac"},
        {"both links below disabled",
         [] {
             mod_override_set_owner_enabled("a", 0);
             mod_override_set_owner_enabled("b", 0);
         },
         "CGc"},
        {"the next link disabled and enabled again",
         [] {
             mod_override_set_owner_enabled("b", 0);
             mod_override_set_owner_enabled("b", 1);
         },
         "CBAGabc"},
        {"the next link removed", [] { mod_override_remove_owner("b"); }, "CAGac"},
        {"twenty links added in front",
         [] {
             for (int i = 0; i < 20; i++) mod_override_chain_add(FN, link_fn<'Z', 1>, "z");
         },
         "CBAGabc"},
    };
    for (const Case &k : cases) {
        mods_reset();
        ASSERT_EQ(mod_override_chain_add(FN, link_fn<'A', 1>, "a"), 0);
        ASSERT_EQ(mod_override_chain_add(FN, link_fn<'B', 1>, "b"), 0);
        ASSERT_EQ(mod_override_chain_add(FN, changing_link, "c"), 0);
        s_change = k.change;
        s_trace.clear();
        call(FN);
        EXPECT_EQ(s_trace, k.trace) << k.what;
    }
}

// On its first call registers a link at another address from inside the override; then
// calls base().
int s_late_adds;
void late_registering_link(CPUState *c)
{
    s_trace += "N";
    if (s_late_adds++ == 0) mod_override_chain_add(LATE, link_fn<'Y', 1>, "y");
    mod_override_base(c);
    s_trace += "n";
}

// Chains that come and go while the game runs are reached exactly while they hold an enabled
// link. Through the gate the hook is asked only at such a chain's address (twice a call: the
// entry, and the guest function's entry through base()); through the dispatch on every entry.
TEST_P(Overrides, ChainsAddedRemovedToggledAndReloadedWhileRunningAreReached)
{
    struct Step {
        const char *what;
        void (*change)();
        uint32_t addr;
        const char *trace;
        int asked_gate, asked_dispatch;
    };
    const Step steps[] = {
        {"no chain", [] {}, LATE, "H", 0, 1},
        {"a link on FN that adds one on LATE",
         [] { mod_override_chain_add(FN, late_registering_link, "n"); }, FN, "NGn", 2, 2},
        {"the link added inside an override", [] {}, LATE, "YHy", 2, 2},
        {"its owner disabled", [] { mod_override_set_owner_enabled("y", 0); }, LATE, "H", 0, 1},
        {"enabled again", [] { mod_override_set_owner_enabled("y", 1); }, LATE, "YHy", 2, 2},
        {"its owner removed", [] { mod_override_remove_owner("y"); }, LATE, "H", 0, 1},
        {"reloaded: a new link", [] { mod_override_chain_add(LATE, link_fn<'Z', 0>, "y"); }, LATE,
         "Zz", 1, 1},
        {"disabled, removed and reloaded: the new link starts disabled",
         [] {
             mod_override_set_owner_enabled("y", 0);
             mod_override_remove_owner("y");
             mod_override_chain_add(LATE, link_fn<'Z', 0>, "y");
         },
         LATE, "H", 0, 1},
        {"then enabled", [] { mod_override_set_owner_enabled("y", 1); }, LATE, "Zz", 1, 1},
        {"the first link removed: FN runs bare", [] { mod_override_remove_owner("n"); }, FN, "G", 0,
         1},
    };
    s_late_adds = 0;
    for (const Step &st : steps) {
        st.change();
        s_trace.clear();
        s_hook_calls = 0;
        call(st.addr);
        EXPECT_EQ(s_trace, st.trace) << st.what;
        EXPECT_EQ(s_hook_calls, GetParam() ? st.asked_gate : st.asked_dispatch) << st.what;
    }
}

// "timer <owner>: <ms> ms/tick (<calls> calls)" of the report's verbose lines.
bool timer_line(const std::string &log, const char *owner, double *ms, unsigned *calls)
{
    const std::string key = std::string("timer ") + owner + ": ";
    const size_t at = log.find(key);
    return at != std::string::npos &&
           sscanf(log.c_str() + at + key.size(), "%lf ms/tick (%u calls)", ms, calls) == 2;
}

void slow_link(CPUState *c)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(10);
    while (std::chrono::steady_clock::now() < until) {
    }
    mod_override_base(c);
}

// Every call of a link is timed: the report counts each call made, the same for both links of
// a chain, and a link's time is its own (the slow link's 10 us calls, not what it runs beneath).
TEST_P(Overrides, EveryLinkCallIsTimed)
{
    ASSERT_EQ(mod_override_chain_add(FN, link_fn<'A', 1>, "inner"), 0);
    ASSERT_EQ(mod_override_chain_add(FN, link_fn<'B', 1>, "outer"), 0);
    ASSERT_EQ(mod_override_chain_add(LATE, slow_link, "slow"), 0);
    for (int i = 0; i < 64000; i++) call(FN);
    for (int i = 0; i < 600; i++) call(LATE);
    setenv("TINDREL_MOD_TIMERS", "1", 1);
    env_switches_reread();
    // Over 1,000 ticks the slow link stays under the 4 ms budget (which would print a warning
    // instead of its timer line) unless its 600 calls take 4 s: a loaded machine preempting
    // the 10 us calls cannot get there.
    const uint32_t ticks = 1000;
    const std::string log = test_capture_stderr([] { mod_timers_report(ticks); });
    unsetenv("TINDREL_MOD_TIMERS");
    env_switches_reread();
    double ms[3];
    unsigned calls[3];
    ASSERT_TRUE(timer_line(log, "inner", &ms[0], &calls[0])) << log;
    ASSERT_TRUE(timer_line(log, "outer", &ms[1], &calls[1])) << log;
    ASSERT_TRUE(timer_line(log, "slow", &ms[2], &calls[2])) << log;
    EXPECT_EQ(calls[0], 64000u) << log;
    EXPECT_EQ(calls[1], 64000u) << log;
    EXPECT_EQ(calls[2], 600u) << log;
    EXPECT_GE(ms[2] * ticks, 0.9 * calls[2] * 0.010) << "each slow call takes 10 us: " << log;

    mod_override_set_timing_for_tests(0);
    for (int i = 0; i < 10; i++) call(FN);
    setenv("TINDREL_MOD_TIMERS", "1", 1);
    env_switches_reread();
    const std::string untimed = test_capture_stderr([] { mod_timers_report(ticks); });
    unsetenv("TINDREL_MOD_TIMERS");
    env_switches_reread();
    mod_override_set_timing_for_tests(1);
    ASSERT_TRUE(timer_line(untimed, "inner", &ms[0], &calls[0])) << untimed;
    EXPECT_EQ(calls[0], 0u) << "the benchmark's untimed reference counts nothing";
}

int s_depth;
void deep_link(CPUState *c)
{
    s_depth++;
    call_by_address(c, FN);
}

TEST_P(Overrides, ThirtyThreeNestedOverridesRunTheGuestFunction)
{
    ASSERT_EQ(mod_override_chain_add(FN, deep_link, "deep"), 0);
    s_depth = 0;
    const std::string log = test_capture_stderr([] { call(FN); });
    EXPECT_EQ(s_depth, 32);
    EXPECT_EQ(s_trace, "G");
    EXPECT_TRUE(has(log, "override frame stack overflow at 0x80012340 (recursion through 32 chained calls?) — running original body")) << log;
}

const char *s_owner_seen;
uint32_t s_addr_seen;
void owner_link(CPUState *)
{
    s_owner_seen = mod_override_current_owner(&s_addr_seen);
}

TEST_P(Overrides, OwnerStateOutlivesTheLinksAndNamesTheRunningOwner)
{
    mod_override_set_owner_enabled("m", 0);
    ASSERT_EQ(mod_override_chain_add(FN, owner_link, "m"), 0);
    call(FN);
    EXPECT_EQ(s_trace, "G") << "a link of a disabled owner starts disabled";
    mod_override_remove_owner("m");
    mod_override_set_owner_enabled("m", 1);
    ASSERT_EQ(mod_override_chain_add(FN, owner_link, "m"), 0); // the reload's new link
    ASSERT_EQ(mod_override_chain_add(FN, link_fn<'Q', 1>, nullptr), 0);
    s_trace.clear();
    call(FN);
    EXPECT_EQ(s_trace, "Qq");
    EXPECT_STREQ(s_owner_seen, "m");
    EXPECT_EQ(s_addr_seen, FN);
    mod_override_remove_owner("m");
    EXPECT_EQ(mod_override_enabled_links(), 1) << "the owner-less link stays";
    EXPECT_EQ(mod_override_chain_add(0, owner_link, "m"), -1);
    EXPECT_EQ(mod_override_chain_add(FN, nullptr, "m"), -1);
}

TEST_P(Overrides, BaseOutsideAnOverrideOrInsideAPresentHook)
{
    std::string log = test_capture_stderr([] { mod_override_base(cpu()); });
    EXPECT_TRUE(has(log, "base() called outside an override — ignored")) << log;
    mod_render_pure_set(1);
    log = test_capture_stderr([] { mod_override_base(cpu()); });
    mod_render_pure_set(0);
    EXPECT_TRUE(has(log, "base() refused inside a present hook (render-pure context)")) << log;
    EXPECT_EQ(s_trace, "");
}

// Sorted by name; a legacy alias of fn_new.
const SdkSymbol SYMBOLS[] = {
    {"DrawOTag", DRAW, 0},
    {"fn_new", FN, 0},
    {"fn_old", FN, 1},
};

TEST_P(Overrides, NamesResolveThroughTheSymbolTableAndTheRenderWarningWaitsForItsArming)
{
    sdk_symbols_install(SYMBOLS, 3);
    ModRecord rec = {};
    strcpy(rec.id, "m");
    strcpy(rec.log_tag, "mod:m");
    std::string log = test_capture_stderr([&] {
        EXPECT_EQ(mod_svc_override_name(&rec, "fn_old", link_fn<'L', 1>), 0);
        EXPECT_EQ(mod_svc_override_name(&rec, "missing", link_fn<'L', 1>), -1);
        EXPECT_EQ(mod_svc_override_name(&rec, nullptr, link_fn<'L', 1>), -1);
        EXPECT_EQ(mod_svc_override_name(&rec, "DrawOTag", link_fn<'D', 0>), 0);
    });
    EXPECT_TRUE(has(log, "\"fn_old\" is a legacy raw alias (function has been renamed) — resolved to 0x80012340; update the mod to the stable name")) << log;
    EXPECT_TRUE(has(log, "override registered: fn_old (0x80012340)")) << log;
    EXPECT_TRUE(has(log, "override target \"missing\" not in the SDK symbol table")) << log;
    EXPECT_TRUE(has(log, "override target \"(null)\" not in the SDK symbol table")) << log;
    EXPECT_FALSE(has(log, "override targets PSX render function")) << "not armed: " << log;

    mod_override_arm_render_warnings(1);
    log = test_capture_stderr([&] {
        EXPECT_EQ(mod_svc_override_addr(&rec, DRAW, link_fn<'E', 0>), 0);
        EXPECT_EQ(mod_svc_override_addr(&rec, FN, link_fn<'F', 1>), 0);
    });
    mod_override_arm_render_warnings(0);
    EXPECT_TRUE(has(log, "override targets PSX render function DrawOTag (0x80015000)")) << log;
    EXPECT_EQ(occurrences(log, "uses raw-tier addresses"), 1) << log;
    EXPECT_EQ(occurrences(log, "override targets PSX render function"), 1) << log;
    call(FN);
    EXPECT_EQ(s_trace, "FLGlf");

    mod_render_pure_set(1);
    log = test_capture_stderr([&] { EXPECT_EQ(mod_svc_override_addr(&rec, FN, link_fn<'F', 1>), -1); });
    mod_render_pure_set(0);
    EXPECT_TRUE(has(log, "override_addr refused inside a present hook (render-pure context) — move sim-affecting work to a tick hook")) << log;
}

TEST(SdkSymbolList, ReadsSortsAndRefuses)
{
    const std::string text = "# a comment\nzeta 0x80010000\n\nalpha 0x8001FFFF legacy\r\n  mid\t0X80000010\n";
    SdkSymbol *rows = nullptr;
    int count = 0;
    ASSERT_EQ(sdk_symbols_parse(text.data(), text.size(), "list", &rows, &count), 0);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(rows[0].name, "alpha");
    EXPECT_EQ(rows[0].guest_addr, 0x8001FFFFu);
    EXPECT_EQ(rows[0].legacy, 1u);
    EXPECT_STREQ(rows[1].name, "mid");
    EXPECT_STREQ(rows[2].name, "zeta");
    sdk_symbols_install(rows, count);
    EXPECT_EQ(sdk_symbol_lookup("mid"), &rows[1]);
    EXPECT_EQ(sdk_symbol_lookup("zeta"), &rows[2]);
    EXPECT_EQ(sdk_symbol_lookup("beta"), nullptr);
    sdk_symbols_install(nullptr, 0);
    EXPECT_EQ(sdk_symbol_lookup("mid"), nullptr);
    free(rows);

    const struct { const char *what, *text, *message; } bad[] = {
        {"no address", "name\n", "list:1: not \"NAME 0xADDR\""},
        {"decimal address", "ok 0x1\nname 123\n", "list:2: not \"NAME 0xADDR\""},
        {"nine digits", "name 0x800100000\n", "list:1: not"},
        {"trailing word", "name 0x8001 later\n", "list:1: not"},
        {"twice", "a 0x1\na 0x2\n", "list: \"a\" is listed twice"},
    };
    for (const auto &b : bad) {
        SCOPED_TRACE(b.what);
        const std::string log = test_capture_stderr([&] {
            EXPECT_EQ(sdk_symbols_parse(b.text, strlen(b.text), "list", &rows, &count), -1);
        });
        EXPECT_EQ(rows, nullptr);
        EXPECT_TRUE(has(log, b.message)) << log;
    }
}

} // namespace
