// core/platform/spawn.cpp: starting programs (vfork and exec) with a pipe for the child's joined
// output.
#include "core/platform/spawn.h"
#include "core/platform/spawn_start.h"
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

static int64_t mono_ms(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Short waits first (a slot is often free again at once), never more than 200 ms apart.
enum { SPAWN_RETRY_MS = 10000, SPAWN_NAP_FIRST_MS = 5, SPAWN_NAP_MAX_MS = 200 };

struct SpawnChild {
    const char *const *argv;
    const SpawnIo *io;
    pid_t parent;
    int error_fd; // close-on-exec: the exec's error number, or nothing once the exec took
};

// The child between vfork and exec: it runs on the parent's memory with every signal blocked,
// so system calls only.
[[noreturn]] static void child_exec(const SpawnChild *c)
{
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before the setting took: then nothing would end this child.
    if (getppid() != c->parent) _exit(127);
    if (c->io->stdout_null) {
        const int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0 && null_fd != 1) {
            dup2(null_fd, 1);
            close(null_fd);
        }
    } else if (c->io->stdout_fd >= 0) {
        dup2(c->io->stdout_fd, 1);
    }
    if (c->io->stderr_fd >= 0) dup2(c->io->stderr_fd, 2);
    // A caught signal must not run our handler here once unblocked: back to the default, as exec
    // would do; an ignored SIGPIPE too, which exec would keep ignored.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; sig++) {
        struct sigaction now = {};
        if (sig == SIGKILL || sig == SIGSTOP || sigaction(sig, nullptr, &now) != 0) continue;
        if (sig == SIGPIPE || (now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN)) sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvp(c->argv[0], const_cast<char *const *>(c->argv));
    const int e = errno ? errno : ENOEXEC;
    (void)!write(c->error_fd, &e, sizeof e);
    _exit(127);
}

// One vfork, in a frame of its own so nothing the parent keeps lives across it.
static pid_t vfork_exec(const SpawnChild *c)
{
    const pid_t pid = vfork();
    if (pid == 0) child_exec(c);
    return pid;
}

int plat_spawn_start(const char *const argv[], const SpawnIo *io, pid_t *pid)
{
    // A pipe, not the shared memory, carries the exec's error: a sanitizer may turn vfork into fork.
    int errors[2];
    if (pipe2(errors, O_CLOEXEC) != 0) return errno;
    const SpawnChild child = {argv, io, getpid(), errors[1]};
    // No handler of ours may run in the child while it shares our memory.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const int64_t end = mono_ms() + SPAWN_RETRY_MS;
    int nap_ms = SPAWN_NAP_FIRST_MS;
    pid_t got;
    int err = 0;
    for (;;) {
        got = vfork_exec(&child);
        if (got >= 0) break;
        err = errno;
        if ((err != EAGAIN && err != ENOMEM) || mono_ms() >= end) break;
        const timespec nap = {0, (long)nap_ms * 1000000};
        nanosleep(&nap, nullptr);
        nap_ms = nap_ms * 2 > SPAWN_NAP_MAX_MS ? SPAWN_NAP_MAX_MS : nap_ms * 2;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(errors[1]);
    int exec_errno = 0;
    if (got >= 0 && plat_read(errors[0], &exec_errno, sizeof exec_errno) != (long)sizeof exec_errno) exec_errno = 0;
    close(errors[0]);
    if (got < 0) return err;
    if (exec_errno) {
        int status;
        while (waitpid(got, &status, 0) < 0 && errno == EINTR) {
        }
        return exec_errno;
    }
    *pid = got;
    return 0;
}

// The groups of children not yet collected (0: free). Written by the spawning and collecting
// threads, read by plat_kill_child_groups from any thread or a signal handler.
enum { CHILD_GROUPS = 256 };
static std::atomic<int> s_groups[CHILD_GROUPS];

void plat_child_group_note(int pid)
{
    // A program that exits while a child still runs (a build's other workers still waiting on
    // theirs) ends those groups on its way out.
    static std::atomic<int> registered;
    if (!registered.exchange(1)) atexit(plat_kill_child_groups);
    for (std::atomic<int> &g : s_groups) {
        int free_slot = 0;
        if (g.compare_exchange_strong(free_slot, pid)) return;
    }
}

void plat_child_group_forget(int pid)
{
    for (std::atomic<int> &g : s_groups) {
        int mine = pid;
        if (g.compare_exchange_strong(mine, 0)) return;
    }
}

void plat_kill_child_groups(void)
{
    for (std::atomic<int> &g : s_groups) {
        const int pid = g.load();
        if (pid > 0) kill(-(pid_t)pid, SIGKILL);
    }
}

int plat_spawn(const char *const argv[], int *out_fd, int *out_pid)
{
    if (!argv || !argv[0] || !argv[0][0] || !out_pid) {
        errno = EINVAL;
        return -1;
    }
    int fds[2] = {-1, -1};
    if (out_fd && pipe2(fds, O_CLOEXEC) != 0) return -1;
    // dup2 onto 1 and 2 clears close-on-exec on the copies only.
    const SpawnIo io = {fds[1], fds[1], 0};
    pid_t pid = -1;
    const int rc = plat_spawn_start(argv, &io, &pid);
    if (out_fd) close(fds[1]);
    if (rc != 0) {
        if (out_fd) close(fds[0]);
        errno = rc;
        return -1;
    }
    plat_child_group_note((int)pid);
    if (out_fd) *out_fd = fds[0];
    *out_pid = (int)pid;
    return 0;
}

long plat_read(int fd, void *buf, size_t size)
{
    for (;;) {
        const ssize_t n = read(fd, buf, size);
        if (n >= 0 || errno != EINTR) return (long)n;
    }
}

long plat_read_wait(int fd, void *buf, size_t size, int timeout_ms)
{
    pollfd pfd = {fd, POLLIN, 0};
    for (;;) {
        const int ready = poll(&pfd, 1, timeout_ms < 0 ? -1 : timeout_ms);
        if (ready < 0 && errno == EINTR) continue; // the limit restarts: callers pass what is left
        if (ready < 0) return -1;
        if (ready == 0) return -2;
        return plat_read(fd, buf, size);
    }
}

int plat_kill_child(int pid)
{
    // The group first (the child leads it from before its exec); the child too, should the
    // group be gone.
    const int group = kill(-(pid_t)pid, SIGKILL);
    const int child = kill((pid_t)pid, SIGKILL);
    return group == 0 || child == 0 ? 0 : -1;
}

static int status_code(int status)
{
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

int plat_wait_child_for(int pid, int timeout_ms)
{
    const int64_t end = mono_ms() + (timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        int status = 0;
        const pid_t r = waitpid((pid_t)pid, &status, WNOHANG);
        if (r < 0 && errno != EINTR) return -1;
        if (r == (pid_t)pid) {
            plat_child_group_forget(pid);
            return status_code(status);
        }
        if (mono_ms() >= end) return -2;
        const timespec nap = {0, 5000000};
        nanosleep(&nap, nullptr);
    }
}

int plat_wait_child_limit(int pid, int timeout_ms)
{
    const int code = plat_wait_child_for(pid, timeout_ms);
    if (code != -2) return code;
    plat_kill_child(pid);
    plat_wait_child(pid);
    return -2;
}

int plat_wait_child(int pid)
{
    int status = 0;
    while (waitpid((pid_t)pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // What the child left in its group goes with it.
    kill(-(pid_t)pid, SIGKILL);
    plat_child_group_forget(pid);
    return status_code(status);
}
