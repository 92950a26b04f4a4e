// core/runtime/sdk_game_state.cpp: this game's side of the sound, pad, card and C-library
// replacements: the stack words its SDK functions leave behind, the pad, card, libc and
// start-up variables its compiled code reads where the real SDK libraries would have written
// them, and its sound facts. All guest writes go through the context's write callbacks.
#include "core/runtime/sdk_internal.h"

struct ResidueFrame {
    uint32_t size, ra_offset, saved_regs;
};
// By residue index: __main, ResetGraph, SetDispMask, SetGraphDebug, DrawSync, ClearImage,
// PutDispEnv, PutDrawEnv, SetDefDrawEnv, MemCardInit.
static const ResidueFrame RESIDUE[] = {
    {16, 12, 0}, {32, 24, 2}, {32, 24, 2}, {24, 20, 1}, {24, 20, 1},
    {40, 32, 4}, {40, 32, 4}, {32, 28, 3}, {40, 36, 5}, {24, 16, 0},
};

void game_stack_residue(CPUState *cpu, int k)
{
    if (k < 0 || k >= (int)(sizeof RESIDUE / sizeof *RESIDUE) || RESIDUE[k].size == 0) return;
    const ResidueFrame &f = RESIDUE[k];
    const uint32_t base = cpu->gpr[29] - f.size;
    cpu->write32(cpu, base + f.ra_offset, cpu->gpr[31]);
    for (uint32_t i = 0; i < f.saved_regs && i < 5; i++)
        cpu->write32(cpu, base + 16 + 4 * i, cpu->gpr[16 + i]);
}

void game_startup_flag(CPUState *cpu)
{
    if (cpu->read32(cpu, GAME_STARTUP_FLAG_ADDR) == 0) cpu->write32(cpu, GAME_STARTUP_FLAG_ADDR, 1);
}

struct GuestWord {
    uint32_t addr, value;
};

// The pad library's handler table, device record and transfer state as PadInitDirect leaves
// them; the two buffer words (device word 12 and 0x80075E38) are filled in by the mirror.
static const GuestWord PAD_TABLE[] = {
    {0x800751BC, 0x8006B1D8}, {0x800751C0, 0x8006B170}, {0x800751C4, 0x8006B2DC},
    {0x800751C8, 0x8006B398}, {0x800751CC, 0x8006B614}, {0x800751D0, 0x8006B64C},
    {0x800751D4, 0x8006B6D4}, {0x800751D8, 0x8006BAE8}, {0x800751DC, 0x8006B7A8},
    {0x800751E0, 0x8006B2CC}, {0x800751F0, 0x80075D18}, {0x800751F4, 1},
    {0x80075C58, 0x74A8},     {0x80075C5C, 0x8006969C}, {0x80075C60, 0x80069634},
};
enum : uint32_t {
    PAD_DEVICE_ADDR = kelto_pad_device_address,
    PAD_DEVICE_BUFFER1 = 12,
    PAD_BUFFER2_ADDR = kelto_pad_buffer2_address,
};
static const uint32_t PAD_DEVICE[25] = {
    0x80075D7C, 0x80075D80, 0x80075D8C, 0,          0x80075D18, 0x8006A74C, 0x8006A768,
    0,          0x8006FCCC, 0,          0x80075800, 0x80075D3C, 0,          0x102,
    0,          0x80075C88, 0x80075CD0, 0x00FF0908, 0x600,      0,          0x01000100,
    0,          0,          0xFF010000, 0x00FFFFFF,
};
static const GuestWord PAD_TAIL[] = {
    {0x80075E18, 0x80075E08}, {PAD_BUFFER2_ADDR, 0},    {0x80075E44, 0x80075CAB},
    {0x80075E48, 0x80075CF3}, {0x80075E64, 0xFFFFFF00}, {0x80075E68, 0x00FFFFFF},
};

void game_pad_mirror(CPUState *cpu, uint32_t p1, uint32_t p2)
{
    for (const GuestWord &w : PAD_TABLE) cpu->write32(cpu, w.addr, w.value);
    for (uint32_t i = 0; i < 25; i++)
        cpu->write32(cpu, PAD_DEVICE_ADDR + 4 * i, i == PAD_DEVICE_BUFFER1 ? p1 : PAD_DEVICE[i]);
    for (const GuestWord &w : PAD_TAIL)
        cpu->write32(cpu, w.addr, w.addr == PAD_BUFFER2_ADDR ? p2 : w.value);
}

void game_card_mirror(CPUState *cpu)
{
    cpu->write8(cpu, 0x80074904, 1);
    cpu->write32(cpu, 0x8007490C, 0x8005E124);
    cpu->write32(cpu, 0x80074924, 0x80073924);
    cpu->write8(cpu, 0x8007492C, 1);
    cpu->write32(cpu, 0x80074938, 0x8005DFD8);
    cpu->write8(cpu, 0x800749E0, 5);
}

uint32_t game_seed_address(void) { return GAME_SEED_ADDR; }

// The game adapter's voice-pitch and sample-name queries and the sound packs they would be
// installed into come with their own subsystems; until then there is nothing to install and
// no sound has a name.
void game_sound_setup(void) {}

uint32_t game_sound_bank_size(void) { return GAME_SOUND_BANK_BYTES; }

int game_sample_names(uint32_t spu_addr, const char **names, int max) { return 0; }
