// core/runtime/feature_modules.h: the program's built-in features that replace or watch guest
// functions, as one fixed list of named modules with start-up functions and hook lists, and
// the dispatch the game override hook runs on every overridden guest call. Simulation thread.
#pragma once
#include "core/runtime/dispatch.h"
#include "recomp/src/psx_cpu.h"
#include <cstddef>
#include <cstdint>

struct HostOptions;

struct FeatureHook {
    uint32_t guest_addr; // 0 ends the list
    int (*handler)(CPUState *cpu, uint32_t addr); // non-zero: replaced the guest function
    uint32_t condition; // game-variant condition; 0 = always
};

struct FeatureModule {
    const char *name;                       // also the profiler span "hook.<name>"
    void (*init)(const HostOptions *opts);  // run once at boot, or null
    const FeatureHook *hooks;               // or null
};

enum { FEATURE_MODULE_COUNT = 19 };

// The module list in start-up and dispatch order.
const FeatureModule *feature_modules(size_t *count);
// Fills the row named name with its init and hook list (either may be null; hooks must live for
// the run). 0, or -1 (logged) when no row has that name. Boot, before
// feature_modules_init and before the override hook declares its claims.
int feature_module_fill(const char *name, void (*init)(const HostOptions *opts),
                        const FeatureHook *hooks);
// Runs every module's init in list order (after the boot file is loaded, before the mods).
void feature_modules_init(const HostOptions *opts);
// 1 when a hook of some module handled the call at addr, else 0.
int feature_hooks_dispatch(CPUState *cpu, uint32_t addr);
// Names through mark the address of every hook of the list, whatever its condition: the
// calls the dispatch may claim.
void feature_hooks_claims(PsxClaimMark mark);
// The game-variant condition callback that hooks with a non-zero condition are matched
// against (none installed: such hooks never run).
void feature_hooks_set_condition(uint32_t (*callback)(void));
