// core/mods/mod_present.h: the mods' per-present step and their present hooks. The frame loop
// calls the step for every present; on a canonical present it drives the mods' tick.
// Simulation thread.
//
// Present hooks are kept (registered, removed with their mod, switched by toggles) but never
// run until the native renderer's picture exists: they run only on top of it.
#pragma once
#include "recomp/src/psx_cpu.h"
#include <cstddef>
#include <cstdint>

struct PresentHookInfo;
typedef void (*ModPresentFunc)(const PresentHookInfo *info);

// The per-present step; tick_flag 1 when the game submitted a frame since the last call.
void mods_present_step(CPUState *cpu, int tick_flag);

// A hook row for owner (the owner's id text, or null); starts disabled when owner is a loaded
// mod that is not enabled. 0, or -1 (null function, no memory; logged).
int mod_present_hook_add(ModPresentFunc fn, const char *owner);
void mod_present_hooks_remove_owner(const char *owner);
void mod_present_hooks_set_owner_enabled(const char *owner, int enabled);
// Rows, and the enabled ones (tests and the overlay views).
size_t mod_present_hook_count(void);
size_t mod_present_hook_enabled_count(void);

// The mod tick counter (the first tick is 1).
uint32_t mods_tick_counter(void);
// Drops the hooks and the counters (tests).
void mod_present_reset(void);
