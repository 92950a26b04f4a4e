// core/mods/mods.h: the mod system's boot-time entries and the registry of loaded mods. The
// registry order is every mod's priority: where two mods supply the same thing the later one
// wins. Boot thread; the queries may be called from any thread once the run started.
#pragma once
#include "core/mods/mod_manifest.h"
#include "core/mods/mod_select.h"
#include <cstddef>
#include <cstdint>

struct OpsIdleList;

// What the mod system uses of the key map. The program installs the key map's table once at
// start-up; until then (and after mods_set_keymap_ops(nullptr)) declarations go nowhere and
// every binding reads "(unbound)".
struct ModKeymapOps {
    // Declares one [[binding]] row of a mod (source names the manifest).
    void (*declare_mod_binding)(const char *mod_id, const char *name, const char *key,
                                const char *source);
    // Switches every binding of the mod on or off.
    void (*set_mod_enabled)(const char *mod_id, int enabled);
    // The binding's display text into out ("(unbound)" when it has no source).
    void (*mod_binding_text)(const char *mod_id, const char *name, char *out, size_t size);
    // 1 when any source of the binding is active now, 0 when none is, -1 when the mod did not
    // declare it. Simulation thread.
    int (*mod_binding_down)(const char *mod_id, const char *name);
};
// ops must outlive its use; null restores the idle table. Main thread, before mods load.
void mods_set_keymap_ops(const ModKeymapOps *ops);
// Its entries still idle (core/host/base/ops_idle.h), read after boot by the program's listing.
void mods_keymap_idle_entries(OpsIdleList *out);

// The key map's answer for a binding of the mod: 1 held, 0 not, -1 not declared.
int mods_binding_down(const char *mod_id, const char *name);
// Switches every binding of the mod on or off.
void mods_set_bindings_enabled(const char *mod_id, int enabled);

// Declares the record's bindings with the key map, then enables or disables them.
void mod_register_bindings(const ModRecord *rec, int enabled);
// Parses the selected mods' manifests and registers their bindings with their selection flags,
// so that a key-map report shows them. request may be null.
void mods_preload_bindings(const ModsRequest *request);

// The boot's mod step: arms the render-override warnings and keeps the --disc text, selects,
// parses, orders, builds and loads the mods into the registry, then reads the toggle and
// config-apply schedules. The number of mods loaded. Once per run.
int mods_load_all(const ModsRequest *request);

// The depth-first dependency search over parsed records (see mods.cpp); exposed for tests.
struct ModResolver {
    ModRecord *records; // parsed, in selection order
    size_t count;
    uint8_t *states;    // one per record, zeroed before the first call
    uint32_t *order;    // the load order, filled as records finish
    size_t ordered;
    const char *list_source; // "the --mods list" or "<dir>/enabled.txt"
};
// 0 when the record and all its dependencies can load, -1 otherwise (logged).
int mod_resolve_dependencies(ModResolver *r, size_t index);

// Registry queries.
size_t mods_count(void);
const char *mod_id_at(size_t index);         // null past the end
int mod_enabled(const char *id);             // 0 for an id not in the registry
const char *mod_id(const ModRecord *rec);    // null for null
const char *mod_dir(const ModRecord *rec);   // null for null
int mod_index(const ModRecord *rec);         // -1 for null
ModRecord *mod_record_at(size_t index);      // null past the end
ModRecord *mod_find(const char *id);         // null for an id not in the registry

// Empties the registry, the config slots and the run-time state (tests: a second boot in one
// process).
void mods_reset(void);
