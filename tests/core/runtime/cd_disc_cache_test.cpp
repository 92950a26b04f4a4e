// A CdRead from the disc cache's in-memory image, of a chunk the loader has not landed yet:
// the read waits for it through the read observer, counts one miss and gets the disc's bytes.
// The loader is held at its second chunk through a link-time wrap of madvise; a wrap of
// SDL_CondWait tells when the reader waits.
#include "core/disc/disc_cache.h"
#include "core/runtime/dispatch.h"
#include "core/runtime/memory.h"
#include "core/runtime/vbl.h"
#include "tests/support/disc_loader_hold.h"
#include "tests/support/test_env.h"
#include <SDL.h>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr int SECOND_CHUNK = 3600; // a sector wholly inside the second chunk
uint8_t pattern(int sector, int i)
{
    return (uint8_t)(sector * 5 + i);
}

std::mutex s_m;
std::condition_variable s_cv;
int s_waiting;

} // namespace

extern "C" int __real_SDL_CondWait(SDL_cond *c, SDL_mutex *m);
extern "C" int __wrap_SDL_CondWait(SDL_cond *c, SDL_mutex *m)
{
    {
        std::lock_guard<std::mutex> l(s_m);
        s_waiting++;
        s_cv.notify_all();
    }
    return __real_SDL_CondWait(c, m);
}

namespace {

int no_dispatch(CPUState *, uint32_t)
{
    return 1;
}
const RecompModuleDescriptor TEST_MODULE = {1, "fnv1a-0000000000000000-O2", "", no_dispatch};

uint32_t read_sector(CPUState *cpu, int sector, uint32_t buf)
{
    const int n = sector + 150;
    const uint8_t loc[3] = {(uint8_t)((n / 4500 / 10) << 4 | (n / 4500 % 10)),
                            (uint8_t)((n / 75 % 60 / 10) << 4 | (n / 75 % 60 % 10)),
                            (uint8_t)((n % 75 / 10) << 4 | (n % 75 % 10))};
    for (int i = 0; i < 3; i++)
        psx_write8(cpu, 0x80010000u + i, loc[i]);
    cpu->gpr[4] = 2, cpu->gpr[5] = 0x80010000u, cpu->gpr[6] = 0;
    psyq_CdControl(cpu);
    cpu->gpr[4] = 1, cpu->gpr[5] = buf, cpu->gpr[6] = 0x80;
    psyq_CdRead(cpu);
    return cpu->gpr[2];
}

TEST(CdDiscCache, ReadOfAChunkNotYetLoadedWaitsAndCountsAMiss)
{
    const std::string path = disc_loader_image(test_make_dir("cdcache"), pattern);

    CPUState *cpu = psx_cpu_context();
    ASSERT_EQ(tindrel_recomp_register(&TEST_MODULE), 0);
    psx_cpu_reset(cpu);
    ASSERT_EQ(disc_cache_open(path.c_str()), 1);
    cpu->gpr[4] = 0;
    psyq_CdInit(cpu);
    ASSERT_EQ(cpu->gpr[2], 1u);

    uint32_t rc = 0;
    std::thread reader([&] { rc = read_sector(cpu, SECOND_CHUNK, 0x80040000u); });
    {
        std::unique_lock<std::mutex> l(s_m);
        ASSERT_TRUE(s_cv.wait_for(l, std::chrono::seconds(30), [] { return s_waiting > 0; }))
            << "the reader never waited";
    }
    disc_loader_release();
    reader.join();
    EXPECT_EQ(rc, 1u);
    for (int i = 0; i < 2048; i++)
        ASSERT_EQ(psx_read8(cpu, 0x80040000u + i), pattern(SECOND_CHUNK, 24 + i)) << i;
    uint64_t misses = 0;
    disc_cache_stats(&misses, nullptr, nullptr, nullptr);
    EXPECT_EQ(misses, 1u);

    // Once the loader has finished, every chunk reads at once.
    int64_t fill_ns = 0;
    for (int i = 0; i < 30000 && !fill_ns; i++) {
        disc_cache_stats(nullptr, nullptr, nullptr, &fill_ns);
        if (!fill_ns) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GT(fill_ns, 0) << "the loader never finished";
    EXPECT_EQ(read_sector(cpu, 10, 0x80050000u), 1u);
    EXPECT_EQ(psx_read8(cpu, 0x80050000u), pattern(10, 24));
    disc_cache_stats(&misses, nullptr, nullptr, nullptr);
    EXPECT_EQ(misses, 1u) << "a loaded chunk reads at once";
    disc_cache_stop();
}

} // namespace
