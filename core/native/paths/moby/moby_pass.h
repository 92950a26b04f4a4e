// core/native/paths/moby/moby_pass.h: the moby pass: the hooks of the game's regular ("REG"),
// specular ("SPEC") and shaded ("SHD") moby draws. Each lets the game's function run, records
// the primitives it wrote as the moby path's interval and redraws the objects natively from the
// game's draw list; it leaves behind what the in-between presents need: the REG and specular lists,
// the per-frame moby set, the last list address, the specular block's capture and the canonical
// captures and cameras. Simulation thread, inside the game fiber.
#pragma once
#include <cstdint>

struct CPUState;

enum : uint32_t { MOBY_SPEC_CAPTURE_MAX = 8192, MOBY_REG_CALLS_MAX = 4, MOBY_REG_LIST_BYTES = 0xE00 };

// The specular pass's copy of the block the builder reads (address and length from MobyGameOps).
struct MobySpecCapture {
    const uint8_t *bytes;
    uint32_t addr, length;
    uint32_t epoch;
    int32_t valid;
};

// The hooks: 0 when nobody wants the pass or it is already running (the game's function then
// runs as usual), else 1 after the pass.
int moby_native_reveal_hook(CPUState *cpu, uint32_t guest_addr);
int moby_native_spec_hook(CPUState *cpu, uint32_t guest_addr);
int moby_native_shaded_hook(CPUState *cpu, uint32_t guest_addr);
// One REG or specular pass (a name beginning "SP" is the specular one).
void moby_native_pass(CPUState *cpu, uint32_t guest_addr, const char *name);

// The draw list's address: the profile's, else the word at the primitive-end pointer minus the
// back-offset.
uint32_t moby_native_pass_list_address(CPUState *cpu);
// The list address the last pass worked with (0: none yet).
uint32_t moby_native_last_list(void);
MobySpecCapture moby_native_spec_capture(void);
// The draw lists of the REG passes of one canonical frame, in call order. A game that calls its
// regular draw more than once a frame refills the one list each time, so only the last call's
// records stay in guest memory; the in-between presents lay the earlier ones over it again.
struct MobyRegCalls {
    uint32_t epoch;
    int32_t count;
    uint32_t addr[MOBY_REG_CALLS_MAX], length[MOBY_REG_CALLS_MAX];
    uint8_t bytes[MOBY_REG_CALLS_MAX][MOBY_REG_LIST_BYTES];
};
const MobyRegCalls &moby_native_reg_calls(void);
// The world camera from guest state and its HUD copy, as the moby steps use them.
void moby_native_pass_cameras(CPUState *cpu);

// Tests: the busy flags, the capture, the last list address and the spans.
void moby_native_pass_reset_for_test(void);
