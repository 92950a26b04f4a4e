// RefCore's XA decoder against ffmpeg's (-f psxstr, adpcm_xa), before the interpolator: raw
// sectors of random sound groups (filters 0-3, shifts 0-12, stereo and mono, both rates) and
// the demo disc's MUSIC.XA decode to the same bytes. Without ffmpeg these tests fail. (Its
// reader reports the end of a raw file as an input/output error; the exit status is 0.)
#include "refcore/refx_cd.h"
#include "tests/support/test_env.h"
#include "tools/adpcm-decode/xa.h"
#include "tools/mkdisc/cd_sector.h"
#include "tools/mkdisc/xa_encode.h"
#include <gtest/gtest.h>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Decodes the same raw sectors with the project's decoder and with an ffmpeg process and requires
// equal 16-bit samples. One test makes its sectors from a seeded generator; the other cuts 256
// sectors out of the demo disc image, compares two channels, then checks stored EDCs and the
// matching 2,048-byte image. Data passes to and from ffmpeg through files in a test directory. A
// failed run is only a non-fatal expectation in this helper, so the caller's size check is what
// ends its test.
std::vector<int16_t> ffmpeg_decode(const std::string &raw, const char *stem)
{
    const std::string dir = test_make_dir(stem);
    test_write_file(dir + "/in.raw", raw);
    const RunResult r = test_run({TD_FFMPEG, "-v", "error", "-f", "psxstr", "-i", dir + "/in.raw",
                                  "-map", "0:a:0", "-f", "s16le", "-y", dir + "/out.s16"},
                                 dir);
    EXPECT_EQ(r.exit_code, 0) << "ffmpeg (" << TD_FFMPEG << ") is needed: " << r.output;
    const std::string bytes = test_read_file(dir + "/out.s16");
    std::vector<int16_t> pcm(bytes.size() / 2);
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!pcm.empty()) memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
    return pcm;
}

std::vector<int16_t> ours(const std::string &raw, int channel)
{
    return xa_decode_channel((const uint8_t *)raw.data(), raw.size(), channel, nullptr);
}

// n sectors of file 1 channel 0 whose sound groups hold random headers (each written twice)
// and random nibbles.
std::string random_sectors(int n, uint8_t coding, uint32_t seed)
{
    // The generator is seeded by the caller, so a failing case gives the same sectors again on the
    // next run.
    std::mt19937 rng(seed);
    std::string raw;
    for (int k = 0; k < n; k++) {
        uint8_t data[CD_FORM2_DATA] = {};
        for (int g = 0; g < XA_GROUPS; g++) {
            uint8_t *group = data + g * XA_GROUP_BYTES;
            // These are the eight distinct header bytes, filter in the high nibble and shift in
            // the low one: filter 2 with shift 5 is 0x25. Bytes 4-7 and 12-15 get the copies
            // below.
            for (int h : {0, 1, 2, 3, 8, 9, 10, 11})
                group[h] = (uint8_t)((rng() % 4) << 4 | rng() % 13);
            memcpy(group + 4, group, 4);
            memcpy(group + 12, group + 8, 4);
            // The bytes after the 16 header bytes are sample data, two nibbles to a byte, so any
            // random value is valid.
            for (int i = 16; i < XA_GROUP_BYTES; i++) group[i] = (uint8_t)rng();
        }
        const uint8_t sub[4] = {1, 0, 0x64, coding};
        uint8_t sector[CD_SECTOR_RAW];
        cd_sector_mode2_form2(sector, (uint32_t)(100 + k), sub, data);
        raw.append((const char *)sector, sizeof sector);
    }
    return raw;
}

TEST(XaAgainstFfmpeg, RandomSectorsDecodeIdentically)
{
    const struct { const char *what; uint8_t coding; } cases[] = {
        {"stereo 37,800 Hz", 0x01}, {"mono 37,800 Hz", 0x00},
        {"stereo 18,900 Hz", 0x05}, {"mono 18,900 Hz", 0x04},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Adding the coding to the seed gives each case different sectors.
        const std::string raw = random_sectors(12, c.coding, 31 + c.coding);
        const std::vector<int16_t> want = ffmpeg_decode(raw, "xa-random");
        // A sector has 18 groups of 8 units with 28 samples, 18 * 8 * 28 = 4032 values. Stereo has
        // the same total, as 2016 frames of two.
        ASSERT_EQ(want.size(), 12u * 4032);
        EXPECT_EQ(ours(raw, 0), want);
    }
}

TEST(XaAgainstFfmpeg, DemoMusicDecodesIdentically)
{
    const std::string bin = test_demo_dir() + "/demo.bin";
    RefX_CDFS_Init(bin.c_str(), 1, CD_SECTOR_RAW);
    ASSERT_EQ(OpenBinaryImageFile(), 1) << bin;
    CdlFILE f;
    ASSERT_NE(RefX_CDFS_FindFile(&f, "\\MUSIC.XA;1"), nullptr);
    EXPECT_EQ(f.size, 32u * XA_MUSIC_INTERLEAVE * CD_SECTOR_DATA) << "listed at 2,048 bytes a sector";
    const int first = CdPosToInt(&f.pos);
    const std::string image = test_read_file(bin);
    // substr would quietly return fewer bytes if the image ended early, so the full range is
    // required first.
    ASSERT_GE(image.size(), (size_t)(first + 256) * CD_SECTOR_RAW);
    const std::string raw = image.substr((size_t)first * CD_SECTOR_RAW, 256u * CD_SECTOR_RAW);
    for (int channel = 0; channel < 2; channel++) {
        SCOPED_TRACE(channel);
        const std::string dir = test_make_dir("xa-music");
        test_write_file(dir + "/music.raw", raw);
        const RunResult r =
            test_run({TD_FFMPEG, "-v", "error", "-f", "psxstr", "-i", dir + "/music.raw", "-map",
                      "0:a:" + std::to_string(channel), "-f", "s16le", "-y", dir + "/out.s16"},
                     dir);
        ASSERT_EQ(r.exit_code, 0) << r.output;
        const std::string want = test_read_file(dir + "/out.s16");
        const std::vector<int16_t> got = ours(raw, channel);
        // Sizes must agree before memcmp, which reads want.size() bytes from both buffers.
        ASSERT_EQ(got.size() * 2, want.size());
        EXPECT_EQ(memcmp(got.data(), want.data(), want.size()), 0);
        // Each of the two channels owns 32 of the 256 sectors, one in eight.
        EXPECT_EQ(got.size(), 32u * 4032);
    }
    // Each sector keeps its EDC; the data image keeps bytes 24-2071 of each.
    for (int k = 0; k < 256; k += 37) {
        const uint8_t *s = (const uint8_t *)raw.data() + (size_t)k * CD_SECTOR_RAW;
        // The EDC covers the 8 subheader bytes and the 2,324 data bytes from offset 16, so it ends
        // at 16 + 2332 = 2348, where the stored word begins.
        const uint32_t edc = cd_edc(s + 16, 8 + CD_FORM2_DATA);
        uint32_t stored = 0;
        memcpy(&stored, s + 2348, 4);
        EXPECT_EQ(stored, edc) << k;
    }
    const std::string iso = test_read_file(test_demo_dir() + "/demo.iso");
    ASSERT_GE(iso.size(), (size_t)(first + 256) * CD_SECTOR_DATA);
    // Samples sectors 0, 51, 102, 153, 204 and 255, the last one included. Offset 24 skips 12
    // sync, 4 header and 8 subheader bytes.
    for (int k = 0; k < 256; k += 51)
        EXPECT_EQ(iso.compare((size_t)(first + k) * CD_SECTOR_DATA, CD_SECTOR_DATA, raw,
                              (size_t)k * CD_SECTOR_RAW + 24, CD_SECTOR_DATA),
                  0)
            << k;
}

} // namespace
