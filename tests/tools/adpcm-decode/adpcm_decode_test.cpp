// adpcm-decode: its output against ffmpeg's, the end block, and what it says of bad files.
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A mono VAG file of n blocks (shift k % 13, filter 0, data bytes from k) whose header names
// data_bytes (-1: the real size); end is the block that carries the end flag.
std::string vag_file(int n, int end, long data_bytes = -1)
{
    std::string s(48, '\0');
    memcpy(&s[0], "VAGp", 4);
    const uint32_t size = data_bytes < 0 ? (uint32_t)n * 16 : (uint32_t)data_bytes;
    // The size is stored big-endian: 300 blocks are 4,800 bytes, 0x12C0, so bytes 12 to 15 become
    // 00 00 12 C0.
    for (int i = 0; i < 4; i++) s[12 + i] = (char)(size >> (24 - 8 * i));
    s[18] = (char)0xAC, s[19] = 0x44; // 44,100
    for (int k = 0; k < n; k++) {
        std::string b(16, '\0');
        // The remainder keeps the shift within 0 to 12 and leaves the high four bits, which hold
        // the filter, at 0. An end of n or more matches no block, so such a file carries no end
        // flag.
        b[0] = (char)(k % 13);
        b[1] = k == end ? 1 : 0;
        for (int i = 2; i < 16; i++) b[i] = (char)(k * 37 + i * 11);
        s += b;
    }
    return s;
}

RunResult decode_to(const std::string &dir, const std::string &vag, const std::string &out)
{
    // The shell sends the samples to a file, which leaves RunResult.output for the messages. exec
    // puts the decoder in the shell's place, so its exit code is the one the tests see.
    return test_run({"/bin/sh", "-c", std::string("exec \"$0\" --vag \"$1\" > \"$2\""),
                     ADPCM_DECODE_BIN, vag, out},
                    dir);
}

TEST(AdpcmDecode, MatchesFfmpegByteForByte)
{
    const std::string dir = test_make_dir("adpcm");
    // Block 299 is the last one, so the flagged block itself must be decoded too: 300 blocks of 28
    // samples at 2 bytes each give 16,800 bytes.
    test_write_file(dir + "/u.vag", vag_file(300, 299));
    const RunResult r = decode_to(dir, dir + "/u.vag", dir + "/ours.s16");
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const RunResult f = test_run({TD_FFMPEG, "-v", "error", "-f", "vag", "-i", dir + "/u.vag",
                                  "-f", "s16le", "-y", dir + "/ffmpeg.s16"},
                                 dir);
    ASSERT_EQ(f.exit_code, 0) << "ffmpeg (" << TD_FFMPEG << ") is needed: " << f.output;
    const std::string ours = test_read_file(dir + "/ours.s16");
    EXPECT_EQ(ours.size(), 300u * 28 * 2);
    EXPECT_TRUE(ours == test_read_file(dir + "/ffmpeg.s16"));
}

TEST(AdpcmDecode, FilesAndTheirAnswers)
{
    const struct {
        const char *what;
        std::string file;
        int exit_code;
        size_t out_bytes;
        const char *says;
    } cases[] = {
        {"the sample ends at its end block", vag_file(10, 3), 0, 4 * 28 * 2, ""},
        {"a header naming more data than the file holds", vag_file(4, 9, 1000), 0, 4 * 28 * 2,
         "the header names 1000 data bytes, the file holds 64"},
        {"a header naming less data", vag_file(4, 9, 32), 0, 2 * 28 * 2, ""},
        {"not a VAG file", "RIFF" + std::string(60, '\0'), 1, 0, "no \"VAGp\" magic"},
        {"shorter than the header", "VAGp", 1, 0, "shorter than the 48-byte VAG header"},
    };
    const std::string dir = test_make_dir("adpcm-cases");
    // The cases share in.vag and out.s16. The shell truncates out.s16 before the decoder starts,
    // so a refused file leaves 0 bytes and not the samples of the case before it.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        test_write_file(dir + "/in.vag", c.file);
        const RunResult r = decode_to(dir, dir + "/in.vag", dir + "/out.s16");
        EXPECT_EQ(r.exit_code, c.exit_code) << r.output;
        EXPECT_EQ(test_read_file(dir + "/out.s16").size(), c.out_bytes);
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    }
    const RunResult missing = decode_to(dir, dir + "/none.vag", dir + "/out.s16");
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.output.find("cannot open"), std::string::npos) << missing.output;
    // A wrong option exits with 2, while a file that cannot be opened or is malformed exits with
    // 1.
    const RunResult usage = test_run({ADPCM_DECODE_BIN, "--wav", "x"}, dir);
    EXPECT_EQ(usage.exit_code, 2);
    EXPECT_NE(usage.output.find("usage: adpcm-decode --vag FILE"), std::string::npos);
}

} // namespace
