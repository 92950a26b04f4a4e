// core/platform/spawn.h: starting programs from an argument vector (vfork and exec, never a
// shell), reading their joined output and waiting for their exit.
#pragma once
#include <cstddef>

// Every child started here leads a process group of its own, so that stopping it stops what it
// started in turn (a compiler driver's passes); the groups of the children not yet collected are
// remembered until their child is collected, and ended when the program exits.

// Starts argv[0] (looked up in PATH when it holds no '/') with the argument vector argv
// (null-terminated) and the program's environment, in a new process group. The child keeps standard input; with
// out_fd non-null its standard output and standard error both go to a new pipe whose read
// end is stored there (close-on-exec in this process), otherwise it shares ours. The child
// starts with no signals blocked and SIGPIPE at its default, and is killed (SIGKILL) when this
// process dies, even by SIGKILL; the kernel ties that to the calling thread, so the thread that
// starts a child is the one that waits for it. The process id goes to *out_pid.
// 0, or -1 with errno set (ENOENT for a missing program, E2BIG for arguments the system
// refuses, EINVAL for an empty vector); nothing is left open on failure.
int plat_spawn(const char *const argv[], int *out_fd, int *out_pid);

// Reads up to size bytes; retries interrupted reads. Bytes read, 0 at the end, -1 on error.
long plat_read(int fd, void *buf, size_t size);

// Like plat_read, but waits for bytes at most timeout_ms (negative: no limit). -2 when the
// time ran out with nothing to read.
long plat_read_wait(int fd, void *buf, size_t size, int timeout_ms);

// Stops a child and its process group at once (SIGKILL); its status is still to be collected.
// 0 or -1.
int plat_kill_child(int pid);

// Waits for the child at most timeout_ms: its status as plat_wait_child, or -2 when it was still
// running (it is then stopped with its group and collected).
int plat_wait_child_limit(int pid, int timeout_ms);

// Waits for the child at most timeout_ms: its status as plat_wait_child, or -2 when it is still
// running (it keeps running).
int plat_wait_child_for(int pid, int timeout_ms);

// Stops the process group of every child started here and not yet collected (SIGKILL).
// Async-signal-safe: for the way out of a process that is ending at once.
void plat_kill_child_groups(void);

// For the platform's spawn files: remembers a new child's group, and forgets it once the child
// was collected.
void plat_child_group_note(int pid);
void plat_child_group_forget(int pid);

// Waits for the child without a time limit. Its exit status, 128 + the signal number when a
// signal ended it, or -1 with errno set.
int plat_wait_child(int pid);
