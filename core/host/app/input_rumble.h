// core/host/app/input_rumble.h: rumble. The game's pad library registers an actuator buffer for
// a port (RefCore's PadSetAct hook); once per tick port 0's two bytes become motor strengths
// through a fixed curve scaled by the vibration level, and the pumping thread sends them to
// the gamepad every iteration (1000 ms each, so the motors stop within a second when the pump
// does). Mods drive the motors of player slots 1 to 3 the same way. Registrations and the tick
// run on the simulation thread, the sends on the pumping thread; everything shared is atomic.
#pragma once
#include <cstdint>

enum { RUMBLE_MOD_SLOTS = 3 };

// 0..65535 for an actuator byte on motor 0 (large, low frequency: a curve over byte + 8) or
// motor 1 (small, high frequency: full on odd bytes, else off) at a vibration level (-1 and
// levels above 10 count as 10; 0 silences).
uint32_t rumble_strength(int byte, int motor, int level);

// RefCore's PadSetAct hook: port 0 or 1 (others ignored); no bytes or a length of 0 or less
// clears the registration; otherwise the pointer and min(length, 2) are kept.
void input_rumble_register_actuator(int port, const uint8_t *bytes, int len);
// Installs the hook into RefCore unless TINDREL_RUMBLE_LEGACY or the legacy input path is on
// (then logged). Boot.
void input_rumble_install(void);
// Once per tick after the fiber moved the frame counter: port 0's bytes into the command.
// Nothing while run-ahead speculates.
void input_rumble_actuator_tick(void);
// Once per pump iteration: the mod slots' and port 0's commands to their gamepads, or 0, 0
// while silenced.
void input_rumble_update(void);
// The mods' pad_rumble service: slot 1..3 (others change nothing), the small and large bytes.
void input_rumble_set_mod_slot(int slot, int small_byte, int large_byte);
void input_rumble_clear_mod_slot(int slot);
// The vibration level, clamped to -1..10; -1 until set.
void input_rumble_set_level(int level);
int input_rumble_level(void);
// Silence inputs: headless, paused, and the virtual pads (joystick ids) only pause silences.
void input_rumble_set_headless(int on);
void input_rumble_set_paused(int on);
void input_rumble_set_speculating(int on);
void input_rumble_register_virtual(int32_t joystick_id);

// Census for the exit report: registrations, those carrying a non-zero byte, commands sent to
// port 0's gamepad and the last pair sent (low, high); per mod slot 1..3 its commands and pair.
struct RumbleCensus {
    uint32_t registrations, nonzero_registrations, commands;
    uint32_t last_low, last_high;
    uint32_t mod_commands[RUMBLE_MOD_SLOTS];
    uint32_t mod_low[RUMBLE_MOD_SLOTS], mod_high[RUMBLE_MOD_SLOTS];
    int mod_set[RUMBLE_MOD_SLOTS];
};
void input_rumble_census(RumbleCensus *out);
// The port-0 command (low 16 bits large motor, high 16 bits small motor).
uint32_t input_rumble_command(void);

// Back to a fresh process (tests).
void input_rumble_reset(void);
