// tools/adpcm-decode/vag.cpp: the VAG header and the decode through RefCore's decoder.
#include "tools/adpcm-decode/vag.h"
#include "refcore/refx_spu.h"
#include <climits>
#include <cstdio>
#include <cstring>

// Checks a VAG header, finds the ADPCM data behind it and decodes that data through RefCore.
// vag_parse fills a VagFile that borrows the caller's buffer, and stores it only on success;
// vag_decode then reads through that pointer, so the buffer must outlive both calls.
static uint32_t be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

int vag_parse(const uint8_t *file, size_t size, VagFile *out, char *err, size_t err_len)
{
    if (!file || size < VAG_HEADER_BYTES) {
        snprintf(err, err_len, "%zu bytes: shorter than the %d-byte VAG header", size,
                 (int)VAG_HEADER_BYTES);
        return -1;
    }
    if (memcmp(file, "VAGp", 4) != 0) {
        snprintf(err, err_len, "no \"VAGp\" magic");
        return -1;
    }
    VagFile v;
    v.data_bytes = be32(file + 12);
    v.rate = be32(file + 16);
    v.data = file + VAG_HEADER_BYTES;
    const size_t held = size - VAG_HEADER_BYTES;
    v.data_len = v.data_bytes < held ? v.data_bytes : held;
    // The decoder counts bytes in an int.
    if (v.data_len > (size_t)INT_MAX / 2) v.data_len = (size_t)INT_MAX / 2;
    *out = v;
    return 0;
}

std::vector<int16_t> vag_decode(const VagFile &vag)
{
    // A 16-byte block gives 28 samples, and a partial block gets room for a whole one: 40 bytes
    // round up to 3 blocks, 84 samples.
    std::vector<int16_t> out((vag.data_len + 15) / 16 * 28);
    if (out.empty()) return out;
    const int n = RefX_SPU_DecodeSample(vag.data, (int)vag.data_len, out.data(), nullptr, nullptr);
    out.resize((size_t)n);
    return out;
}
