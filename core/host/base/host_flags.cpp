// core/host/base/host_flags.cpp: see host_flags.h.
#include "core/host/base/host_flags.h"
#include <atomic>

// Publishes the frame loop's state as separate atomics, so readers need no lock. Setters store
// with release and getters load with acquire, so a reader that sees a new value also sees what the
// setting thread wrote before it. Some answers are derived from these flags on each call rather
// than stored.
static std::atomic<int> s_speculating{0};

int host_speculating(void) { return s_speculating.load(std::memory_order_acquire); }
void host_set_speculating(int on) { s_speculating.store(on ? 1 : 0, std::memory_order_release); }

static std::atomic<int> s_replay_shown{0};

void host_set_replay_shown(int on) { s_replay_shown.store(on ? 1 : 0, std::memory_order_release); }
int host_picture_speculative(void)
{
    // While a rewind replays the frame it shows, both flags are 1 and the result is 0, though
    // speculation is still on.
    return host_speculating() && !s_replay_shown.load(std::memory_order_acquire);
}

// The first holds the current number or 0; the second counts raises and is untouched by lowering,
// so numbers continue across gaps.
static std::atomic<uint32_t> s_led_picture{0}, s_led_pictures{0};

uint32_t host_led_picture(void) { return s_led_picture.load(std::memory_order_acquire); }
void host_set_led_picture(int on)
{
    // Never 0 while raised, also when the count wraps.
    const uint32_t n = on ? (s_led_pictures.fetch_add(1, std::memory_order_acq_rel) & 0x7FFFFFFFu) + 1 : 0;
    // A masked count of 0x7FFFFFFF stores 0x80000000, and the next raise stores 1.
    s_led_picture.store(n, std::memory_order_release);
}
int host_frame_captured(void) { return !host_picture_speculative() || host_led_picture() != 0; }

static std::atomic<int64_t> s_tick_capture_ns{0};

int64_t host_tick_capture_ns(void) { return s_tick_capture_ns.load(std::memory_order_acquire); }
void host_set_tick_capture_ns(int64_t ns) { s_tick_capture_ns.store(ns, std::memory_order_release); }

static std::atomic<int> s_in_between{0};

int host_in_between_present(void) { return s_in_between.load(std::memory_order_acquire); }
void host_set_in_between_present(int on) { s_in_between.store(on ? 1 : 0, std::memory_order_release); }
int host_canon_present(void) { return !host_in_between_present(); }

static std::atomic<int> s_ra_rebase{0};
int host_ra_rebase_present(void) { return s_ra_rebase.load(std::memory_order_acquire); }
void host_set_ra_rebase_present(int on) { s_ra_rebase.store(on ? 1 : 0, std::memory_order_release); }
