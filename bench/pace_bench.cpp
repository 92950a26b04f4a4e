// bench/pace_bench.cpp: pace_note_vbl with the log open (records written to /dev/null) against
// an uncontended SDL mutex lock and unlock around a 64-byte copy, in the same run; goal: at most
// 2x.
#include "core/host/base/log.h"
#include "core/host/base/pace.h"
#include "core/host/base/pacer.h"
#include <SDL.h>
#include <chrono>
#include <cstdio>
#include <cstring>

// Each round times the two loops back to back, and each side keeps its lowest time per call, so a
// disturbed round does not set the figure. The verdict is only printed: exit code 1 means setup
// failed, while a missed goal still exits 0.
static const int NOTES = 2000000, ROUNDS = 5;

static double ns_per(std::chrono::steady_clock::time_point t, int n)
{
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t).count() / n;
}

int main()
{
    tindrel_log_configure(TD_LOG_PLAIN, "*:warn");
    if (pace_log_open("/dev/null", "bench=1\n") != 0) return 1;
    SDL_mutex *m = SDL_CreateMutex();
    if (!m) return 1;
    static PaceRecord src, dst;
    const int64_t t0 = pacer_now_ns();
    double best_note = 1e18, best_ref = 1e18;
    for (int round = 0; round < ROUNDS; round++) {
        auto t = std::chrono::steady_clock::now();
        for (int i = 0; i < NOTES; i++) {
            // The cast keeps the product in 64 bits: the step is about 16.7 ms in nanoseconds, and
            // from i = 129 (2,156,249,319) it would overflow a 32-bit int.
            const int64_t start = t0 + (int64_t)i * 16715111;
            pace_note_vbl((uint32_t)i, 0, 0, start - 1000, start - 5000000, start, start + 900000,
                          (uint64_t)i, 0xffff);
        }
        const double note = ns_per(t, NOTES);
        t = std::chrono::steady_clock::now();
        for (int i = 0; i < NOTES; i++) {
            src.u32 = (uint32_t)i;
            SDL_LockMutex(m);
            memcpy(&dst, &src, sizeof dst);
            SDL_UnlockMutex(m);
            // Makes the compiler assume memory is read here, so the copy into dst, which nothing
            // reads, is not optimised away.
            __asm__ volatile("" ::: "memory");
        }
        const double ref = ns_per(t, NOTES);
        if (note < best_note) best_note = note;
        if (ref < best_ref) best_ref = ref;
    }
    pace_log_close();
    SDL_DestroyMutex(m);
    // Below 1 the note is cheaper: 30 ns against 20 ns gives 1.50, and exactly 2.0 still passes.
    const double ratio = best_note / best_ref;
    printf("pace_note_vbl (log open): %.1f ns; SDL mutex round + 64-byte copy: %.1f ns; ratio "
           "%.2fx (goal <= 2x) %s\n",
           best_note, best_ref, ratio, ratio <= 2.0 ? "OK" : "OVER");
    return 0;
}
