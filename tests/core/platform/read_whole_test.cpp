// The whole-file reader: the bytes with a NUL after them, empty files, the size bound, and
// what is not a regular file refused without waiting.
#include "core/platform/fs.h"
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// Each test writes a small file into a new folder, reads it back through plat_read_whole_file with
// a size bound, and checks the buffer, the size and the failure code. A buffer that is returned
// belongs to the caller, who frees it. The outputs start with wrong values, so a check passes only
// if the call really set them.
class ReadWhole : public testing::Test {
protected:
    void SetUp() override
    {
        char templ[] = "/tmp/read-whole-test-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string dir;

    std::string file(const char *name, const std::string &bytes) const
    {
        // The stream is closed before the path is returned, so the bytes are in the file when the
        // reader opens it.
        const std::string p = dir + "/" + name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
};

TEST_F(ReadWhole, BytesWithTrailingNul)
{
    // The explicit length keeps the NUL in the middle; without it the string would end after "ab".
    const std::string bytes("ab\0cd", 5);
    size_t size = 99;
    PlatReadFail fail = PLAT_READ_SHORT;
    // The bound is inclusive: five bytes pass a bound of 5. The NUL checked at data[5] lies
    // outside the reported size.
    uint8_t *data = plat_read_whole_file(file("f", bytes).c_str(), 5, &size, &fail);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(fail, PLAT_READ_OK);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(memcmp(data, bytes.data(), 5), 0);
    EXPECT_EQ(data[5], 0);
    free(data);
}

TEST_F(ReadWhole, EmptyFileIsABuffer)
{
    size_t size = 99;
    // The failure code is optional, so null is passed for it here.
    uint8_t *data = plat_read_whole_file(file("empty", "").c_str(), 16, &size, nullptr);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(data[0], 0);
    free(data);
}

TEST_F(ReadWhole, OverTheBoundGivesTheLength)
{
    size_t size = 0;
    PlatReadFail fail = PLAT_READ_OK;
    EXPECT_EQ(plat_read_whole_file(file("big", "12345").c_str(), 4, &size, &fail), nullptr);
    EXPECT_EQ(fail, PLAT_READ_TOO_LARGE);
    // The size is set even though no buffer is returned, so a caller can tell how long the refused
    // file is.
    EXPECT_EQ(size, 5u);
}

TEST_F(ReadWhole, NotARegularFileIsRefused)
{
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string path;
        int err;
    } cases[] = {{dir, EINVAL}, {fifo, EINVAL}, {dir + "/missing", ENOENT}};
    for (const auto &c : cases) {
        size_t size = 99;
        PlatReadFail fail = PLAT_READ_OK;
        errno = 0;
        EXPECT_EQ(plat_read_whole_file(c.path.c_str(), 16, &size, &fail), nullptr) << c.path;
        EXPECT_EQ(fail, PLAT_READ_OPEN) << c.path;
        EXPECT_EQ(errno, c.err) << c.path;
        EXPECT_EQ(size, 0u) << c.path;
    }
}

} // namespace
