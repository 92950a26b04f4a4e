// core/packs/wav.h: the WAV services the sound packs share: a file loaded into 16-bit PCM (a
// strict list of formats), its play length, a mono 16-bit file written with an optional sampler
// loop, and that loop read back. No state between calls; any thread.
#pragma once
#include <cstddef>
#include <cstdint>

struct SDL_RWops;

// Interleaved signed 16-bit frames; owned by the clip, released with wav_free.
struct WavClip {
    int16_t *pcm;
    uint32_t frames;
    int32_t channels; // 1 or 2
    int32_t rate;     // Hz
};

// 0 with the clip filled, or -1 (logged under "music"): a file that does not load, one that is
// not signed 16-bit mono or stereo at 11025, 22050, 32000, 44100 or 48000 Hz, or one without a
// whole frame of samples.
int wav_load(const char *path, WavClip *out);
// The file opened for SDL's WAVE loader (which closes it), or null with the reason in why: not a
// regular file (a FIFO or device is never opened, so no open waits for a writer), unreadable, or
// a RIFF file one of whose chunks claims more bytes than the file holds (the loader would
// allocate what the header says before it reads). Files that are not RIFF pass (the loader
// refuses them itself).
SDL_RWops *wav_open(const char *path, char *why, size_t why_size);
// The play length in seconds; 0.0 when the file does not load.
double wav_duration(const char *path);
// Releases the samples (null: nothing).
void wav_free(WavClip *clip);
// A mono 16-bit file of count samples; a "smpl" loop chunk when loop_length is above 0. 0, or
// -1 when the file cannot be made or written (a half-written file stays).
int wav_write_pcm16(const char *path, const int16_t *samples, uint32_t count, uint32_t rate, int loop_start,
                    int loop_length);
// The first sampler chunk's loop: 1 with both outputs set, else 0 with them untouched.
int wav_read_smpl_loop(const char *path, int *loop_start, int *loop_length);
