// tests/core/mods/mods_override_test.cpp: override chains over a fake game module whose guest
// functions enter through the runtime's override dispatch as compiled code does, and the SDK
// symbol table's lookups and list reader.
#include "core/mods/mod_api.h"
#include "core/mods/mod_override.h"
#include "core/mods/mods.h"
#include "core/mods/sdk_symbols.h"
#include "core/runtime/dispatch.h"
#include "core/runtime/memory.h"
#include "tests/core/mods/mods_test_util.h"
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

const uint32_t FN = 0x80012340u;    // a guest function that records "G"
const uint32_t RECURSE = 0x80012400u; // calls itself once through call_by_address
const uint32_t DRAW = 0x80015000u;  // listed as DrawOTag

std::string s_trace;
int s_recurse_depth;

// The body of a compiled guest function: the override dispatch first, then its own work.
void guest_fn(CPUState *cpu)
{
    if (psx_override_dispatch(cpu, FN)) return;
    s_trace += "G";
    cpu->gpr[2] = cpu->gpr[4] + 1;
}
void guest_recurse(CPUState *cpu)
{
    if (psx_override_dispatch(cpu, RECURSE)) return;
    s_trace += "R";
    if (s_recurse_depth++ == 0) call_by_address(cpu, RECURSE);
}

int fake_dispatch(CPUState *cpu, uint32_t addr)
{
    if (addr == FN) guest_fn(cpu);
    else if (addr == RECURSE) guest_recurse(cpu);
    else if (addr == DRAW) s_trace += "D";
    else return 0;
    return 1;
}
const RecompModuleDescriptor FAKE_MODULE = {TINDREL_RECOMP_ABI_VERSION, "test", "", fake_dispatch};

int game_hook(CPUState *cpu, uint32_t addr)
{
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

class Overrides : public ::testing::Test {
  protected:
    void SetUp() override
    {
        mods_reset();
        ASSERT_EQ(tindrel_recomp_register(&FAKE_MODULE), 0);
        psx_override_hook_set(game_hook);
        s_trace.clear();
        s_recurse_depth = 0;
    }
    void TearDown() override
    {
        psx_override_hook_set(nullptr);
        mods_reset();
        sdk_symbols_install(nullptr, 0);
    }
};

TEST_F(Overrides, NewestFirstAndBaseRunsWhatLiesBeneath)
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

TEST_F(Overrides, AnOverrideWithoutBaseSuppressesTheGuestFunction)
{
    ASSERT_EQ(mod_override_chain_add(FN, link_fn<'A', 0>, "a"), 0);
    call(FN);
    EXPECT_EQ(s_trace, "Aa");
}

TEST_F(Overrides, RecursionThroughTheGuestFunctionEntersTheChainAgain)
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

TEST_F(Overrides, ALinkAddedWhileItsChainRunsSkipsNothing)
{
    ASSERT_EQ(mod_override_chain_add(FN, link_fn<'A', 1>, "a"), 0);
    ASSERT_EQ(mod_override_chain_add(FN, registering_link, "n"), 0);
    call(FN);
    EXPECT_EQ(s_trace, "NAGan") << "the running base() still reaches A once";
    s_trace.clear();
    call(FN);
    EXPECT_EQ(s_trace, "XNAGanx") << "the new link runs first from the next call on";
}

int s_depth;
void deep_link(CPUState *c)
{
    s_depth++;
    call_by_address(c, FN);
}

TEST_F(Overrides, ThirtyThreeNestedOverridesRunTheGuestFunction)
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

TEST_F(Overrides, OwnerStateOutlivesTheLinksAndNamesTheRunningOwner)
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

TEST_F(Overrides, BaseOutsideAnOverrideOrInsideAPresentHook)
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

TEST_F(Overrides, NamesResolveThroughTheSymbolTableAndTheRenderWarningWaitsForItsArming)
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
