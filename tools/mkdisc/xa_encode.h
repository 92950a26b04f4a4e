// tools/mkdisc/xa_encode.h: CD-XA audio of our own: an encoder of 4-bit XA ADPCM sound groups
// (per 28-sample unit the filter 0-3 and shift 0-12 that err least through the console's
// decoder) and the demo's music file of Mode 2 Form 2 sectors.
#pragma once
#include <cstdint>
#include <vector>

enum {
    XA_GROUPS = 18,            // sound groups of one sector
    XA_GROUP_BYTES = 128,
    XA_SECTOR_AUDIO = XA_GROUPS * XA_GROUP_BYTES, // 2304 bytes from byte 24
    XA_STEREO_FRAMES = 2016,   // frames of one stereo sector
    XA_MONO_SAMPLES = 4032,    // samples of one mono sector
    XA_MUSIC_INTERLEAVE = 8,   // sectors of one interleave group of the demo's music
};

// The decoder history the encoder tracks, per channel (0 left or mono, 1 right).
struct XaEncoder {
    int32_t prev[2], older[2];
};

// Encodes one sector's audio: stereo 2016 frames (left, right interleaved) or mono 4032
// samples into the 18 sound groups, each unit header written twice as console discs do
// (group bytes 4-7 repeat 0-3, 12-15 repeat 8-11).
void xa_encode_sector(XaEncoder *e, const int16_t *values, int stereo,
                      uint8_t out[XA_SECTOR_AUDIO]);

// The demo's music: groups interleave groups of 8 Form 2 sectors from byte 16 on (2336 bytes
// each, EDC included): slot 0 file 1 channel 0 stereo 37,800 Hz (440 Hz left, 660 Hz right),
// slot 1 file 1 channel 1 mono 18,900 Hz (550 Hz), six sectors without audio, data or video.
// The EDC leaves out the sector header, so the bytes do not depend on where the file lies.
std::vector<uint8_t> xa_demo_music(int groups);
