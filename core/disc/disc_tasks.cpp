// core/disc/disc_tasks.cpp: the progress and task-runner table the program installs for the disc
// library and the game module build, with its idle default.
#include "core/disc/disc_tasks.h"
#include "core/host/base/ops_idle.h"
#include <atomic>

static void no_progress(const char *, int, int) {}
static int run_inline(DiscTaskJobFn job, void *user) { return job(user); }

static int never_stop(void) { return 0; }

static const DiscTaskOps NO_TASKS = {no_progress, run_inline, never_stop};

// Read by the job's thread through disc_tasks_progress: the pointer is atomic.
struct DiscTasksState {
    std::atomic<const DiscTaskOps *> ops;
};
static DiscTasksState s_tasks;

static const DiscTaskOps *ops(void)
{
    const DiscTaskOps *o = s_tasks.ops.load(std::memory_order_acquire);
    return o ? o : &NO_TASKS;
}

void disc_tasks_set_ops(const DiscTaskOps *table)
{
    s_tasks.ops.store(table, std::memory_order_release);
}

void disc_tasks_progress(const char *text, int done, int total)
{
    const DiscTaskOps *o = ops();
    (o->progress ? o->progress : no_progress)(text, done, total);
}

int disc_tasks_run(DiscTaskJobFn job, void *user)
{
    const DiscTaskOps *o = ops();
    return (o->run_task ? o->run_task : run_inline)(job, user);
}

int disc_tasks_stop_due(void)
{
    const DiscTaskOps *o = ops();
    return (o->stop_due ? o->stop_due : never_stop)();
}

void disc_tasks_idle_entries(OpsIdleList *out)
{
    const DiscTaskOps &now = *ops();
    OPS_IDLE_NOTE(out, now, NO_TASKS, progress);
    OPS_IDLE_NOTE(out, now, NO_TASKS, run_task);
    OPS_IDLE_NOTE(out, now, NO_TASKS, stop_due);
}
