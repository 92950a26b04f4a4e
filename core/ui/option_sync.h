// core/ui/option_sync.h: the host's music, sound-effect and vibration settings stamped into the
// game's own option words every tick until the player changes the same option in the game's
// options screen (then the host setting becomes -1 and the game keeps its own), and the gain of
// the streamed music derived from the game's music slider. Simulation thread.
#pragma once
#include <cstdint>

struct CPUState;

// One slider of the game's options bound to a host setting.
struct OptionBinding {
    uint32_t value_word;   // the game's slider 0..10
    uint32_t derived_word; // a word the game derives from the slider
    uint32_t (*derive)(int32_t value);
    void (*push)(CPUState *cpu, int32_t value); // the slider and everything derived from it
    int32_t (*host_get)(void);                  // 0..10, or -1 to leave the game alone
    void (*host_set)(int32_t value);
    int32_t last_host;   // -1 at start
    int32_t last_pushed; // -1 at start
};

// Both sliders, then the music gain; nothing while run-ahead speculates.
void option_sync_tick(CPUState *cpu);
// One binding; on_options_screen while the game's options screen is open.
void option_sync_step(CPUState *cpu, OptionBinding *b, int on_options_screen);
// The vibration option; nothing while run-ahead speculates.
void option_sync_vibration(CPUState *cpu);
// Forgets every remembered value (a new run, tests).
void option_sync_reset(void);
