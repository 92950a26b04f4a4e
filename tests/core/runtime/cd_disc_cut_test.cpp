// The disc image cut under a running game that reads through the disc cache: while the loader
// is still at its second chunk, and again under pages already in memory. Every read of what the
// file lost ends with the disc error and lands nothing; what it still holds reads on. The
// loader is held before its second chunk through a link-time wrap of madvise.
#include "core/disc/disc_cache.h"
#include "core/runtime/dispatch.h"
#include "core/runtime/memory.h"
#include "core/runtime/vbl.h"
#include "tests/support/disc_loader_hold.h"
#include "tests/support/test_env.h"
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int RAW = 2352;
constexpr uint32_t CALLBACK = 0x80030000u;
constexpr uint32_t PARAM = 0x80010000u;
constexpr uint32_t RESULT = 0x80010010u;
constexpr uint32_t BUF = 0x80040000u;

uint8_t pattern(int sector, int i)
{
    return (uint8_t)(sector * 11 + i);
}

std::vector<uint32_t> s_callbacks; // a0 of each run of the read callback
int test_dispatch(CPUState *cpu, uint32_t addr)
{
    if (addr != CALLBACK) return 0;
    s_callbacks.push_back(cpu->gpr[4]);
    return 1;
}
const RecompModuleDescriptor TEST_MODULE = {1, "fnv1a-0000000000000000-O2", "", test_dispatch};

uint32_t call(CPUState *cpu, void (*fn)(CPUState *), uint32_t a0, uint32_t a1, uint32_t a2)
{
    cpu->gpr[4] = a0, cpu->gpr[5] = a1, cpu->gpr[6] = a2;
    fn(cpu);
    return cpu->gpr[2];
}

uint8_t bcd(int v)
{
    return (uint8_t)((v / 10) << 4 | (v % 10));
}

// Setloc and a one-sector read as the game issues them, into a buffer filled with 0xCC
// first; the callback's status (0 when it did not run).
uint32_t read_sector(CPUState *cpu, int sector)
{
    const int n = sector + 150;
    const uint8_t loc[3] = {bcd(n / 4500), bcd(n / 75 % 60), bcd(n % 75)};
    for (int i = 0; i < 3; i++)
        psx_write8(cpu, PARAM + i, loc[i]);
    memset(psx_ram_base() + (BUF & 0x1FFFFF), 0xCC, 2048);
    s_callbacks.clear();
    EXPECT_EQ(call(cpu, psyq_CdControl, 2, PARAM, RESULT), 1u);
    EXPECT_EQ(call(cpu, psyq_CdRead, 1, BUF, 0x80), 1u);
    return s_callbacks.size() == 1 ? s_callbacks[0] : 0;
}

bool buffer_holds(CPUState *cpu, int sector)
{
    for (uint32_t i = 0; i < 2048; i++)
        if (psx_read8(cpu, BUF + i) != pattern(sector, 24 + (int)i)) return false;
    return true;
}

bool buffer_untouched(CPUState *cpu)
{
    for (uint32_t i = 0; i < 2048; i++)
        if (psx_read8(cpu, BUF + i) != 0xCC) return false;
    return true;
}

TEST(CdDiscCut, ReadsOfWhatACutImageLostEndWithTheDiscError)
{
    const std::string path = disc_loader_image(test_make_dir("cdcut"), pattern);

    CPUState *cpu = psx_cpu_context();
    ASSERT_EQ(tindrel_recomp_register(&TEST_MODULE), 0);
    psx_cpu_reset(cpu);
    ASSERT_EQ(disc_cache_open(path.c_str()), 1);
    ASSERT_EQ(call(cpu, psyq_CdInit, 0, 0, 0), 1u);
    call(cpu, psyq_CdReadCallback, CALLBACK, 0, 0);
    EXPECT_EQ(read_sector(cpu, 10), 2u);
    EXPECT_TRUE(buffer_holds(cpu, 10));

    // Cut inside the second chunk while the loader waits before it.
    std::filesystem::resize_file(path, (uintmax_t)3620 * RAW + 100);
    disc_loader_release();
    int64_t fill_ns = 0;
    for (int i = 0; i < 30000 && !fill_ns; i++) {
        disc_cache_stats(nullptr, nullptr, nullptr, &fill_ns);
        if (!fill_ns) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GT(fill_ns, 0) << "the loader never finished";

    const struct {
        const char *what;
        int sector;
        uint32_t status; // the callback's: 2 complete, 5 disc error
    } reads[] = {
        {"a sector past the cut", 3650, 5},
        {"the sector the cut runs through", 3620, 5},
        {"the second chunk before the cut", 3600, 2},
        {"the first chunk", 20, 2},
    };
    for (const auto &r : reads) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(read_sector(cpu, r.sector), r.status);
        if (r.status == 2) {
            EXPECT_TRUE(buffer_holds(cpu, r.sector));
        } else {
            EXPECT_TRUE(buffer_untouched(cpu)) << "a lost sector landed";
        }
        EXPECT_EQ(call(cpu, psyq_CdSync, 1, RESULT, 0), r.status);
    }

    // Cut again under pages already in memory: the read's copy faults onto zero pages, and the
    // check after the copy fails it.
    std::filesystem::resize_file(path, (uintmax_t)3000 * RAW);
    EXPECT_EQ(read_sector(cpu, 3100), 5u);
    EXPECT_TRUE(buffer_untouched(cpu)) << "the zero pages under the copy landed";
    EXPECT_EQ(read_sector(cpu, 2999), 2u) << "the game reads on";
    EXPECT_TRUE(buffer_holds(cpu, 2999));
    disc_cache_stop();
}

} // namespace
