// core/host/base/run_command.cpp: the outside-program runner over the platform's spawn.
#include "core/host/base/run_command.h"
#include "core/host/base/log.h"
#include "core/platform/logpipe.h"
#include "core/platform/spawn.h"
#include <cerrno>
#include <cstring>

// Spawns a program, drains its joined output into the caller's buffer when one is given, and only
// then waits for it to end; the two short wrappers only choose the arguments.
static const char TAG[] = "run";

int win32_run_command(const char *const argv[], char *buf, size_t size)
{
    const int capture = buf && size > 0;
    int fd = -1, pid = -1;
    if (plat_spawn(argv, capture ? &fd : nullptr, &pid) != 0) {
        // Saved first, since the calls below may change errno.
        const int e = errno;
        const char *prog = argv && argv[0] ? argv[0] : "(none)";
        if (e == E2BIG)
            tindrel_logf(TD_LOG_ERROR, TAG, "cannot start %s: argument list too long", prog);
        else
            tindrel_logf(TD_LOG_ERROR, TAG, "cannot start %s: %s", prog, strerror(e));
        return -1;
    }
    if (capture) {
        size_t kept = 0;
        char chunk[4096];
        for (;;) {
            const long n = plat_read(fd, chunk, sizeof chunk);
            if (n <= 0) break;
            // One byte stays reserved for the terminator: with size 5 and 4 bytes kept, room is 0
            // and later chunks are read but dropped.
            const size_t room = size - 1 - kept;
            const size_t take = (size_t)n < room ? (size_t)n : room;
            memcpy(buf + kept, chunk, take);
            kept += take;
        }
        buf[kept] = 0;
        plat_close(fd);
    }
    const int code = plat_wait_child(pid);
    if (code < 0) {
        tindrel_logf(TD_LOG_ERROR, TAG, "no exit code from %s: %s", argv[0], strerror(errno));
        return 1;
    }
    return code;
}

int win32_run_command_nocapture(const char *const argv[])
{
    return win32_run_command(argv, nullptr, 0);
}

int win32_run_command_capture(const char *const argv[], char *buf, size_t size)
{
    // A failed start returns before the capture block writes anything, so this makes buf read as
    // an empty text then.
    if (buf && size > 0) buf[0] = 0;
    return win32_run_command(argv, buf, size);
}
