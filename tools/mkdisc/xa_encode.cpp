// tools/mkdisc/xa_encode.cpp: the XA ADPCM encoder and the demo's music file.
#include "tools/mkdisc/xa_encode.h"
#include "tools/mkdisc/cd_sector.h"
#include <cmath>
#include <cstring>

namespace {

// Turns 16-bit samples into 4-bit ADPCM by trial and builds the demo's music from sine tones.
// try_unit runs 28 samples through a model of the decoder for one filter and shift, encode_unit
// keeps the pair with the smallest squared error, and xa_encode_sector packs the chosen units into
// sound groups. The decoder history in XaEncoder carries over from unit to unit and sector to
// sector, so a stream has to be encoded in playing order with its own encoder. xa_demo_music does
// this for its two streams while it interleaves their sectors.
const int32_t K0[4] = {0, 60, 115, 98}, K1[4] = {0, 0, -52, -55};
const int HEADER_AT[4] = {0, 2, 8, 10}; // unit 2j's header; unit 2j + 1's follows it

int32_t clamp16(int32_t v) { return v < -32768 ? -32768 : v > 32767 ? 32767 : v; }

// One unit through the decoder with the given filter and shift: the nibbles chosen, the
// squared error and the history after it.
int64_t try_unit(const int16_t *x, int stride, int filter, int shift, int32_t prev,
                 int32_t older, uint8_t nibbles[28], int32_t *prev_out, int32_t *older_out)
{
    // A larger shift gives finer steps but less reach: shift 0 steps by 4096, shift 12 by 1, which
    // covers only -8 to 7 around the prediction.
    const int32_t step = 1 << (12 - shift);
    int64_t err = 0;
    for (int i = 0; i < 28; i++) {
        // The prediction is in 64ths, and 32 rounds it: filter 1 after a sample of 1000 gives
        // (60000 + 32) >> 6 = 938.
        const int32_t p = (K0[filter] * prev + K1[filter] * older + 32) >> 6;
        // Half a step makes the shift round to the nearest. At shift 8 the step is 16, so a
        // difference of 100 gives 108 >> 4 = 6, decoded as 96.
        int32_t n = (x[i * stride] - p + step / 2) >> (12 - shift);
        n = n < -8 ? -8 : n > 7 ? 7 : n;
        // The history takes the decoded value, not the input, so later predictions start from what
        // the decoder will really hold.
        const int32_t s = clamp16(n * step + p);
        const int64_t d = (int64_t)x[i * stride] - s;
        err += d * d;
        nibbles[i] = (uint8_t)(n & 0x0F);
        older = prev;
        prev = s;
    }
    *prev_out = prev;
    *older_out = older;
    return err;
}

// The best header and nibbles of one unit; the history moves on as the decoder's will.
uint8_t encode_unit(XaEncoder *e, int ch, const int16_t *x, int stride, uint8_t nibbles[28])
{
    int64_t best = -1;
    uint8_t header = 0;
    int32_t prev = 0, older = 0;
    for (int f = 0; f < 4; f++) {
        for (int s = 0; s <= 12; s++) {
            uint8_t n[28];
            int32_t p, o;
            const int64_t err = try_unit(x, stride, f, s, e->prev[ch], e->older[ch], n, &p, &o);
            // On a tie the earlier pair stays, so silence after an empty history gets filter 0,
            // shift 0.
            if (best >= 0 && err >= best) continue;
            best = err;
            header = (uint8_t)(f << 4 | s);
            memcpy(nibbles, n, 28);
            prev = p;
            older = o;
        }
    }
    // Stored only after all 52 trials, since each of them must start from the same history.
    e->prev[ch] = prev;
    e->older[ch] = older;
    return header;
}

int16_t tone(double hz, double rate, long t)
{
    return (int16_t)lround(12000.0 * sin(2.0 * M_PI * hz * (double)t / rate));
}

} // namespace

void xa_encode_sector(XaEncoder *e, const int16_t *values, int stereo,
                      uint8_t out[XA_SECTOR_AUDIO])
{
    memset(out, 0, XA_SECTOR_AUDIO);
    for (int g = 0; g < XA_GROUPS; g++) {
        uint8_t *group = out + g * XA_GROUP_BYTES;
        for (int j = 0; j < 4; j++) {
            uint8_t lo[28], hi[28], h0, h1;
            if (stereo) {
                const int16_t *frames = values + (g * 4 + j) * 28 * 2;
                h0 = encode_unit(e, 0, frames, 2, lo);
                h1 = encode_unit(e, 1, frames + 1, 2, hi);
            } else {
                const int16_t *samples = values + (g * 4 + j) * 56;
                // Both mono units use channel 0, the second starting from the history the first
                // leaves, so these two calls must keep their order.
                h0 = encode_unit(e, 0, samples, 1, lo);
                h1 = encode_unit(e, 0, samples + 28, 1, hi);
            }
            group[HEADER_AT[j]] = h0;
            group[HEADER_AT[j] + 1] = h1;
            // The samples are interleaved bytewise after the 16 header bytes: pair j = 1, sample k
            // = 2 lands at 16 + 1 + 8 = 25, with the even unit in the low nibble.
            for (int k = 0; k < 28; k++) group[16 + j + 4 * k] = (uint8_t)(lo[k] | hi[k] << 4);
        }
        memcpy(group + 4, group, 4);
        memcpy(group + 12, group + 8, 4);
    }
}

std::vector<uint8_t> xa_demo_music(int groups)
{
    std::vector<uint8_t> body((size_t)groups * XA_MUSIC_INTERLEAVE * CD_FORM2_BODY, 0);
    XaEncoder left_right = {}, mono = {};
    // One buffer fits both layouts: 2016 stereo frames are also 4032 values.
    std::vector<int16_t> values(XA_MONO_SAMPLES);
    uint8_t raw[CD_SECTOR_RAW], data[CD_FORM2_DATA];
    for (int g = 0; g < groups; g++) {
        for (int slot = 0; slot < XA_MUSIC_INTERLEAVE; slot++) {
            uint8_t sub[4] = {1, (uint8_t)slot, 0x20, 0}; // Form 2, no audio, data or video
            memset(data, 0, sizeof data);
            if (slot == 0) {
                sub[2] = 0x64; // real time, Form 2, audio
                sub[3] = 0x01; // stereo, 37,800 Hz, 4-bit
                for (int i = 0; i < XA_STEREO_FRAMES; i++) {
                    // Counting from the start of the music keeps the wave's phase unbroken where
                    // one sector follows another.
                    const long t = (long)g * XA_STEREO_FRAMES + i;
                    values[i * 2] = tone(440.0, 37800.0, t);
                    values[i * 2 + 1] = tone(660.0, 37800.0, t);
                }
                xa_encode_sector(&left_right, values.data(), 1, data);
            } else if (slot == 1) {
                sub[2] = 0x64;
                sub[3] = 0x04; // mono, 18,900 Hz, 4-bit
                for (int i = 0; i < XA_MONO_SAMPLES; i++)
                    values[i] = tone(550.0, 18900.0, (long)g * XA_MONO_SAMPLES + i);
                xa_encode_sector(&mono, values.data(), 0, data);
            }
            const size_t n = (size_t)g * XA_MUSIC_INTERLEAVE + slot;
            cd_sector_mode2_form2(raw, 0, sub, data);
            // The first 16 bytes, sync and header, are dropped, so the sector number 0 passed
            // above does not reach the file.
            memcpy(&body[n * CD_FORM2_BODY], raw + 16, CD_FORM2_BODY);
        }
    }
    return body;
}
