// core/platform/spawn_start.h: the one way the platform's spawn files start a program. For those
// files only.
#pragma once
#include <sys/types.h>

// How the child's standard output and error are set up: each a descriptor to put there, or -1
// to keep ours; stdout_null sends standard output to /dev/null instead.
struct SpawnIo {
    int stdout_fd;
    int stderr_fd;
    int stdout_null;
};

// Starts argv[0] (looked up in PATH when it holds no '/') with argv (null-terminated) and the
// program's environment, as the leader of a new process group, with no signals blocked and
// SIGPIPE at its default. The child is killed when this process dies, however it dies (the
// parent-death signal, SIGKILL), so a compiler never outlives the program that waits for it; the
// kernel ties that signal to the starting thread, so the thread that starts a child waits for it.
// A moment's shortage of processes or memory (EAGAIN, ENOMEM) is ridden out for up to 10 s.
// 0 with the id in *pid, or an errno value (ENOENT for a missing program).
int plat_spawn_start(const char *const argv[], const SpawnIo *io, pid_t *pid);
