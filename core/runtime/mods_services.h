// core/runtime/mods_services.h: what the memory cards, the SDK replacements and the crash
// report use of the mod system and the asset packs, as the table the mod system registers once at boot. Without a
// table (no mod system yet), or for a null entry, no mod runs (the empty mod-set tag), no sound
// pack caches keys or keeps a sound query, no music override plays, no WAD override rewrites a
// read and no custom level has a song. Simulation thread.
#pragma once
#include <cstdint>

struct OpsIdleList;

// The game's sound facts the sound packs ask: a voice's pitch (0 when none), the names of the
// sounds stored at an SPU address (at most max, the count written) and a pack key's sound name.
typedef uint32_t (*SfxVoicePitchQuery)(uint32_t voice);
typedef int32_t (*SfxSoundNameQuery)(uint32_t spu_addr, const char **names, int32_t max);
typedef const char *(*SfxAliasResolver)(const char *key);

struct ModServices {
    // The mod-set tag of this run ("" when no simulation-changing mod runs). Never null.
    const char *(*mods_modset_tag)(void);
    // The sound packs: forget every cached key (the whole SPU RAM was rewritten), or the keys
    // that overlap [spu_addr, spu_addr + size).
    void (*sfxpack_reset_cache)(void);
    void (*sfxpack_invalidate_range)(uint32_t spu_addr, uint32_t size);
    // The sound packs keep the game's sound queries and its alias resolver.
    void (*sfxpack_set_voice_pitch_query)(SfxVoicePitchQuery query);
    void (*sfxpack_set_sound_name_query)(SfxSoundNameQuery query);
    void (*sfx_set_alias_resolver)(SfxAliasResolver resolver);
    // The WAV music override's volume.
    void (*musicwav_set_volume)(float gain);
    // The WAV music override of a track or of a named song, started at a stream's sector: 1
    // when it now plays. Stop it; refill its stream while it plays.
    int (*musicwav_start_track)(int track, uint32_t sector);
    int (*musicwav_start_named)(const char *song, uint32_t sector);
    void (*musicwav_stop)(void);
    void (*musicwav_pump_if_active)(void);
    // The WAD overlay's read cursor (moved by every Setloc) and its overwrite of the sectors a
    // CD read just put into host_buffer.
    void (*wadmod_setloc)(uint32_t sector);
    void (*wadmod_overlay_read)(uint8_t *host_buffer, uint32_t sectors);
    // The song path of the custom level occupying a level id (its loop length in seconds
    // through loop_seconds), or null when none does.
    const char *(*custom_level_music)(int level, double *loop_seconds);
    // While a mod's override runs on the calling thread: the owning mod's id ("?" when its
    // record is gone) and the overridden guest address; null otherwise. Async-signal-safe:
    // the crash report asks it.
    const char *(*mod_override_current_owner)(uint32_t *guest_addr);
};
// Copies the table; null entries (or a null table) take the answers above.
void mods_services_set_ops(const ModServices *ops);
// Its entries still idle (core/host/base/ops_idle.h), read after boot by the program's listing.
void mods_services_idle_entries(OpsIdleList *out);
// The registered table with every entry set. Never null.
const ModServices *mods_services(void);
