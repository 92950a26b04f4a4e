// core/mods/mod_loader.cpp: see mod_loader.h.
#include "core/mods/mod_loader.h"
#include "core/host/base/log.h"
#include "core/mods/mod_api.h"
#include "core/mods/mod_config.h"
#include "core/mods/mod_override.h"
#include "core/mods/mod_present.h"
#include "core/mods/mod_runtime.h"
#include "core/mods/mods.h"
#include "core/mods/mods_internal.h"
#include "core/platform/dynlib.h"
#include "sdk/tindrel_mod_api.h"
#include "sdk/tindrel_mod_ui.h"
#include <cstdio>
#include <cstring>
#include <filesystem>

enum : uint32_t { ABI_LAYOUT_CHANGED_AT = 11, API_BYTES = sizeof(ModApi) };

typedef int (*ModEntryFn)(const ModApi *api, ModRecord *mod);

int mod_check_abi(void *module, const char *id, const char *object_path)
{
    const ModAbiDescriptor *d = module ? (const ModAbiDescriptor *)plat_dl_sym(module, "tindrel_mod_abi") : nullptr;
    if (!d || d->magic != TINDREL_MOD_ABI_MAGIC) {
        tindrel_logf(TD_LOG_WARN, MODS_TAG,
                     "%s: %s carries no ABI descriptor — it was built without the SDK's tindrel_mod_abi.c (add <sdk>/tindrel_mod_abi.c to the compile line, or let the engine compile the mod from src/) — disabled",
                     id, object_path);
        return -1;
    }
    if (d->api_version < ABI_LAYOUT_CHANGED_AT) {
        tindrel_logf(TD_LOG_WARN, MODS_TAG,
                     "%s: %s was built for api %u, but the api struct layout changed at api %u (entries before it moved); rebuild the mod against this SDK — disabled",
                     id, object_path, d->api_version, (unsigned)ABI_LAYOUT_CHANGED_AT);
        return -1;
    }
    if (d->api_version > MOD_API_VERSION || d->api_size > API_BYTES) {
        tindrel_logf(TD_LOG_WARN, MODS_TAG,
                     "%s: %s was built for api %u (struct %u bytes) but this engine provides api %u (%u bytes) — a newer object cannot load into an older engine; update tindrel or rebuild the mod against this SDK — disabled",
                     id, object_path, d->api_version, d->api_size, (unsigned)MOD_API_VERSION, (unsigned)API_BYTES);
        return -1;
    }
    return 0;
}

int mod_bind_ui_section(ModRecord *rec, void *module)
{
    __atomic_store_n(&rec->ui_section, (void *)nullptr, __ATOMIC_RELEASE);
    rec->own_window = 0;
    const ModUiSectionDescriptor *d =
        module ? (const ModUiSectionDescriptor *)plat_dl_sym(module, "tindrel_mod_ui_section") : nullptr;
    if (!d) return 0;
    if (d->magic == TINDREL_MOD_UI_MAGIC && d->abi == TINDREL_MOD_UI_ABI && d->draw) {
        rec->own_window = (d->flags & TINDREL_MOD_UI_OWN_WINDOW) ? 1u : 0u;
        __atomic_store_n(&rec->ui_section, (void *)d->draw, __ATOMIC_RELEASE);
        return (int)rec->own_window;
    }
    tindrel_logf(TD_LOG_WARN, MODS_TAG,
                 "%s: UI section ABI mismatch (mod built for abi %u, engine has %u) — section refused; the mod itself still runs. Rebuild the mod against the current SDK.",
                 rec->id, d->magic == TINDREL_MOD_UI_MAGIC ? d->abi : 0u, (unsigned)TINDREL_MOD_UI_ABI);
    return 0;
}

int mod_call_entry(ModRecord *rec)
{
    ModEntryFn entry = rec->module ? (ModEntryFn)plat_dl_sym(rec->module, "tindrel_mod_entry") : nullptr;
    if (!entry) {
        tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s: no tindrel_mod_entry symbol — disabled", rec->id);
        return -1;
    }
    const int rc = entry(mod_api_table(), rec);
    if (rc != 0) {
        tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s: tindrel_mod_entry returned %d — disabled", rec->id, rc);
        mod_stop(rec);
        return -1;
    }
    mod_bind_ui_section(rec, rec->module);
    rec->started = 1;
    return 0;
}

int mod_start(ModRecord *rec)
{
    if (!rec) return -1;
    if (rec->started) return 0;
    for (size_t d = 0; d < mod_vec_count(&rec->deps); d++) {
        const char *dep = ((const ModId *)mod_vec_get(&rec->deps, d))->id;
        ModRecord *r = mod_find(dep);
        if (!r) {
            tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s: dependency \"%s\" is not loaded", rec->id, dep);
            return -1;
        }
        if (mod_start(r) != 0) return -1;
    }
    if (!rec->module) rec->started = 1;
    else if (mod_call_entry(rec) != 0) return -1;
    mods_modset_tag_invalidate();
    return 0;
}

void mod_stop(ModRecord *rec)
{
    if (!rec) return;
    mod_services_release(rec);
    mod_override_remove_owner(rec->id);
    mod_present_hooks_remove_owner(rec->id);
    __atomic_store_n(&rec->ui_section, (void *)nullptr, __ATOMIC_RELEASE);
    rec->own_window = 0;
    rec->toggle_hook = nullptr;
}

void *mod_open_object(const char *object_path, char *resolved, unsigned long resolved_size, char *err,
                      unsigned long err_size)
{
    std::error_code ec;
    const std::filesystem::path abs = std::filesystem::absolute(object_path, ec);
    if (ec) {
        snprintf(err, err_size, "%s: %s", object_path, ec.message().c_str());
        return nullptr;
    }
    mods_copy(resolved, resolved_size, abs.string());
    return plat_dl_open(resolved, err, err_size);
}

int mod_load_code(ModRecord *rec, int start_now)
{
    char path[MOD_PATH_BYTES], err[512] = "";
    void *module = mod_open_object(rec->object_path, path, sizeof path, err, sizeof err);
    if (!module) {
        tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s: dlopen failed: %s — disabled", rec->id, err);
        return -1;
    }
    mods_copy(rec->object_path, sizeof rec->object_path, path);
    if (mod_check_abi(module, rec->id, rec->object_path) != 0) return -1;
    if (plat_dl_sym(module, "tindrel_imgui_desc")) {
        tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s: ImGui table not available in this build — disabled", rec->id);
        return -1;
    }
    rec->module = module;
    mod_config_load(rec, rec->folder, rec->log_tag);
    mod_config_key(rec->folder, rec->config_key);
    mods_copy(rec->shaders_key, sizeof rec->shaders_key, "-");
    if (!start_now) {
        tindrel_logf(TD_LOG_INFO, MODS_TAG, "loaded %s v%s (%s; entry deferred until enabled)", rec->id, rec->version,
                     rec->object_path);
        return 0;
    }
    if (mod_call_entry(rec) != 0) return -1;
    tindrel_logf(TD_LOG_INFO, MODS_TAG, "loaded %s v%s (%s)", rec->id, rec->version, rec->object_path);
    return 0;
}
