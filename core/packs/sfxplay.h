// core/packs/sfxplay.h: the mods' own sounds, played once each on a pool of 8 OpenAL sources
// beside the emulated SPU. Each distinct sound (by path or by the caller's name) is decoded and
// uploaded once and kept in the "snd_cache". Simulation thread; no locks.
#pragma once
#include <cstdint>

enum { SFX_PLAY_SOURCES = 8 };

// 0 when the sound started or the service is muted, -1 when refused (no pool, no file, a file
// wav_load refuses, a failed upload). The gain is clamped to 0..4.
int sfx_play_path(const char *path, float gain);
// The same for interleaved 16-bit PCM in memory (1 or 2 channels), cached under name.
int sfx_play_pcm(const char *name, const int16_t *pcm, uint32_t frames, int channels, int rate, float gain);
// The host's audio mute: muting stops what plays; plays while muted start nothing.
void sfx_set_mute(int flag);
// The pool's source i (0..7), 0 before the pool exists (tests).
uint32_t sfx_play_source(int i);
// Deletes the pool and the cached buffers and forgets the state (tests).
void sfx_play_reset(void);
