// core/mods/mod_assets.h: the asset roots (each started mod's "assets" folder, where the packs
// look for its files), the sound replacement service, the one-slot queue of savestate requests
// the frame loop polls and the movie playback state kept for the mods. Simulation thread.
#pragma once
#include <cstdint>

struct OpsIdleList;
struct ModRecord;

// What the asset roots and sfx_replace hand to the packs, as the table the program registers at
// boot. Idle: a sound replacement and a sound play are refused (-1), no own texture is loaded (0)
// and a fog fit goes nowhere.
struct ModPackOps {
    int (*sfxpack_register_adpcm)(const char *mod_id, const char *name, const void *data, uint32_t bytes,
                                  uint16_t pitch);
    int (*mod_textures_load_own)(const char *root, const char *owner); // PNGs loaded
    int (*sfx_play_path)(const char *path, float gain);                 // 0, or -1 refused
    void (*texpack_set_fog_fit)(const float gain[3], const float offset[3]); // either null clears
};
// ops must outlive its use; null restores the idle table. Boot thread.
void mods_set_pack_ops(const ModPackOps *ops);
// Its entries still idle (core/host/base/ops_idle.h), read after boot by the program's listing.
void mods_pack_idle_entries(OpsIdleList *out);

// A root (path cut to 1023 characters) for owner (the mod's id text, or null). 0, or -1 for an
// empty path or no memory.
int mod_asset_root_add(const char *path, const char *owner);
// "<folder>/assets" of a started mod with assets, once per mod.
void mod_register_assets(ModRecord *rec);
int mod_asset_root_count(void);
// The path of root index (its owner through owner, may be null); null out of range.
const char *mod_asset_root_get(int index, const char **owner);

// The game adapter's alias map from pack keys to the game's sound names (null: names as given).
typedef const char *(*ModSfxAliasResolver)(const char *key);
void sfx_set_alias_resolver(ModSfxAliasResolver resolver);
// Replaces a game sound with the mod's ADPCM data: 0 or the pack's refusal.
int sfx_replace(ModRecord *mod, const char *name, const void *data, uint32_t bytes, uint16_t pitch);
// Plays the mod's "assets/sfx/own/NAME.wav" once at gain: the playback's result, or -1 for a null
// name or one holding "..".
int sfx_play(ModRecord *mod, const char *name, float gain);
// A mod's fallback fog fit for replaced textures (three gains, three offsets 0..255): both set
// it, either null clears it. 0.
int mod_set_fog_fit(ModRecord *mod, const float *gain, const float *offset);

enum { MOD_SAVESTATE_SAVE = 1, MOD_SAVESTATE_LOAD = 2, MOD_SAVESTATE_SLOT_MAX = 9 };
// Queues a save or load of slot for requester (a mod id, may be null). 0, or -1 (logged).
int mod_savestate_request(int operation, uint32_t slot, const char *requester);
// The pending request, taken: its operation (0 none) and slot.
int mod_savestate_take_request(uint32_t *slot);

struct ModMovieState {
    uint32_t valid;
    int32_t frame, length;
    uint32_t playing;
};
// Replaced by the frame loop every due VBL; copied out for the mods.
void mods_set_movie_state(int valid, int64_t frame, int64_t length, int playing);
void mods_movie_state(ModMovieState *out);

// Forgets the roots, the request, the resolver and the movie state (tests).
void mod_assets_reset(void);
