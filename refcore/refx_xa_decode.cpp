// refcore/refx_xa_decode.cpp: the console's 4-bit XA ADPCM decoder: units of 28 samples,
// the 18 sound groups of a sector, and the two channels' history it keeps across them.
#include "refcore/refx_xa.h"
#include <cstring>

// Each group is 16 header bytes and 112 data bytes, so 18 groups from byte 24 end at 24 + 18 * 128
// = 2328, inside the 2352-byte raw sector.
enum {
    GROUPS = 18,
    GROUP_BYTES = 128,
    AUDIO_OFFSET = 24,
    SUBMODE_AUDIO = 0x04,
};

struct XaHistory {
    int32_t prev, older;
};
// Kept across calls because each unit predicts from the two samples before it; a stream that
// starts elsewhere needs a reset first.
static XaHistory s_history[2]; // left (or mono) and right

void RefX_XA_ResetHistory(void) { memset(s_history, 0, sizeof s_history); }

int RefX_XA_DecodeGroup(uint8_t header, const uint8_t nibbles[28], int channel, int16_t out[28])
{
    static const int32_t K0[4] = {0, 60, 115, 98}, K1[4] = {0, 0, -52, -55};
    XaHistory &h = s_history[channel & 1];
    const int filter = (header >> 4) & 3;
    int shift = header & 0x0F;
    if (shift > 12) shift = 9;
    for (int i = 0; i < 28; i++) {
        // Moving the nibble to the top of 16 bits lets the cast sign it: nibble 15 becomes -4096,
        // and shift 4 leaves -256.
        const int32_t t = (int16_t)(uint16_t)((nibbles[i] & 0x0F) << 12) >> shift;
        // The weights are 64ths and 32 rounds: with prev 640, filter 1 adds (38400 + 32) >> 6 =
        // 600.
        int32_t s = t + ((K0[filter] * h.prev + K1[filter] * h.older + 32) >> 6);
        s = s < -32768 ? -32768 : s > 32767 ? 32767 : s;
        // Older must take prev before prev is overwritten; both hold clamped samples.
        h.older = h.prev;
        h.prev = s;
        out[i] = (int16_t)s;
    }
    return out[27];
}

int RefX_XA_DecodeSector(const uint8_t sector[XA_SECTOR_BYTES], int16_t out[XA_SECTOR_VALUES],
                         int *stereo_out, int *rate_out)
{
    static const int HEADER_AT[4] = {0, 2, 8, 10};
    const uint8_t submode = sector[18], coding = sector[19];
    if (!(submode & SUBMODE_AUDIO) || (coding & 0x30) == 0x10) return 0;
    const int stereo = (coding & 3) == 1;
    if (stereo_out) *stereo_out = stereo;
    if (rate_out) *rate_out = (coding & 0x0C) == 4 ? 18900 : 37800;
    int16_t *o = out;
    for (int g = 0; g < GROUPS; g++) {
        const uint8_t *group = sector + AUDIO_OFFSET + g * GROUP_BYTES;
        for (int j = 0; j < 4; j++) {
            uint8_t lo[28], hi[28];
            for (int k = 0; k < 28; k++) {
                // The four data columns interleave by byte: column 1 reads bytes 17, 21 and so on
                // up to 125.
                const uint8_t b = group[16 + j + 4 * k];
                lo[k] = b & 0x0F;
                hi[k] = b >> 4;
            }
            const uint8_t h0 = group[HEADER_AT[j]], h1 = group[HEADER_AT[j] + 1];
            if (stereo) {
                int16_t left[28], right[28];
                RefX_XA_DecodeGroup(h0, lo, 0, left);
                RefX_XA_DecodeGroup(h1, hi, 1, right);
                for (int k = 0; k < 28; k++) {
                    *o++ = left[k];
                    *o++ = right[k];
                }
            } else {
                // Mono runs both nibbles through channel 0 in turn, so the high unit continues
                // from the low unit's last samples.
                RefX_XA_DecodeGroup(h0, lo, 0, o);
                RefX_XA_DecodeGroup(h1, hi, 0, o + 28);
                o += 56;
            }
        }
    }
    return (int)(o - out);
}
