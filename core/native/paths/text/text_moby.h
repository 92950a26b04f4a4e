// core/native/paths/text/text_moby.h: frame-stable keys for the game's text character mobys. The
// game spawns one moby per printed character, 88 bytes apart below its text allocation cursor,
// anew every frame; the hooks on its two text print functions and its frame mark give each such
// moby a key from the call site, the occurrence of that call site in the frame, the character's
// position and the character, so the in-between interpolation can pair them. The hooks only
// watch (they return 0). Game fiber and simulation thread (the same thread).
#pragma once
#include <cstdint>

struct CPUState;
struct FeatureHook;

enum { TEXT_MOBY_SLOTS = 512, TEXT_MOBY_MAX = 256, TEXT_MOBY_SITES = 64, TEXT_MOBY_STRIDE = 88 };

struct TextMobyKeySlot {
    uint32_t addr; // the character moby; 0 empty
    uint32_t key;
    uint16_t model;
};

// The "text_moby_id" row's hooks (`kelto_text_print_a_address`, `kelto_text_print_b_address`,
// `kelto_text_frame_address`: print A, print B, frame mark), ended by a zero row.
const FeatureHook *text_moby_id_hooks(void);
int text_moby_id_hook_a(CPUState *cpu, uint32_t addr);
int text_moby_id_hook_b(CPUState *cpu, uint32_t addr);
int text_moby_id_hook_c(CPUState *cpu, uint32_t addr);
// Records the keys of the string at a0 (variant 0: table A, 1: table B).
void text_moby_id_record(CPUState *cpu, int variant);
// 1 and the key when addr is a recorded character moby whose class word (u16 at +54, read as a
// present sees it) still holds its character's model; else 0.
int text_moby_key(uint32_t addr, uint32_t *out_key);
// Occupied slots.
int text_moby_count(void);

// Tests: the table, the batch and the call sites forgotten.
void text_moby_reset_for_test(void);
