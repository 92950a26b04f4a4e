// core/mods/mod_ui_guard.cpp: see mod_ui_guard.h.
#include "core/mods/mod_ui_guard.h"
#include "core/mods/mod_imgui_table.h"
#include "core/host/base/log.h"
#include <atomic>
#include <cstdio>
#include <cstring>

// Keeps a per-thread record of which mod's UI section is open, reports guarded calls made outside
// one, and hands a mod object the host's ImGui table. Opening and closing move a depth counter in
// the thread's record, and the outermost opening fixes the owner that a report reads back. The
// name lookup and the host table are shared between threads through atomics, stored with release
// and loaded with acquire, so a reader that sees the pointer also sees what was written before it
// was stored. Binding compares the mod's descriptor with the host's figures and writes the mod's
// table pointer last, after every check has passed.
static const char TAG[] = "mods";

// The values follow the field order of ModUiGuard; the -1 is owner, since 0 is a valid registry
// index.
constinit thread_local ModUiGuard mod_ui_guard = {0, -1, 0, 0, nullptr, {}, 0, {}, 0};

// Written once by the loader before mod code runs; atomic because any thread reads it.
static constinit std::atomic<ModUiNameLookup> s_name_lookup{nullptr};

// Another table than the built-in one (tests' own); written before mods load, read by the loading
// thread.
static constinit std::atomic<const ModImGuiHostTable *> s_host_table{nullptr};

void mod_imgui_set_host_table(const ModImGuiHostTable *host) { s_host_table.store(host, std::memory_order_release); }

const ModImGuiHostTable *mod_imgui_host_table(void)
{
    const ModImGuiHostTable *host = s_host_table.load(std::memory_order_acquire);
    return host ? host : mod_imgui_builtin_table();
}

void mod_ui_section_begin_ex(int32_t owner, int no_input)
{
    ModUiGuard &g = mod_ui_guard;
    // For example, begin(3) then begin(5) leaves owner 3 at depth 2, and calls keeps adding up
    // across both.
    if (g.depth == 0) {
        g.owner = owner;
        g.calls = 0;
        g.no_input = no_input ? 1 : 0;
    }
    g.depth++;
}

void mod_ui_section_begin(int32_t owner) { mod_ui_section_begin_ex(owner, 0); }

void mod_ui_section_end(void)
{
    ModUiGuard &g = mod_ui_guard;
    // An unmatched end must not take depth to -1: the next begin would then skip the setup above
    // and reach only 0, which reads as no open section.
    if (g.depth <= 0) return;
    if (--g.depth == 0) {
        g.owner = -1;
        g.no_input = 0;
    }
}

uint64_t mod_ui_take_call_count(void)
{
    const uint64_t calls = mod_ui_guard.calls;
    mod_ui_guard.calls = 0;
    return calls;
}

void mod_ui_set_name_lookup(ModUiNameLookup lookup) { s_name_lookup.store(lookup, std::memory_order_release); }

const char *mod_ui_mod_name(int32_t owner)
{
    const ModUiNameLookup lookup = s_name_lookup.load(std::memory_order_acquire);
    const char *id = lookup ? lookup(owner) : nullptr;
    if (id && *id) return id;
    ModUiGuard &g = mod_ui_guard;
    // name_next is unsigned and 4 divides its range, so the turn survives wrap-around; a fifth
    // fallback name overwrites the first.
    char *buf = g.name_buf[g.name_next++ % MOD_UI_NAME_BUFS];
    snprintf(buf, MOD_UI_NAME_BYTES, "mod #%d", (int)owner);
    return buf;
}

void mod_ui_report_dropped_call(const char *function_name)
{
    ModUiGuard &g = mod_ui_guard;
    const int32_t owner = g.owner;
    // Outside a section owner is -1 for every mod, so the hook label is what keeps their keys
    // apart.
    const char *label = owner < 0 ? g.hook_label : nullptr;
    for (int32_t i = 0; i < g.dropped_count; i++) {
        const DroppedCallKey &k = g.dropped[i];
        if (k.owner == owner && k.label == label && strcmp(k.function, function_name) == 0) return;
    }
    // A full memory keeps its keys: a new one is then logged at each occurrence, never lost.
    if (g.dropped_count < MOD_UI_DROPPED_KEYS) g.dropped[g.dropped_count++] = DroppedCallKey{owner, label, function_name};
    const char *name = label && *label ? label : mod_ui_mod_name(owner);
    tindrel_logf(TD_LOG_ERROR, TAG, "%s: %s called outside the mod's UI section (from a present or tick hook) — dropped",
                 name, function_name);
}

int mod_imgui_bind_table(const ModImGuiDescriptor *desc, const char *mod_id, const char *dll_path,
                         const ModImGuiHostTable *host)
{
    // No descriptor means nothing to bind, which counts as success.
    if (!desc) return 1;
    if (desc->magic != MOD_IMGUI_DESC_MAGIC || !desc->table_ptr) {
        tindrel_logf(TD_LOG_ERROR, TAG,
                     "%s: %s exports a malformed ImGui descriptor (magic 0x%08x); rebuild the mod against this SDK — "
                     "disabled",
                     mod_id, dll_path, (unsigned)desc->magic);
        return 0;
    }
    // The size is compared only under the same version: another version explains it already.
    const char *changed = nullptr;
    if (desc->imgui_version != host->imgui_version)
        changed = "";
    else if (desc->table_bytes != host->table_bytes ||
             memcmp(desc->fingerprint, host->fingerprint, MOD_IMGUI_FINGERPRINT_BYTES) != 0)
        changed = ", so the SDK table itself changed";
    // Any non-null text refuses the bind, and it ends the clause about versions in the error line.
    if (changed) {
        tindrel_logf(TD_LOG_ERROR, TAG,
                     "%s: %s was built against ImGui version %u (table %u bytes) and this engine has %s (version %u, "
                     "%u bytes)%s; a mod bound to a table whose slots have moved calls the wrong function on its "
                     "first widget — rebuild the mod against this SDK — disabled",
                     mod_id, dll_path, (unsigned)desc->imgui_version, (unsigned)desc->table_bytes, host->version_text,
                     (unsigned)host->imgui_version, (unsigned)host->table_bytes, changed);
        return 0;
    }
    *desc->table_ptr = host->table;
    tindrel_logf(TD_LOG_INFO, TAG, "%s: ImGui bound (%s, %u entries)", mod_id, host->version_text,
                 (unsigned)host->entry_count);
    return 1;
}
