// core/host/base/host_flags.cpp: see host_flags.h.
#include "core/host/base/host_flags.h"
#include <atomic>

static std::atomic<int> s_speculating{0};

int host_speculating(void) { return s_speculating.load(std::memory_order_acquire); }
void host_set_speculating(int on) { s_speculating.store(on ? 1 : 0, std::memory_order_release); }

static std::atomic<int> s_replay_shown{0};

void host_set_replay_shown(int on) { s_replay_shown.store(on ? 1 : 0, std::memory_order_release); }
int host_picture_speculative(void)
{
    return host_speculating() && !s_replay_shown.load(std::memory_order_acquire);
}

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
