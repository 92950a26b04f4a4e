// core/ui/option_sync.cpp: the two slider bindings, the music gain and the vibration option.
#include "core/ui/option_sync.h"
#include "core/host/base/game_addresses.h"
#include "core/host/base/host_flags.h"
#include "core/host/settings/knob.h"
#include "core/runtime/mods_services.h"
#include "recomp/src/psx_cpu.h"
#include "refcore/refx_spu.h"
#include "refcore/refx_xa.h"

// Keeps the host's sound and vibration settings and the game's own option words in step through
// emulated memory. Each tick runs both slider bindings through one shared step and then derives
// the streamed music's gain, in that order so the gain sees a slider just written. s_sync
// remembers what was last read and stamped, which is how a change made by the player is told from
// one made by the host.
enum : uint32_t {
    MUSIC_VALUE = kelto_music_value_address,
    MUSIC_DERIVED = kelto_music_derived_address,
    MUSIC_BOTH_HALVES = kelto_music_both_halves_address,
    SFX_VALUE = kelto_sfx_value_address,
    SFX_LEVEL = kelto_sfx_level_address,
    SFX_DERIVED = kelto_sfx_derived_address,
    OPTIONS_OPEN = kelto_options_open_address,
    OPTIONS_CURSOR = kelto_options_cursor_address,
    CURSOR_VIBRATION = 3,
    VIBRATION_FLAG = kelto_vibration_flag_address,
};

static uint32_t music_derive(int32_t v) { return (uint32_t)v * 2048u; }
static void music_push(CPUState *cpu, int32_t v)
{
    cpu->write32(cpu, MUSIC_VALUE, (uint32_t)v);
    cpu->write32(cpu, MUSIC_DERIVED, (uint32_t)v * 2048u);
    // Multiplying by 0x08000800 puts value * 2048 into both 16-bit halves: 10 gives 0x50005000.
    // The mask to 31 keeps the low half from carrying into the high one.
    cpu->write32(cpu, MUSIC_BOTH_HALVES, ((uint32_t)v & 31u) * 0x08000800u);
}
static uint32_t sfx_level(int32_t v) { return (uint32_t)v * 16383u / 10u; }
// Integer division rounds down twice: 10 gives 16383 and then 4096, 5 gives 8191 and then 2047.
static uint32_t sfx_derive(int32_t v) { return sfx_level(v) * 4096u / 16383u; }
static void sfx_push(CPUState *cpu, int32_t v)
{
    cpu->write32(cpu, SFX_VALUE, (uint32_t)v);
    cpu->write32(cpu, SFX_LEVEL, sfx_level(v));
    cpu->write32(cpu, SFX_DERIVED, sfx_derive(v));
}
static int32_t music_get(void) { return knob_services()->music_level(); }
static void music_set(int32_t v) { knob_services()->set_music_level(v); }
static int32_t sfx_get(void) { return knob_services()->sfx_level(); }
static void sfx_set(int32_t v) { knob_services()->set_sfx_level(v); }

struct OptionSync {  // simulation thread
    OptionBinding music, sfx;
    int32_t gain_slider;  // -1 until the first tick
    float gain_master;
    int32_t vibration_host;
    int32_t vibration_game;
};
static const OptionSync START = {
    {MUSIC_VALUE, MUSIC_DERIVED, music_derive, music_push, music_get, music_set, -1, -1},
    {SFX_VALUE, SFX_DERIVED, sfx_derive, sfx_push, sfx_get, sfx_set, -1, -1},
    -1, -1.0f, -1, -1,
};
static OptionSync s_sync = START;

void option_sync_reset(void) { s_sync = START; }

void option_sync_step(CPUState *cpu, OptionBinding *b, int on_options_screen)
{
    const int32_t h = b->host_get();
    // A new host value voids the baseline, so one that arrives while the options screen is open
    // waits and is pushed after the screen closes.
    if (h != b->last_host) {
        b->last_host = h;
        b->last_pushed = -1;
    }
    if (h < 0) return;
    if (!on_options_screen) {
        // The derived word is checked too, so a slider that already matches is still pushed when
        // its derived word is stale.
        if ((int32_t)cpu->read32(cpu, b->value_word) != h ||
            cpu->read32(cpu, b->derived_word) != b->derive(h))
            b->push(cpu, h);
        b->last_pushed = h;
        return;
    }
    if (b->last_pushed < 0) return;
    if ((int32_t)cpu->read32(cpu, b->value_word) != b->last_pushed) {
        // Matches the -1 set below, so a later host choice, even of the same number, counts as a
        // change.
        b->last_host = -1;
        b->host_set(-1);
    }
}

// The streamed music follows the game's music slider: 10 gives 0.625 of the master volume.
static void music_gain(CPUState *cpu)
{
    int32_t m = (int32_t)cpu->read32(cpu, MUSIC_VALUE);
    if (m < 0) m = 0;
    if (m > 10) m = 10;
    const float master = RefX_SPU_GetMasterVolume();
    // gain_slider starts at -1, which the clamped slider cannot equal, so the first tick sets the
    // volume.
    if (m == s_sync.gain_slider && master == s_sync.gain_master) return;
    s_sync.gain_slider = m;
    s_sync.gain_master = master;
    const float gain = (float)(m * 2048) / 32768.0f * master;
    RefX_XA_SetVolume(gain);
    mods_services()->musicwav_set_volume(gain);
}

void option_sync_tick(CPUState *cpu)
{
    if (host_speculating()) return;
    const int open = cpu->read32(cpu, OPTIONS_OPEN) == 1;
    option_sync_step(cpu, &s_sync.music, open);
    option_sync_step(cpu, &s_sync.sfx, open);
    music_gain(cpu);
}

void option_sync_vibration(CPUState *cpu)
{
    if (host_speculating()) return;
    const int32_t a = knob_services()->vibration();
    if (a != s_sync.vibration_host) {
        s_sync.vibration_host = a;
        s_sync.vibration_game = -1;
    }
    // 0 and -1 both leave the game's flag alone.
    if (a <= 0) return;
    // Player changes are looked for only on the vibration row; elsewhere the flag is put back to
    // 1.
    if (cpu->read32(cpu, OPTIONS_OPEN) == 1 && cpu->read32(cpu, OPTIONS_CURSOR) == CURSOR_VIBRATION) {
        if (s_sync.vibration_game >= 0 &&
            (int32_t)cpu->read32(cpu, VIBRATION_FLAG) != s_sync.vibration_game) {
            s_sync.vibration_host = -1;
            knob_services()->set_vibration(-1);
        }
        return;
    }
    if (cpu->read32(cpu, VIBRATION_FLAG) != 1) cpu->write32(cpu, VIBRATION_FLAG, 1);
    s_sync.vibration_game = 1;
}
