// core/disc/disc_tasks.h: how the disc library, the game module build and the commands they run
// reach the program's progress screen, task runner and stop question. The program installs its
// table at start-up (the splash's progress reporter and its runner on "tindrel-task", later the
// stop question alone); until then, and after disc_tasks_set_ops(nullptr), progress goes
// nowhere, a job runs inline on the caller and nothing asks a command to stop.
#pragma once

struct OpsIdleList;

typedef int (*DiscTaskJobFn)(void *user);

// An entry left null stays idle.
struct DiscTaskOps {
    // Reports a long job's progress; total <= 0 means no count. Any thread.
    void (*progress)(const char *text, int done, int total);
    // Runs job(user) to its end and returns its result; the job may call progress from the
    // thread it runs on.
    int (*run_task)(DiscTaskJobFn job, void *user);
    // Non-zero when the program must end now (a quit request): a running command is then
    // stopped with its children. Asked at least every 100 ms while a command runs; any thread.
    int (*stop_due)(void);
};

// ops must outlive its use; null restores the idle table. Main thread, while no job runs.
void disc_tasks_set_ops(const DiscTaskOps *ops);
// Its entries still idle (core/host/base/ops_idle.h), read after boot by the program's listing.
void disc_tasks_idle_entries(OpsIdleList *out);
// The installed table's entries (the idle ones when none is installed).
void disc_tasks_progress(const char *text, int done, int total);
int disc_tasks_run(DiscTaskJobFn job, void *user);
int disc_tasks_stop_due(void);
