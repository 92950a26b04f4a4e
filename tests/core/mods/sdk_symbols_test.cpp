// The SDK symbol table's lookup by address: the nearest symbol at or below, its distance up to
// 0xFFFF, a non-legacy name before a legacy one at the same address.
#include "core/mods/sdk_symbols.h"
#include <gtest/gtest.h>

namespace {

// Sorted by name, as the program's table is; addresses in no order.
const SdkSymbol ROWS[] = {
    {"DrawHero", 0x80023AC4u, 0},
    {"GameMain", 0x80010000u, 0},
    {"OldDrawHero", 0x80023AC4u, 1},
    {"OnlyLegacy", 0x80030000u, 1},
    {"VSync", 0x8005C000u, 0},
};

TEST(SdkSymbols, NearestAtOrBelowWithinReach)
{
    sdk_symbols_install(ROWS, 5);
    const struct {
        uint32_t addr;
        const char *name;
        uint32_t offset;
    } cases[] = {
        {0x80010000u, "GameMain", 0},
        {0x8001FFFFu, "GameMain", 0xFFFF},       // 0xFFFF past: still the symbol
        {0x80020000u, nullptr, 0},               // 0x10000 past: nothing
        {0x80023AC4u, "DrawHero", 0},            // the non-legacy name wins a tie
        {0x80023AD0u, "DrawHero", 0xC},
        {0x80030004u, "OnlyLegacy", 4},          // a legacy name alone still answers
        {0x8005C000u, "VSync", 0},
        {0x8000FFFFu, nullptr, 0},               // below every symbol
        {0u, nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.addr);
        uint32_t off = 77;
        const char *name = sdk_symbol_for_address(c.addr, &off);
        if (!c.name) {
            EXPECT_EQ(name, nullptr);
            continue;
        }
        ASSERT_NE(name, nullptr);
        EXPECT_STREQ(name, c.name);
        EXPECT_EQ(off, c.offset);
    }
    sdk_symbols_install(nullptr, 0);
    uint32_t off = 0;
    EXPECT_EQ(sdk_symbol_for_address(0x80010000u, &off), nullptr) << "no table installed";
}

} // namespace
