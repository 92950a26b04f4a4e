// The raw sector format: sync and header, EDC against the catalogue answer and a bitwise CRC,
// and the P/Q parity checked as codewords of the Reed-Solomon code over GF(2^8).
#include "tools/mkdisc/cd_sector.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// Bit by bit from the polynomial x^32 + x^31 + x^16 + x^15 + x^4 + x^3 + x + 1, reflected.
uint32_t edc_bitwise(const uint8_t *p, size_t n)
{
    uint32_t crc = 0;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int b = 0; b < 8; b++)
            crc = (crc & 1) ? (crc >> 1) ^ 0xD8018001u : crc >> 1;
    }
    return crc;
}

uint8_t gf_mul(uint8_t a, uint8_t b)
{
    uint8_t r = 0;
    while (b) {
        if (b & 1)
            r ^= a;
        a = (uint8_t)((a << 1) ^ ((a & 0x80) ? 0x1D : 0));
        b >>= 1;
    }
    return r;
}

// Byte `plane` (0 = low, 1 = high) of 16-bit word w of the region from the header on.
uint8_t word_byte(const uint8_t *sector, int w, int plane) { return sector[12 + 2 * w + plane]; }

// A codeword v_0..v_{n-1} is valid when sum v_i = 0 and sum v_i * alpha^(n-1-i) = 0.
bool codeword_ok(const std::vector<uint8_t> &v)
{
    uint8_t s0 = 0, s1 = 0;
    for (uint8_t x : v) {
        s0 ^= x;
        s1 = gf_mul(s1, 2) ^ x;
    }
    return s0 == 0 && s1 == 0;
}

// P: 43 columns of 24 words plus two parity words (rows 24 and 25); Q: 26 diagonals of 43
// words (word 44 m + 43 n modulo 1118) plus two parity words, per byte plane. The four
// header bytes take part as zeros.
int bad_codewords(std::vector<uint8_t> s)
{
    memset(&s[12], 0, 4);
    int bad = 0;
    for (int plane = 0; plane < 2; plane++) {
        for (int n = 0; n < 43; n++) {
            std::vector<uint8_t> v;
            for (int m = 0; m < 26; m++)
                v.push_back(word_byte(s.data(), 43 * m + n, plane));
            bad += !codeword_ok(v);
        }
        for (int n = 0; n < 26; n++) {
            std::vector<uint8_t> v;
            for (int m = 0; m < 43; m++)
                v.push_back(word_byte(s.data(), (44 * m + 43 * n) % 1118, plane));
            v.push_back(word_byte(s.data(), 1118 + n, plane));
            v.push_back(word_byte(s.data(), 1144 + n, plane));
            bad += !codeword_ok(v);
        }
    }
    return bad;
}

std::vector<uint8_t> pattern(uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> d(CD_SECTOR_DATA);
    for (auto &b : d)
        b = (uint8_t)rng();
    return d;
}

}  // namespace

TEST(CdEdc, KnownAnswers)
{
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(cd_edc(check, sizeof check), 0x6EC2EDC4u);  // the catalogue's check value
    EXPECT_EQ(cd_edc(check, 0), 0u);
    const std::vector<uint8_t> zeros(2056, 0);
    EXPECT_EQ(cd_edc(zeros.data(), zeros.size()), 0u);
    for (uint32_t seed : {1u, 2u, 99u}) {
        const std::vector<uint8_t> d = pattern(seed);
        EXPECT_EQ(cd_edc(d.data(), d.size()), edc_bitwise(d.data(), d.size())) << seed;
    }
}

TEST(CdSector, SyncHeaderSubheaderAndEdc)
{
    const struct { uint32_t lba; uint8_t m, s, f; } cases[] = {
        {0, 0x00, 0x02, 0x00}, {16, 0x00, 0x02, 0x16}, {74, 0x00, 0x02, 0x74},
        {75, 0x00, 0x03, 0x00}, {4350, 0x01, 0x00, 0x00}, {333000 - 150, 0x74, 0x00, 0x00},
    };
    const std::vector<uint8_t> data = pattern(7);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lba);
        uint8_t s[CD_SECTOR_RAW];
        cd_sector_mode2_form1(s, c.lba, CD_SUBMODE_LAST, data.data());
        const uint8_t sync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
        EXPECT_EQ(memcmp(s, sync, 12), 0);
        EXPECT_EQ(s[12], c.m);
        EXPECT_EQ(s[13], c.s);
        EXPECT_EQ(s[14], c.f);
        EXPECT_EQ(s[15], 2);
        const uint8_t sub[8] = {0, 0, CD_SUBMODE_LAST, 0, 0, 0, CD_SUBMODE_LAST, 0};
        EXPECT_EQ(memcmp(s + 16, sub, 8), 0);
        EXPECT_EQ(memcmp(s + 24, data.data(), CD_SECTOR_DATA), 0);
        const uint32_t edc = edc_bitwise(s + 16, 2056);
        EXPECT_EQ(s[2072] | s[2073] << 8 | s[2074] << 16 | (uint32_t)s[2075] << 24, edc);
    }
}

TEST(CdSector, ParityFormsValidCodewords)
{
    std::vector<uint8_t> zero(CD_SECTOR_DATA, 0);
    std::vector<uint8_t> s(CD_SECTOR_RAW);
    cd_sector_mode2_form1(s.data(), 0, 0, zero.data());
    // an all-zero payload (header aside, which the parity ignores) has all-zero parity
    for (int i = 2076; i < CD_SECTOR_RAW; i++)
        ASSERT_EQ(s[i], 0) << i;
    for (uint32_t seed : {3u, 4u, 5u}) {
        const std::vector<uint8_t> d = pattern(seed);
        cd_sector_mode2_form1(s.data(), 1000 + seed, CD_SUBMODE_DATA, d.data());
        EXPECT_EQ(bad_codewords(s), 0) << seed;
    }
}

TEST(CdSector, OneChangedByteBreaksTheOldParity)
{
    const std::vector<uint8_t> d = pattern(11);
    std::vector<uint8_t> s(CD_SECTOR_RAW);
    cd_sector_mode2_form1(s.data(), 500, CD_SUBMODE_DATA, d.data());
    s[24 + 1000] ^= 0x40;
    // the byte sits in one P column and one Q diagonal
    EXPECT_EQ(bad_codewords(s), 2);
    cd_ecc_mode2(s.data());
    EXPECT_EQ(bad_codewords(s), 0);
    // the header never takes part
    std::vector<uint8_t> t = s;
    t[12] = 0x99;
    cd_ecc_mode2(t.data());
    EXPECT_EQ(memcmp(&t[2076], &s[2076], CD_SECTOR_RAW - 2076), 0);
}
