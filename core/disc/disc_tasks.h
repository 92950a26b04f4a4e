// core/disc/disc_tasks.h: how the disc library and the game module build reach the program's
// progress screen and task runner. The program installs its table once at start-up (the
// splash's progress reporter and its runner on "tindrel-task"); until then, and after
// disc_tasks_set_ops(nullptr), progress goes nowhere and a job runs inline on the caller.
#pragma once

typedef int (*DiscTaskJobFn)(void *user);

// An entry left null stays idle.
struct DiscTaskOps {
    // Reports a long job's progress; total <= 0 means no count. Any thread.
    void (*progress)(const char *text, int done, int total);
    // Runs job(user) to its end and returns its result; the job may call progress from the
    // thread it runs on.
    int (*run_task)(DiscTaskJobFn job, void *user);
};

// ops must outlive its use; null restores the idle table. Main thread, while no job runs.
void disc_tasks_set_ops(const DiscTaskOps *ops);
// The installed table's entries (the idle ones when none is installed).
void disc_tasks_progress(const char *text, int done, int total);
int disc_tasks_run(DiscTaskJobFn job, void *user);
