// core/host/app/input.cpp: the input snapshot, the player slots, the pad sample with its
// sequence counter, the latch into RefCore's pad override, the input lock and the diagnostic
// input sources.
#include "core/host/app/input.h"
#include "core/host/app/input_internal.h"
#include "core/host/app/input_mouse.h"
#include "core/host/app/input_vpad.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include "core/host/base/pace.h"
#include "core/host/base/pacer.h"
#include "core/host/settings/keymap.h"
#include "refcore/refx.h"
#include "refcore/refx_pad.h"
#include <SDL.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

// Turns keyboard, mouse and gamepad state into the four pad records that the simulation reads.
// input_gamepads_update fills the unpublished snapshot slot and flips it into view; input_update
// then decodes a four-port sample from that snapshot and RefCore's readers and publishes it under
// a sequence counter. On the simulation thread input_sample_latch copies the sample and puts port
// 0 into RefCore's override globals, unless a movie row or neutral input was set for that pass.
// The two threads meet in s_in through atomics, while s_latch and s_pad0 stay with the simulation
// thread. The snapshot has to be published before input_update in a pass, because key bindings and
// taken keys are read from it.
static const char TAG[] = "input";
enum {
    OWN_PADS = 8,
    // A reader makes 16 quick attempts and then 240 with a sleep of at least 1000 ns before each,
    // so it waits 240 microseconds or more before giving up.
    READ_ATTEMPTS = 256,
    READ_SPIN_ATTEMPTS = 16,       // then 1000 ns between attempts
    PARITY_WARN_MAX = 16,
    // Pad button bits are active low: a set bit is a released button, so pressing clears bits and
    // releasing sets them.
    BUTTONS_RELEASED = 0xFFFF,
};

// PSX bit of each of the 16 button actions of a port, in action order.
static const uint16_t ACTION_BIT[16] = {0x4000, 0x2000, 0x8000, 0x1000, 0x0400, 0x0100,
                                        0x0002, 0x0800, 0x0200, 0x0004, 0x0008, 0x0001,
                                        0x0010, 0x0040, 0x0080, 0x0020};

// Sticks rest at 0x80. The valid flag is 0 here, so a reader handed this record as a fallback can
// tell it from an idle pad that was really sampled; code that publishes it as a sample sets valid
// to 1 itself.
static const PsxPadRecord RELEASED = {BUTTONS_RELEASED, {0x80, 0x80, 0x80, 0x80}, 0, 0};

// A gamepad handle opened by this layer, which therefore has to close it. The instance id is kept
// because device indexes shift when another pad is unplugged. A null pad marks a free entry.
struct OwnPad {
    int32_t id;
    SDL_GameController *pad;
};
// A count of 0 means the source is off. start_ns stays at -1 until the first sample, so the pulses
// are timed from there and not from when the settings were read.
struct PulseSource {
    int count, begun, hold_us, gap_us;
    uint16_t bit;
    int64_t start_ns;
};
struct Parity {                    // simulation thread
    uint32_t frames, engaged, mismatches, stale, last_seq;
    int armed, logged;
};
// Written by the pumping thread except where marked; the two snapshot slots and the sample's
// words are read by the simulation thread through atomics.
struct InputState {
    // The slot named by published is for readers, and the pumping thread writes the other one.
    InputSnapshot slot[2];
    std::atomic<uint32_t> published;
    std::atomic<uint32_t> stamp;      // input_snapshot_stamp
    // Odd while a sample is being written, even when it is complete, and 0 until the first one is
    // published.
    std::atomic<uint32_t> seq;
    std::atomic<uint64_t> sample[5];  // four PSX pad records, then the time
    std::atomic<int32_t> player_id[INPUT_PORTS];
    std::atomic<int> lock;
    std::atomic<uint32_t> dropped, read_failures;
    std::atomic<uint32_t> frame;      // the frame counter at the last latch
    OwnPad own[OWN_PADS];
    SDL_GameController *slot_pad[INPUT_PORTS];
    // Port 0 as last published, packed into one word for the edge test. It means nothing until
    // published_once is set.
    uint64_t last_port0;
    int published_once;
    int synth_logged;
    PulseSource pulse;
    int pulse_read;
    int legacy_read, legacy;
    // Two kinds of injected key: raw ones are silenced by the input lock like a real device,
    // scripted ones get through it.
    uint8_t inject_raw[INPUT_SNAPSHOT_KEYS], inject_scripted[INPUT_SNAPSHOT_KEYS];
    // Key presses: counted by the event filter, published with the snapshot, taken by the
    // key map.
    uint8_t presses_pumped[INPUT_SNAPSHOT_KEYS];
    std::atomic<uint8_t> presses[INPUT_SNAPSHOT_KEYS];
    // Return pressed with Alt down, counted the same way: a tap between two passes of the loop
    // (a window manager's focus hand-over, a script's key) never shows as a held level.
    int alt_enter_pumped;
    std::atomic<int> alt_enter;
    // Keys the program took in a combination (Return of Alt+Enter): off the pads until the
    // keyboard shows them released, so letting go of Alt first presses nothing in the game.
    uint8_t taken[INPUT_SNAPSHOT_KEYS];
    std::atomic<int> flight;          // the free camera or the camera lock flies (loop thread)
};
static InputState s_in;

// The simulation thread's pad-0 latch.
struct Pad0Latch {
    PsxPadRecord rec;
    int forced;                    // set by a movie row or neutral input for this pass
    int neutral;                   // this pass's latch forgets the sample
};
static Pad0Latch s_pad0 = {{BUTTONS_RELEASED, {0x80, 0x80, 0x80, 0x80}, 0, 0}, 0, 0};

// The simulation thread's latch.
struct Latch {
    uint32_t seq;
    PsxPadRecord port[INPUT_PORTS];
    int64_t time_ns;
    int valid;
    // Set by every latch and cleared by input_latch_decision_take, so the taker learns whether a
    // latch has run since it last asked.
    int decided;
    Parity parity;
};
static Latch s_latch;

// ---- small helpers ----

template <typename T> static void put(T &dst, T v)
{
    // A reader may still be on a slot when the writer comes round to it again, so the fields are
    // accessed atomically. That keeps a single field whole, but fields read one after another can
    // come from two different passes.
    std::atomic_ref<T>(dst).store(v, std::memory_order_relaxed);
}
template <typename T> static T get(T &src)
{
    return std::atomic_ref<T>(src).load(std::memory_order_relaxed);
}

static InputSnapshot &published_slot(void)
{
    // The acquire pairs with the release store in input_gamepads_update: once the new index is
    // seen, so are the fields written before it.
    return s_in.slot[s_in.published.load(std::memory_order_acquire) & 1];
}

static uint64_t pack(const PsxPadRecord &r)
{
    // The record's eight bytes travel as one word, so a port is stored in a single atomic write
    // and two port states can be compared with one test.
    uint64_t w;
    memcpy(&w, &r, sizeof w);
    return w;
}
static PsxPadRecord unpack(uint64_t w)
{
    PsxPadRecord r;
    memcpy(&r, &w, sizeof r);
    return r;
}

static void set_sticks(PsxPadRecord *r, uint32_t sticks) { memcpy(r->sticks, &sticks, 4); }

// SDL answers whether a device is virtual by device index, not by instance id, so the listed
// devices are searched for the id. An id no longer listed counts as a real device, which the input
// lock then ignores.
static int is_virtual_id(int32_t id)
{
    for (int i = 0; i < SDL_NumJoysticks(); i++)
        if (SDL_JoystickGetDeviceInstanceID(i) == id) return SDL_JoystickIsVirtual(i) ? 1 : 0;
    return 0;
}
static int32_t pad_id(SDL_GameController *gp)
{
    SDL_Joystick *j = gp ? SDL_GameControllerGetJoystick(gp) : nullptr;
    return j ? SDL_JoystickInstanceID(j) : -1;
}
static int pad_is_virtual(SDL_GameController *gp) { return gp && is_virtual_id(pad_id(gp)); }

int input_legacy_enabled(void)
{
    // The switch is read once and kept, so the input path cannot change in mid-run; input_reset
    // clears legacy_read to have it read again.
    if (!s_in.legacy_read) {
        s_in.legacy_read = 1;
        s_in.legacy = env_switch_on(ENV_INPUT_LEGACY);
        if (s_in.legacy)
            tindrel_logf(TD_LOG_INFO, TAG, "LEGACY input path (RefCore owns pump+decode)");
    }
    return s_in.legacy;
}

// ---- snapshot reads ----

int input_snap_key(int sc)
{
    if (sc < 1 || sc >= INPUT_SNAPSHOT_KEYS) return 0;
    return get(published_slot().keys[sc]);
}
int input_snap_connected(int slot)
{
    return slot >= 0 && slot < INPUT_PORTS ? get(published_slot().pads[slot].connected) : 0;
}
int input_snap_button(int slot, int b)
{
    if (slot < 0 || slot >= INPUT_PORTS || b < 0 || b >= INPUT_PAD_BUTTONS) return 0;
    return get(published_slot().pads[slot].buttons[b]);
}
int input_snap_axis(int slot, int a)
{
    if (slot < 0 || slot >= INPUT_PORTS || a < 0 || a >= INPUT_PAD_AXES) return 0;
    return get(published_slot().pads[slot].axes[a]);
}

uint32_t input_snapshot_modifiers(void) { return get(published_slot().modifiers); }

void input_snapshot_mouse(InputMouse *out)
{
    if (!out) return;
    InputMouse &m = published_slot().mouse;
    out->x = get(m.x);
    out->y = get(m.y);
    out->width = get(m.width);
    out->height = get(m.height);
    out->buttons = get(m.buttons);
    out->inside = get(m.inside);
}

void input_snapshot_copy(InputSnapshot *out)
{
    if (!out) return;
    InputSnapshot &s = published_slot();
    for (int i = 0; i < INPUT_SNAPSHOT_KEYS; i++) out->keys[i] = get(s.keys[i]);
    out->modifiers = get(s.modifiers);
    for (int p = 0; p < INPUT_PORTS; p++) {
        for (int b = 0; b < INPUT_PAD_BUTTONS; b++) out->pads[p].buttons[b] = get(s.pads[p].buttons[b]);
        for (int a = 0; a < INPUT_PAD_AXES; a++) out->pads[p].axes[a] = get(s.pads[p].axes[a]);
        out->pads[p].connected = get(s.pads[p].connected);
        out->pads[p].spare = 0;
    }
    input_snapshot_mouse(&out->mouse);
}

// ---- player slots ----

static SDL_GameController *own_pad_for(int32_t id)
{
    for (OwnPad &o : s_in.own)
        if (o.pad && o.id == id) return o.pad;
    return nullptr;
}

// Fills the player slots without gaps. Slot 0 is the first listed pad that is already open; the
// slots after it go to the other pads in device order, which are opened here if nobody has done
// so. Runs on every pass, so plugging and unplugging need no event handling. The result is kept in
// slot_pad for input_update, and out may be null.
void input_gamepad_open(SDL_GameController *out[INPUT_PORTS])
{
    SDL_GameController *slots[INPUT_PORTS] = {};
    const int n = SDL_WasInit(SDL_INIT_GAMECONTROLLER) ? SDL_NumJoysticks() : 0;
    for (int i = 0; i < n && !slots[0]; i++)
        slots[0] = SDL_GameControllerFromInstanceID(SDL_JoystickGetDeviceInstanceID(i));
    // This layer's own handles of pads no longer listed are closed here, on the pumping
    // thread; the simulation thread never reads a gamepad handle.
    for (OwnPad &o : s_in.own) {
        if (!o.pad) continue;
        int listed = 0;
        for (int i = 0; i < n && !listed; i++) listed = SDL_JoystickGetDeviceInstanceID(i) == o.id;
        if (listed) continue;
        SDL_GameControllerClose(o.pad);
        o = OwnPad{};
    }
    SDL_GameController *refcore0 = RefX_Pad_GetGamepad(0);
    int filled = slots[0] ? 1 : 0;
    for (int i = 0; i < n && filled < INPUT_PORTS; i++) {
        const int32_t id = SDL_JoystickGetDeviceInstanceID(i);
        SDL_GameController *gp = SDL_GameControllerFromInstanceID(id);
        if (!gp && SDL_IsGameController(i)) {
            gp = own_pad_for(id);
            if (!gp) {
                OwnPad *free_entry = nullptr;
                for (OwnPad &o : s_in.own)
                    if (!o.pad && !free_entry) free_entry = &o;
                // With the table full the pad is skipped before it is opened, since a handle
                // without an entry could not be found again to close it.
                if (!free_entry) continue;
                gp = SDL_GameControllerOpen(i);
                if (!gp) {
                    tindrel_logf(TD_LOG_WARN, TAG, "could not open gamepad id=%u for a pad slot: %s",
                                 (unsigned)id, SDL_GetError());
                    continue;
                }
                *free_entry = OwnPad{id, gp};
            }
        }
        // RefCore's own pad 0 already feeds port 1 through RefCore's readers. Giving it another
        // slot would let one gamepad drive two ports.
        if (!gp || gp == slots[0] || gp == refcore0) continue;
        int given = 0;
        for (int s = 0; s < filled; s++) given |= slots[s] == gp;
        if (!given) slots[filled++] = gp;
    }
    memcpy(s_in.slot_pad, slots, sizeof slots);
    if (out) memcpy(out, slots, sizeof slots);
}

// Ids are recorded for slots 1 to 3 alone; slot 0 and a slot out of range give 0, as an empty slot
// does.
int32_t input_player_joystick_id(int slot)
{
    return slot >= 1 && slot < INPUT_PORTS ? s_in.player_id[slot].load(std::memory_order_relaxed)
                                           : 0;
}

// ---- the snapshot ----

// The pump's counted presses join the published ones (saturating) after the snapshot that
// shows their levels: the key map takes the counts before it reads levels, so a count it
// takes never comes with a level older than its press.
static int publish_presses(void)
{
    int published = 0;
    if (s_in.alt_enter_pumped) {
        published = 1;
        s_in.alt_enter.fetch_add(s_in.alt_enter_pumped, std::memory_order_release);
        s_in.alt_enter_pumped = 0;
    }
    for (int k = 0; k < INPUT_SNAPSHOT_KEYS; k++) {
        const int n = s_in.presses_pumped[k];
        if (!n) continue;
        published = 1;
        s_in.presses_pumped[k] = 0;
        uint8_t v = s_in.presses[k].load(std::memory_order_relaxed);
        // The key map may take the count between the load and the store. The exchange then fails
        // and reloads v, so presses already taken are not added again. With 250 waiting and 10 new
        // the sum of 260 is held at 255; if the 250 were taken meanwhile, 10 is stored.
        while (!s_in.presses[k].compare_exchange_weak(v, (uint8_t)(v + n > 255 ? 255 : v + n),
                                                      std::memory_order_release,
                                                      std::memory_order_relaxed)) {
        }
    }
    return published;
}

void input_key_event(const SDL_Event *ev)
{
    // Auto-repeat is left out, so a key held down counts as one press.
    if (!ev || ev->type != SDL_KEYDOWN || ev->key.repeat) return;
    const int sc = ev->key.keysym.scancode;
    // The combination is recognised from the modifiers carried by the event itself, which hold
    // even if Alt is up again by the time the keyboard state is read. Return is still counted
    // below as an ordinary press too.
    if (sc == SDL_SCANCODE_RETURN && (ev->key.keysym.mod & KMOD_ALT)) {
        s_in.alt_enter_pumped++;
        s_in.taken[sc] = 1;
    }
    // Counting stops at 255, because one more press would wrap the byte to 0 and lose them all.
    if (sc < 1 || sc >= INPUT_SNAPSHOT_KEYS || s_in.presses_pumped[sc] == 255) return;
    s_in.presses_pumped[sc]++;
}

int input_alt_enter_presses_take(void)
{
    return s_in.alt_enter.exchange(0, std::memory_order_acq_rel);
}

int input_key_presses_take(int sc)
{
    if (sc < 1 || sc >= INPUT_SNAPSHOT_KEYS) return 0;
    // Reading and clearing are one step, so a press published at the same moment is either
    // returned now or left for the next call.
    return s_in.presses[sc].exchange(0, std::memory_order_acq_rel);
}

// Builds the next snapshot from the devices, the injected keys and the mouse part, then publishes
// it. Under the input lock, device keys, raw injected keys, modifiers and real gamepads read as
// released, while scripted keys and virtual gamepads still count. This has one writer thread,
// which is why the index can be read relaxed and the slots compared directly.
void input_gamepads_update(void)
{
    const uint32_t i = s_in.published.load(std::memory_order_relaxed) & 1;
    InputSnapshot &w = s_in.slot[1 - i];
    const int locked = input_locked();
    int nkeys = 0;
    const Uint8 *keys = SDL_WasInit(SDL_INIT_VIDEO) ? SDL_GetKeyboardState(&nkeys) : nullptr;
    for (int k = 0; k < INPUT_SNAPSHOT_KEYS; k++) {
        const int device = keys && k < nkeys && keys[k];
        const int down = (!locked && (device || s_in.inject_raw[k])) || s_in.inject_scripted[k];
        put(w.keys[k], (uint8_t)(down ? 1 : 0));
    }
    put(w.modifiers, locked || !keys ? 0u : (uint32_t)SDL_GetModState() & 0xFFFFu);
    InputMouse m;
    input_mouse_copy_part(&m);
    // On the legacy path the position and buttons come straight from SDL, replacing those of the
    // copied part; the mask keeps SDL's five mouse buttons. Width, height and the inside flag stay
    // as copied.
    if (input_legacy_enabled() && input_mouse_usable() && SDL_WasInit(SDL_INIT_VIDEO)) {
        int x = 0, y = 0;
        m.buttons = SDL_GetMouseState(&x, &y) & 0x1Fu;
        m.x = (float)x;
        m.y = (float)y;
    }
    put(w.mouse.x, m.x);
    put(w.mouse.y, m.y);
    put(w.mouse.width, m.width);
    put(w.mouse.height, m.height);
    put(w.mouse.buttons, m.buttons);
    put(w.mouse.inside, m.inside);
    SDL_GameController *slots[INPUT_PORTS];
    input_gamepad_open(slots);
    for (int p = 0; p < INPUT_PORTS; p++) {
        InputPadRecord &r = w.pads[p];
        SDL_GameController *gp = slots[p];
        // A real gamepad under the lock is shown as not connected, with buttons and axes at 0, and
        // not merely as idle.
        const int usable = gp && (!locked || pad_is_virtual(gp));
        for (int b = 0; b < INPUT_PAD_BUTTONS; b++)
            put(r.buttons[b], (uint8_t)(usable && b < SDL_CONTROLLER_BUTTON_MAX &&
                                                SDL_GameControllerGetButton(gp, (SDL_GameControllerButton)b)
                                            ? 1
                                            : 0));
        for (int a = 0; a < INPUT_PAD_AXES; a++)
            put(r.axes[a], (int16_t)(usable ? SDL_GameControllerGetAxis(gp, (SDL_GameControllerAxis)a) : 0));
        put(r.connected, (uint8_t)(usable ? 1 : 0));
    }
    // Only this thread writes the slots, so comparing them races with no reader.
    const int changed = memcmp(&w, &s_in.slot[i], sizeof w) != 0;
    s_in.published.store(1 - i, std::memory_order_release);
    // The stamp also moves for presses alone. A key tapped between two passes leaves both
    // snapshots equal, and a reader that watches the stamp would otherwise miss it. Levels and
    // presses together move it by one.
    if (publish_presses() + changed) s_in.stamp.fetch_add(1, std::memory_order_release);
}

uint32_t input_snapshot_stamp(void) { return s_in.stamp.load(std::memory_order_acquire); }

void input_set_frame(uint32_t frame) { s_in.frame.store(frame, std::memory_order_relaxed); }

// An injected key stays down until it is injected again with down at 0, and raw picks the table. A
// scancode out of range is ignored.
void input_inject_key(int sc, int down, int raw)
{
    if (sc < 1 || sc >= INPUT_SNAPSHOT_KEYS) return;
    (raw ? s_in.inject_raw : s_in.inject_scripted)[sc] = down ? 1 : 0;
}

// ---- the diagnostic sources ----

static int synth_on(void)
{
    const int on = env_switch_on(ENV_INPUT_SYNTH);
    if (on && !s_in.synth_logged) {
        s_in.synth_logged = 1;
        tindrel_logf(TD_LOG_INFO, TAG, "SYNTHETIC input source active — diagnostic only");
    }
    return on;
}

// Depends on the frame number alone, so runs can be compared. Eight frames go to each of seven
// buttons and eight to rest, a cycle of 64. At frame 20, k is 2: 0x8000 is cleared, giving buttons
// 0x7FFF, and the sticks read 98 and 158.
static PsxPadRecord synth_pattern(uint32_t f)
{
    static const uint16_t BITS[7] = {0x4000, 0x2000, 0x8000, 0x1000, 0x0010, 0x0040, 0x0008};
    PsxPadRecord r = RELEASED;
    const uint32_t k = (f >> 3) & 7u;
    if (k < 7) {
        r.buttons = (uint16_t)~BITS[k];
        r.sticks[2] = (uint8_t)(78 + f % 100);
        r.sticks[3] = (uint8_t)(178 - f % 100);
    }
    return r;
}

static void pulse_setup(void)
{
    if (s_in.pulse_read) return;
    s_in.pulse_read = 1;
    PulseSource &p = s_in.pulse;
    // A switch that is off, or a count of zero or less, leaves the source disabled without a log
    // line.
    p.count = env_switch_on(ENV_INPUT_PULSE) ? (int)env_switch_int(ENV_INPUT_PULSE, 0) : 0;
    if (p.count <= 0) {
        p.count = 0;
        return;
    }
    p.hold_us = (int)env_switch_int(ENV_INPUT_PULSE_HOLD_US, 20000);
    p.gap_us = (int)env_switch_int(ENV_INPUT_PULSE_GAP_US, 117000);
    p.bit = (uint16_t)env_switch_int(ENV_INPUT_PULSE_BIT, 0x0100);
    p.start_ns = -1;
    tindrel_logf(TD_LOG_INFO, TAG,
                 "timed pulse source: %d pulse(s), bit 0x%04X, hold %d us, gap %d us — diagnostic, "
                 "in-process only",
                 p.count, p.bit, p.hold_us, p.gap_us);
}

// Clears the pulse bit while a pulse is on.
static void pulse_apply(PsxPadRecord *port0, int64_t now_ns)
{
    pulse_setup();
    PulseSource &p = s_in.pulse;
    if (!p.count) return;
    if (p.start_ns < 0) p.start_ns = now_ns;
    for (int k = 0; k < p.count; k++) {
        // The offset depends on the pulse number alone, so it varies between pulses but repeats
        // from run to run. Pulse 0 gets 0 and pulse 1 gets 2654435761 % 16715111 = 13448223 ns;
        // with the default gap of 117000 us pulse 1 begins 130448223 ns after the first.
        const int64_t jitter = (int64_t)(((uint64_t)k * 2654435761u) % 4294967296u % 16715111u);
        const int64_t begin = p.start_ns + (int64_t)k * p.gap_us * 1000 + jitter;
        if (now_ns < begin) break;
        if (k >= p.begun) p.begun = k + 1;
        if (now_ns < begin + (int64_t)p.hold_us * 1000) port0->buttons &= (uint16_t)~p.bit;
    }
}

// ---- the pad sample ----

void input_sample_publish(const InputSample *sample)
{
    // Publishes under a sequence lock: the count goes odd, the words are stored, the count goes
    // even, for example 4, 5, 6. The release fence keeps a new word from being seen without the
    // odd count, and the final release store makes the words visible with the even one. The count
    // is loaded and stored in separate steps, so there must be a single publishing thread.
    const InputSample &s = *sample;
    const uint32_t seq = s_in.seq.load(std::memory_order_relaxed);
    s_in.seq.store(seq + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    for (int p = 0; p < INPUT_PORTS; p++) s_in.sample[p].store(pack(s.port[p]), std::memory_order_relaxed);
    s_in.sample[4].store((uint64_t)s.time_ns, std::memory_order_relaxed);
    s_in.seq.store(seq + 2, std::memory_order_release);
}

// Publishes an idle but valid port 1, while ports 2 to 4 stay zeroed, which marks them as having
// no pad.
void input_sample_publish_neutral(void)
{
    InputSample s = {};
    s.port[0] = RELEASED;
    s.port[0].valid = 1;
    s.time_ns = pacer_now_ns();
    input_sample_publish(&s);
}

// Returns the even sequence number of the sample copied to out, or 0 when nothing has been
// published yet or the attempts ran out. Callers have to test the result before they use out,
// which is left unwritten if the attempts ran out.
uint32_t input_sample_read(InputSample *out)
{
    for (int attempt = 0; attempt < READ_ATTEMPTS; attempt++) {
        if (attempt >= READ_SPIN_ATTEMPTS) std::this_thread::sleep_for(std::chrono::nanoseconds(1000));
        const uint32_t before = s_in.seq.load(std::memory_order_acquire);
        if (before & 1u) continue;
        uint64_t w[5];
        for (int i = 0; i < 5; i++) w[i] = s_in.sample[i].load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        // A count that moved means the words may mix two samples, so the copy is thrown away and
        // tried again. The fence above keeps the word loads from slipping past this check.
        if (s_in.seq.load(std::memory_order_relaxed) != before) continue;
        if (out) {
            for (int p = 0; p < INPUT_PORTS; p++) out->port[p] = unpack(w[p]);
            out->time_ns = (int64_t)w[4];
        }
        return before;
    }
    s_in.read_failures.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

uint32_t input_sample_read_failures(void) { return s_in.read_failures.load(std::memory_order_relaxed); }

// Without a sample the caller gets the released record with valid at 0, not a record of zeroes,
// whose clear bits would read as pressed buttons.
void input_sample_port0(PsxPadRecord *out)
{
    InputSample s;
    if (!out) return;
    *out = input_sample_read(&s) ? s.port[0] : RELEASED;
}

int64_t input_sample_time(void)
{
    InputSample s;
    return input_sample_read(&s) ? s.time_ns : 0;
}

// Forgets the taken keys the published snapshot shows released: 1 when one is still held.
// Pumping thread, after the snapshot of this pass.
static int taken_keys_held(void)
{
    int held = 0;
    for (int sc = 1; sc < INPUT_SNAPSHOT_KEYS; sc++) {
        if (!s_in.taken[sc]) continue;
        if (input_snap_key(sc)) held = 1;
        else s_in.taken[sc] = 0;
    }
    return held;
}

// The snapshot readers of the pad sampler (the user argument is unused).
static int sampler_key(void *, int sc) { return input_snap_key(sc) && !s_in.taken[sc]; }
static int sampler_button(void *, int slot, int b)
{
    return input_snap_connected(slot) && input_snap_button(slot, b);
}
static int sampler_axis(void *, int slot, int a)
{
    return input_snap_connected(slot) ? input_snap_axis(slot, a) : 0;
}
static const KeymapCustomReaders SAMPLER = {nullptr, sampler_axis, sampler_key, sampler_button};

// The key map over a port's standard decoding (slot 1..3 = ports 2..4).
static void apply_port_bindings(int slot, PsxPadRecord *r)
{
    const int first = KEYMAP_PAD1_FIRST + KEYMAP_PAD_ACTIONS * slot;
    int any = 0;
    for (int k = 0; k < KEYMAP_PAD_ACTIONS; k++) any |= keymap_source_count(first + k) > 0;
    // A port with no bindings keeps the standard decoding untouched.
    if (!any) return;
    for (int k = 0; k < 16; k++) {
        // An action without a source keeps its decoded bit. A bound one takes it over in both
        // directions: not held means released, even if the gamepad's standard button is down.
        if (!keymap_source_count(first + k)) continue;
        if (keymap_action_held_with(first + k, slot, &SAMPLER)) r->buttons &= (uint16_t)~ACTION_BIT[k];
        else r->buttons |= ACTION_BIT[k];
    }
    static const int AXIS_BYTE[4] = {2, 3, 0, 1}; // left_x, left_y, right_x, right_y
    for (int k = 0; k < 4; k++) {
        const int index = first + KEYMAP_PAD_LEFT_X + k;
        if (!keymap_source_count(index)) continue;
        const int v = keymap_action_value_with(index, slot, &SAMPLER);
        // Scales a signed axis value to the pad's byte: -32768 gives 0, 0 gives 128 and 32767
        // gives 127 + 128 = 255.
        r->sticks[AXIS_BYTE[k]] = (uint8_t)((v / 256 + 128) & 0xFF);
    }
    // The stick keys come after the axes and override them. If opposite keys are held together the
    // later line wins, so right beats left and down beats up.
    if (keymap_action_held_with(first + KEYMAP_PAD_STICK_LEFT, slot, &SAMPLER)) r->sticks[2] = 0;
    if (keymap_action_held_with(first + KEYMAP_PAD_STICK_RIGHT, slot, &SAMPLER)) r->sticks[2] = 0xFF;
    if (keymap_action_held_with(first + KEYMAP_PAD_STICK_UP, slot, &SAMPLER)) r->sticks[3] = 0;
    if (keymap_action_held_with(first + KEYMAP_PAD_STICK_DOWN, slot, &SAMPLER)) r->sticks[3] = 0xFF;
}

// Port 1's keys count while RefCore lets the keyboard drive its port 0 (its F4 debug key).
static int port1_key(void *, int sc) { return (RefX_GetKeyboardPortMode() & 1) && input_snap_key(sc); }
static const KeymapCustomReaders PORT1 = {nullptr, sampler_axis, port1_key, sampler_button};

// Port 1 beyond RefCore's maps, which hold one key and one gamepad input per button: every
// source of a button action presses it, every stick key forces its byte (the player 1 gamepad
// is player slot 0). Only presses are added, so what RefCore decoded stays.
static void apply_port1_sources(PsxPadRecord *r, const KeymapCustomReaders *readers)
{
    const int first = KEYMAP_PAD1_FIRST;
    for (int k = 0; k < 16; k++)
        if (keymap_action_held_with(first + k, 0, readers)) r->buttons &= (uint16_t)~ACTION_BIT[k];
    if (keymap_action_held_with(first + KEYMAP_PAD_STICK_LEFT, 0, readers)) r->sticks[2] = 0;
    if (keymap_action_held_with(first + KEYMAP_PAD_STICK_RIGHT, 0, readers)) r->sticks[2] = 0xFF;
    if (keymap_action_held_with(first + KEYMAP_PAD_STICK_UP, 0, readers)) r->sticks[3] = 0;
    if (keymap_action_held_with(first + KEYMAP_PAD_STICK_DOWN, 0, readers)) r->sticks[3] = 0xFF;
}

// While the free camera or the camera lock flies, the keys bound to its actions (rise on Space,
// descend on Left Shift, WASD, the arrows, the speed keys) move the camera and press nothing on
// port 1.
static int flight_key(int sc)
{
    const KeymapAction *a = keymap_actions();
    for (int i = 0; i < KEYMAP_HOST_ACTIONS; i++)
        if (keymap_kind_group(a[i].kind) == KEYMAP_GROUP_FREECAM && keymap_action_has_key(i, sc))
            return 1;
    return 0;
}
// Port 1's keys but the taken ones, and while flying those of the camera's actions.
static int port1_key_free(void *, int sc)
{
    if (!port1_key(nullptr, sc) || s_in.taken[sc]) return 0;
    // The search through the key map is made only for a held key while the camera flies.
    return !s_in.flight.load(std::memory_order_relaxed) || !flight_key(sc);
}
static const KeymapCustomReaders PORT1_FREE = {nullptr, sampler_axis, port1_key_free,
                                               sampler_button};

void input_set_flight(int on) { s_in.flight.store(on ? 1 : 0, std::memory_order_relaxed); }

// Decodes one sample and publishes it. Port 1 takes the first source that applies: the synthetic
// pattern, a virtual gamepad under the lock, gamepad plus filtered keys while flying or with a key
// taken, or RefCore's full decoding. With Alt held and no lock, port 1 rests, whereas ports 2 to 4
// are decoded as usual.
void input_update(int alt_held)
{
    const uint32_t frame = s_in.frame.load(std::memory_order_relaxed);
    input_vpad_drive(frame);
    const int locked = input_locked();
    // Done before the source is chosen, so a taken key let go under the lock or during the
    // synthetic pattern is forgotten as well.
    const int taken = taken_keys_held();
    InputSample s = {};
    PsxPadRecord &p0 = s.port[0];
    p0 = RELEASED;
    uint16_t buttons = BUTTONS_RELEASED;
    uint32_t sticks = 0x80808080u;
    if (synth_on()) {
        p0 = synth_pattern(frame);
    } else if (locked) {
        SDL_GameController *gp = RefX_Pad_GetGamepad(0);
        if (pad_is_virtual(gp)) {
            RefX_Pad_ReadGamepad(gp, &buttons, &sticks);
            p0.buttons = buttons;
            set_sticks(&p0, sticks);
        }
    } else if (!alt_held && (s_in.flight.load(std::memory_order_relaxed) || taken)) {
        // The gamepad alone, then every key source but the taken keys and the camera's.
        RefX_Pad_ReadGamepad(RefX_Pad_GetGamepad(0), &buttons, &sticks);
        p0.buttons = buttons;
        set_sticks(&p0, sticks);
        apply_port1_sources(&p0, &PORT1_FREE);
    } else if (!alt_held) {
        RefX_Pad_ReadPort0(&buttons, &sticks);
        p0.buttons = buttons;
        set_sticks(&p0, sticks);
        apply_port1_sources(&p0, &PORT1);
    }
    // Valid even when port 1 is idle because of the lock or Alt. input_sample_latch ignores an
    // invalid port 1 and keeps its previous sample, so a button held when the lock came on would
    // stay pressed in the game.
    p0.valid = 1;
    const int64_t now = pacer_now_ns();
    pulse_apply(&p0, now);

    // Called for its effect on slot_pad, so that the loop below does not use a handle that has
    // since been closed.
    input_gamepad_open(nullptr);
    for (int slot = 1; slot < INPUT_PORTS; slot++) {
        SDL_GameController *gp = s_in.slot_pad[slot];
        PsxPadRecord &r = s.port[slot];
        if (!gp || (locked && !pad_is_virtual(gp))) {
            // A zeroed record has valid at 0, which tells the game's side that the port has no
            // pad, as opposed to an idle one.
            memset(&r, 0, sizeof r);
            s_in.player_id[slot].store(0, std::memory_order_relaxed);
            continue;
        }
        r = RELEASED;
        RefX_Pad_ReadGamepad(gp, &buttons, &sticks);
        r.buttons = buttons;
        set_sticks(&r, sticks);
        apply_port_bindings(slot, &r);
        r.valid = 1;
        s_in.player_id[slot].store(pad_id(gp), std::memory_order_relaxed);
    }
    s.time_ns = now;
    input_sample_publish(&s);

    const uint64_t word = pack(p0);
    // The first sample has nothing before it to differ from and notes no edge. After that the
    // exclusive or names the changed buttons: 0xFFFF to 0xBFFF gives 0x4000. The sequence number
    // is read after publishing, so it is the one the simulation will latch.
    if (s_in.published_once && word != s_in.last_port0) {
        const PsxPadRecord last = unpack(s_in.last_port0);
        pace_note_input_edge(now, s_in.seq.load(std::memory_order_relaxed), p0.buttons,
                             (uint16_t)(p0.buttons ^ last.buttons),
                             memcmp(p0.sticks, last.sticks, 4) != 0);
    }
    s_in.last_port0 = word;
    s_in.published_once = 1;
}

// ---- the latch (simulation thread) ----

static void put_override(const PsxPadRecord &r)
{
    g_RefX_PadOverrideButtons = r.buttons;
    memcpy(&g_RefX_PadOverrideAnalog, r.sticks, 4);
    g_RefX_PadOverride = 1;
}

// Fixes the input for one simulation pass. With clear or neutral input the latched sample is
// dropped for all four ports and port 0 gets the forced record or rest. Otherwise the newest
// sample is taken, and if none can be read the earlier one stays in force.
void input_sample_latch(int clear, uint32_t frame)
{
    s_in.frame.store(frame, std::memory_order_relaxed);
    s_latch.decided = 1;
    const int forced = s_pad0.forced;
    clear |= s_pad0.neutral;
    // Both flags last for one pass, so a movie has to set its row again before each latch.
    s_pad0.forced = s_pad0.neutral = 0;
    if (clear) {
        s_latch.valid = 0;
        for (PsxPadRecord &r : s_latch.port) memset(&r, 0, sizeof r);
        put_override(forced ? s_pad0.rec : RELEASED);
        return;
    }
    InputSample s;
    const uint32_t seq = input_sample_read(&s);
    if (seq && s.port[0].valid) {
        s_latch.seq = seq;
        memcpy(s_latch.port, s.port, sizeof s_latch.port);
        s_latch.time_ns = s.time_ns;
        s_latch.valid = 1;
        // A forced record stays in s_pad0, so input_pad0_latch reports what the game was given.
        // The sample is still latched beside it and goes on serving ports 2 to 4.
        if (!forced) {
            s_pad0.rec = s.port[0];
            s_pad0.rec.valid = 1;
        }
    }
    if (forced || s_latch.valid) put_override(forced ? s_pad0.rec : s_latch.port[0]);
}

// Has to run before the latch of the pass it is meant for. Null sticks leave both sticks centred.
void input_pad0_latch_set(uint16_t buttons, const uint8_t *sticks)
{
    s_pad0.rec = RELEASED;
    s_pad0.rec.buttons = buttons;
    if (sticks) memcpy(s_pad0.rec.sticks, sticks, 4);
    s_pad0.rec.valid = 1;
    s_pad0.forced = 1;
}

void input_pad0_latch_neutral(void)
{
    s_pad0.rec = RELEASED;
    s_pad0.rec.valid = 1;
    // Setting neutral as well as forced makes the latch drop the sample, so ports 2 to 4 go empty
    // too; input_pad0_latch_set replaces port 0 alone.
    s_pad0.forced = s_pad0.neutral = 1;
}

void input_pad0_latch_invalidate(void)
{
    s_pad0.rec = RELEASED;
    s_pad0.forced = s_pad0.neutral = 0;
}

int input_pad0_latch(PsxPadRecord *out)
{
    if (out) *out = s_pad0.rec;
    return s_pad0.rec.valid;
}

void input_pad0_latch_apply(void)
{
    // Puts the record in force at once, outside a latch, and runs RefCore's pad update right after
    // it.
    put_override(s_pad0.rec);
    RefX_Pad_Update();
}

int input_port0_polled(void) { return RefX_Pad_IsActive(); }

void input_port0_readback(PsxPadRecord *out)
{
    if (!out) return;
    *out = RELEASED;
    const int buttons = RefX_Pad_GetButtons();
    // A negative button word means there is no reading, and the caller keeps the released record
    // with valid at 0.
    if (buttons < 0) return;
    out->buttons = (uint16_t)buttons;
    RefX_Pad_GetAnalog(out->sticks);
    out->valid = 1;
}

int input_latch_decision_take(void)
{
    const int d = s_latch.decided;
    s_latch.decided = 0;
    return d;
}

// Ports count from 0. A bad port, or no latched sample, gives a zeroed record whose clear button
// bits would read as everything pressed, so the return value must be checked first.
int input_latched_port(int port, PsxPadRecord *out)
{
    if (port < 0 || port >= INPUT_PORTS) {
        if (out) memset(out, 0, sizeof *out);
        return 0;
    }
    const PsxPadRecord r = s_latch.valid ? s_latch.port[port] : PsxPadRecord{};
    if (out) *out = r;
    return r.valid;
}
// The -1 cannot be mistaken for a button word, which lies between 0 and 65535.
int32_t input_latched_buttons(void) { return s_latch.valid ? s_latch.port[0].buttons : -1; }
uint32_t input_latched_seq(void) { return s_latch.seq; }
int64_t input_latched_time(void) { return s_latch.time_ns; }

void input_parity_check(uint32_t frame)
{
    Parity &p = s_latch.parity;
    if (!env_switch_on(ENV_INPUT_PARITY)) return;
    if (!p.logged) {
        p.logged = 1;
        p.armed = 1;
        tindrel_logf(TD_LOG_INFO, TAG, "parity instrument armed (pad buffer vs live decode)");
    }
    // Frames that RefCore did not poll, or that have no latched sample, are left out of the
    // counts.
    if (!RefX_Pad_IsActive() || !s_latch.valid) return;
    p.frames++;
    const PsxPadRecord &live = s_latch.port[0];
    // The first counted frame has no earlier sequence number to compare with.
    if (p.frames > 1 && s_latch.seq == p.last_seq) {
        if (p.stale++ < PARITY_WARN_MAX)
            tindrel_logf(TD_LOG_WARN, TAG,
                         "parity STALE: latched sample seq %u again — the producer published "
                         "nothing new since the last tick",
                         s_latch.seq);
    }
    p.last_seq = s_latch.seq;
    int engaged = live.buttons != BUTTONS_RELEASED;
    // One step either side of 128 still counts as centred: 127 to 129 is rest, 130 is input.
    for (int i = 0; i < 4; i++) engaged |= abs((int)live.sticks[i] - 128) > 1;
    if (engaged) p.engaged++;
    const int buttons = RefX_Pad_GetButtons();
    uint8_t sticks[4];
    RefX_Pad_GetAnalog(sticks);
    if (buttons == live.buttons && memcmp(sticks, live.sticks, 4) == 0) return;
    // The counter goes on after the sixteenth warning, so the final report has the full number
    // while the log stays short.
    if (p.mismatches++ < PARITY_WARN_MAX)
        tindrel_logf(TD_LOG_WARN, TAG,
                     "parity MISMATCH: f=%u pad=0x%04X [%u %u %u %u] live=0x%04X [%u %u %u %u]", frame,
                     (unsigned)(buttons & 0xFFFF), sticks[0], sticks[1], sticks[2], sticks[3],
                     live.buttons, live.sticks[0], live.sticks[1], live.sticks[2], live.sticks[3]);
}

void input_parity_report(void)
{
    const Parity &p = s_latch.parity;
    if (!p.armed) return;
    // Tested ahead of the verdicts, because two released pads agree however the input was decoded.
    if (p.engaged == 0)
        tindrel_logf(TD_LOG_WARN, TAG,
                     "parity VACUOUS: %u host-owned frames, 0 carried input — nothing was pressed, "
                     "so this run proves nothing",
                     p.frames);
    else if (p.mismatches)
        tindrel_logf(TD_LOG_ERROR, TAG, "parity FAIL: %u mismatches over %u frames (%u engaged)",
                     p.mismatches, p.frames, p.engaged);
    else {
        // A tick may latch the same sample twice when VBLs run back to back (the fast boot, a
        // caught-up stall); that is reported beside the verdict, not instead of it.
        if (p.stale)
            tindrel_logf(TD_LOG_WARN, TAG,
                         "parity: %u tick(s) latched a sample the producer had not refreshed", p.stale);
        tindrel_logf(TD_LOG_INFO, TAG, "parity PASS: %u frames, %u engaged, 0 mismatches", p.frames,
                     p.engaged);
    }
}

// ---- the input lock ----

void input_set_lock(int on)
{
    s_in.lock.store(on ? 1 : 0, std::memory_order_relaxed);
    if (on)
        tindrel_logf(TD_LOG_INFO, TAG,
                     "input lock on: keyboard, mouse and gamepad devices are ignored");
}
int input_locked(void) { return s_in.lock.load(std::memory_order_relaxed); }
uint32_t input_lock_dropped(void) { return s_in.dropped.load(std::memory_order_relaxed); }

// Returns 1 when the event is to be dropped. Keyboard, text, touch and file-drop events go under
// the lock whatever their origin; mouse and gamepad events are judged by their device. Types not
// listed pass, so window, quit and device-added events still arrive.
int input_lock_filter(const SDL_Event *ev)
{
    if (!ev || !input_locked()) return 0;
    int drop = 0;
    switch (ev->type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP:
    case SDL_TEXTEDITING:
    case SDL_TEXTINPUT:
    case SDL_TEXTEDITING_EXT:
    case SDL_FINGERDOWN:
    case SDL_FINGERUP:
    case SDL_FINGERMOTION:
    case SDL_DROPFILE:
    case SDL_DROPTEXT:
    case SDL_DROPBEGIN:
    case SDL_DROPCOMPLETE:
        drop = 1;
        break;
    // The script's mouse events carry the injection marker as their device.
    case SDL_MOUSEMOTION: drop = ev->motion.which != INPUT_MOUSE_INJECT_MARKER; break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: drop = ev->button.which != INPUT_MOUSE_INJECT_MARKER; break;
    case SDL_MOUSEWHEEL: drop = ev->wheel.which != INPUT_MOUSE_INJECT_MARKER; break;
    case SDL_JOYAXISMOTION: drop = !is_virtual_id(ev->jaxis.which); break;
    case SDL_JOYBALLMOTION: drop = !is_virtual_id(ev->jball.which); break;
    case SDL_JOYHATMOTION: drop = !is_virtual_id(ev->jhat.which); break;
    case SDL_JOYBUTTONDOWN:
    case SDL_JOYBUTTONUP: drop = !is_virtual_id(ev->jbutton.which); break;
    case SDL_CONTROLLERAXISMOTION: drop = !is_virtual_id(ev->caxis.which); break;
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP: drop = !is_virtual_id(ev->cbutton.which); break;
    case SDL_CONTROLLERTOUCHPADDOWN:
    case SDL_CONTROLLERTOUCHPADMOTION:
    case SDL_CONTROLLERTOUCHPADUP: drop = !is_virtual_id(ev->ctouchpad.which); break;
    case SDL_CONTROLLERSENSORUPDATE: drop = !is_virtual_id(ev->csensor.which); break;
    default: break;
    }
    if (drop) s_in.dropped.fetch_add(1, std::memory_order_relaxed);
    return drop;
}

// ---- tests ----

void input_reset(void)
{
    // The handles are closed before the table is emptied, as their pointers are lost afterwards.
    // This resets state used by both threads and must not run while either is at work.
    for (OwnPad &o : s_in.own)
        if (o.pad) SDL_GameControllerClose(o.pad);
    for (OwnPad &o : s_in.own) o = OwnPad{};
    memset(s_in.slot, 0, sizeof s_in.slot);
    memset(s_in.slot_pad, 0, sizeof s_in.slot_pad);
    s_in.published.store(0);
    s_in.stamp.fetch_add(1); // a stamp the key map holds never names the emptied slots
    s_in.seq.store(0);
    for (auto &w : s_in.sample) w.store(0);
    for (auto &id : s_in.player_id) id.store(0);
    s_in.lock.store(0);
    s_in.dropped.store(0);
    s_in.read_failures.store(0);
    s_in.frame.store(0);
    s_in.last_port0 = 0;
    s_in.published_once = 0;
    s_in.synth_logged = 0;
    s_in.pulse = PulseSource{};
    // With the read flags cleared, the pulse and legacy switches are looked up again at their next
    // use, so a test can run with other settings.
    s_in.pulse_read = 0;
    s_in.legacy_read = s_in.legacy = 0;
    memset(s_in.inject_raw, 0, sizeof s_in.inject_raw);
    memset(s_in.inject_scripted, 0, sizeof s_in.inject_scripted);
    memset(s_in.presses_pumped, 0, sizeof s_in.presses_pumped);
    for (auto &n : s_in.presses) n.store(0);
    s_in.alt_enter_pumped = 0;
    s_in.alt_enter.store(0);
    s_in.flight.store(0);
    // Also empties the parity counters, so the next report covers the new run alone.
    s_latch = Latch{};
    input_pad0_latch_invalidate();
}
