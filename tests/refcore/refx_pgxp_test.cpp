// The PGXP cache lookup over entries recorded by real perspective transforms: the hint's
// start and its 512-entry span, the wrap after index 0xFFFF, a hit's copy, a miss's defaults
// and the warning of a search that passed more than 256 entries.
#include "refcore/gte_interp.h"
#include "refcore/refx_pgxp.h"
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// With a zero rotation and translation every RTPS lands on (OFX, OFY) >> 16: entry i gets the
// screen point below as its key, and H = i & 0x7FFF tells the entries apart.
int16_t sx_of(uint32_t i) { return (int16_t)(i % 2048 - 1024); }
int16_t sy_of(uint32_t i) { return (int16_t)(i / 2048 - 1024); }
uint32_t key_of(uint32_t i) { return (uint16_t)sx_of(i) | (uint32_t)(uint16_t)sy_of(i) << 16; }

class PgxpLookup : public testing::Test {
  protected:
    // Entries 0..0xFFFE, as a scene that projected that many vertices leaves them; entry 0xFFFF
    // is never recorded.
    static void SetUpTestSuite()
    {
        GTE_Reset();
        for (uint32_t i = 0; i < 0xFFFF; i++) {
            GTE_CTC2((uint32_t)sx_of(i) << 16, 24);
            GTE_CTC2((uint32_t)sy_of(i) << 16, 25);
            GTE_CTC2(i & 0x7FFF, 26);
            GTE_RunCommand(0x01);
        }
        ASSERT_EQ(PGXP_GetIndex(0), 0xFFFF);
        ASSERT_EQ(PGXP_Cache()[300].key, key_of(300));
    }
    // The lookup with stdout (RefCore's log) captured into *log.
    static int lookup(PgxpCacheEntry *out, uint32_t key, uint16_t hint, std::string *log)
    {
        testing::internal::CaptureStdout();
        const int hit = PGXP_GetCacheData(out, key, hint);
        *log = testing::internal::GetCapturedStdout();
        return hit;
    }
};

TEST_F(PgxpLookup, HintsStartEightBackAndSearch512Entries)
{
    const struct {
        uint32_t entry;
        uint16_t hint;
        int hit;
        const char *why;
    } cases[] = {
        {0, 3, 1, "a hint below 8 starts at 0"},
        {0, 8, 1, "hint 8 starts at 0"},
        {0, 9, 0, "hint 9 starts past entry 0"},
        {100, 108, 1, "the hint's own lead"},
        {511, 8, 1, "the span's last entry"},
        {512, 8, 0, "one past the span"},
        {2, 0xFFFE, 1, "the index after 0xFFFF is 0"},
        {0, 0xFFFF, 0, "hint 0xFFFF misses at once"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        PgxpCacheEntry out;
        memset(&out, 0x5A, sizeof out);
        std::string log;
        ASSERT_EQ(lookup(&out, key_of(c.entry), c.hint, &log), c.hit);
        if (c.hit) {
            EXPECT_EQ(memcmp(&out, &PGXP_Cache()[c.entry], sizeof out), 0) << "the whole entry";
            EXPECT_EQ(out.h, (float)(c.entry & 0x7FFF));
            continue;
        }
        EXPECT_EQ(out.x, 0.0f);
        EXPECT_EQ(out.y, 0.0f);
        EXPECT_EQ(out.z, 1.0f);
        EXPECT_EQ(out.h, 0.0f);
        EXPECT_EQ(out.ofx, 0.0f);
        uint32_t untouched;
        memcpy(&untouched, &out.ofy, 4);
        EXPECT_EQ(untouched, 0x5A5A5A5Au) << "a miss leaves ofy";
        EXPECT_EQ(out.key, 0x5A5A5A5Au) << "and the key";
    }
    EXPECT_EQ(PGXP_GetCacheData(nullptr, key_of(0), 0), 0);
}

TEST_F(PgxpLookup, ASearchPastMoreThan256EntriesWarns)
{
    const struct {
        uint32_t entry;
        uint16_t hint;
        const char *line; // "" for no warning
    } cases[] = {
        {256, 8, ""},
        {257, 8, "PGXP_GetCacheData lookup IS inefficient: hint: 8, start: 0, found: 257, cycles: 257\n"},
        // Below 8 the search starts at 0 but the line names hint - 8 as 16 bits.
        {300, 2, "PGXP_GetCacheData lookup IS inefficient: hint: 2, start: 65530, found: 300, cycles: 300\n"},
        {300, 0xFFFE, "PGXP_GetCacheData lookup IS inefficient: hint: 65534, start: 65526, found: 300, cycles: 310\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.entry);
        PgxpCacheEntry out;
        std::string log;
        ASSERT_EQ(lookup(&out, key_of(c.entry), c.hint, &log), 1);
        if (!*c.line) {
            EXPECT_EQ(log, "");
        } else {
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
        }
    }
}

} // namespace
