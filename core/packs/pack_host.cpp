// core/packs/pack_host.cpp: see pack_host.h.
#include "core/packs/pack_host.h"
#include "core/host/base/ops_idle.h"
#include <filesystem>

// Keeps the one table of host functions the packs call, with an idle answer standing in for each
// entry the host leaves out. Registering lays the host's non-null entries over the idle ones, so a
// caller of pack_host() can call an entry without testing it. The table has no lock and must be
// set before other threads read it.
static int no_roots(void) { return 0; }
static const char *no_root(int, const char **owner)
{
    if (owner) *owner = nullptr;
    return nullptr;
}
static int not_enabled(const char *) { return 0; }
static int not_speculating(void) { return 0; }
static uint32_t no_generation(void) { return 0; }
static const uint16_t *no_mirror(void) { return nullptr; }

static const PackHostOps IDLE = {no_roots, no_root, not_enabled, not_speculating, no_generation, no_mirror};
static PackHostOps s_ops = IDLE; // written at boot, before the simulation starts

void packs_set_host_ops(const PackHostOps *ops)
{
    // Starting from the idle table keeps entries of an earlier registration from surviving.
    s_ops = IDLE;
    if (!ops) return;
    if (ops->mod_asset_root_count) s_ops.mod_asset_root_count = ops->mod_asset_root_count;
    if (ops->mod_asset_root_get) s_ops.mod_asset_root_get = ops->mod_asset_root_get;
    if (ops->mod_enabled) s_ops.mod_enabled = ops->mod_enabled;
    if (ops->runahead_speculating) s_ops.runahead_speculating = ops->runahead_speculating;
    if (ops->mods_generation) s_ops.mods_generation = ops->mods_generation;
    if (ops->vram_mirror) s_ops.vram_mirror = ops->vram_mirror;
}

void packs_host_idle_entries(OpsIdleList *out)
{
    OPS_IDLE_NOTE(out, s_ops, IDLE, mod_asset_root_count);
    OPS_IDLE_NOTE(out, s_ops, IDLE, mod_asset_root_get);
    OPS_IDLE_NOTE(out, s_ops, IDLE, mod_enabled);
    OPS_IDLE_NOTE(out, s_ops, IDLE, runahead_speculating);
    OPS_IDLE_NOTE(out, s_ops, IDLE, mods_generation);
    OPS_IDLE_NOTE(out, s_ops, IDLE, vram_mirror);
}

const PackHostOps *pack_host(void) { return &s_ops; }

const char *pack_folder_refusal(const char *path)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    // This overload reports errors through ec instead of throwing; symbolic links are followed.
    const fs::file_status st = fs::status(path ? path : "", ec);
    if (fs::is_directory(st)) return nullptr;
    if (st.type() == fs::file_type::not_found) return "no such folder";
    if (fs::is_regular_file(st)) return "a file, not a folder";
    if (fs::is_fifo(st)) return "a FIFO, not a folder";
    // Tested after not_found, because a missing path can set ec as well.
    if (ec) return "cannot be read";
    return "not a folder";
}
