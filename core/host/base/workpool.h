// core/host/base/workpool.h: a fixed pool of worker threads ("tindrel-extract1".."7") running one
// parallel loop at a time, for the native renderer's extraction work. Threads are started on
// the first parallel loop and parked on semaphores between loops.
#pragma once

// One item: index in 0..count-1; worker 0 is the calling thread, 1..workpool_worker_count()-1
// the pool threads, so callers may keep one scratch area per worker index.
typedef void (*WorkpoolItemFn)(int item, int worker, void *user);

// Stores the requested worker count (0 or less automatic, 1 serial, 2..8). Takes effect only
// before the first workpool_worker_count or workpool_parallel_for. Main thread, at start-up.
void workpool_set_workers(int count);

// The effective worker count, 1..8, computed on the first call and then fixed (it can only
// drop, once, when a pool thread cannot be started). Any thread.
int workpool_worker_count(void);

// The count a request gives on a machine with logical_cpus processors: a request above 0
// capped at 8; otherwise half the processors capped at 8, and 1 below 2 processors.
int workpool_count_for(int requested, int logical_cpus);

// Calls fn once for every item in 0..count-1 and returns when all calls have returned. Items
// are claimed in increasing order and run concurrently on up to workpool_worker_count()
// threads; a count of 0 or less does nothing. A loop of one item, or a pool of one worker,
// runs on the caller alone. Items must only touch per-item or per-worker data.
// A call made while a loop runs (from inside an item, or from a second thread) does not
// wait: its items run in order on the calling thread, under the worker index that thread is
// running as (0 outside the pool's items), and one warning is logged for the run.
void workpool_parallel_for(int count, WorkpoolItemFn fn, void *user);
