// core/runtime/sdk_game_state.cpp: this game's side of the sound, pad, card and C-library
// replacements: the stack words its SDK functions leave behind, the pad, card, libc and
// start-up variables its compiled code reads where the real SDK libraries would have written
// them, and its sound facts with the bridges the sound packs ask. All guest writes go through
// the context's write callbacks.
#include "core/runtime/game_sound.h"
#include "core/host/base/game_addresses.h"
#include "core/runtime/memory.h"
#include "core/runtime/mods_services.h"
#include "core/runtime/sdk_internal.h"
#include <array>
#include <cstring>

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
    for (const GuestWord &w : PAD_TABLE)
        cpu->write32(cpu, w.addr, w.value);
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

uint32_t game_seed_address(void)
{
    return GAME_SEED_ADDR;
}

enum : uint32_t {
    SOUND_DESCRIPTORS_WORD = kelto_sound_descriptors_word,
    SOUND_INDEX_WORD = kelto_sound_index_word,
    SOUND_TABLE_UNSET = kelto_sound_table_unset,
    SOUND_DESCRIPTOR_BYTES = 20,
    SOUND_NUMBERS = 256,
    VOICE_TABLE = kelto_voice_table_address,
    VOICE_RECORD_BYTES = 28,
    VOICE_COUNT = 24,
    RAM_MASK = 0x1FFFFFu,
};

// The word at byte_offset past a guest address, read from RAM: false when it does not lie
// wholly inside RAM (an offset never wraps round to the start).
static bool ram_word(uint32_t addr, uint32_t byte_offset, uint32_t *out)
{
    const uint64_t off = (uint64_t)(addr & RAM_MASK) + byte_offset;
    if (off + 4 > PSX_RAM_BYTES) return false;
    std::memcpy(out, psx_ram_base() + off, 4);
    return true;
}

// The game's sound names are its content; this program names every sound number with a
// placeholder of its own ("sound_000" .. "sound_255").
using SoundName = std::array<char, 10>;
static constexpr std::array<SoundName, SOUND_NUMBERS> make_sound_names()
{
    std::array<SoundName, SOUND_NUMBERS> names{};
    for (uint32_t i = 0; i < SOUND_NUMBERS; i++) {
        const char stem[] = "sound_";
        for (int k = 0; k < 6; k++)
            names[i][k] = stem[k];
        names[i][6] = char('0' + i / 100);
        names[i][7] = char('0' + i / 10 % 10);
        names[i][8] = char('0' + i % 10);
    }
    return names;
}
static constexpr std::array<SoundName, SOUND_NUMBERS> SOUND_NAMES = make_sound_names();

int32_t kelto_voice_sound_names(uint32_t spu_addr, const char **names, int32_t max)
{
    uint32_t desc = 0, index = 0, count = 0;
    if (max <= 0 || !names) return 0;
    if (!ram_word(SOUND_DESCRIPTORS_WORD, 0, &desc) || !ram_word(SOUND_INDEX_WORD, 0, &index))
        return 0;
    if (desc == 0 || index == 0 || desc == SOUND_TABLE_UNSET) return 0;
    if (!ram_word(index, SOUND_NUMBERS, &count) || count < 1 || count > SOUND_NUMBERS) return 0;
    const uint32_t index_off = index & RAM_MASK; // the count word read above ends inside RAM
    int32_t written = 0;
    for (uint32_t j = 0; j < SOUND_NUMBERS && written < max; j++) {
        const uint32_t d = psx_ram_base()[index_off + j];
        uint32_t sample = 0;
        if (d < count && ram_word(desc, d * SOUND_DESCRIPTOR_BYTES, &sample) && sample == spu_addr)
            names[written++] = SOUND_NAMES[j].data();
    }
    return written;
}

uint32_t kelto_voice_pitch(uint32_t voice)
{
    uint32_t pitch = 0;
    if (voice >= VOICE_COUNT || !ram_word(VOICE_TABLE, voice * VOICE_RECORD_BYTES, &pitch))
        return 0;
    return pitch >= 1 && pitch <= 0x3FFF ? pitch : 0;
}

struct SoundAlias {
    const char *key;
    uint32_t sound;
};
static const SoundAlias SOUND_ALIASES[] = {
    {"gem_pickup", 0},      {"chest_break", 3},   {"kelto_charge", 4},      {"super_charge", 5},
    {"exit_vortex", 26},    {"kelto_stars", 27},  {"water_splash", 29},     {"kelto_walk", 30},
    {"kelto_unsquish", 32}, {"flight_pling", 33}, {"flight_collected", 35}, {"moby_poof", 38},
    {"kelto_flame", 40},    {"menu_sound", 44},   {"menu_cursor", 45},      {"menu_confirm", 46},
    {"pickup_ding", 47},
};

const char *kelto_sfx_alias(const char *key)
{
    if (!key) return key;
    for (const SoundAlias &a : SOUND_ALIASES)
        if (std::strcmp(a.key, key) == 0) return SOUND_NAMES[a.sound].data();
    return key;
}

static bool s_sound_queries_installed; // simulation thread; cleared by sdk_reset

void game_sound_setup(void)
{
    if (!s_sound_queries_installed) {
        s_sound_queries_installed = true;
        mods_services()->sfxpack_set_voice_pitch_query(kelto_voice_pitch);
        mods_services()->sfxpack_set_sound_name_query(kelto_voice_sound_names);
    }
    mods_services()->sfx_set_alias_resolver(kelto_sfx_alias);
}

void game_sound_reset(void)
{
    s_sound_queries_installed = false;
}

uint32_t game_sound_bank_size(void)
{
    return GAME_SOUND_BANK_BYTES;
}
