// tools/mkdisc/cd_sector.cpp: the CD-ROM sector's EDC and its Reed-Solomon product code over
// GF(2^8) (field polynomial x^8 + x^4 + x^3 + x^2 + 1): 86 P codewords of 26 bytes and 52 Q
// codewords of 45 bytes, over the sector read as 1032 16-bit words in two byte planes.
#include "tools/mkdisc/cd_sector.h"

#include <cstring>

namespace {

struct Tables {
    uint32_t edc[256];
    uint8_t mul2[256];      // x -> x * alpha
    uint8_t div_parity[256];  // y -> x where x ^ x * alpha = y: solves the last parity byte
};

Tables make_tables()
{
    Tables t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t crc = i;
        for (int k = 0; k < 8; k++)
            crc = (crc >> 1) ^ ((crc & 1) ? 0xD8018001u : 0);
        t.edc[i] = crc;
        uint8_t m = (uint8_t)((i << 1) ^ ((i & 0x80) ? 0x11D : 0));
        t.mul2[i] = m;
        t.div_parity[i ^ m] = (uint8_t)i;
    }
    return t;
}

const Tables &tables()
{
    static const Tables t = make_tables();
    return t;
}

uint8_t bcd(uint32_t v) { return (uint8_t)(((v / 10) << 4) | (v % 10)); }

// One family of codewords. Codeword `major` walks `minor_count` bytes of the plane from
// (major / 2) * major_mult + (major & 1) in steps of minor_inc, modulo the region; its two
// parity bytes land at dest[major] and dest[major + major_count].
void parity(const uint8_t *src, int major_count, int minor_count, int major_mult, int minor_inc,
            uint8_t *dest)
{
    const Tables &t = tables();
    const int size = major_count * minor_count;
    for (int major = 0; major < major_count; major++) {
        int index = (major >> 1) * major_mult + (major & 1);
        uint8_t a = 0, b = 0;
        for (int minor = 0; minor < minor_count; minor++) {
            uint8_t v = src[index];
            index += minor_inc;
            if (index >= size)
                index -= size;
            a ^= v;
            b ^= v;
            a = t.mul2[a];
        }
        a = t.div_parity[t.mul2[a] ^ b];
        dest[major] = a;
        dest[major + major_count] = a ^ b;
    }
}

}  // namespace

uint32_t cd_edc(const uint8_t *data, size_t len)
{
    const Tables &t = tables();
    uint32_t crc = 0;
    for (size_t i = 0; i < len; i++)
        crc = (crc >> 8) ^ t.edc[(crc ^ data[i]) & 0xFF];
    return crc;
}

void cd_ecc_mode2(uint8_t sector[CD_SECTOR_RAW])
{
    uint8_t header[4];
    memcpy(header, sector + 12, 4);
    memset(sector + 12, 0, 4);
    parity(sector + 12, 86, 24, 2, 86, sector + 2076);
    parity(sector + 12, 52, 43, 86, 88, sector + 2076 + 172);
    memcpy(sector + 12, header, 4);
}

void cd_sector_mode2_form1(uint8_t out[CD_SECTOR_RAW], uint32_t lba, uint8_t submode,
                           const uint8_t data[CD_SECTOR_DATA])
{
    memset(out, 0, CD_SECTOR_RAW);
    memset(out + 1, 0xFF, 10);
    const uint32_t frames = lba + 150;
    out[12] = bcd(frames / (60 * 75));
    out[13] = bcd(frames / 75 % 60);
    out[14] = bcd(frames % 75);
    out[15] = 2;
    out[18] = out[22] = submode;
    memcpy(out + CD_SECTOR_DATA_OFFSET, data, CD_SECTOR_DATA);
    const uint32_t edc = cd_edc(out + 16, 8 + CD_SECTOR_DATA);
    for (int i = 0; i < 4; i++)
        out[2072 + i] = (uint8_t)(edc >> (8 * i));
    cd_ecc_mode2(out);
}

void cd_sector_mode2_form2(uint8_t out[CD_SECTOR_RAW], uint32_t lba, const uint8_t subheader[4],
                           const uint8_t data[CD_FORM2_DATA])
{
    memset(out, 0, CD_SECTOR_RAW);
    memset(out + 1, 0xFF, 10);
    const uint32_t frames = lba + 150;
    out[12] = bcd(frames / (60 * 75));
    out[13] = bcd(frames / 75 % 60);
    out[14] = bcd(frames % 75);
    out[15] = 2;
    memcpy(out + 16, subheader, 4);
    memcpy(out + 20, subheader, 4);
    memcpy(out + CD_SECTOR_DATA_OFFSET, data, CD_FORM2_DATA);
    const uint32_t edc = cd_edc(out + 16, 8 + CD_FORM2_DATA);
    for (int i = 0; i < 4; i++)
        out[2348 + i] = (uint8_t)(edc >> (8 * i));
}
