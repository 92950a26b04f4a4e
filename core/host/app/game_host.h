// core/host/app/game_host.h: what the host knows of the game it runs: its identity and the
// converters for level and cutscene names, its guest addresses, and the hooks the host runs on
// the guest (the hooks live in the program: game_hooks.cpp).
#pragma once
#include "recomp/src/psx_cpu.h"
#include <cstdint>

// "kelto-1": the configuration's [game.ID] table.
const char *kelto_game_id(void);
// The game's title as shown to users.
const char *kelto_game_title(void);
// "KLTV_506.13": the boot executable's name on the disc.
const char *kelto_disc_serial(void);
// Level and cutscene names or numbers to their ids; -1 when unknown.
int kelto_parse_level(const char *text);
int kelto_parse_cutscene(const char *text);

// ---- Guest addresses and constants of the game ----

constexpr uint32_t kelto_overlay_load_address = 0x8007AA38u; // code overlays load here
constexpr uint32_t kelto_cd_state_address = 0x80074E38u;     // the game's CD library state
constexpr uint32_t kelto_cd_callback_address = 0;            // no CD read-callback variable
constexpr uint32_t kelto_pad_read_address = 0x80053C68u;     // the game's pad-read function
struct KeltoWadInfo {
    uint32_t first_sector; // of the WAD file on the disc
    uint32_t load_address;
};
constexpr KeltoWadInfo kelto_wad_info = {37, 0x80100000u};
constexpr int kelto_default_load_delay = 0;                  // VBLs per level load
constexpr uint32_t kelto_game_extra_size = 196;              // game-extra savestate section

// ---- Hooks the host runs on the guest (simulation thread) ----

// True while a level is being played: game-state word 0 and a non-zero level word.
bool kelto_in_level_idle(const CPUState *cpu);
// At the start of the frame loop.
void kelto_loop_start(CPUState *cpu);
// The per-frame game hook, run before every switch to the game fiber with the frame counter.
void kelto_game_tick(CPUState *cpu, uint32_t frame);
// The game override hook (installed in the dispatcher): 1 when the call at addr was handled.
int kelto_override_hook(CPUState *cpu, uint32_t addr);
// The hero's position (first three words of the hero record): 0, or -1 when RAM is not mapped.
int kelto_hero_position(int32_t *x, int32_t *y, int32_t *z);
// Called before each gameplay-hash line and after a fiber run that advanced the frame.
void kelto_hash_frame_hook(uint32_t frame);
void kelto_frame_advanced_hook(void);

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
