// tools/adpcm-decode/xa.cpp: one channel of raw CD-XA sectors through RefCore's XA decoder.
#include "tools/adpcm-decode/xa.h"
#include "refcore/refx_xa.h"

// Walks the whole raw sectors in file order, skips those whose byte 17 is not the channel or that
// decode to nothing, and joins the values of the rest.
std::vector<int16_t> xa_decode_channel(const uint8_t *data, size_t size, int channel,
                                       int *sectors)
{
    std::vector<int16_t> out;
    int16_t values[XA_SECTOR_VALUES];
    int decoded = 0;
    // The history lives in the decoder, not here, so it is cleared once per call and then carried
    // from sector to sector.
    RefX_XA_ResetHistory();
    for (size_t at = 0; data && at + XA_SECTOR_BYTES <= size; at += XA_SECTOR_BYTES) {
        const uint8_t *sector = data + at;
        if (sector[17] != channel) continue;
        const int n = RefX_XA_DecodeSector(sector, values, nullptr, nullptr);
        if (n == 0) continue;
        out.insert(out.end(), values, values + n);
        decoded++;
    }
    if (sectors) *sectors = decoded;
    return out;
}
