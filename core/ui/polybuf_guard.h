// core/ui/polybuf_guard.h: the primitive-buffer guard: watches the game's primitive write cursor
// once per frame and reports overflow episodes past the buffer's end (a warning while they stay
// short of the world ordering table, an error once they reach into it), their progress every
// 120 frames and their end. The feature module "polybuf_guard" with one hook; it never replaces
// the routine and never writes guest memory. TINDREL_POLYBUF_GUARD (re-read on every call):
// unset, empty, "0..." or "n..." off, "v..." verbose, anything else on. Simulation thread.
#pragma once
#include "core/host/base/game_addresses.h"
#include <cstdint>

struct CPUState;
struct FeatureHook;

enum : uint32_t { POLYBUF_GUARD_HOOK_ADDRESS = kelto_polybuf_guard_address };

// The hook; always 0.
int polybuf_guard_hook(CPUState *cpu, uint32_t addr);
// The module's hook list (the hook on POLYBUF_GUARD_HOOK_ADDRESS), for its feature row.
const FeatureHook *polybuf_guard_hooks(void);
// Forgets the episodes and the smallest free space (tests, a second run).
void polybuf_guard_reset(void);
