// core/host/app/input_rumble.cpp: the actuator hook, the rumble curve, the per-tick command and
// the pump's sends.
#include "core/host/app/input_rumble.h"
#include "core/host/app/input.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include "refcore/refx_pad.h"
#include <SDL.h>
#include <atomic>

// Turns the actuator bytes a game registers into motor strengths and hands them to the gamepads.
// Registration stores just a pointer and a length; input_rumble_actuator_tick rereads the bytes
// behind it and packs two strengths into one 32-bit command, which input_rumble_update unpacks and
// sends. Mods skip the pointer stage and store a ready command per slot. Both sides meet in the
// atomics of s_r, and since one word carries both motors, a send can't mix halves of two ticks.
static const char TAG[] = "rumble";
enum { VIRTUAL_PADS = 4, SEND_MS = 1000 };

// Any thread: atomics. The registered pointer is the game's bytes in guest RAM.
struct Rumble {
    std::atomic<const uint8_t *> act[2];
    std::atomic<int> act_len[2];
    std::atomic<uint32_t> command;
    std::atomic<uint32_t> mod_command[RUMBLE_MOD_SLOTS];
    std::atomic<int> mod_set[RUMBLE_MOD_SLOTS];
    std::atomic<int> level, level_set;
    std::atomic<int> headless, paused, speculating;
    std::atomic<int32_t> virtual_ids[VIRTUAL_PADS]; // id + 1, 0 empty
    std::atomic<uint32_t> registrations, nonzero, commands, last_pair;
    std::atomic<uint32_t> mod_commands[RUMBLE_MOD_SLOTS];
    std::atomic<uint32_t> logged_pair;              // the bytes last logged, +1 once logged
    int log_read, log;
};
static Rumble s_r;

static int log_on(void)
{
    // The switch is read once and cached; a later change is seen only after input_rumble_reset.
    if (!s_r.log_read) {
        s_r.log = env_switch_on(ENV_RUMBLE_LOG);
        s_r.log_read = 1;
    }
    return s_r.log;
}

uint32_t rumble_strength(int byte, int motor, int level)
{
    if (level == 0) return 0;
    // A level of -1 read as unsigned counts as above 10.
    const unsigned lv = (unsigned)level > 10u ? 10u : (unsigned)level;
    // Clamping comes before the odd test, so 256 becomes 255 and turns motor 1 on, while -1
    // becomes 0 and leaves it off.
    if (byte < 0) byte = 0;
    if (byte > 255) byte = 255;
    double x;
    if (motor == 1) {
        if (!(byte & 1)) return 0;
        x = 255;
    } else {
        if (byte <= 0) return 0;
        // The offset saturates from byte 247 up. Byte 1 gives x = 9, about 1314 at level 10 and
        // half that at level 5; x = 255 gives about 65535 at level 10.
        x = byte + 8 > 255 ? 255 : byte + 8;
    }
    const float s = (float)((x * x * x * 0.006474549734772402 - x * x * 1.258165252213538 +
                             x * 156.82454281087692 + 3.637978807091713e-11) /
                            65535.0);
    const float r = ((float)lv / 10.0f) * s * 65535.0f;
    if (r < 0) return 0;
    if (r > 65535.0f) return 65535;
    return (uint32_t)r;
}

// Until a level is set this is -1, which rumble_strength takes as full; the zero-initialised level
// alone would mean silence.
static int level_now(void) { return s_r.level_set.load() ? s_r.level.load() : -1; }

void input_rumble_register_actuator(int port, const uint8_t *bytes, int len)
{
    if (port < 0 || port > 1) return;
    const uint32_t call = s_r.registrations.fetch_add(1) + 1;
    if (!bytes || len <= 0) {
        s_r.act[port].store(nullptr);
        s_r.act_len[port].store(0);
        return;
    }
    const int n = len > 2 ? 2 : len;
    int any = 0;
    // Scans the full length though at most two bytes are kept: {0, 0, 5} with len 3 counts as
    // non-zero. All len bytes must be readable.
    for (int i = 0; i < len; i++) any |= bytes[i] != 0;
    if (any) s_r.nonzero.fetch_add(1);
    // Length goes in before the pointer, so a reader that loads the pointer first, as the tick
    // does, finds a length stored for it.
    s_r.act_len[port].store(n);
    s_r.act[port].store(bytes);
    if (log_on())
        tindrel_logf(TD_LOG_INFO, TAG,
                     "PadSetAct: slot %d buffer registered, len %d, bytes {%u, %u} (call #%d)",
                     port, n, bytes[0], n > 1 ? bytes[1] : 0u, (int)call);
}

// Its address also lets input_rumble_reset recognise its own hook.
static void hook(int port, const uint8_t *act, int len)
{
    input_rumble_register_actuator(port, act, len);
}

void input_rumble_install(void)
{
    const char *why = env_switch_on(ENV_RUMBLE_LEGACY) ? "TINDREL_RUMBLE_LEGACY"
                      : input_legacy_enabled()          ? "TINDREL_INPUT_LEGACY"
                                                        : nullptr;
    if (why) {
        tindrel_logf(TD_LOG_INFO, TAG,
                     "actuator registration hook NOT installed (%s) — PadSetAct keeps its "
                     "one-shot behaviour",
                     why);
        return;
    }
    RefX_PadSetActHook = hook;
}

void input_rumble_actuator_tick(void)
{
    // Returning here leaves the last command in place, so the pump goes on sending it during
    // speculation.
    if (s_r.speculating.load()) return;
    const uint8_t *act = s_r.act[0].load();
    const int len = s_r.act_len[0].load();
    const int small = act && len >= 1 ? act[0] : 0;
    const int large = act && len >= 2 ? act[1] : 0;
    if (log_on()) {
        // The +1 keeps {0, 0} apart from the reset value 0, so a first all-zero pair is logged
        // too; {1, 128} becomes 385.
        const uint32_t pair = ((uint32_t)small << 8 | (uint32_t)large) + 1;
        if (s_r.logged_pair.exchange(pair) != pair)
            tindrel_logf(TD_LOG_INFO, TAG, "actuator bytes -> {%u, %u}", (unsigned)small,
                         (unsigned)large);
    }
    const int level = level_now();
    // The order swaps here: byte 0 (small) goes to the high half, byte 1 (large) to the low half.
    // Strengths stop at 65535, so the halves can't overlap.
    s_r.command.store(rumble_strength(large, 0, level) | rumble_strength(small, 1, level) << 16);
}

static int is_virtual(int32_t id)
{
    for (auto &v : s_r.virtual_ids)
        if (v.load() == id + 1) return 1;
    return 0;
}

static int silenced(int32_t id)
{
    if (s_r.paused.load()) return 1;
    // The id >= 0 test matters: -1 + 1 is 0, which would match an empty virtual slot. Pause is
    // tested first, so it silences virtual pads as well.
    if (id >= 0 && is_virtual(id)) return 0;
    return s_r.headless.load() || SDL_GetKeyboardFocus() == nullptr;
}

static int32_t joystick_id(SDL_GameController *gp)
{
    SDL_Joystick *j = gp ? SDL_GameControllerGetJoystick(gp) : nullptr;
    return j ? SDL_JoystickInstanceID(j) : -1;
}

void input_rumble_update(void)
{
    for (int s = 0; s < RUMBLE_MOD_SLOTS; s++) {
        // A slot no mod has set is skipped, so its gamepad gets no calls from here.
        if (!s_r.mod_set[s].load()) continue;
        const int32_t id = input_player_joystick_id(s + 1);
        SDL_GameController *gp = id ? SDL_GameControllerFromInstanceID(id) : nullptr;
        if (!gp) continue;
        if (silenced(id)) {
            // The stored command survives, so rumble resumes at the first update after the silence
            // ends.
            SDL_GameControllerRumble(gp, 0, 0, 0);
            continue;
        }
        const uint32_t c = s_r.mod_command[s].load();
        SDL_GameControllerRumble(gp, (Uint16)(c & 0xFFFF), (Uint16)(c >> 16), SEND_MS);
        s_r.mod_commands[s].fetch_add(1);
    }
    SDL_GameController *gp = RefX_Pad_GetGamepad(0);
    if (!gp) return;
    if (silenced(joystick_id(gp))) {
        SDL_GameControllerRumble(gp, 0, 0, 0);
        s_r.last_pair.store(0);
        return;
    }
    const uint32_t c = s_r.command.load();
    SDL_GameControllerRumble(gp, (Uint16)(c & 0xFFFF), (Uint16)(c >> 16), SEND_MS);
    s_r.commands.fetch_add(1);
    s_r.last_pair.store(c);
}

void input_rumble_set_mod_slot(int slot, int small_byte, int large_byte)
{
    if (slot < 1 || slot > RUMBLE_MOD_SLOTS) return;
    const int level = level_now();
    const uint32_t low = rumble_strength(large_byte, 0, level);
    const uint32_t high = rumble_strength(small_byte, 1, level);
    // The strengths are fixed at the level of this call; a later level change reaches the slot
    // only when the mod sets it again, whereas port 0 is recomputed by the tick.
    s_r.mod_command[slot - 1].store(low | high << 16);
    s_r.mod_set[slot - 1].store(1);
    if (log_on())
        tindrel_logf(TD_LOG_INFO, TAG, "mod slot %d pair: bytes {%d, %d} -> {low %u, high %u}",
                     slot, small_byte, large_byte, low, high);
}

void input_rumble_clear_mod_slot(int slot)
{
    if (slot < 1 || slot > RUMBLE_MOD_SLOTS) return;
    // mod_set stays on, so the next update sends the zero command and stops the motors instead of
    // letting the last send run out.
    s_r.mod_command[slot - 1].store(0);
}

void input_rumble_set_level(int level)
{
    // The value is stored before the flag; the other way round a reader could see the flag with
    // the old 0 and go silent.
    s_r.level.store(level < -1 ? -1 : level > 10 ? 10 : level);
    s_r.level_set.store(1);
}
int input_rumble_level(void) { return level_now(); }

void input_rumble_set_headless(int on) { s_r.headless.store(on ? 1 : 0); }
void input_rumble_set_paused(int on) { s_r.paused.store(on ? 1 : 0); }
void input_rumble_set_speculating(int on) { s_r.speculating.store(on ? 1 : 0); }

void input_rumble_register_virtual(int32_t id)
{
    for (auto &v : s_r.virtual_ids) {
        // A failed exchange overwrites empty with the slot's value, so it must start at 0 for each
        // slot. Slots fill from the front, so a duplicate is met before a free one; a fifth id
        // isn't recorded.
        int32_t empty = 0;
        if (v.load() == id + 1 || v.compare_exchange_strong(empty, id + 1)) return;
    }
}

uint32_t input_rumble_command(void) { return s_r.command.load(); }

void input_rumble_census(RumbleCensus *out)
{
    if (!out) return;
    out->registrations = s_r.registrations.load();
    out->nonzero_registrations = s_r.nonzero.load();
    out->commands = s_r.commands.load();
    const uint32_t last = s_r.last_pair.load();
    out->last_low = last & 0xFFFF;
    out->last_high = last >> 16;
    for (int s = 0; s < RUMBLE_MOD_SLOTS; s++) {
        // This is the command now stored for the slot, sent or not, unlike port 0's pair above,
        // which is the last one sent.
        const uint32_t c = s_r.mod_command[s].load();
        out->mod_commands[s] = s_r.mod_commands[s].load();
        out->mod_low[s] = c & 0xFFFF;
        out->mod_high[s] = c >> 16;
        out->mod_set[s] = s_r.mod_set[s].load();
    }
}

void input_rumble_reset(void)
{
    // A hook installed by someone else is left alone.
    if (RefX_PadSetActHook == hook) RefX_PadSetActHook = nullptr;
    for (int p = 0; p < 2; p++) {
        s_r.act[p].store(nullptr);
        s_r.act_len[p].store(0);
    }
    s_r.command.store(0);
    for (int s = 0; s < RUMBLE_MOD_SLOTS; s++) {
        s_r.mod_command[s].store(0);
        s_r.mod_set[s].store(0);
        s_r.mod_commands[s].store(0);
    }
    s_r.level.store(0);
    s_r.level_set.store(0);
    s_r.headless.store(0);
    s_r.paused.store(0);
    s_r.speculating.store(0);
    for (auto &v : s_r.virtual_ids) v.store(0);
    s_r.registrations.store(0);
    s_r.nonzero.store(0);
    s_r.commands.store(0);
    s_r.last_pair.store(0);
    s_r.logged_pair.store(0);
    s_r.log_read = s_r.log = 0;
}
