// A save killed at any moment: a child process saves one path over and over (each state marked
// with its number) and is SIGKILLed at seeded random moments. Each time the file is absent,
// or a whole state, old or new, that loads.
#include "core/host/base/paths.h"
#include "core/runtime/memory.h"
#include "core/runtime/savestate.h"
#include "core/runtime/vbl.h"
#include "tests/support/test_env.h"
#include <csignal>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string fs_name(const std::string &p) { return std::filesystem::path(p).filename().string(); }

constexpr uint32_t MARK = 0x10000; // a RAM offset above the BIOS vectors

TEST(SavestateKill, AKilledSaveLeavesAWholeStateOrNone)
{
    const std::string dir = test_make_dir("kill");
    const std::string path = dir + "/one.state";
    CPUState *cpu = psx_cpu_context();
    psx_cpu_reset(cpu);
    std::mt19937 rng(20261219);
    std::uniform_int_distribution<int> wait_us(0, 40000);
    int absent = 0, loaded = 0;
    for (int round = 0; round < 200; round++) {
        SCOPED_TRACE(round);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (uint32_t k = 1;; k++) {
                memcpy(psx_ram_base() + MARK, &k, 4);
                tindrel_vbl.store(k);
                savestate_save_file(path.c_str(), cpu, k);
            }
        }
        usleep((useconds_t)wait_us(rng));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        if (!std::filesystem::exists(path)) {
            absent++;
            continue;
        }
        uint32_t frame = 0;
        memset(psx_ram_base() + MARK, 0xFF, 4);
        ASSERT_EQ(savestate_load_file(path.c_str(), cpu, &frame), 0);
        uint32_t mark;
        memcpy(&mark, psx_ram_base() + MARK, 4);
        EXPECT_EQ(mark, frame) << "the RAM and the header of one and the same save";
        loaded++;
    }
    EXPECT_GT(loaded, 0);
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec))
        EXPECT_TRUE(e.path() == path ||
                    e.path().filename().string().rfind(fs_name(path) + ".tmp-", 0) == 0)
            << e.path() << ": only the state and a killed save's temporary";
    (void)absent;
}

} // namespace
