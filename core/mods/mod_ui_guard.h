// core/mods/mod_ui_guard.h: the UI-section guard and the ImGui descriptor binder. Mods drive the
// host's one ImGui context only inside a section the host opened for them on this thread; every
// guarded entry asks the guard first and a call made anywhere else (a present hook, an override,
// a tick hook, another thread) is dropped and reported once per key. The guard also keeps the
// thread's hook label, the id of the mod whose override or present hook runs on this thread: it
// names the culprit of a dropped call and is stamped on the texts a hook queues.
// Everything here acts on the calling thread's own record; nothing locks.
#pragma once
#include <cstddef>
#include <cstdint>

enum { MOD_UI_DROPPED_KEYS = 64, MOD_UI_NAME_BUFS = 4, MOD_UI_NAME_BYTES = 32 };

// One reported drop. Pointers only: owners' labels are registry mod ids and names are the
// entries' constant names, both living for the whole run.
struct DroppedCallKey {
    int32_t owner;
    const char *label;    // compared as a pointer
    const char *function; // compared as text
};

// One per thread, zero-initialised but for owner; never reset as a whole, so a key stays
// remembered for the life of the thread.
struct ModUiGuard {
    int32_t depth;    // open (nested) sections
    int32_t owner;    // registry index of the outermost open section; -1 when none is open
    int32_t no_input; // 1 when the outermost section was opened without input
    uint64_t calls;   // calls forwarded since the outermost section opened
    const char *hook_label;
    DroppedCallKey dropped[MOD_UI_DROPPED_KEYS];
    int32_t dropped_count;
    char name_buf[MOD_UI_NAME_BUFS][MOD_UI_NAME_BYTES];
    uint32_t name_next;
};

extern constinit thread_local ModUiGuard mod_ui_guard __attribute__((tls_model("initial-exec")));

// Opens a section for the mod at registry index owner; a nested opening only deepens, keeping
// the outermost owner, no-input flag and count.
void mod_ui_section_begin_ex(int32_t owner, int no_input);
void mod_ui_section_begin(int32_t owner);
// Closes the innermost section; harmless with none open. The count stays for
// mod_ui_take_call_count.
void mod_ui_section_end(void);

// In line: every guarded entry asks before it forwards.
static inline int mod_ui_in_section(void) { return mod_ui_guard.depth > 0; }
// 1 inside a section opened without input: the window-opening entries add the no-input flags.
static inline int mod_ui_no_input(void) { return mod_ui_guard.depth > 0 && mod_ui_guard.no_input; }
static inline void mod_ui_count_call(void) { mod_ui_guard.calls++; }
// The calls forwarded since the outermost opening; the count restarts at 0.
uint64_t mod_ui_take_call_count(void);

// Labels point at mod ids held in the registry's records, which stay in place for the run.
// In line: every override call sets and restores it.
static inline void mod_hook_label_set(const char *label) { mod_ui_guard.hook_label = label; }
static inline const char *mod_hook_label_get(void) { return mod_ui_guard.hook_label; }

// Registry index to mod id, null for an index naming no mod. Installed once by the loader
// before any mod code runs; read from any thread afterwards.
typedef const char *(*ModUiNameLookup)(int32_t owner);
void mod_ui_set_name_lookup(ModUiNameLookup lookup);
// The text naming owner in log lines: the lookup's id, else "mod #<owner>" in one of four
// per-thread buffers used in turn (so four such names stay valid at once on one thread).
const char *mod_ui_mod_name(int32_t owner);

// What a guarded entry does instead of forwarding: logs under "mods", once per (owner, hook
// label, function name) while fewer than 64 keys are remembered, at every occurrence of a new
// key after that. function_name is the entry's own constant name ("ImGui_Text").
void mod_ui_report_dropped_call(const char *function_name);

// The descriptor a mod object exports as tindrel_imgui_desc; its layout is shared with
// separately compiled mods.
enum : uint32_t { MOD_IMGUI_DESC_MAGIC = 0x54444947u }; // 'TDIG'
enum { MOD_IMGUI_FINGERPRINT_BYTES = 32 };
struct ModImGuiDescriptor {
    uint32_t magic;
    uint32_t imgui_version;
    uint32_t table_bytes;
    uint8_t fingerprint[MOD_IMGUI_FINGERPRINT_BYTES];
    uint32_t reserved;
    const void **table_ptr; // the mod's own table-pointer variable, written on a bind
};
static_assert(sizeof(ModImGuiDescriptor) == 56, "the mods' descriptor is 56 bytes");
static_assert(offsetof(ModImGuiDescriptor, fingerprint) == 12, "descriptor layout");
static_assert(offsetof(ModImGuiDescriptor, table_ptr) == 48, "descriptor layout");

// What the host's table is: the binder compares a descriptor with these figures.
struct ModImGuiHostTable {
    const void *table;
    uint32_t imgui_version;   // IMGUI_VERSION_NUM of the library the table calls
    const char *version_text; // IMGUI_VERSION
    uint32_t table_bytes;
    uint32_t entry_count; // printed by the bind line
    const uint8_t *fingerprint;
};

// The table the binder hands over: the built-in one (mod_imgui_table.h) unless another was set
// before mods load; null sets the built-in one back.
void mod_imgui_set_host_table(const ModImGuiHostTable *host);
const ModImGuiHostTable *mod_imgui_host_table(void);

// 1 when the table was handed over (the mod's variable written, the bind line logged) or desc
// is null; 0 with one error line under "mods" naming mod_id and dll_path when the mod was built
// against another table, its variable untouched; the caller disables the mod or gives the
// reload up. Thread that loads or reloads mods.
int mod_imgui_bind_table(const ModImGuiDescriptor *desc, const char *mod_id, const char *dll_path,
                         const ModImGuiHostTable *host);
