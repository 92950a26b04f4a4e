// RefCore's ADPCM decoder against ffmpeg's (-f vag, adpcm_psx) on mono VAG files written here.
// Filter 0 decodes identically; with filters 1-4 ffmpeg keeps an integer history where ours is
// unrounded single precision, so the two only agree closely. The files avoid what ffmpeg treats
// apart: flags 7 (silence), shifts above 12, filters above 4, end flags before the last block.
// Without ffmpeg these tests fail.
#include "refcore/refx_spu.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

void be32(std::string &s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++) s[at + i] = (char)(v >> (24 - 8 * i));
}

// "VAGp", big-endian data size at 12 and rate 44,100 at 16, the blocks from byte 48.
std::string vag(const std::vector<uint8_t> &data)
{
    std::string s(48, '\0');
    memcpy(&s[0], "VAGp", 4);
    be32(s, 4, 0x20);
    be32(s, 12, (uint32_t)data.size());
    be32(s, 16, 44100);
    memcpy(&s[32], "tindrel", 7);
    s.append((const char *)data.data(), data.size());
    return s;
}

// n blocks of random data with shift_filter(k) per block; only the last block ends.
template <class F>
std::vector<uint8_t> random_blocks(int n, uint32_t seed, F shift_filter)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> b((size_t)n * 16);
    for (int k = 0; k < n; k++) {
        b[(size_t)k * 16] = shift_filter(k, rng);
        b[(size_t)k * 16 + 1] = k == n - 1 ? 1 : 0;
        for (int i = 2; i < 16; i++) b[(size_t)k * 16 + i] = (uint8_t)rng();
    }
    return b;
}

std::vector<int16_t> ffmpeg_decode(const std::string &file_bytes, const char *stem)
{
    const std::string dir = test_make_dir(stem);
    test_write_file(dir + "/in.vag", file_bytes);
    const RunResult r = test_run({TD_FFMPEG, "-v", "error", "-f", "vag", "-i", dir + "/in.vag",
                                  "-f", "s16le", "-y", dir + "/out.s16"},
                                 dir);
    EXPECT_EQ(r.exit_code, 0) << "ffmpeg (" << TD_FFMPEG << ") is needed: " << r.output;
    const std::string raw = test_read_file(dir + "/out.s16");
    std::vector<int16_t> pcm(raw.size() / 2);
    if (!pcm.empty()) memcpy(pcm.data(), raw.data(), pcm.size() * 2);
    return pcm;
}

std::vector<int16_t> ours(const std::vector<uint8_t> &data)
{
    std::vector<int16_t> pcm(data.size() / 16 * 28);
    pcm.resize((size_t)RefX_SPU_DecodeADPCM(data.data(), (int)data.size(), pcm.data(), nullptr,
                                            nullptr));
    return pcm;
}

TEST(SpuAgainstFfmpeg, FilterZeroIsIdenticalAtEveryShift)
{
    for (int shift = 0; shift <= 12; shift++) {
        SCOPED_TRACE(shift);
        const std::vector<uint8_t> data =
            random_blocks(64, 100 + shift, [&](int, std::mt19937 &) { return (uint8_t)shift; });
        const std::vector<int16_t> want = ffmpeg_decode(vag(data), "vag-f0");
        ASSERT_EQ(want.size(), 64u * 28);
        EXPECT_EQ(ours(data), want);
    }
    // Shifts mixed block by block.
    const std::vector<uint8_t> mixed =
        random_blocks(400, 7, [](int, std::mt19937 &r) { return (uint8_t)(r() % 13); });
    EXPECT_EQ(ours(mixed), ffmpeg_decode(vag(mixed), "vag-f0-mixed"));
}

TEST(SpuAgainstFfmpeg, FiltersOneToFourAgreeClosely)
{
    const struct { const char *what; int filter; } cases[] = {
        {"filter 1", 1}, {"filter 2", 2}, {"filter 3", 3}, {"filter 4", 4}, {"mixed 1-4", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> data = random_blocks(400, 50 + c.filter, [&](int, std::mt19937 &r) {
            const int f = c.filter ? c.filter : 1 + (int)(r() % 4);
            return (uint8_t)(f << 4 | (int)(r() % 13));
        });
        const std::vector<int16_t> want = ffmpeg_decode(vag(data), "vag-f14");
        const std::vector<int16_t> got = ours(data);
        ASSERT_EQ(got.size(), want.size());
        double signal = 0, noise = 0;
        for (size_t i = 0; i < got.size(); i++) {
            signal += (double)want[i] * want[i];
            noise += ((double)got[i] - want[i]) * ((double)got[i] - want[i]);
        }
        EXPECT_GT(noise, 0.0) << "an unrounded history cannot match an integer one exactly";
        const double snr = 10.0 * log10(signal / (noise > 0 ? noise : 1e-9));
        EXPECT_GE(snr, 45.0);
    }
}

} // namespace
