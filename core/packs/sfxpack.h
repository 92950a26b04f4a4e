// core/packs/sfxpack.h: sound-effect packs. At every voice start RefCore offers the decoded stock
// sample to sfxpack_voice_hook, which keys it (XXH3-64 of its ADPCM bytes up to the end block)
// and hands back the best replacement: a pending one-shot, a mod's registered sound, or a WAV of
// the packs named by key or by the game's sound name (base pack, user pack, then each mod asset
// root's "sfx" folder; later sources win at equal rank). Nothing matching: the stock sample
// plays. Simulation thread; no locks.
#pragma once
#include "core/runtime/mods_services.h"
#include "refcore/refx_spu.h"
#include <cstddef>
#include <cstdint>

enum { SFXPACK_NOT_A_FILE = 0, SFXPACK_KEYED = 1, SFXPACK_NAMED = 2, SFXPACK_KEY_SLOTS = 1024 };

// What a pack file's name says.
struct SfxPackName {
    int32_t kind; // SFXPACK_*
    uint64_t key;
    int32_t pitch; // -1: any pitch
    int32_t flat;  // 1: the file's own rate, the voice's pitch ignored
    char name[64];
};

struct SfxPackStats {
    uint64_t keyed, resolved, replaced, rings_out, verify_ok, verify_bad;
    int32_t active; // entries after the last scan, or a registered sound
    int32_t files;  // entries after the last scan
};

// Boot, once: loads every source, installs the voice hook in RefCore, logs the summary.
void sfxpack_init(void);
// The base pack's folder (null: none; at most 511 characters kept), before sfxpack_init.
void sfxpack_set_dir(const char *dir);
void sfxpack_load_all(void);
void sfxpack_scan_dir(int source);
int sfxpack_parse_name(const char *file_name, SfxPackName *out);
// "LABEL-KEY.wav" or "LABEL-KEY-pPPPP.wav" (no label: no dash); 0, or -1 when it does not fit.
int sfxpack_key_file_name(char *buf, size_t size, const char *label, uint64_t key, int pitch);
// The SPU pitch word (4096 = 44100 Hz) in Hz.
uint32_t sfx_pitch_to_hz(uint32_t pitch);
int sfxpack_voice_hook(int voice, uint32_t spu_addr, int decoded_samples, int has_loop, RefX_SampleReplacement *out);
// A mod's ADPCM sound for the game's sound name: 0, or -1 when refused.
int sfxpack_register_adpcm(const char *owner, const char *name, const void *data, uint32_t size, uint16_t pitch);
// The next voice start plays this PCM (kept by the caller until then); ignored unless usable.
void sfxpack_set_oneshot(const int16_t *pcm, int count, int rate);
void sfxpack_clear_oneshot(void);
int sfxpack_oneshot_pending(void);
void sfxpack_set_voice_pitch_query(SfxVoicePitchQuery query);
void sfxpack_set_sound_name_query(SfxSoundNameQuery query);
// SPU RAM bytes rewritten: the keys of samples overlapping them go; a whole bank: all keys, and
// the sources are scanned again.
void sfxpack_invalidate_range(uint32_t spu_addr, uint32_t length);
void sfxpack_reset_cache(void);
void sfxpack_get_stats(SfxPackStats *out);
// Forgets every entry, source, key, query and counter (tests).
void sfxpack_reset(void);
