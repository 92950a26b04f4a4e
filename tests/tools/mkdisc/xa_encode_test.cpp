// The disc writer's CD-XA side: the encoder's sound groups through RefCore's XA decoder give
// back the tone they were made from, the demo's music file's layout, and Form 2 files placed in
// the raw and 2048-byte images.
#include "refcore/refx_xa.h"
#include "tools/mkdisc/cd_sector.h"
#include "tools/mkdisc/disc_image.h"
#include "tools/mkdisc/xa_encode.h"
#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Encodes four sectors in a row, decodes each one and compares the total power of the error with
// that of the signal. The coding is lossy, so the samples are not expected to be equal.
TEST(XaEncode, TonesComeBackThroughTheDecoder)
{
    const struct { const char *what; int stereo; double hz; double amplitude; } cases[] = {
        {"stereo 440 Hz", 1, 440.0, 12000.0}, {"mono 550 Hz", 0, 550.0, 12000.0},
        {"stereo quiet", 1, 660.0, 40.0}, {"mono near full scale", 0, 3000.0, 32000.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The encoder's state lasts for all four sectors of a case. The decoder keeps its history
        // outside this function, so it is reset here to start each case level with the new
        // encoder.
        XaEncoder enc = {};
        RefX_XA_ResetHistory();
        double signal = 0, noise = 0;
        for (int k = 0; k < 4; k++) {
            std::vector<int16_t> in(XA_MONO_SAMPLES), out(XA_MONO_SAMPLES);
            // Counting samples from the first sector keeps the wave continuous; starting again at
            // zero for each k could put a jump at every boundary.
            for (int i = 0; i < XA_MONO_SAMPLES; i++)
                in[i] = (int16_t)lround(c.amplitude *
                                        sin(2.0 * M_PI * c.hz * (k * XA_MONO_SAMPLES + i) / 37800.0));
            uint8_t raw[CD_SECTOR_RAW] = {};
            // Just two subheader bytes are filled in, the submode with its audio bit 0x04 and the
            // coding byte with its stereo bit. Sync, header and EDC stay zero, and the sound
            // groups start at byte 24.
            raw[18] = 0x64;
            raw[19] = c.stereo ? 0x01 : 0x00;
            xa_encode_sector(&enc, in.data(), c.stereo, raw + 24);
            ASSERT_EQ(RefX_XA_DecodeSector(raw, out.data(), nullptr, nullptr), XA_MONO_SAMPLES);
            for (int i = 0; i < XA_MONO_SAMPLES; i++) {
                signal += (double)in[i] * in[i];
                noise += ((double)in[i] - out[i]) * ((double)in[i] - out[i]);
            }
            // Each unit header is written twice: bytes 4-7 repeat 0-3, 12-15 repeat 8-11.
            for (int g = 0; g < XA_GROUPS; g++) {
                const uint8_t *group = raw + 24 + g * XA_GROUP_BYTES;
                EXPECT_EQ(memcmp(group, group + 4, 4), 0);
                EXPECT_EQ(memcmp(group + 8, group + 12, 4), 0);
                // The low four bits are the unit's shift, for which 12 is the largest value
                // allowed here.
                for (int h = 0; h < 16; h++) EXPECT_LE(group[h] & 0x0F, 12);
            }
        }
        // More than 20 dB means the error has less than a hundredth of the signal's power. The
        // tiny substitute avoids a division by zero if the output is exact.
        EXPECT_GT(10.0 * log10(signal / (noise > 0 ? noise : 1e-9)), 20.0);
    }
}

TEST(XaEncode, DemoMusicLayout)
{
    const std::vector<uint8_t> body = xa_demo_music(2);
    // Two rounds of the interleave, one sector per slot in each round.
    ASSERT_EQ(body.size(), 2u * XA_MUSIC_INTERLEAVE * CD_FORM2_BODY);
    for (int i = 0; i < 2 * XA_MUSIC_INTERLEAVE; i++) {
        SCOPED_TRACE(i);
        const uint8_t *s = &body[(size_t)i * CD_FORM2_BODY];
        const int slot = i % XA_MUSIC_INTERLEAVE;
        // File number, channel, submode and coding. The channel is the slot's number; slots 0 and
        // 1 carry audio, the first of them stereo, and the others are empty Form 2 sectors.
        const uint8_t want[4] = {1, (uint8_t)slot, (uint8_t)(slot < 2 ? 0x64 : 0x20),
                                 (uint8_t)(slot == 0 ? 0x01 : slot == 1 ? 0x04 : 0)};
        EXPECT_EQ(memcmp(s, want, 4), 0);
        EXPECT_EQ(memcmp(s, s + 4, 4), 0) << "the subheader twice";
        EXPECT_EQ(s[2] & 0x0E, slot < 2 ? 0x04 : 0) << "audio, or none of audio, data, video";
        uint32_t edc = 0;
        memcpy(&edc, s + 8 + CD_FORM2_DATA, 4);
        // The checksum covers the 8 subheader bytes and the data, and is stored directly behind
        // them.
        EXPECT_EQ(edc, cd_edc(s, 8 + CD_FORM2_DATA));
    }
}

TEST(DiscBuild, FormTwoFiles)
{
    std::vector<uint8_t> form2(3 * CD_FORM2_BODY);
    for (size_t i = 0; i < form2.size(); i++) form2[i] = (uint8_t)(i * 7);
    std::vector<DiscFile> files = {{"A.BIN", 0, std::vector<uint8_t>(100, 1), {}},
                                   disc_form2_file("M.XA", 30, form2)};
    std::vector<uint8_t> iso, sub;
    std::string err;
    ASSERT_EQ(disc_build("V", files, &iso, &sub, &err), 0) << err;
    // The 2048-byte image holds only part of each Form 2 sector, so the files are passed along to
    // supply the full bodies.
    const std::vector<uint8_t> raw = disc_raw(iso, sub, &files);
    // Three sectors from 30 on end the image at 33.
    ASSERT_EQ(raw.size(), 33u * CD_SECTOR_RAW);
    for (int k = 0; k < 3; k++) {
        SCOPED_TRACE(k);
        const uint8_t *s = &raw[(size_t)(30 + k) * CD_SECTOR_RAW];
        EXPECT_EQ(s[15], 2) << "Mode 2 header kept";
        EXPECT_EQ(memcmp(s + 16, &form2[(size_t)k * CD_FORM2_BODY], CD_FORM2_BODY), 0);
        // The body begins with its 8-byte subheader, which this image leaves out.
        EXPECT_EQ(memcmp(&iso[(size_t)(30 + k) * CD_SECTOR_DATA],
                         &form2[(size_t)k * CD_FORM2_BODY + 8], CD_SECTOR_DATA),
                  0)
            << "the 2048-byte image keeps bytes 24-2071";
    }
    // The listing names 2,048 bytes a sector.
    const uint8_t *root = &iso[(size_t)DISC_ROOT_LBA * CD_SECTOR_DATA];
    // Without this flag a missing record would go unnoticed, because the size is checked only when
    // the name is found.
    bool listed = false;
    for (size_t at = 0; at < CD_SECTOR_DATA && root[at]; at += root[at])
        if (root[at + 32] == 6 && memcmp(root + at + 33, "M.XA;1", 6) == 0) {
            uint32_t size = 0;
            memcpy(&size, root + at + 10, 4);
            EXPECT_EQ(size, 3u * CD_SECTOR_DATA);
            listed = true;
        }
    EXPECT_TRUE(listed);

    // For an ordinary file sector 0 asks the writer to choose, but a Form 2 file is refused
    // without a fixed one. The second file's 100 bytes are not a whole sector body.
    const struct { const char *what; DiscFile f; } refused[] = {
        {"no fixed sector", disc_form2_file("M.XA", 0, form2)},
        {"part of a sector", {"M.XA", 30, std::vector<uint8_t>(2048), std::vector<uint8_t>(100)}},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.what);
        std::vector<DiscFile> one = {c.f};
        EXPECT_EQ(disc_build("V", one, &iso, &sub, &err), -1);
        EXPECT_NE(err.find("Form 2"), std::string::npos) << err;
    }
}

} // namespace
