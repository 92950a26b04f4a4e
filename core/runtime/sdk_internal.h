// core/runtime/sdk_internal.h: what the sound, pad, card and C-library replacements share:
// call arguments, bounded host views of guest memory, and the game's own SDK state (the
// variables the real SDK libraries would have left in guest RAM). Simulation thread.
#pragma once
#include "core/host/base/game_addresses.h"
#include "recomp/src/psx_cpu.h"
#include <cstddef>
#include <cstdint>

// Argument word i of the current SDK call: a0..a3, then the words on the guest stack from
// sp + 16 (read through the context's read32).
uint32_t sdk_arg(CPUState *cpu, unsigned i);

// Host pointer of addr and the bytes mapped from there to the end of its region (RAM, the
// scratchpad or a live window). NULL with 0 bytes for address 0 and unmapped addresses.
uint8_t *sdk_guest_region(uint32_t addr, uint32_t *bytes_left);
// Host pointer of addr when at least `bytes` bytes are mapped there in one region, else NULL.
uint8_t *sdk_guest_range(uint32_t addr, uint32_t bytes);
// Copies the guest string at addr into out (at most out_size - 1 characters, NUL-terminated),
// stopping at its NUL or the end of its mapped region. The characters copied, or -1 (out is
// "") when addr is 0 or unmapped.
int sdk_guest_string(uint32_t addr, char *out, size_t out_size);

// ---- The game's own SDK state (this game's guest addresses and facts) ----

enum : uint32_t {
    GAME_SEED_ADDR = kelto_seed_address, // the libc seed word of rand/srand
    GAME_STARTUP_FLAG_ADDR = kelto_startup_flag_address,
    GAME_SOUND_BANK_BYTES = 0x7EFF0u, // the game's whole sound bank, uploaded in one write
};
// Stack-residue indices of the calls here (game_sdk.h has those of the GPU calls).
enum {
    GAME_RESIDUE_MAIN = 0,
    GAME_RESIDUE_MEMCARDINIT = 9,
};

// Reproduces SDK function k's stack frame below the caller's sp (ra at sp - size + ra offset
// and up to five saved s registers from sp - size + 16, through write32) as the real function
// leaves it; sp is unchanged. Nothing for an unknown k.
void game_stack_residue(CPUState *cpu, int k);
// The start-up flag: becomes 1 when it reads 0 (__main).
void game_startup_flag(CPUState *cpu);
// The pad library's variables after PadInitDirect with the guest buffers p1 and p2.
void game_pad_mirror(CPUState *cpu, uint32_t p1, uint32_t p2);
// The card library's variables after MemCardInit.
void game_card_mirror(CPUState *cpu);
// The guest address of the game's libc seed word (0 when the game has none).
uint32_t game_seed_address(void);
// SpuInit's and SpuWrite's sound set-up: the first call gives the sound packs the game's
// voice-pitch and sample-name queries; every call installs its sound-alias resolver.
void game_sound_setup(void);
// Forgets that the queries were given, so the next set-up gives them again (sdk_reset).
void game_sound_reset(void);
// The game's full sound bank in bytes (an upload of exactly this size rewrites SPU RAM).
uint32_t game_sound_bank_size(void);

// Each replacement file's part of sdk_reset.
void sdk_spu_reset(void);
void sdk_pad_reset(void);
void sdk_libc_reset(void);
