// tests/core/host/base/sha256_test.cpp: digests against the published vectors and against the
// system's sha256sum, on both block engines, for sizes around the padding boundary and a
// large file fed in odd pieces.
#include "core/host/base/run_command.h"
#include "core/host/base/sha256.h"
#include "core/host/base/sha256_internal.h"
#include "tests/support/test_env.h"
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

static std::string hex_of(const void *data, size_t len, size_t piece = 0)
{
    Sha256Ctx ctx;
    sha256_init(&ctx);
    const uint8_t *p = (const uint8_t *)data;
    if (!piece) piece = len ? len : 1;
    for (size_t at = 0; at < len; at += piece)
        sha256_update(&ctx, p + at, len - at < piece ? len - at : piece);
    uint8_t d[32];
    sha256_final(&ctx, d);
    char hex[65];
    sha256_hex(d, hex);
    return hex;
}

// sha256sum's digest of a file, through the process runner.
static std::string sha256sum_of(const std::string &path)
{
    char out[256];
    const char *argv[] = {"sha256sum", "--", path.c_str(), nullptr};
    if (win32_run_command_capture(argv, out, sizeof out) != 0) return "sha256sum failed";
    return std::string(out, strnlen(out, 64));
}

static std::vector<uint8_t> pattern_bytes(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    std::mt19937 rng(seed);
    for (auto &b : v) b = (uint8_t)rng();
    return v;
}

// Runs each case on the engine the CPU offers and on the portable one.
class Sha256Engines : public testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        if (GetParam() == 0 && !sha256_shani_available())
            GTEST_SKIP() << "this CPU has no SHA extensions";
        sha256_force_portable(GetParam());
    }
    void TearDown() override { sha256_force_portable(0); }
};
INSTANTIATE_TEST_SUITE_P(, Sha256Engines, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int> &i) {
                             return i.param ? std::string("portable") : std::string("shaext");
                         });

TEST_P(Sha256Engines, PublishedVectors)
{
    const struct {
        const char *text, *hex;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(hex_of(c.text, strlen(c.text)), c.hex);
        EXPECT_EQ(hex_of(c.text, strlen(c.text), 1), c.hex) << "byte by byte";
    }
}

// Lengths either side of the 56-byte padding limit and the 64-byte block.
TEST_P(Sha256Engines, MatchesSha256sumAroundBlockBoundaries)
{
    const std::string dir = test_make_dir("sha");
    for (size_t n : {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 1000}) {
        SCOPED_TRACE(n);
        const std::vector<uint8_t> data = pattern_bytes(n, (uint32_t)n);
        const std::string path = dir + "/in-" + std::to_string(n);
        test_write_file(path, std::string(data.begin(), data.end()));
        const std::string want = sha256sum_of(path);
        EXPECT_EQ(hex_of(data.data(), n), want);
        EXPECT_EQ(hex_of(data.data(), n, 1), want) << "byte by byte";
    }
}

// 100 MiB fed in pieces of 1, 63, 4097 and 1 MiB + 7 bytes, in turn.
TEST_P(Sha256Engines, LargeFileInOddPiecesMatchesSha256sum)
{
    const size_t total = 100u << 20;
    const std::vector<uint8_t> data = pattern_bytes(total, 7);
    const std::string path = test_make_dir("sha-big") + "/big.bin";
    {
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(data.data(), 1, total, f), total);
        fclose(f);
    }
    const size_t pieces[] = {1, 63, 4097, (1u << 20) + 7};
    Sha256Ctx ctx;
    sha256_init(&ctx);
    size_t at = 0;
    for (int k = 0; at < total; k++) {
        const size_t want = pieces[k % 4];
        const size_t n = total - at < want ? total - at : want;
        sha256_update(&ctx, data.data() + at, n);
        at += n;
    }
    uint8_t d[32];
    sha256_final(&ctx, d);
    char hex[65];
    sha256_hex(d, hex);
    EXPECT_EQ(std::string(hex), sha256sum_of(path));
    remove(path.c_str());
}

// The two engines compress the same blocks to the same state from any starting state.
TEST(Sha256Blocks, EnginesAgreeOnRandomBlocks)
{
    if (!sha256_shani_available()) GTEST_SKIP() << "this CPU has no SHA extensions";
    std::mt19937 rng(3);
    for (int round = 0; round < 200; round++) {
        const size_t blocks = 1 + rng() % 9;
        const std::vector<uint8_t> data = pattern_bytes(blocks * 64 + 1, (uint32_t)round);
        uint32_t a[8], b[8];
        for (int i = 0; i < 8; i++) a[i] = b[i] = (uint32_t)rng();
        // +1: unaligned input
        sha256_blocks_portable(a, data.data() + 1, blocks);
        sha256_blocks_shani(b, data.data() + 1, blocks);
        ASSERT_EQ(memcmp(a, b, sizeof a), 0) << "round " << round;
    }
}
