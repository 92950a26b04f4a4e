// refcore/refx_xa.h: the CD-XA audio player: one OpenAL source fed by a queue of six buffers
// from the disc image's Mode 2 Form 2 audio sectors of one file and channel, decoded from the
// console's 4-bit XA ADPCM and brought from 37,800 to 44,100 Hz by the console's interpolation
// tables (18,900 Hz sectors are left to OpenAL). The CD replacements start, stop and pump it;
// the sound start-up creates it and RefCore's shutdown ends it. Simulation thread.
#pragma once
#include <cstdint>

enum {
    XA_BUFFERS = 6,
    XA_SECTOR_BYTES = 2352,
    XA_SECTOR_VALUES = 4032,    // decoded values of one sector (2016 frames or 4032 samples)
    XA_OUTPUT_VALUES = 4704,    // the interpolator's output of one 37,800 Hz sector
};

void RefX_XA_Init(void);       // creates the source and buffers (the resampler by name)
void RefX_XA_EnsureInit(void); // RefX_XA_Init unless done
// Starts a stream at an absolute sector with a file and channel filter (negative = any):
// resets the queue, the decoder history and the interpolator.
void RefX_XA_Play(int sector, int file, int channel);
void RefX_XA_Stop(void);
void RefX_XA_Reset(void); // not playing; the source stopped and every buffer unqueued
int RefX_XA_IsPlaying(void);
int RefX_XA_GetSector(void); // the next sector to read while playing, else 0
// The stream's gain; an override of 0 or more takes its place until the override is negative.
void RefX_XA_SetVolume(float gain);
float RefX_XA_GetVolume(void); // the gain last set, whatever the override
void RefX_XA_SetGainOverride(float gain);
// The pump: frees the buffers OpenAL has played, reads up to sectors raw sectors (8 when
// sectors <= 0) while a buffer is free, queues the audio sectors that pass the filters and
// keeps the source playing. Reads at absolute image positions, so the image cursor stays.
void RefX_XA_Stream(int sectors);
void RefX_XA_Shutdown(void);

// One 28-sample unit of a sound group through channel 0's or 1's history (shift 13-15 count
// as 9, filters 0-3); returns the last sample.
int RefX_XA_DecodeGroup(uint8_t header, const uint8_t nibbles[28], int channel, int16_t out[28]);
// The 18 sound groups of one raw sector's audio through the stream's history: 4032 values
// (stereo frames interleaved left, right) with *stereo and *rate (18,900 or 37,800) set; 0 for
// a sector without the audio bit or with 8-bit audio. Either out-pointer may be null.
int RefX_XA_DecodeSector(const uint8_t sector[XA_SECTOR_BYTES], int16_t out[XA_SECTOR_VALUES],
                         int *stereo, int *rate);
// Zeroes the decoder history of both channels.
void RefX_XA_ResetHistory(void);

// What the player holds, for tests and tools.
struct RefX_XA_Info {
    uint32_t source;
    uint32_t buffers[XA_BUFFERS];
    uint8_t in_use[XA_BUFFERS];
    int initialised, playing;
    int stream_sector, file_filter, channel_filter;
    int last_rate, last_channels;
    float gain, gain_override;
};
void RefX_XA_GetInfo(RefX_XA_Info *out);
