// core/mods/mod_assets.cpp: see mod_assets.h.
#include "core/mods/mod_assets.h"
#include "core/host/base/containers.h"
#include "core/host/base/log.h"
#include "core/host/base/ops_idle.h"
#include "core/mods/mod_manifest.h"
#include "core/mods/mods.h"
#include "core/mods/mods_internal.h"
#include <cstdio>
#include <cstring>

// Holds what mods share with the asset packs and the frame loop in one static state, s_as. Roots
// are appended to a table and handed on at once so the pack can load the mod's own textures;
// sounds and fog fits go straight through to the registered pack table, and an entry that is still
// null gives the idle result. A savestate request waits in a single slot until the frame loop
// takes it. The pack table should be set before the first root is added, since a root's own
// textures are looked for only at that moment.
struct AssetRoot {
    char path[1024];
    const char *owner;
};

// Simulation thread.
struct AssetState {
    // May be null; read it through packs(), which puts an empty table in its place.
    const ModPackOps *packs;
    ModVec roots; // AssetRoot, "asset_roots"
    // Set once roots is initialised; until then the vector must not be counted, indexed or freed.
    int ready;
    ModSfxAliasResolver resolver;
    // 0 means the slot is free, which works because both operations are nonzero.
    int pending_op;
    uint32_t pending_slot;
    const char *pending_requester;
    ModMovieState movie;
};
static AssetState s_as;

// Gives a table even before registration, so callers test only the entry they need and not the
// table as well.
static const ModPackOps *packs(void)
{
    static const ModPackOps NONE = {};
    return s_as.packs ? s_as.packs : &NONE;
}

void mods_set_pack_ops(const ModPackOps *ops) { s_as.packs = ops; }

void mod_assets_reset(void)
{
    // Must come before the state is overwritten, or the vector's storage could no longer be
    // reached.
    if (s_as.ready) mod_vec_free(&s_as.roots);
    // The pack table is registered at boot, not per run, so it outlives a reset.
    const ModPackOps *keep = s_as.packs;
    s_as = AssetState{};
    s_as.packs = keep;
}

int mod_asset_root_add(const char *path, const char *owner)
{
    if (!path || !*path) return -1;
    if (!s_as.ready) {
        mod_vec_init(&s_as.roots, sizeof(AssetRoot), 16, "asset_roots", 16);
        s_as.ready = 1;
    }
    AssetRoot *row = (AssetRoot *)mod_vec_push(&s_as.roots);
    if (!row) {
        tindrel_logf(TD_LOG_WARN, MODS_TAG, "asset-root table allocation failed — %s's assets ignored", owner ? owner : "?");
        return -1;
    }
    mods_copy(row->path, sizeof row->path, path);
    // Only the pointer is kept, so the owner's text must live as long as the root.
    row->owner = owner;
    tindrel_logf(TD_LOG_INFO, MODS_TAG, "asset root registered: %s (%s)", row->path, owner ? owner : "?");
    // The root stays registered whatever this returns; only a count above 0 is logged.
    const int own = packs()->mod_textures_load_own ? packs()->mod_textures_load_own(row->path, owner) : 0;
    if (own > 0) tindrel_logf(TD_LOG_INFO, MODS_TAG, "asset root %s: %d own-texture PNG(s)", row->path, own);
    return 0;
}

void mod_register_assets(ModRecord *rec)
{
    if (!rec || !rec->has_assets || rec->assets_registered) return;
    // Set before the root is added, so a failed add is not tried again for this record.
    rec->assets_registered = 1;
    // The 8 extra bytes hold the seven characters of "/assets" and the terminator.
    char path[MOD_PATH_BYTES + 8];
    snprintf(path, sizeof path, "%s/assets", rec->folder);
    mod_asset_root_add(path, rec->id);
}

int mod_asset_root_count(void) { return s_as.ready ? (int)mod_vec_count(&s_as.roots) : 0; }

const char *mod_asset_root_get(int index, const char **owner)
{
    // Cleared first, so an index out of range leaves no stale owner with the caller.
    if (owner) *owner = nullptr;
    if (index < 0 || index >= mod_asset_root_count()) return nullptr;
    const AssetRoot *r = (const AssetRoot *)mod_vec_get(&s_as.roots, (size_t)index);
    if (owner) *owner = r->owner;
    return r->path;
}

void sfx_set_alias_resolver(ModSfxAliasResolver resolver) { s_as.resolver = resolver; }

int sfx_replace(ModRecord *mod, const char *name, const void *data, uint32_t bytes, uint16_t pitch)
{
    if (!data || bytes == 0 || !name) return -1;
    if (s_as.resolver) {
        const char *resolved = s_as.resolver(name);
        // A key the resolver does not know keeps the name as given.
        if (resolved) name = resolved;
    }
    const char *who = mod ? mod->id : "?";
    // A missing pack entry takes the same path as a refusal: -1 and a warning.
    const int rc = packs()->sfxpack_register_adpcm ? packs()->sfxpack_register_adpcm(mod ? mod->id : nullptr, name, data, bytes, pitch)
                                                   : -1;
    if (rc != 0)
        tindrel_logf(TD_LOG_WARN, MODS_TAG, "sfx: \"%s\" replacement by %s refused (%u bytes)", name, who, bytes);
    else
        tindrel_logf(TD_LOG_INFO, MODS_TAG, "sfx: \"%s\" replaced by %s (%u bytes, pitch %#x)", name, who, bytes,
                     (unsigned)pitch);
    return rc;
}

int sfx_play(ModRecord *mod, const char *name, float gain)
{
    // Refusing ".." keeps the path below the mod's own folder; a plain slash passes, so "a/b"
    // plays own/a/b.wav.
    if (!mod || !name || strstr(name, "..") || !packs()->sfx_play_path) return -1;
    char path[MOD_PATH_BYTES + 1100];
    // snprintf returns the length it needed, so a path that would be cut is refused instead of
    // naming another file.
    if ((size_t)snprintf(path, sizeof path, "%s/assets/sfx/own/%s.wav", mod->folder, name) >= sizeof path) return -1;
    return packs()->sfx_play_path(path, gain);
}

// The record is unused: the pack gets the fit without learning which mod sent it.
int mod_set_fog_fit(ModRecord *, const float *gain, const float *offset)
{
    if (packs()->texpack_set_fog_fit) packs()->texpack_set_fog_fit(gain, offset);
    return 0;
}

static const char *op_text(int op) { return op == MOD_SAVESTATE_SAVE ? "SAVE" : "LOAD"; }

int mod_savestate_request(int operation, uint32_t slot, const char *requester)
{
    if (operation != MOD_SAVESTATE_SAVE && operation != MOD_SAVESTATE_LOAD) return -1;
    const char *who = requester ? requester : "?";
    if (slot > MOD_SAVESTATE_SLOT_MAX) {
        tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s: savestate slot %u out of range (0..%d)", who, slot, MOD_SAVESTATE_SLOT_MAX);
        return -1;
    }
    // The first request wins; a second is dropped, not queued behind it.
    if (s_as.pending_op) {
        tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s: a savestate op is already pending — request dropped", who);
        return -1;
    }
    s_as.pending_op = operation;
    s_as.pending_slot = slot;
    s_as.pending_requester = requester;
    tindrel_logf(TD_LOG_INFO, MODS_TAG, "%s queued savestate %s on slot %u", who, op_text(operation), slot);
    return 0;
}

int mod_savestate_take_request(uint32_t *slot)
{
    const int op = s_as.pending_op;
    if (!op) return 0;
    const char *who = s_as.pending_requester;
    const uint32_t at = s_as.pending_slot;
    // Freed before the check below, so a dropped request does not block the next one.
    s_as.pending_op = 0;
    s_as.pending_requester = nullptr;
    // Only a known mod that is now disabled loses its request; one without a requester, or from a
    // name that is no mod, still runs.
    if (who && mod_find(who) && !mod_enabled(who)) {
        tindrel_logf(TD_LOG_INFO, MODS_TAG, "%s was disabled before its queued savestate %s on slot %u ran — dropped", who,
                     op_text(op), at);
        return 0;
    }
    if (slot) *slot = at;
    return op;
}

void mods_set_movie_state(int valid, int64_t frame, int64_t length, int playing)
{
    // The frame and length arrive as 64-bit values and are stored as 32-bit ones.
    s_as.movie = ModMovieState{valid ? 1u : 0u, (int32_t)frame, (int32_t)length, playing ? 1u : 0u};
}

void mods_movie_state(ModMovieState *out)
{
    if (out) *out = s_as.movie;
}

// Compares the table in use with an empty one, entry by entry; a new ModPackOps entry needs its
// own line here to be listed.
void mods_pack_idle_entries(OpsIdleList *out)
{
    const ModPackOps &now = *packs();
    OPS_IDLE_NOTE(out, now, (ModPackOps{}), sfxpack_register_adpcm);
    OPS_IDLE_NOTE(out, now, (ModPackOps{}), mod_textures_load_own);
    OPS_IDLE_NOTE(out, now, (ModPackOps{}), sfx_play_path);
    OPS_IDLE_NOTE(out, now, (ModPackOps{}), texpack_set_fog_fit);
}
