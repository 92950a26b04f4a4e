// Files held still: only regular files open, a hold refused while the file is open for writing,
// a truncation by another thread waiting until the holder closes (and no signal ends the
// process meanwhile), reads by offset up to the file's end, and the cached-pages question.
#include "core/platform/held_file.h"
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Each test gets a new folder holding one file of 12,293 bytes, three 4096-byte pages and five
// bytes more, and removes the folder afterwards. The tests open that file for its descriptor and
// size, in some cases take the hold, then read or query through the descriptor and close it.
// Closing also ends the hold, which the truncation test depends on. The expected bytes stay in the
// fixture, so reads are compared with what was written.
class HeldFile : public testing::Test {
protected:
    void SetUp() override
    {
        char templ[] = "/tmp/held-file-test-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
        path = dir + "/a.bin";
        for (int i = 0; i < 3 * 4096 + 5; i++) bytes.push_back((char)(i * 7));
        // The temporary stream closes at the end of this statement; left open, it would make a
        // later hold fail, as the writer test shows.
        std::ofstream(path, std::ios::binary) << bytes;
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string dir, path, bytes;
};

TEST_F(HeldFile, OnlyRegularFilesOpen)
{
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        const char *what;
        std::string path;
        int err;
    } refused[] = {{"a FIFO", fifo, EINVAL}, {"a folder", dir, EINVAL},
                   {"a missing file", dir + "/missing", ENOENT}, {"no path", "", ENOENT}};
    for (const auto &c : refused) {
        SCOPED_TRACE(c.what);
        uint64_t size = 77;
        errno = 0;
        // An ordinary blocking open of a FIFO for reading waits for a writer, and there is none
        // here, so a wait would hang the test.
        EXPECT_EQ(plat_held_open(c.path.c_str(), &size), -1);
        EXPECT_EQ(errno, c.err);
    }
    uint64_t size = 0;
    const int fd = plat_held_open(path.c_str(), &size);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(size, bytes.size());
    plat_held_close(fd);
}

TEST_F(HeldFile, AHoldIsRefusedWhileTheFileIsOpenForWriting)
{
    uint64_t size = 0;
    FILE *writer = fopen(path.c_str(), "r+b");
    ASSERT_NE(writer, nullptr);
    // Opening succeeds beside a writer; it is the hold that is refused.
    int fd = plat_held_open(path.c_str(), &size);
    errno = 0;
    EXPECT_EQ(plat_held_hold(fd), -1);
    EXPECT_EQ(errno, EAGAIN);
    plat_held_close(fd);
    fclose(writer);
    // With the writer closed, a new open and hold of the same file succeed, so the refusal leaves
    // nothing behind.
    fd = plat_held_open(path.c_str(), &size);
    EXPECT_EQ(plat_held_hold(fd), 0);
    plat_held_close(fd);
}

// Nothing is timed: whenever the other thread's truncation starts, it cannot end before the
// holder lets go, so the holder reads every byte.
TEST_F(HeldFile, ATruncationWaitsUntilTheHolderCloses)
{
    uint64_t size = 0;
    const int fd = plat_held_open(path.c_str(), &size);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(plat_held_hold(fd), 0);
    std::atomic<int> cut{0};
    std::thread cutter([&] {
        EXPECT_EQ(truncate(path.c_str(), 0), 0);
        cut.store(1);
    });
    std::string read(bytes.size(), '\0');
    size_t got = 0;
    EXPECT_EQ(plat_held_read(fd, 0, read.data(), read.size(), &got), 0);
    EXPECT_EQ(got, bytes.size());
    EXPECT_TRUE(read == bytes);
    EXPECT_EQ(cut.load(), 0);
    // The close must come before the join: the cutter cannot finish while the file is held, so
    // joining first would wait for ever.
    plat_held_close(fd);
    cutter.join();
    EXPECT_EQ(cut.load(), 1);
    EXPECT_EQ(fs::file_size(path), 0u);
}

TEST_F(HeldFile, ReadsByOffsetStopAtTheEnd)
{
    uint64_t size = 0;
    const int fd = plat_held_open(path.c_str(), &size);
    ASSERT_GE(fd, 0);
    const struct {
        const char *what;
        uint64_t offset;
        size_t n;
        int rc;
        size_t got;
    } cases[] = {{"inside", 4095, 4098, 0, 4098},
                 {"up to the end", size - 5, 5, 0, 5},
                 {"one past the end", size - 5, 6, -1, 5},
                 {"from the end", size, 1, -1, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string out(c.n, '\0');
        size_t got = 99;
        // Preset to an error, so the zero expected after a short read must come from the reader
        // itself. Asking for 6 bytes at offset 12,288 gives -1, got 5 and errno 0.
        errno = EIO;
        EXPECT_EQ(plat_held_read(fd, c.offset, out.data(), c.n, &got), c.rc);
        EXPECT_EQ(got, c.got);
        if (c.rc) {
            EXPECT_EQ(errno, 0) << "the end of the file, not an error";
        }
        // Valid for the case at the end too: substr accepts a position equal to the length and
        // returns an empty string.
        EXPECT_EQ(out.substr(0, got), bytes.substr((size_t)c.offset, got));
    }
    plat_held_close(fd);
}

TEST_F(HeldFile, AFileJustWrittenIsInMemory)
{
    uint64_t size = 0;
    const int fd = plat_held_open(path.c_str(), &size);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(plat_held_in_memory(fd, size), 1);
    EXPECT_EQ(plat_held_in_memory(fd, 0), 1) << "nothing to read";
    plat_held_close(fd);
}

} // namespace
