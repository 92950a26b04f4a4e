// tests/support/audio_dump.h: what the tests that listen to the program's audio dump share: the
// dump's frames as the loopback capture wrote them, and the power of one frequency in them.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

enum { AUDIO_DUMP_RATE = 44100, AUDIO_DUMP_VBL = 735 }; // frames a second, frames a VBL

struct AudioDump {
    std::vector<int16_t> frames; // interleaved left, right
    int first_vbl = -1;          // the VBL count when the dump opened
    size_t count() const { return frames.size() / 2; }
};

// The power of one frequency over [start, start + n) of one side (Goertzel).
inline double audio_dump_power(const AudioDump &d, int side, size_t start, size_t n, double hz)
{
    const double w = 2.0 * M_PI * hz / (double)AUDIO_DUMP_RATE, c = 2.0 * cos(w);
    double s1 = 0, s2 = 0;
    for (size_t i = start; i < start + n && i < d.count(); i++) {
        const double s0 = d.frames[i * 2 + side] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return (s1 * s1 + s2 * s2 - c * s1 * s2) / (double)(n * n);
}
