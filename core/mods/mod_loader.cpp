// core/mods/mod_loader.cpp: see mod_loader.h.
#include "core/mods/mod_loader.h"
#include "core/host/base/log.h"
#include "core/mods/content_registry.h"
#include "core/mods/mod_api.h"
#include "core/mods/mod_arena.h"
#include "core/mods/mod_assets.h"
#include "core/mods/mod_config.h"
#include "core/mods/mod_materials.h"
#include "core/mods/mod_override.h"
#include "core/mods/mod_postfx.h"
#include "core/mods/mod_present.h"
#include "core/mods/mod_runtime.h"
#include "core/mods/mod_shader.h"
#include "core/mods/mod_ui_guard.h"
#include "core/mods/mods.h"
#include "core/mods/mods_internal.h"
#include "core/platform/clock.h"
#include "core/platform/crash.h"
#include "core/platform/dynlib.h"
#include "core/platform/fs.h"
#include "sdk/tindrel_mod_api.h"
#include "sdk/tindrel_mod_ui.h"
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

enum : uint32_t { ABI_LAYOUT_CHANGED_AT = 11, API_BYTES = sizeof(ModApi) };

typedef int (*ModEntryFn)(const ModApi *api, ModRecord *mod);

// ---- the mod whose code runs now, and its marker ----
// A mod's constructors (at the object's open) and entry are the first of its code to run; when
// one of them crashes or never returns, the program must say which mod it was, and the next
// start must not run it again. So the mod is recorded here before its code runs (read by the
// crash report and the program's load guard on other threads, or in a signal handler), and a
// marker "<mod>/.build/<id>.loading" naming the object's size and time is written beside its
// build products; a load that returns removes it. A marker that names the object as it is now
// disables the mod; a changed object (a rebuild, a new file) makes it stale. The loader holds an
// advisory lock on its marker while the load runs, so another instance that starts meanwhile
// does not take the marker for a crash (the lock ends with the process that held it).
// Shader compiles the mod asks for are the host's work, not the mod's: while one runs the clock
// of the load is held (since_ns moves on by the time held).
struct LoadingNow {
    std::atomic<int> active;
    std::atomic<int64_t> since_ns;
    std::atomic<int64_t> held_at_ns; // 0 while not held
    char id[MOD_ID_BYTES];
};
static LoadingNow s_loading;
static int s_marker_fd = -1; // the lock on the marker of the load that runs (loading thread)

const char *mod_loading_now(int64_t *since_ns)
{
    if (!s_loading.active.load(std::memory_order_acquire)) return nullptr;
    if (since_ns) {
        const int64_t held = s_loading.held_at_ns.load(std::memory_order_acquire);
        *since_ns = s_loading.since_ns.load(std::memory_order_acquire) + (held ? plat_now_ns() - held : 0);
    }
    return s_loading.id;
}

void mod_loading_hold(int on)
{
    if (!s_loading.active.load(std::memory_order_acquire)) return;
    if (on) {
        int64_t none = 0;
        s_loading.held_at_ns.compare_exchange_strong(none, plat_now_ns(), std::memory_order_acq_rel);
        return;
    }
    // The since moves before the hold ends, so a reader never sees the held time counted.
    const int64_t held = s_loading.held_at_ns.load(std::memory_order_acquire);
    if (!held) return;
    s_loading.since_ns.fetch_add(plat_now_ns() - held, std::memory_order_acq_rel);
    s_loading.held_at_ns.store(0, std::memory_order_release);
}

static std::string marker_path(const ModRecord *rec, std::string *object)
{
    const std::string name = std::filesystem::path(rec->folder).filename().string();
    const std::string build = std::string(rec->folder) + "/.build/";
    if (object) *object = build + name + ".so";
    return build + name + ".loading";
}

// The object's identity: "<size> <modification time in ns>", or "" when it cannot be read.
static std::string object_identity(const std::string &object)
{
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(object, ec);
    if (ec) return "";
    const auto when = std::filesystem::last_write_time(object, ec);
    if (ec) return "";
    char text[64];
    snprintf(text, sizeof text, "%llu %lld", (unsigned long long)size,
             (long long)when.time_since_epoch().count());
    return text;
}

static void loading_begin(const ModRecord *rec)
{
    mods_copy(s_loading.id, sizeof s_loading.id, rec->id);
    s_loading.held_at_ns.store(0, std::memory_order_relaxed);
    s_loading.since_ns.store(plat_now_ns(), std::memory_order_relaxed);
    s_loading.active.store(1, std::memory_order_release);
    std::string object;
    const std::string marker = marker_path(rec, &object);
    const std::string identity = object_identity(object);
    if (identity.empty()) return;
    s_marker_fd = plat_try_lock_file(marker.c_str());
    // Through to the disk before the code runs: the crash that follows may be the machine's.
    if (FILE *f = fopen(marker.c_str(), "w")) {
        fprintf(f, "%s\n", identity.c_str());
        plat_fsync_stream(f);
        fclose(f);
    }
}

static void loading_end(const ModRecord *rec)
{
    const std::string marker = marker_path(rec, nullptr);
    if (s_marker_fd >= 0) {
        plat_unlock_remove_file(marker.c_str(), s_marker_fd);
        s_marker_fd = -1;
    } else {
        std::error_code ec;
        std::filesystem::remove(marker, ec);
    }
    s_loading.active.store(0, std::memory_order_release);
}

// The mod whose UI section runs on this thread: a crash there is the mod's like one while it
// loads (the crash report names it and writes its marker from the signal handler).
static constinit thread_local const ModRecord *t_section = nullptr;

const ModRecord *mod_section_enter(const ModRecord *rec)
{
    const ModRecord *outer = t_section;
    t_section = rec;
    return outer;
}

void mod_section_leave(const ModRecord *outer) { t_section = outer; }

const char *mod_section_running(void) { return t_section ? t_section->id : nullptr; }

void mod_section_crash_mark(void)
{
    const ModRecord *rec = t_section;
    if (!rec || !rec->crash_marker[0] || !rec->crash_marker_text[0]) return;
    plat_crash_write_file(rec->crash_marker, rec->crash_marker_text, strlen(rec->crash_marker_text));
}

// The marker's second line when the crash came in the mod's UI section.
static const char SECTION_MARK[] = "ui-section";

// The marker a crash in the mod's section would write, made while files may still be read.
static void prepare_crash_marker(ModRecord *rec)
{
    std::string object;
    const std::string marker = marker_path(rec, &object);
    const std::string identity = object_identity(object);
    const std::string text = identity + "\n" + SECTION_MARK + "\n";
    rec->crash_marker[0] = rec->crash_marker_text[0] = '\0';
    if (identity.empty() || marker.size() >= sizeof rec->crash_marker || text.size() >= sizeof rec->crash_marker_text)
        return;
    mods_copy(rec->crash_marker, sizeof rec->crash_marker, marker);
    mods_copy(rec->crash_marker_text, sizeof rec->crash_marker_text, text);
}

// 1 when an earlier start left this object's marker: the mod stays disabled (logged once).
static int marker_blocks(const ModRecord *rec)
{
    std::string object, stored;
    const std::string marker = marker_path(rec, &object);
    if (mods_read_file(marker.c_str(), &stored) != 0) return 0;
    while (!stored.empty() && (stored.back() == '\n' || stored.back() == '\r')) stored.pop_back();
    const size_t line_end = stored.find('\n');
    const bool in_section = line_end != std::string::npos && stored.compare(line_end + 1, std::string::npos, SECTION_MARK) == 0;
    if (line_end != std::string::npos) stored.resize(line_end);
    const std::string identity = object_identity(object);
    if (identity.empty() || stored != identity) {
        std::error_code ec;
        std::filesystem::remove(marker, ec);
        return 0;
    }
    const int fd = plat_try_lock_file(marker.c_str());
    if (fd < 0 && errno == EWOULDBLOCK) {
        tindrel_logf(TD_LOG_INFO, MODS_TAG,
                     "mod %s: another instance is loading it now; its marker is not a crash", rec->id);
        return 0;
    }
    plat_unlock_file(fd);
    tindrel_logf(TD_LOG_WARN, MODS_TAG,
                 "mod %s: disabled — %s at an earlier start; it loads again once its files change "
                 "(or %s is removed)",
                 rec->id, in_section ? "it crashed in its UI section" : "it crashed or did not return while loading",
                 marker.c_str());
    // The player sees it too, not only the log: the mod and what brings it back.
    if (const ModHostOps *h = mods_host_ops(); h->toast_post) {
        char key[MOD_ID_BYTES + 16], text[160];
        snprintf(key, sizeof key, "%s/disabled", rec->id);
        snprintf(text, sizeof text, "mod %s disabled: it crashed or hung last start", rec->id);
        h->toast_post(MODS_TAG, key, 15000, text);
        snprintf(key, sizeof key, "%s/how", rec->id);
        h->toast_post(MODS_TAG, key, 15000, "change its files or delete its .loading file");
    }
    return 1;
}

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

int mod_bind_imgui(void *module, const char *id, const char *object_path)
{
    const ModImGuiDescriptor *desc = (const ModImGuiDescriptor *)plat_dl_sym(module, "tindrel_imgui_desc");
    if (!desc) return 0;
    return mod_imgui_bind_table(desc, id, object_path, mod_imgui_host_table()) ? 0 : -1;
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
    mod_materials_build_rows(rec);
    ModEntryFn entry = rec->module ? (ModEntryFn)plat_dl_sym(rec->module, "tindrel_mod_entry") : nullptr;
    if (!entry) {
        tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s: no tindrel_mod_entry symbol — disabled", rec->id);
        return -1;
    }
    guest_arena_restart_owner(rec->id);
    loading_begin(rec);
    const int rc = entry(mod_api_table(), rec);
    loading_end(rec);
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
    if (!rec->module) {
        rec->started = 1;
        mod_materials_build_rows(rec);
    } else if (mod_call_entry(rec) != 0) {
        return -1;
    }
    mod_register_assets(rec);
    content_register_mod_levels(rec);
    mods_modset_tag_invalidate();
    return 0;
}

void mod_stop(ModRecord *rec)
{
    if (!rec) return;
    mod_services_release(rec);
    mod_override_remove_owner(rec->id);
    mod_present_hooks_remove_owner(rec->id);
    postfx_remove_mod(rec->id);
    materials_remove_mod(rec->id);
    mod_shaders_remove(rec->id);
    content_remove_mod(rec->id);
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
    if (marker_blocks(rec)) return -1;
    // The object's constructors run inside the open.
    loading_begin(rec);
    void *module = mod_open_object(rec->object_path, path, sizeof path, err, sizeof err);
    loading_end(rec);
    if (!module) {
        tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s: dlopen failed: %s — disabled", rec->id, err);
        return -1;
    }
    mods_copy(rec->object_path, sizeof rec->object_path, path);
    prepare_crash_marker(rec);
    if (mod_check_abi(module, rec->id, rec->object_path) != 0) return -1;
    if (mod_bind_imgui(module, rec->id, rec->object_path) != 0) return -1;
    rec->module = module;
    mod_config_load(rec, rec->folder, rec->log_tag);
    mod_config_key(rec->folder, rec->config_key);
    mod_shaders_key(rec->folder, rec->shaders_key);
    if (!start_now) {
        tindrel_logf(TD_LOG_INFO, MODS_TAG, "loaded %s v%s (%s; entry deferred until enabled)", rec->id, rec->version,
                     rec->object_path);
        return 0;
    }
    if (mod_call_entry(rec) != 0) return -1;
    tindrel_logf(TD_LOG_INFO, MODS_TAG, "loaded %s v%s (%s)", rec->id, rec->version, rec->object_path);
    mod_register_assets(rec);
    content_register_mod_levels(rec);
    return 0;
}
