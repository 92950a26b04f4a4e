// core/host/base/pacer.cpp: the pacer clock on CLOCK_MONOTONIC, absolute clock_nanosleep waits
// and the virtual clock.
#include "core/host/base/pacer.h"
#include "core/host/base/env_switches.h"
#include "core/platform/clock.h"
#include <atomic>
#include <cerrno>
#include <cstdlib>

// Keeps one clock for all callers in shared atomics, with no lock. The entries that read the time
// or the slack first make sure the state is initialised; those that need the time then branch on
// the virtual flag. Real readings pass through a shared clamp, while virtual time is a stored
// number that sleeps push forward.
static const int64_t DEFAULT_SLACK_NS = 2500000;

// Plain shared values read by every thread: a reader may see a slightly older maximum, never
// a value below one it returned itself.
struct Pacer {
    std::atomic<int> initialised;
    std::atomic<int64_t> slack_ns;
    std::atomic<int64_t> last_real_ns; // the monotonic clamp
    std::atomic<int> is_virtual;
    std::atomic<int64_t> virtual_ns;
    std::atomic<void (*)(int64_t)> virtual_hook;
};
static Pacer s_pacer;

static int64_t read_slack_ns(void)
{
    // INT64_MIN stands for a switch that is not set. A value of 1500 gives 1,500,000 ns; -5 gives
    // 0, and the OS wait then aims at the target itself.
    const int64_t us = env_switch_int(ENV_PACER_SLACK_US, INT64_MIN);
    if (us == INT64_MIN) return DEFAULT_SLACK_NS;
    if (us <= 0) return 0;
    return us * 1000;
}

void pacer_clock_init(void)
{
    s_pacer.slack_ns.store(read_slack_ns(), std::memory_order_relaxed);
    // Stored last with release, so a thread that sees the flag in ensure_init also sees the slack.
    s_pacer.initialised.store(1, std::memory_order_release);
}

static inline void ensure_init(void)
{
    if (!s_pacer.initialised.load(std::memory_order_acquire)) pacer_clock_init();
}

// The clamp in last_real_ns is kept, so time does not step back across a new initialisation.
void pacer_clock_shutdown(void) { s_pacer.initialised.store(0, std::memory_order_release); }

static int64_t real_now_ns(void)
{
    const int64_t now = plat_now_ns();
    int64_t last = s_pacer.last_real_ns.load(std::memory_order_relaxed);
    // A failed exchange reloads last. With now 100 and last 90, another thread may publish 105
    // first: the loop ends and 105 is returned, not 100.
    while (now > last) {
        if (s_pacer.last_real_ns.compare_exchange_weak(last, now, std::memory_order_relaxed))
            return now;
    }
    return last;
}

int64_t pacer_now_ns(void)
{
    ensure_init();
    if (s_pacer.is_virtual.load(std::memory_order_acquire))
        return s_pacer.virtual_ns.load(std::memory_order_relaxed);
    return real_now_ns();
}

int64_t pacer_slack_ns(void)
{
    ensure_init();
    return s_pacer.slack_ns.load(std::memory_order_relaxed);
}

void pacer_set_virtual(int64_t start_ns)
{
    ensure_init();
    // The start time goes in before the flag, so a reader that sees virtual mode also finds its
    // time.
    s_pacer.virtual_ns.store(start_ns > 0 ? start_ns : 1000000000, std::memory_order_relaxed);
    s_pacer.is_virtual.store(1, std::memory_order_release);
}

void pacer_set_virtual_sleep_hook(void (*fn)(int64_t target_ns))
{
    s_pacer.virtual_hook.store(fn, std::memory_order_release);
}

int pacer_is_virtual(void) { return s_pacer.is_virtual.load(std::memory_order_acquire); }

void pacer_sleep_until(int64_t target_ns)
{
    ensure_init();
    if (s_pacer.is_virtual.load(std::memory_order_acquire)) {
        void (*hook)(int64_t) = s_pacer.virtual_hook.load(std::memory_order_acquire);
        // The hook may move the virtual time itself, so it is read again afterwards; the exchange
        // loop then only raises it.
        if (hook && target_ns > s_pacer.virtual_ns.load(std::memory_order_relaxed)) hook(target_ns);
        int64_t v = s_pacer.virtual_ns.load(std::memory_order_relaxed);
        while (target_ns > v &&
               !s_pacer.virtual_ns.compare_exchange_weak(v, target_ns, std::memory_order_relaxed)) {
        }
        return;
    }
    const int64_t now = real_now_ns();
    if (now >= target_ns) return;
    const int64_t slack = s_pacer.slack_ns.load(std::memory_order_relaxed);
    // With the target 10 ms away and a slack of 2.5 ms, the OS wait covers about 7.5 ms and the
    // loop below spins for the rest. A target within the slack is reached by spinning alone.
    if (target_ns - now > slack) plat_sleep_until_ns(target_ns - slack);
    while (pacer_now_ns() < target_ns) __builtin_ia32_pause();
}
