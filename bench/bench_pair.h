// bench/bench_pair.h: the timing the benches that compare two sides share.
#pragma once
#include <chrono>
#include <functional>

// Best of seven rounds, seconds per call; the two sides alternate round by round, so a busy
// machine slows both alike.
inline void bench_best_pair(int reps, const std::function<void()> &a, const std::function<void()> &b,
                            double *best_a, double *best_b)
{
    *best_a = *best_b = 1e30;
    for (int round = 0; round < 7; round++)
        for (int side = 0; side < 2; side++) {
            const auto t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < reps; i++) (side ? b : a)();
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / reps;
            double *best = side ? best_b : best_a;
            if (s < *best) *best = s;
        }
}
