// core/ui/credits_skip.h: the credits skip (--skip-to-cutscene): armed at boot, it starts the
// game's end-credits roll from the first level it finds being played, the roll returning to that
// level. The feature module "credits-skip" with one hook; simulation thread.
#pragma once
#include "core/host/base/game_addresses.h"
#include <cstdint>

struct CPUState;

enum : uint32_t { CREDITS_SKIP_HOOK_ADDRESS = kelto_level_entry_address };

// "credits" 1 (the short roll), "credits_100" or "full_credits" 2 (the full roll), or the
// number 1 or 2; -1 after printing "valid cutscene names:" and the names to stderr.
int credits_skip_parse(const char *text);
// Arms the skip; full: the full (100%) roll.
void credits_skip_arm(int full);
// 1 while armed and not yet started.
int credits_skip_pending(void);
// Back to unarmed (tests, a second run).
void credits_skip_reset(void);
// The hook on the guest routine at CREDITS_SKIP_HOOK_ADDRESS; never replaces it (0).
int credits_skip_hook(CPUState *cpu, uint32_t addr);
