// File mappings: what maps, what is refused, the batched pull, and the fault guard of a file
// cut while it is mapped (its pages past the new end fault; the guard takes the fault).
#include "core/platform/crash.h"
#include "core/platform/memory.h"
#include "tests/support/test_env.h"
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = (char)(i * 7 + 3);
    return s;
}

TEST(PlatMapFile, MapsRegularFilesOnly)
{
    const std::string dir = test_make_dir("map");
    const std::string bytes = pattern(3 * 4096 + 5);
    test_write_file(dir + "/image.bin", bytes);
    size_t size = 0;
    void *p = plat_map_file((dir + "/image.bin").c_str(), &size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(size, bytes.size());
    EXPECT_EQ(plat_populate_read(p, size), 0);
    EXPECT_EQ(std::string((const char *)p, size), bytes);
    plat_unmap_file(p, size);

    test_write_file(dir + "/empty.bin", "");
    ASSERT_EQ(mkfifo((dir + "/fifo.bin").c_str(), 0644), 0);
    const struct {
        const char *name;
        int err;
    } refused[] = {{"/empty.bin", EINVAL}, {"/fifo.bin", EINVAL}, {"/missing.bin", ENOENT},
                   {"", EINVAL} /* the folder itself */};
    for (const auto &r : refused) {
        SCOPED_TRACE(r.name);
        errno = 0;
        EXPECT_EQ(plat_map_file((dir + r.name).c_str(), &size), nullptr);
        EXPECT_EQ(errno, r.err);
    }
}

// The file shrinks to one page and a half under its mapping: the pull past the end fails with
// EFAULT; touching a lost page faults, and the guard replaces the rest of the block with zero
// pages and says where the loss begins, instead of the process ending.
TEST(PlatMapFile, TheGuardTakesFaultsPastACutFilesEnd)
{
    const std::string path = test_make_dir("cut") + "/image.bin";
    test_write_file(path, pattern(8 * 4096));
    size_t size = 0;
    uint8_t *p = (uint8_t *)plat_map_file(path.c_str(), &size);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(plat_populate_read(p, size), 0);
    ASSERT_EQ(plat_bus_guard(p, size), 0);
    EXPECT_EQ(plat_bus_guard_lost(), SIZE_MAX);
    fs::resize_file(path, 4096 + 2048);
    errno = 0;
    EXPECT_EQ(plat_populate_read(p + 4096, 4 * 4096), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(p[4096 + 100], (uint8_t)((4096 + 100) * 7 + 3)) << "the page still in the file reads";
    EXPECT_EQ(p[5 * 4096], 0) << "a lost page reads as a zero page after the guard took the fault";
    EXPECT_EQ(plat_bus_guard_lost(), 5u * 4096);
    EXPECT_EQ(p[3 * 4096 + 1], 0);
    EXPECT_EQ(plat_bus_guard_lost(), 3u * 4096) << "the lowest lost page";
    plat_unmap_file(p, size);
    ASSERT_EQ(plat_bus_guard(nullptr, 0), 0);
}

} // namespace
