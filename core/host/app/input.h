// core/host/app/input.h: the keyboard and the gamepads. The thread that pumps SDL's events
// (the main thread under the thread split) reads them and hands them to the simulation thread
// twice: the input snapshot (keys, modifiers, four gamepad records; two slots and an atomic
// index) that the key map's readers read, and the pad sample (the PSX pad of the four ports,
// port 1 as RefCore decodes it, ports 2 to 4 mapped through [keys.pad2..4]) published under a
// sequence counter and latched by the frame loop once per VBL into RefCore's pad override.
// Also: the gamepad mapping databases, the player slots, the name lookups of the key map, the
// input lock and the diagnostic sources (TINDREL_INPUT_VGAMEPAD, _SYNTH, _PULSE, _PARITY).
#pragma once
#include <cstdint>

union SDL_Event;

enum {
    INPUT_SNAPSHOT_KEYS = 512,
    INPUT_PAD_BUTTONS = 26,        // SDL2 has 21; bytes 21..25 stay 0
    INPUT_PAD_AXES = 6,
    INPUT_PORTS = 4,
    INPUT_ALT_MODIFIERS = 0x0300,  // SDL's left and right Alt bits
};

// One player slot of the snapshot (40 bytes).
struct InputPadRecord {
    uint8_t buttons[INPUT_PAD_BUTTONS];
    int16_t axes[INPUT_PAD_AXES];
    uint8_t connected;
    uint8_t spare;
};
struct InputMouse {                // filled by the mouse layer
    float x, y, width, height;
    uint32_t buttons;
    uint32_t inside;
};
struct InputSnapshot {
    uint8_t keys[INPUT_SNAPSHOT_KEYS];
    uint32_t modifiers;
    InputPadRecord pads[INPUT_PORTS];
    InputMouse mouse;
};
static_assert(sizeof(InputPadRecord) == 40, "a snapshot pad record is 40 bytes");
static_assert(sizeof(InputSnapshot) == 700, "a snapshot slot is 700 bytes");

// A PSX pad (8 bytes): buttons active low, sticks right x, right y, left x, left y (0x80
// centred). Released: 0xFFFF, 0x80 x 4, valid 0.
struct PsxPadRecord {
    uint16_t buttons;
    uint8_t sticks[4];
    uint8_t valid;
    uint8_t spare;
};
static_assert(sizeof(PsxPadRecord) == 8, "a PSX pad record is 8 bytes");
struct InputSample {
    PsxPadRecord port[INPUT_PORTS];
    int64_t time_ns;               // pacer_now_ns when taken
};
static_assert(sizeof(InputSample) == 40, "the pad sample is 40 bytes");

// ---- start-up (main thread) ----

// Installs the key map's name lookups and readers. Before the configuration is resolved.
void input_install_name_providers(void);
// At boot: the mapping databases (after RefCore started SDL's gamepads; path: --controller-db
// or null), the input lock.
void input_load_mapping_dbs(const char *controller_db);
void input_set_lock(int on);
int input_locked(void);
// TINDREL_INPUT_LEGACY: RefCore pumps and decodes itself (read once, logged when on).
int input_legacy_enabled(void);

// ---- the pumping thread ----

// Publishes the snapshot: keyboard, modifiers, the mouse part, player slots.
void input_gamepads_update(void);
// A key the injection script holds (scancode 1..511): raw keys count as the keyboard's, the
// others survive the input lock. Pumping thread.
void input_inject_key(int scancode, int down, int raw);
// Counts a key press (a key-down event that is not a repeat) for the key map; the counts
// reach it with the next snapshot. The event filter calls it for every event the input lock
// lets through. Pumping thread.
void input_key_event(const SDL_Event *ev);
// Samples the four ports and publishes the pad sample; alt_held keeps port 1 released, and the
// Return of an Alt+Enter presses nothing on a pad until it is released.
void input_update(int alt_held);
// The frame counter the diagnostic sources follow: the frame of the last latch, or, where the
// loop's own thread pumps, the frame about to run. Loop thread.
void input_set_frame(uint32_t frame);
// Port 1 released and valid, ports 2 to 4 not valid; before the simulation thread starts.
void input_sample_publish_neutral(void);
// Assigns the player slots; out (may be null) receives the SDL gamepad handles of slots 0..3.
struct _SDL_GameController;
void input_gamepad_open(_SDL_GameController *out[INPUT_PORTS]);
// Logs where a joystick's mapping came from (the event filter, on a joystick added).
void input_log_pad_mapping(int32_t joystick_id);
// 1 when the input lock drops this event (counted).
int input_lock_filter(const SDL_Event *ev);
uint32_t input_lock_dropped(void);
// The SDL joystick id of player slot 1..3, 0 for none. Any thread.
int32_t input_player_joystick_id(int slot);

// ---- any thread ----

// The published slot's modifiers and mouse part.
uint32_t input_snapshot_modifiers(void);
void input_snapshot_mouse(InputMouse *out);
// Copies the whole published slot (tests, readers).
void input_snapshot_copy(InputSnapshot *out);
// The presses of a key (1..511) published since the last call, and clears them (the key map's
// reader, simulation thread).
int input_key_presses_take(int scancode);
// The Alt+Return presses published since the last call, and clears them (the frame loop's
// fullscreen key, simulation thread).
int input_alt_enter_presses_take(void);
// Set by the frame loop while the free camera or the camera lock flies: the keys bound to the
// free camera's actions then press nothing on port 1. Any thread.
void input_set_flight(int on);
// Changes (release) after each published snapshot that differs from the one before it and
// after presses are published; the key map's input stamp.
uint32_t input_snapshot_stamp(void);
// The counter value of a whole read (even, at least 2), or 0 after 256 failed attempts.
uint32_t input_sample_read(InputSample *out);
uint32_t input_sample_read_failures(void);
// Port 1 of the current sample (valid 0 when unreadable); its time, 0 when unreadable.
void input_sample_port0(PsxPadRecord *out);
int64_t input_sample_time(void);

// ---- the frame loop (simulation thread) ----

// Once per VBL. clear: the host owns the input; the latch is forgotten and RefCore's override
// holds a released, centred pad. Otherwise the sample is read and, when port 1 is valid, kept
// and put into RefCore's pad override.
void input_sample_latch(int clear, uint32_t frame);
// Whether this VBL had a latch decision since the last call (read and clear).
int input_latch_decision_take(void);

// The pad-0 latch: what port 0 receives for the VBL (buttons active low, the four stick bytes,
// a valid flag). A movie row or neutral input sets it before the pass's latch, and then it, not
// the live sample, goes into RefCore's pad override; otherwise the latch of a valid live sample
// sets it. Simulation thread.
// This pass's latch takes buttons and sticks (null: centred), valid 1.
void input_pad0_latch_set(uint16_t buttons, const uint8_t *sticks);
// Neutral input: released and centred, valid 1, for this pass; the pass's latch forgets the
// live sample (the host owns the input).
void input_pad0_latch_neutral(void);
// Released, centred and not valid; the next latch of a live sample sets it again.
void input_pad0_latch_invalidate(void);
// The latch into out (may be null); returns its valid byte.
int input_pad0_latch(PsxPadRecord *out);
// Puts the pad-0 latch into RefCore's pad override and fills the game's pad buffers (a frame
// replayed from the input log).
void input_pad0_latch_apply(void);
// 1 while RefCore polls port 0 (the game started its pads and registered a buffer).
int input_port0_polled(void);
// Port 0 as the game's pad buffer holds it (valid 1), or a released record (valid 0) when
// RefCore has no buffer.
void input_port0_readback(PsxPadRecord *out);
int input_latched_port(int port, PsxPadRecord *out);   // the valid byte; 0 outside 0..3
int32_t input_latched_buttons(void);                    // -1 when none latched
uint32_t input_latched_seq(void);
int64_t input_latched_time(void);
// After RefCore filled the game's pad buffer: the parity instrument (TINDREL_INPUT_PARITY).
void input_parity_check(uint32_t frame);
// At exit: the parity verdict (when armed).
void input_parity_report(void);

// Back to a fresh process (tests): sample, snapshot, lock, latch, slots (closing this layer's
// own gamepads), diagnostics.
void input_reset(void);
