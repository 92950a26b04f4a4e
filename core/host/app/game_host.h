// core/host/app/game_host.h: what the program knows of the game it runs beyond its identity and
// guest addresses (core/host/base/game_identity.h, game_addresses.h, included here): the
// converters for level and cutscene names and the hooks the program runs on the guest (the
// hooks live in game_hooks.cpp).
#pragma once
#include "core/host/base/game_addresses.h"
#include "core/host/base/game_identity.h"
#include "core/runtime/dispatch.h"
#include "recomp/src/psx_cpu.h"
#include <cstdint>

// Level and cutscene names or numbers to their ids; -1 when unknown (a level number outside
// 10..15, 20..25, ... 60..65, other than 0, among them).
int kelto_parse_level(const char *text);
int kelto_parse_cutscene(const char *text);

// ---- Hooks the host runs on the guest (simulation thread) ----

// True while a level is being played: game-state word 0 and a non-zero level word.
bool kelto_in_level_idle(const CPUState *cpu);
// At the start of the frame loop.
void kelto_loop_start(CPUState *cpu);
// The per-frame game hook, run before every switch to the game fiber with the frame counter.
void kelto_game_tick(CPUState *cpu, uint32_t frame);
// The game override hook (installed in the dispatcher): 1 when the call at addr was handled.
// It runs the hero-drawing routine (`kelto_hero_draw_address`) itself, inside the guest write
// trace.
int kelto_override_hook(CPUState *cpu, uint32_t addr);
// Every address that hook may claim now, from each step of it: the mods' chains, the module's
// own hook, the feature hooks, the render-suppression rows of the mask in force and the
// hero-drawing routine. The boot sets the hook with it.
void kelto_override_claims(PsxClaimMark mark);
// Reads the game's gameplay-state table ("gameplay_state_regions.toml" in recomp/manifest
// beside the program) and registers it; a missing file registers nothing, a refused one
// nothing after its error line. Before the run loop.
void kelto_register_state_registry(void);
// The hero's position (first three words of the hero record): 0, or -1 when RAM is not mapped.
int kelto_hero_position(int32_t *x, int32_t *y, int32_t *z);
// Called before each gameplay-hash line and after a fiber run that advanced the frame.
void kelto_hash_frame_hook(uint32_t frame);
void kelto_frame_advanced_hook(void);

// ---- Savestates (game_state.cpp) ----

// The game-extra section's size (kelto_game_extra_size).
uint32_t kelto_game_extra_bytes(void);
// Fills the section (version 5: WAD read sector, active overlay magic, ThunkState, level-warp
// state); reads one of versions 1 to 5 by its size (n bytes), restoring what it holds.
void kelto_save_game_extra(uint8_t *section);
void kelto_load_game_extra(const uint8_t *section, uint32_t n);
// After every load: the compiled overlay whose magic lies at the overlay load address.
void kelto_after_state_load(CPUState *cpu);

// ---- Skip-to-level ----

// Whether skips may arm (not headless); set by the boot before kelto_skip_to_level.
void kelto_skip_set_allowed(bool allowed);
// Arms a skip to level (0 = none): presents fast-forward until the level is playable.
void kelto_skip_to_level(int level);
// 1 or 2 (the credits): arms level 10 unless a skip-to-level is already armed.
void kelto_skip_to_cutscene(int n);
// The fast-forward flag of an armed skip; the frame loop runs unpaced while it is set.
bool kelto_skip_fast_forward(void);
// Back to no skip armed (tests, a second run in one process).
void kelto_skip_reset(void);
