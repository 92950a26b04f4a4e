// core/mods/mod_loader.h: a code mod's object: its descriptor check, the entry call with the
// service table, start and stop. Objects are never unloaded: a module stays mapped for the rest
// of the run, even after its mod is stopped, refused or reloaded. Simulation thread (the boot
// thread while mods load).
#pragma once
#include <cstdint>

struct ModRecord;

// The mod whose constructors or entry run now (its id), with the clock time (ns) they began
// through since_ns; null while no mod's load or entry runs. Any thread; async-signal-safe (the
// crash report reads it). Set by mod_load_code and mod_call_entry, which also keep the marker
// "<mod>/.build/<id>.loading" on the disk while the mod's code runs: a start that finds the
// marker naming the object as it is leaves the mod disabled with one line.
// since_ns leaves out the time held (mod_loading_hold), and stands still while held.
const char *mod_loading_now(int64_t *since_ns);
// Holds (on 1) or releases (on 0) the clock of the load running now, around the host's own work
// that a mod's entry asks for (its shaders' compiles), which the load guard must not charge to
// the mod. Nothing while no load runs; the loading thread.
void mod_loading_hold(int on);

// The mod whose UI section runs on the calling thread: mod_ui_section_run brackets the section
// with enter (which returns the section it interrupts, for leave). The crash report asks
// mod_section_running for the id and has mod_section_crash_mark write the mod's marker, as
// one a crash while loading leaves, so the next start leaves the mod disabled. The two
// questions are async-signal-safe and answer for the calling thread only.
const ModRecord *mod_section_enter(const ModRecord *rec);
void mod_section_leave(const ModRecord *outer);
const char *mod_section_running(void);
void mod_section_crash_mark(void);

// Checks the object's tindrel_mod_abi descriptor. 0 accepted (api 11 or 12 with a table of
// at most 320 bytes), -1 refused with the reason logged under "mods".
int mod_check_abi(void *module, const char *id, const char *object_path);
// Hands the host's ImGui table to an object exporting tindrel_imgui_desc: 0 when bound or when
// there is no descriptor; -1 with the binder's line when it was built against another table.
int mod_bind_imgui(void *module, const char *id, const char *object_path);
// Binds the object's tindrel_mod_ui_section when it is valid: the own-window flag (0 or 1);
// 0 without one (a mismatch is logged; the mod itself still runs).
int mod_bind_ui_section(ModRecord *rec, void *module);
// Calls the entry with the service table. 0 started; -1 refused (no entry, or a non-zero
// result, after which the mod is stopped), logged.
int mod_call_entry(ModRecord *rec);
// Starts a loaded mod after its dependencies (an already started mod: 0). 0 or -1.
int mod_start(ModRecord *rec);
// Undoes everything the mod registered (links, present hooks, input requests, UI section,
// toggle hook). The module stays loaded and the started flag stays.
void mod_stop(ModRecord *rec);
// Opens "<object>" (made absolute: never a bare name) with the platform loader. The handle,
// or null with the loader's message in err.
void *mod_open_object(const char *object_path, char *resolved, unsigned long resolved_size, char *err,
                      unsigned long err_size);

// The boot's load of one code mod whose object is in rec->object_path: open, check, configure
// and, when start_now, call its entry. 0, or -1 when the mod is disabled (logged), also when an
// earlier start crashed or hung in its load or entry and the object is unchanged.
int mod_load_code(ModRecord *rec, int start_now);
