// refcore/refx_spu_adpcm.cpp: the console's 4-bit ADPCM sample format: 16-byte blocks of a
// shift/filter byte, a flags byte (bit 0 end, bit 1 repeat, bit 2 loop start) and 28 nibbles.
// Pure functions, any thread. Built with -ffp-contract=off: the history is single precision,
// added in a fixed order, and a fused multiply-add would change the samples.
#include "refcore/refx_spu.h"
#include <cmath>

// Filters 0-4; blocks with filters 5-15 decode as filter 0.
static const float K0[5] = {0.0f, 0.9375f, 1.796875f, 1.53125f, 1.90625f};
static const float K1[5] = {0.0f, 0.0f, -0.8125f, -0.859375f, -0.9375f};

int16_t RefX_SPU_DecodeNibble(uint8_t shift_filter, int nibble, float *prev1, float *prev2)
{
    const int shift = shift_filter & 0x0F;
    int filter = (shift_filter >> 4) & 0x0F;
    if (filter > 4) filter = 0;
    int n = nibble & 0x0F;
    if (n > 7) n -= 16;
    // The power in double precision, the product converted to single (both exact here).
    const float s = (float)((double)n * ldexp(1.0, 12 - shift));
    const float a = *prev1 * K0[filter];
    const float b = *prev2 * K1[filter];
    float v = s + a;
    v = v + b;
    *prev2 = *prev1;
    *prev1 = v;
    if (v >= 32767.0f) return 32767;
    if (v <= -32768.0f) return -32768;
    return (int16_t)roundf(v); // half away from zero
}

int RefX_SPU_DecodeADPCM(const uint8_t *src, int len, int16_t *out, int *loop_start,
                         int *loop_length)
{
    if (!src || !out || len <= 0) return 0;
    float p1 = 0.0f, p2 = 0.0f;
    int count = 0, end_mark = -1;
    int start = loop_start ? *loop_start : 0;
    uint8_t shift_filter = 0, flags = 0;
    int i = 0;
    while (i < len) {
        if (i % 16 == 0) {
            shift_filter = src[i];
            flags = i + 1 < len ? src[i + 1] : 0;
            i += 2;
            continue;
        }
        const uint8_t d = src[i++];
        out[count++] = RefX_SPU_DecodeNibble(shift_filter, d & 0x0F, &p1, &p2);
        out[count++] = RefX_SPU_DecodeNibble(shift_filter, d >> 4, &p1, &p2);
        if (end_mark >= 0 && end_mark == count) return count;
        // Checked after every data byte, not once per block: the block's last byte decides, so
        // a loop-start flag leaves the loop start 26 samples past the end of its block.
        if (end_mark < 0) {
            if (flags & 4) start = count + 26;
            if (flags & 1) {
                end_mark = count + 26;
                if (flags & 2) {
                    if (loop_start) *loop_start = start;
                    if (loop_length) *loop_length = end_mark - start;
                }
            }
        }
    }
    return count;
}

int RefX_SPU_FindSampleEnd(const uint8_t *data, int len)
{
    if (!data || len < 16) return 0;
    int off = 0;
    for (; off + 16 <= len; off += 16)
        if (data[off + 1] & 1) return off + 16;
    return off;
}

int RefX_SPU_DecodeSample(const uint8_t *data, int len, int16_t *out, int *loop_start,
                          int *loop_length)
{
    int ls = 0, ll = 0;
    const int n = RefX_SPU_DecodeADPCM(data, len, out, &ls, &ll);
    if (loop_start) *loop_start = ls;
    if (loop_length) *loop_length = ll;
    return n;
}
