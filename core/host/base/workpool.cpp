// core/host/base/workpool.cpp: the worker pool on SDL threads, semaphores and atomics.
#include "core/host/base/workpool.h"
#include "core/host/base/crash_stack.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include "core/platform/clock.h"
#include <SDL.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

static const char TAG[] = "workpool";
enum { POOL_MAX = 8, SELFTEST_REPS = 200 };

// requested is written at start-up before any loop; effective is set once by the first
// count query and lowered only under busy; the job fields are written by the loop's caller
// before it posts the start semaphores and read by the workers after they wake.
struct WorkPool {
    int requested;
    SDL_atomic_t effective; // 0 until computed
    int threads_started;
    SDL_sem *start[POOL_MAX];
    SDL_sem *done;
    WorkpoolItemFn fn;
    void *user;
    int count;
    SDL_atomic_t next;
    SDL_atomic_t busy;       // 1 while a loop owns the job fields
    SDL_atomic_t warned;
    int selftest;            // 0 not yet looked at, 1 looked at
};
static WorkPool s_pool;

// The worker index the calling thread runs items as, and whether it is inside an item.
static thread_local int tl_worker;
static thread_local int tl_in_item;

int workpool_count_for(int requested, int logical_cpus)
{
    if (requested > 0) return requested > POOL_MAX ? POOL_MAX : requested;
    if (logical_cpus < 2) return 1;
    const int half = logical_cpus / 2;
    return half > POOL_MAX ? POOL_MAX : half;
}

void workpool_set_workers(int count) { s_pool.requested = count; }

int workpool_worker_count(void)
{
    const int have = SDL_AtomicGet(&s_pool.effective);
    if (have) return have;
    SDL_AtomicCAS(&s_pool.effective, 0, workpool_count_for(s_pool.requested, SDL_GetCPUCount()));
    return SDL_AtomicGet(&s_pool.effective);
}

static void run_items(int worker)
{
    const WorkpoolItemFn fn = s_pool.fn;
    void *const user = s_pool.user;
    const int count = s_pool.count;
    tl_in_item = 1;
    for (;;) {
        const int item = SDL_AtomicAdd(&s_pool.next, 1);
        if (item >= count) break;
        fn(item, worker, user);
    }
    tl_in_item = 0;
}

static int worker_main(void *arg)
{
    crash_thread_init();
    const int worker = (int)(intptr_t)arg;
    tl_worker = worker;
    for (;;) {
        SDL_SemWait(s_pool.start[worker]);
        run_items(worker);
        SDL_SemPost(s_pool.done);
    }
    return 0;
}

// Under busy. A thread that cannot be started ends the pool at its index.
static void start_threads(void)
{
    if (s_pool.threads_started) return;
    s_pool.threads_started = 1;
    int eff = SDL_AtomicGet(&s_pool.effective);
    if (eff <= 1) return;
    s_pool.done = SDL_CreateSemaphore(0);
    if (!s_pool.done) {
        tindrel_logf(TD_LOG_WARN, TAG, "SDL_CreateSemaphore failed: %s; running serially",
                     SDL_GetError());
        SDL_AtomicSet(&s_pool.effective, 1);
        return;
    }
    for (int w = 1; w < eff; w++) {
        char name[32];
        snprintf(name, sizeof name, "tindrel-extract%d", w);
        s_pool.start[w] = SDL_CreateSemaphore(0);
        SDL_Thread *t = s_pool.start[w]
                            ? SDL_CreateThread(worker_main, name, (void *)(intptr_t)w)
                            : nullptr;
        if (!t) {
            tindrel_logf(TD_LOG_WARN, TAG, "cannot start %s: %s; %d worker(s)", name,
                         SDL_GetError(), w);
            if (s_pool.start[w]) SDL_DestroySemaphore(s_pool.start[w]);
            s_pool.start[w] = nullptr;
            SDL_AtomicSet(&s_pool.effective, w);
            return;
        }
        SDL_DetachThread(t);
    }
}

// Under busy: publishes the job, wakes n_signal pool threads, works as worker 0, then waits
// for exactly the threads it woke.
static void run_parallel(int count, WorkpoolItemFn fn, void *user, int n_signal)
{
    s_pool.fn = fn;
    s_pool.user = user;
    s_pool.count = count;
    SDL_AtomicSet(&s_pool.next, 0);
    for (int w = 1; w <= n_signal; w++) SDL_SemPost(s_pool.start[w]);
    run_items(0);
    for (int w = 1; w <= n_signal; w++) SDL_SemWait(s_pool.done);
}

static void empty_item(int, int, void *) {}

static void selftest_once(void)
{
    if (s_pool.selftest) return;
    s_pool.selftest = 1;
    if (!env_switch_on(ENV_WORKPOOL_SELFTEST)) return;
    const int eff = SDL_AtomicGet(&s_pool.effective);
    if (eff <= 1) return;
    SDL_Log("[workpool] selftest: %d worker(s), %d reps, empty items", eff, SELFTEST_REPS);
    static const int counts[] = {1, 2, 8, 32, 128, 512};
    for (int items : counts) {
        double sum_us = 0, best_us = 1e300;
        for (int r = 0; r < SELFTEST_REPS; r++) {
            const int64_t t0 = plat_now_ns();
            run_parallel(items, empty_item, nullptr, eff - 1);
            const double us = (double)(plat_now_ns() - t0) / 1000.0;
            sum_us += us;
            if (us < best_us) best_us = us;
        }
        SDL_Log("[workpool]   items=%-4d mean %7.2f us   best %7.2f us", items,
                sum_us / (double)SELFTEST_REPS, best_us);
    }
}

static void run_inline(int count, WorkpoolItemFn fn, void *user, int worker)
{
    const int was_in_item = tl_in_item;
    tl_in_item = 1;
    for (int i = 0; i < count; i++) fn(i, worker, user);
    tl_in_item = was_in_item;
}

void workpool_parallel_for(int count, WorkpoolItemFn fn, void *user)
{
    if (count <= 0 || !fn) return;
    workpool_worker_count();
    const int worker = tl_in_item ? tl_worker : 0;
    if (!SDL_AtomicCAS(&s_pool.busy, 0, 1)) {
        if (count > 1 && SDL_AtomicCAS(&s_pool.warned, 0, 1))
            tindrel_logf(TD_LOG_WARN, TAG,
                         "parallel loop started while another runs (from inside an item or "
                         "a second thread); its items run inline on the caller");
        run_inline(count, fn, user, worker);
        return;
    }
    start_threads();
    selftest_once();
    const int eff = SDL_AtomicGet(&s_pool.effective);
    if (count == 1 || eff == 1)
        run_inline(count, fn, user, worker);
    else
        run_parallel(count, fn, user, (eff < count ? eff : count) - 1);
    SDL_AtomicSet(&s_pool.busy, 0);
}
