// core/platform/spawn_redirect.h: starting a program with its standard output sent to
// /dev/null and its standard error to a pipe (compilers: their errors are what matters).
#pragma once

// Like plat_spawn (argument vector, never a shell), but the child's stdout goes to /dev/null
// and its stderr to a new pipe whose read end is stored in *err_fd. 0, or -1 with errno set.
int plat_spawn_stderr_pipe(const char *const argv[], int *err_fd, int *out_pid);
