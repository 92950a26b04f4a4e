// core/mods/mods.cpp: the boot's mod step (selection, manifests, dependency order, build and
// load), the registry of loaded mods and the key-map side of their bindings. A declarative mod
// hands its level rows to the content registry as it loads.
#include "core/mods/mods.h"
#include "core/host/base/log.h"
#include "core/host/base/ops_idle.h"
#include "core/mods/content_registry.h"
#include "core/mods/mod_api.h"
#include "core/mods/mod_arena.h"
#include "core/mods/mod_assets.h"
#include "core/mods/mod_build.h"
#include "core/mods/mod_config.h"
#include "core/mods/mod_materials.h"
#include "core/mods/mod_postfx.h"
#include "core/mods/mod_shader.h"
#include "core/mods/mod_loader.h"
#include "core/mods/mod_override.h"
#include "core/mods/mod_present.h"
#include "core/mods/mod_runtime.h"
#include "core/mods/mod_ui_guard.h"
#include "core/mods/mods_internal.h"
#include "core/mods/wadmod.h"
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Turns the selected mods into rows of one registry in dependency order, then answers lookups on
// those rows. During boot, select_and_parse fills temporary records, mod_resolve_dependencies
// orders them, and mods_load_all copies each into the registry, where load_record starts it or has
// its row removed. Bindings go to the key map before the order is known, so a mod that fails to
// resolve or load has them switched off afterwards. Key-map calls go through keymap(), which falls
// back to these idle functions until a table is installed, so a real table must be set before mods
// load.
static void idle_declare(const char *, const char *, const char *, const char *) {}
static void idle_set_enabled(const char *, int) {}
static void idle_text(const char *, const char *, char *out, size_t size) { mods_copy(out, size, "(unbound)"); }
static int idle_down(const char *, const char *) { return -1; }
static const ModKeymapOps IDLE_KEYMAP = {idle_declare, idle_set_enabled, idle_text, idle_down};

// Boot thread writes; after boot the records' enabled flags are the only moving part.
struct ModsState {
    // Borrowed, not copied; null means the idle table.
    const ModKeymapOps *keymap;
    ModStableTable registry; // ModRecord, "mods"
    // Nonzero while registry is initialised. The queries test it first, so before boot and after
    // mods_reset they see an empty registry.
    int registry_ready;
};
static ModsState s_mods;

static const ModKeymapOps *keymap(void) { return s_mods.keymap ? s_mods.keymap : &IDLE_KEYMAP; }

void mods_set_keymap_ops(const ModKeymapOps *ops) { s_mods.keymap = ops; }

int mods_binding_down(const char *mod_id, const char *name)
{
    const ModKeymapOps *k = keymap();
    // A table without this entry answers -1, the same as for an undeclared binding, so callers
    // need no separate case.
    return k->mod_binding_down ? k->mod_binding_down(mod_id, name) : -1;
}

void mods_set_bindings_enabled(const char *mod_id, int enabled)
{
    if (keymap()->set_mod_enabled) keymap()->set_mod_enabled(mod_id, enabled);
}

void mod_register_bindings(const ModRecord *rec, int enabled)
{
    const ModKeymapOps *k = keymap();
    char source[MOD_PATH_BYTES + 16];
    snprintf(source, sizeof source, "%s/mod.toml", rec->folder);
    for (size_t i = 0; i < mod_vec_count(&rec->bindings); i++) {
        const ModBindingRow *b = (const ModBindingRow *)mod_vec_get(&rec->bindings, i);
        if (k->declare_mod_binding) k->declare_mod_binding(rec->id, b->name, b->key, source);
    }
    if (k->set_mod_enabled) k->set_mod_enabled(rec->id, enabled);
}

// Does nothing on a live registry, so its rows survive a repeated call; mods_reset clears the
// flag, and the next boot then builds a new table.
static void registry_init(void)
{
    if (s_mods.registry_ready) return;
    mod_stable_table_init(&s_mods.registry, sizeof(ModRecord), 64, "mods", 64);
    s_mods.registry_ready = 1;
}

void mods_reset(void)
{
    // Each row is cleared before the table is freed, because the rows hold the only references to
    // their sub-tables. The installed key map is left in place, so a second boot in the process
    // uses the same one.
    if (s_mods.registry_ready) {
        for (size_t i = 0; i < mod_stable_table_count(&s_mods.registry); i++)
            mod_record_clear((ModRecord *)mod_stable_table_get(&s_mods.registry, i));
        mod_stable_table_free(&s_mods.registry);
        s_mods.registry_ready = 0;
    }
    mod_config_reset();
    mod_override_reset();
    mod_present_reset();
    mod_runtime_reset();
    mod_api_reset();
    mod_assets_reset();
    guest_arena_reset();
    postfx_reset();
    materials_reset();
    mod_shaders_reset();
    content_registry_reset();
    wadmod_reset();
}

size_t mods_count(void) { return s_mods.registry_ready ? mod_stable_table_count(&s_mods.registry) : 0; }

ModRecord *mod_record_at(size_t index)
{
    return s_mods.registry_ready ? (ModRecord *)mod_stable_table_get(&s_mods.registry, index) : nullptr;
}

const char *mod_id_at(size_t index)
{
    const ModRecord *r = mod_record_at(index);
    return r ? r->id : nullptr;
}

int mod_enabled(const char *id)
{
    if (!id) return 0;
    for (size_t i = 0; i < mods_count(); i++) {
        ModRecord *r = mod_record_at(i);
        // The acquire load pairs with the release store in mods_load_all. The flag tells whether
        // the mod is enabled, not whether it was started: a disabled mod started only as a
        // dependency still gives 0 here.
        if (!strcmp(r->id, id)) return (int)__atomic_load_n(&r->enabled, __ATOMIC_ACQUIRE);
    }
    return 0;
}

// Linear search by exact, case-sensitive id. The result points at the registry's own row, so it
// must not be kept across mods_reset.
ModRecord *mod_find(const char *id)
{
    if (!id) return nullptr;
    for (size_t i = 0; i < mods_count(); i++) {
        ModRecord *r = mod_record_at(i);
        if (!strcmp(r->id, id)) return r;
    }
    return nullptr;
}

const char *mod_id(const ModRecord *rec) { return rec ? rec->id : nullptr; }
const char *mod_dir(const ModRecord *rec) { return rec ? rec->folder : nullptr; }
int mod_index(const ModRecord *rec) { return rec ? (int)rec->index : -1; }

// ---- dependency order ----

enum { DEP_UNVISITED = 0, DEP_VISITING, DEP_DONE, DEP_FAILED };

// Searches the parsed records rather than the registry, so a selected mod that is disabled still
// satisfies a dependency; it is then started because it is needed.
static int find_parsed(const ModResolver *r, const char *id)
{
    for (size_t i = 0; i < r->count; i++)
        if (!strcmp(r->records[i].id, id)) return (int)i;
    return -1;
}

// Depth-first: a record is appended to order only after all its dependencies. With A (index 0)
// requiring B (index 1), the call for 0 first finishes B, giving order 1, 0; the later call for 1
// finds DEP_DONE and appends nothing, so no record is listed twice.
int mod_resolve_dependencies(ModResolver *r, size_t index)
{
    ModRecord *rec = &r->records[index];
    switch (r->states[index]) {
    case DEP_DONE: return 0;
    case DEP_FAILED: return -1;
    // The record was reached again while its own dependencies are still being walked. For A
    // requiring B and B requiring A, this marks A failed, B then fails with its own message, and
    // the outer call for A sees DEP_FAILED and stays quiet.
    case DEP_VISITING:
        tindrel_logf(TD_LOG_WARN, MODS_TAG,
                     "dependency cycle through \"%s\" — disabled (break the cycle in the mods' mod.toml deps)",
                     rec->id);
        r->states[index] = DEP_FAILED;
        return -1;
    }
    // Must be set before the recursion, otherwise a cycle would recurse without end.
    r->states[index] = DEP_VISITING;
    for (size_t d = 0; d < mod_vec_count(&rec->deps); d++) {
        const char *dep = ((const ModId *)mod_vec_get(&rec->deps, d))->id;
        const int at = find_parsed(r, dep);
        if (at < 0) {
            tindrel_logf(TD_LOG_WARN, MODS_TAG,
                         "\"%s\" requires \"%s\", which is not enabled — add it to %s (ahead of \"%s\") or install it; \"%s\" disabled",
                         rec->id, dep, r->list_source, rec->id, rec->id);
            r->states[index] = DEP_FAILED;
            return -1;
        }
        if (mod_resolve_dependencies(r, (size_t)at) != 0) {
            // A cycle through this record already failed it and said so.
            if (r->states[index] != DEP_FAILED)
                tindrel_logf(TD_LOG_WARN, MODS_TAG, "\"%s\" disabled: its dependency \"%s\" failed", rec->id,
                             dep);
            r->states[index] = DEP_FAILED;
            return -1;
        }
    }
    if (r->states[index] == DEP_FAILED) return -1;
    r->states[index] = DEP_DONE;
    r->order[r->ordered++] = (uint32_t)index;
    return 0;
}

// ---- boot ----

// The selection and its parsed records.
struct Parsed {
    std::vector<ModRecord> records;
    char dir[MOD_PATH_BYTES];
    // Only picks the wording of the list source in the missing-dependency message.
    int from_mods_list;
};

// Selects and parses; records whose parse fails are dropped. 0, or -1 when nothing selected.
static int select_and_parse(const ModsRequest *request, Parsed *p)
{
    if (mods_dir(request, p->dir, sizeof p->dir) != 0) return -1;
    ModVec rows;
    mod_vec_init(&rows, sizeof(ModSelectionRow), 16, nullptr, 0);
    mods_select_enabled(request, p->dir, &rows, &p->from_mods_list);
    for (size_t i = 0; i < mod_vec_count(&rows); i++) {
        const ModSelectionRow *row = (const ModSelectionRow *)mod_vec_get(&rows, i);
        ModRecord rec = {};
        if (mod_parse_manifest(row->folder, &rec) != 0) {
            // A failed parse may have filled part of the record, so it is cleared before being
            // dropped.
            mod_record_clear(&rec);
            continue;
        }
        rec.enabled_at_boot = row->enabled;
        // A plain copy that takes over the sub-tables, which is why rec is not cleared on this
        // path; whoever holds the records must clear or move each one.
        p->records.push_back(rec);
    }
    // Counts selected rows, not parsed ones: if every manifest fails to parse, the result is still
    // 0 with no records. It is read before the rows are freed.
    const int any = mod_vec_count(&rows) > 0;
    mod_vec_free(&rows);
    return any ? 0 : -1;
}

void mods_preload_bindings(const ModsRequest *request)
{
    // These records live only for this call. Nothing enters the registry, so each is cleared once
    // its bindings are declared.
    Parsed p;
    if (select_and_parse(request, &p) != 0) return;
    for (ModRecord &rec : p.records) {
        mod_register_bindings(&rec, (int)rec.enabled_at_boot);
        mod_record_clear(&rec);
    }
}

// Answers whether a dependency really loaded: a mod whose load failed has had its row removed by
// the time its dependents ask.
static int registry_has(const char *id)
{
    for (size_t i = 0; i < mods_count(); i++)
        if (!strcmp(mod_record_at(i)->id, id)) return 1;
    return 0;
}

// Loads the registry's last row. 0, or -1 when it must leave the registry.
static int load_record(ModRecord *rec, int needed)
{
    const int decision = mod_build_decide(rec);
    if (decision < 0) return -1;
    // A disabled mod is started anyway when an enabled mod depends on it, directly or through
    // others.
    const int start_now = rec->enabled_at_boot || needed;
    if (decision == MOD_BUILD_OBJECT) {
        // A needed dependency that is itself disabled starts with its links switched off.
        if (start_now && !rec->enabled_at_boot) mod_override_set_owner_enabled(rec->id, 0);
        return mod_load_code(rec, start_now);
    }
    // From here on the mod is declarative and cannot fail. A disabled one that nobody needs still
    // gets its config and a log line, but no materials, assets or levels.
    mod_config_load(rec, rec->folder, rec->log_tag);
    if (start_now) {
        rec->started = 1;
        mod_materials_build_rows(rec);
    }
    tindrel_logf(TD_LOG_INFO, MODS_TAG, start_now ? "loaded %s v%s (declarative)" : "loaded %s v%s (declarative; disabled)",
                 rec->id, rec->version);
    if (start_now) {
        mod_register_assets(rec);
        content_register_mod_levels(rec);
    }
    return 0;
}

static void report_key_conflicts(void)
{
    const ModKeymapOps *k = keymap();
    if (!k->mod_binding_text) return;
    char text[64], other[64];
    for (size_t a = 0; a < mods_count(); a++) {
        const ModRecord *ra = mod_record_at(a);
        for (size_t i = 0; i < mod_vec_count(&ra->bindings); i++) {
            const ModBindingRow *ba = (const ModBindingRow *)mod_vec_get(&ra->bindings, i);
            k->mod_binding_text(ra->id, ba->name, text, sizeof text);
            // Skipped so that two unbound bindings are not reported as sharing a key. With the
            // idle table every text is "(unbound)", so nothing is reported.
            if (!strcmp(text, "(unbound)")) continue;
            // Starting at a + 1 compares each pair of mods once and never a mod with itself, so
            // two bindings of one mod on the same key are not reported. Disabled mods take part,
            // since they have registry rows too.
            for (size_t b = a + 1; b < mods_count(); b++) {
                const ModRecord *rb = mod_record_at(b);
                for (size_t j = 0; j < mod_vec_count(&rb->bindings); j++) {
                    const ModBindingRow *bb = (const ModBindingRow *)mod_vec_get(&rb->bindings, j);
                    k->mod_binding_text(rb->id, bb->name, other, sizeof other);
                    if (!strcmp(text, other))
                        tindrel_logf(TD_LOG_WARN, MODS_TAG, "key \"%s\" bound by both %s (%s) and %s (%s)", text,
                                     ra->id, ba->purpose, rb->id, bb->purpose);
                }
            }
        }
    }
}

// The UI-section guard names an owner index by its registry id.
static const char *owner_id(int32_t owner) { return owner < 0 ? nullptr : mod_id_at((size_t)owner); }

int mods_load_all(const ModsRequest *request)
{
    mod_ui_set_name_lookup(owner_id);
    mod_table_census_arm();
    registry_init();
    mod_override_arm_render_warnings(request && request->render_warnings);
    mods_set_disc_text(request ? request->disc : nullptr);
    mods_set_program_dir(request ? request->program_dir : nullptr);
    Parsed p;
    if (select_and_parse(request, &p) != 0) return 0;
    // Done for every parsed mod, including those that later fail to resolve or load, so that their
    // bindings are known to the key map.
    for (ModRecord &rec : p.records) mod_register_bindings(&rec, (int)rec.enabled_at_boot);

    const size_t n = p.records.size();
    std::vector<uint8_t> states(n, DEP_UNVISITED);
    std::vector<uint32_t> order(n);
    char source[MOD_PATH_BYTES + 32];
    if (p.from_mods_list) snprintf(source, sizeof source, "the --mods list");
    else snprintf(source, sizeof source, "%s/enabled.txt", p.dir);
    // The resolver borrows pointers into records, states, order and source, so none of these
    // vectors may grow while it is in use.
    ModResolver r = {p.records.data(), n, states.data(), order.data(), 0, source};
    // The result is ignored because states and order carry it. Every record is tried, so one
    // failure costs only the mods that depend on it.
    for (size_t i = 0; i < n; i++) mod_resolve_dependencies(&r, i);

    // Every dependency of an enabled mod, direct or transitive, is needed.
    std::vector<uint8_t> needed(n, 0);
    // Repeats until a pass marks nothing new, because a dependency may come earlier in the list
    // than the mod needing it. For records C, B, A with only A enabled, A requiring B and B
    // requiring C, pass one marks B, pass two marks C and pass three ends the loop.
    for (bool changed = true; changed;) {
        changed = false;
        for (size_t i = 0; i < n; i++) {
            if (!p.records[i].enabled_at_boot && !needed[i]) continue;
            for (size_t d = 0; d < mod_vec_count(&p.records[i].deps); d++) {
                const int at = find_parsed(&r, ((const ModId *)mod_vec_get(&p.records[i].deps, d))->id);
                if (at >= 0 && !needed[at]) needed[at] = 1, changed = true;
            }
        }
    }

    std::vector<uint8_t> moved(n, 0);
    int loaded = 0;
    for (size_t o = 0; o < r.ordered; o++) {
        const uint32_t i = order[o];
        ModRecord &rec = p.records[i];
        // Resolution only proved that the dependencies exist; their load may still have failed.
        // Since order puts them first, they are in the registry by now or never will be, and a
        // failure carries on down the chain.
        bool deps_loaded = true;
        for (size_t d = 0; d < mod_vec_count(&rec.deps); d++)
            if (!registry_has(((const ModId *)mod_vec_get(&rec.deps, d))->id)) deps_loaded = false;
        if (!deps_loaded) {
            tindrel_logf(TD_LOG_WARN, MODS_TAG, "\"%s\" disabled: a dependency failed to load", rec.id);
            continue;
        }
        ModRecord *row = (ModRecord *)mod_stable_table_append(&s_mods.registry);
        if (!row) {
            tindrel_logf(TD_LOG_ERROR, MODS_TAG, "mod table allocation failed — \"%s\" not loaded", rec.id);
            continue;
        }
        *row = rec; // the sub-tables now belong to the registry row
        // Marks the temporary record as handed over, so the final loop does not clear sub-tables
        // the row now owns.
        moved[i] = 1;
        // The row was just appended, so it is the last one. Its position is the mod's priority and
        // its owner index.
        row->index = (uint32_t)(mod_stable_table_count(&s_mods.registry) - 1);
        __atomic_store_n(&row->enabled, row->enabled_at_boot, __ATOMIC_RELEASE);
        row->has_sources = mods_is_dir((std::string(row->folder) + "/src").c_str());
        row->has_assets = mods_is_dir((std::string(row->folder) + "/assets").c_str());
        // The row must already be in the registry with its index set, since load_record works on
        // it in place. On failure the key map is told first, because clearing the row would take
        // the id with it; removing the last row leaves the other rows' indices unchanged.
        if (load_record(row, needed[i]) != 0) {
            if (keymap()->set_mod_enabled) keymap()->set_mod_enabled(row->id, 0);
            const uint32_t at = row->index;
            mod_record_clear(row);
            mod_stable_table_remove(&s_mods.registry, at);
            continue;
        }
        loaded++;
    }
    for (size_t i = 0; i < n; i++)
        if (!moved[i]) {
            if (states[i] != DEP_DONE && keymap()->set_mod_enabled) keymap()->set_mod_enabled(p.records[i].id, 0);
            mod_record_clear(&p.records[i]);
        }

    report_key_conflicts();
    int enabled = 0;
    for (size_t i = 0; i < mods_count(); i++) enabled += mod_record_at(i)->enabled ? 1 : 0;
    if (enabled)
        tindrel_logf(TD_LOG_INFO, MODS_TAG, "%d mod%s active (dir: %s)", enabled, enabled == 1 ? "" : "s", p.dir);
    // With 5 loaded and 3 enabled, the log reports 3 active and 2 more loaded disabled. Mods that
    // failed are in neither number, as their rows are gone.
    const int disabled = loaded - enabled;
    if (disabled > 0)
        tindrel_logf(TD_LOG_INFO, MODS_TAG,
                     "%d more mod%s loaded disabled (entry deferred) — enable via the M-overlay Mods panel or the "
                     "O-menu",
                     disabled, disabled == 1 ? "" : "s");
    mods_read_schedules();
    return loaded;
}

void mods_keymap_idle_entries(OpsIdleList *out)
{
    // With no table installed, now is IDLE_KEYMAP itself, so both sides of each note hold the same
    // function.
    const ModKeymapOps &now = *keymap();
    OPS_IDLE_NOTE(out, now, IDLE_KEYMAP, declare_mod_binding);
    OPS_IDLE_NOTE(out, now, IDLE_KEYMAP, set_mod_enabled);
    OPS_IDLE_NOTE(out, now, IDLE_KEYMAP, mod_binding_text);
    OPS_IDLE_NOTE(out, now, IDLE_KEYMAP, mod_binding_down);
}
