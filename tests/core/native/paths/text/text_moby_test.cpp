// The text moby keys on a real guest image: the print hooks' records at the allocation cursor,
// occurrences and call sites, the class check, the 128-character walk and the 256-slot limit,
// and the frame mark.
#include "core/native/paths/text/text_moby.h"
#include "core/runtime/feature_modules.h"
#include "recomp/src/psx_cpu.h"
#include "tests/support/guest_fixture.h"
#include <gtest/gtest.h>
#include <cstring>
#include <set>
#include <string>

namespace {

const uint32_t PRIM_WORD = 0x800756FCu, CURSOR_WORD = 0x80075710u;
const uint32_t CURSOR = 0x80180000u, STRING = 0x80120000u;
const uint32_t SITE_A = 0x80031000u, SITE_B = 0x80032000u;

class TextMobyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        cpu = gf_reset();
        text_moby_reset_for_test();
        gf_write32(PRIM_WORD, 0x80090000u);
        gf_write32(CURSOR_WORD, CURSOR);
    }
    void TearDown() override { text_moby_reset_for_test(); }
    // Prints s from the call site ra through hook A or B, and writes each character moby's class
    // word as the game would.
    void print(const std::string &s, uint32_t ra, int variant = 0, uint32_t cursor = CURSOR)
    {
        for (size_t i = 0; i <= s.size(); i++) cpu->write8(cpu, STRING + (uint32_t)i, i < s.size() ? (uint8_t)s[i] : 0);
        cpu->gpr[4] = STRING;
        cpu->gpr[31] = ra;
        gf_write32(CURSOR_WORD, cursor);
        EXPECT_EQ(variant ? text_moby_id_hook_b(cpu, 0x800181ACu) : text_moby_id_hook_a(cpu, 0x80017FE4u), 0);
        uint32_t f = 0;
        for (size_t i = 0; i < s.size() && i < 128; i++) {
            if (s[i] == ' ') continue;
            const unsigned char c = (unsigned char)s[i];
            const uint32_t model = c >= '0' && c <= '9' ? c + 212u : c >= 'A' && c <= 'Z' ? c + 361u : variant ? 76u : 327u;
            cpu->write16(cpu, cursor - (f + 1) * 88 + 54, model);
            f++;
        }
    }
    uint32_t key(uint32_t addr)
    {
        uint32_t k = 0;
        return text_moby_key(addr, &k) ? k : 0;
    }
    CPUState *cpu = nullptr;
};

TEST_F(TextMobyTest, HooksAreWatchersAtTheGamesFunctions)
{
    const FeatureHook *h = text_moby_id_hooks();
    EXPECT_EQ(h[0].guest_addr, 0x80017FE4u);
    EXPECT_EQ(h[1].guest_addr, 0x800181ACu);
    EXPECT_EQ(h[2].guest_addr, 0x80018880u);
    EXPECT_EQ(h[3].guest_addr, 0u);
    EXPECT_EQ(text_moby_id_hook_c(cpu, 0x80018880u), 0);
}

TEST_F(TextMobyTest, SpacesConsumeNoMoby)
{
    print("A B", SITE_A);
    EXPECT_EQ(text_moby_count(), 2);
    const uint32_t a = key(CURSOR - 88), b = key(CURSOR - 176);
    EXPECT_NE(a, 0u);
    EXPECT_NE(b, 0u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a >> 28, 5u);
    EXPECT_EQ(key(CURSOR - 264), 0u);
    // The key by hand: FNV-style over (ra, 0, 0, 'A').
    uint32_t h = 0x811C9DC5u;
    for (uint32_t w : {SITE_A, 0u, 0u, (uint32_t)'A'}) h = ((h ^ w) * 0x01000193u ^ (w >> 16)) * 0x01000193u;
    EXPECT_EQ(a, (h & 0x0FFFFFFFu) | 0x50000000u);
}

TEST_F(TextMobyTest, OccurrencesAndCallSitesGiveDistinctKeys)
{
    // Three prints in one batch, each below the previous one.
    print("7", SITE_A);
    const uint32_t first = key(CURSOR - 88);
    print("7", SITE_A, 0, CURSOR - 88);
    const uint32_t second = key(CURSOR - 176);
    print("7", SITE_B, 0, CURSOR - 176);
    const uint32_t third = key(CURSOR - 264);
    EXPECT_EQ(text_moby_count(), 3);
    const std::set<uint32_t> keys = {first, second, third};
    EXPECT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys.count(0u), 0u);
    // The next frame (a new primitive-buffer word) repeats the first frame's keys.
    gf_write32(PRIM_WORD, 0x800A0000u);
    print("7", SITE_A);
    EXPECT_EQ(text_moby_count(), 1);
    EXPECT_EQ(key(CURSOR - 88), first);
    print("7", SITE_A, 0, CURSOR - 88);
    EXPECT_EQ(key(CURSOR - 176), second);
}

TEST_F(TextMobyTest, ReusedSlotFailsTheClassCheck)
{
    print("AB", SITE_A);
    ASSERT_NE(key(CURSOR - 88), 0u);
    cpu->write16(cpu, CURSOR - 88 + 54, 300);
    EXPECT_EQ(key(CURSOR - 88), 0u);
    EXPECT_NE(key(CURSOR - 176), 0u);
    // Variant B's table: '!' is model 75, others 76.
    gf_write32(PRIM_WORD, 0x800B0000u);
    print("!", SITE_A, 1);
    EXPECT_EQ(key(CURSOR - 88), 0u);
    cpu->write16(cpu, CURSOR - 88 + 54, 75);
    EXPECT_NE(key(CURSOR - 88), 0u);
    // A moby whose class word straddles the end of guest RAM gives no key.
    gf_write32(PRIM_WORD, 0x800C0000u);
    print("A", SITE_A, 0, 0x801FFFC9u + 88);
    EXPECT_EQ(text_moby_count(), 1);
    EXPECT_EQ(key(0x801FFFC9u), 0u);
    EXPECT_EQ(key(0x001FFFC9u), 0u);
}

TEST_F(TextMobyTest, LongStringsAndTheFullTable)
{
    print(std::string(130, 'Q'), SITE_A);
    EXPECT_EQ(text_moby_count(), 128);
    EXPECT_NE(key(CURSOR - 128 * 88), 0u);
    EXPECT_EQ(key(CURSOR - 129 * 88), 0u);
    // 128 more fill the table; the 257th character of the batch is dropped.
    print(std::string(129, 'R'), SITE_B, 0, CURSOR - 128 * 88);
    EXPECT_EQ(text_moby_count(), 256);
    EXPECT_NE(key(CURSOR - 256 * 88), 0u);
    EXPECT_EQ(key(CURSOR - 257 * 88), 0u);
}

TEST_F(TextMobyTest, FrameWithoutTextEmptiesTheTableAtItsMark)
{
    print("12", SITE_A);
    text_moby_id_hook_c(cpu, 0x80018880u);
    EXPECT_EQ(text_moby_count(), 2);
    text_moby_id_hook_c(cpu, 0x80018880u);
    EXPECT_EQ(text_moby_count(), 0);
    EXPECT_EQ(key(CURSOR - 88), 0u);
    // A cursor without bit 31 records nothing.
    print("12", SITE_A, 0, 0x00180000u);
    EXPECT_EQ(text_moby_count(), 0);
}

} // namespace
