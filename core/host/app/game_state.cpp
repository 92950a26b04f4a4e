// core/host/app/game_state.cpp: the game's part of savestates: the game-extra section (the WAD
// overlay's read sector, the active compiled overlay, the SDK replacements' ThunkState and the
// level-warp state) and the follow-up after every load; registered in the runtime at boot.
#include "core/disc/recomp_module.h"
#include "core/host/app/game_host.h"
#include "core/runtime/memory.h"
#include "core/runtime/mods_state.h"
#include "core/runtime/thunk_state.h"
#include "core/ui/levelwarp.h"
#include <cstring>

enum : uint32_t {
    EXTRA_VERSION = 5,
    EXTRA_THUNK_OFFSET = 12,
    EXTRA_WARP_WORDS = 3, // state, target level, tick counter
};
static_assert((uint32_t)EXTRA_THUNK_OFFSET + (uint32_t)THUNK_STATE_BYTES + 4u * EXTRA_WARP_WORDS ==
                  kelto_game_extra_size,
              "the game-extra section is 196 bytes");

static uint32_t get32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
static void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }

// The compiled overlays belong to the loaded game module; without one there are none.
static uint32_t active_overlay(void)
{
    return recomp_module_handle() ? recomp_call_get_active_overlay_magic() : 0;
}
static void activate_overlay(uint32_t magic)
{
    if (recomp_module_handle()) recomp_call_set_active_overlay_by_magic(magic);
}

uint32_t kelto_game_extra_bytes(void) { return kelto_game_extra_size; }

void kelto_save_game_extra(uint8_t *section)
{
    memset(section, 0, kelto_game_extra_size);
    put32(section, EXTRA_VERSION);
    put32(section + 4, mods_state()->wadmod_get_read_sector());
    put32(section + 8, active_overlay());
    ThunkState t;
    thunk_state_save(&t);
    memcpy(section + EXTRA_THUNK_OFFSET, &t, sizeof t);
    uint32_t state = 0, ticks = 0;
    int32_t target = 0;
    levelwarp_get_state(&state, &target, &ticks);
    uint8_t *warp = section + kelto_game_extra_size - 4 * EXTRA_WARP_WORDS;
    put32(warp, state);
    put32(warp + 4, (uint32_t)target);
    put32(warp + 8, ticks);
}

static void load_warp(const uint8_t *words)
{
    levelwarp_set_state(get32(words), (int32_t)get32(words + 4), get32(words + 8));
}

void kelto_load_game_extra(const uint8_t *section, uint32_t n)
{
    if (!section || n < 8) return;
    const uint32_t version = get32(section);
    if (version == 0) return;
    mods_state()->wadmod_set_read_sector(get32(section + 4));
    if (version >= 2 && n >= 12) {
        const uint32_t magic = get32(section + 8);
        if (magic) activate_overlay(magic);
    }
    if (version >= 5) {
        if (n < 16) return;
        const uint32_t size = thunk_state_size(get32(section + EXTRA_THUNK_OFFSET));
        if (size && n >= size + 24) {
            thunk_state_load(section + EXTRA_THUNK_OFFSET, size);
            load_warp(section + EXTRA_THUNK_OFFSET + size);
        }
        return;
    }
    if ((version == 3 || version == 4) && n >= 24)
        thunk_state_load_v3(get32(section + 12), get32(section + 16), get32(section + 20));
    if (version == 4 && n >= 36) load_warp(section + 24);
}

void kelto_after_state_load(CPUState *cpu)
{
    activate_overlay(cpu->read32(cpu, kelto_overlay_load_address));
}
