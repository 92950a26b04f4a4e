// core/platform/spawn_redirect.cpp: a program started with stdout on /dev/null and stderr on a pipe.
#include "core/platform/spawn_redirect.h"
#include "core/platform/spawn.h"
#include "core/platform/spawn_start.h"
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

// Runs a child whose errors the caller reads through a pipe; the caller owns the read end and must
// close it.
int plat_spawn_stderr_pipe(const char *const argv[], int *err_fd, int *out_pid)
{
    if (!argv || !argv[0] || !argv[0][0]) {
        errno = EINVAL;
        return -1;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    const SpawnIo io = {-1, fds[1], 1};
    pid_t pid = -1;
    const int rc = plat_spawn_start(argv, &io, &pid);
    // The parent's copy of the write end must go, or the reader would wait forever for end of
    // file.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        errno = rc;
        return -1;
    }
    plat_child_group_note((int)pid);
    *err_fd = fds[0];
    *out_pid = (int)pid;
    return 0;
}
