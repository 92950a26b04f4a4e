// core/platform/logpipe.cpp: pipe(2), dup2 and one pthread.
#include "core/platform/logpipe.h"
#include "core/platform/crash.h"
#include "core/platform/thread.h"
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

// After the stop: the drain keeps reading while bytes arrive, and ends once the pipe stays empty
// this long (a child that inherited stderr may hold its write end open for as long as it runs).
enum { DRAIN_QUIET_MS = 100, DRAIN_STOP_MAX_MS = 1000 };
static std::atomic<int64_t> s_stop_at_ns; // 0 while running; set by plat_logpipe_stop
// Held from each read of the pipe until its bytes are written out, by the drain thread and by
// a flush on any other thread: chunks leave in the order they were written, whoever copies them.
// The read end is non-blocking, so a reader that finds the pipe emptied by the other moves on.
static pthread_mutex_t s_copy_lock = PTHREAD_MUTEX_INITIALIZER;

static int64_t now_ns(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

void plat_ensure_std_fds(void)
{
    for (int fd = 0; fd < 3; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int n = open("/dev/null", O_RDWR);
        if (n >= 0 && n != fd) {
            dup2(n, fd);
            close(n);
        }
    }
}

int plat_logpipe_prepare(PlatLogPipe *p, int capacity_bytes)
{
    memset(p, 0, sizeof *p);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    fcntl(fds[1], F_SETPIPE_SZ, capacity_bytes);
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    int saved = fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (saved < 0) {
        int e = errno;
        close(fds[0]);
        close(fds[1]);
        errno = e;
        return -1;
    }
    p->read_fd = fds[0];
    p->write_fd = fds[1];
    p->saved_stderr = saved;
    return 0;
}

void plat_logpipe_abandon(PlatLogPipe *p)
{
    if (p->read_fd > 0) close(p->read_fd);
    if (p->write_fd > 0) close(p->write_fd);
    if (p->saved_stderr > 0) close(p->saved_stderr);
    memset(p, 0, sizeof *p);
}

int plat_write_all(int fd, const void *buf, size_t n)
{
    const char *b = (const char *)buf;
    while (n > 0) {
        ssize_t w = write(fd, b, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        b += w;
        n -= (size_t)w;
    }
    return 0;
}

// One chunk from the pipe to both copies; the caller holds s_copy_lock. The bytes copied, 0 at
// the end of the pipe, -1 when it is empty for now (or failed).
static ssize_t copy_chunk(const PlatLogPipe *p, char *buf, size_t size)
{
    ssize_t n;
    do n = read(p->read_fd, buf, size);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return n;
    const size_t shown = p->chunk ? p->chunk(buf, (size_t)n, p->user) : (size_t)n;
    plat_write_all(p->saved_stderr, buf, shown < (size_t)n ? shown : (size_t)n);
    return n;
}

// Copies out what the pipe holds at the call, on the calling thread. 0 or -1.
static int copy_queued(const PlatLogPipe *p)
{
    int queued = 0;
    if (ioctl(p->read_fd, FIONREAD, &queued) != 0) return -1;
    char buf[4096];
    pthread_mutex_lock(&s_copy_lock);
    while (queued > 0) {
        const ssize_t n = copy_chunk(p, buf, sizeof buf);
        if (n <= 0) break; // the drain thread took the rest
        queued -= (int)n;
    }
    pthread_mutex_unlock(&s_copy_lock);
    return 0;
}

static void *drain(void *arg)
{
    PlatLogPipe *p = (PlatLogPipe *)arg;
    char buf[4096];
    for (;;) {
        const int64_t stop_at = s_stop_at_ns.load();
        if (stop_at && now_ns() - stop_at > (int64_t)DRAIN_STOP_MAX_MS * 1000000) break;
        pollfd pfd = {p->read_fd, POLLIN, 0};
        const int ready = poll(&pfd, 1, stop_at ? DRAIN_QUIET_MS : 250);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            if (stop_at) break;
            continue;
        }
        pthread_mutex_lock(&s_copy_lock);
        const ssize_t n = copy_chunk(p, buf, sizeof buf);
        const int empty_now = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        pthread_mutex_unlock(&s_copy_lock);
        if (n <= 0 && !empty_now) break;
    }
    return nullptr;
}

struct StartArgs {
    PlatLogPipe *p;
    char name[16];
};

static void *drain_named(void *arg)
{
    StartArgs *a = (StartArgs *)arg;
    plat_set_thread_name(a->name);
    PlatLogPipe *p = a->p;
    delete a;
    plat_crash_thread_init(); // without it a fault here is not reported; the drain runs on
    return drain(p);
}

// The thread keeps a pointer to its own copy of the record, so the caller may move its own.
static PlatLogPipe s_running;

int plat_logpipe_start(PlatLogPipe *p, const char *thread_name, PlatLogPipeChunk chunk,
                       void *user)
{
    p->chunk = chunk;
    p->user = user;
    if (dup2(p->write_fd, 2) < 0) {
        plat_logpipe_abandon(p);
        return -1;
    }
    close(p->write_fd);
    p->write_fd = -1;
    s_running = *p;
    s_stop_at_ns.store(0);
    StartArgs *a = new StartArgs;
    a->p = &s_running;
    strncpy(a->name, thread_name ? thread_name : "", sizeof a->name - 1);
    a->name[sizeof a->name - 1] = 0;
    pthread_t t;
    if (pthread_create(&t, nullptr, drain_named, a) != 0) {
        delete a;
        dup2(p->saved_stderr, 2);
        close(p->read_fd);
        close(p->saved_stderr);
        memset(p, 0, sizeof *p);
        return -1;
    }
    s_running.thread = (uintptr_t)t;
    p->thread = s_running.thread;
    return 0;
}

int plat_logpipe_flush(void)
{
    if (!s_running.thread) return 0;
    return copy_queued(&s_running);
}

void plat_logpipe_stop(PlatLogPipe *p)
{
    dup2(s_running.saved_stderr, 2);
    s_stop_at_ns.store(now_ns());
    pthread_join((pthread_t)s_running.thread, nullptr);
    // However late the drain thread ran after the stop, what was written before it is copied.
    copy_queued(&s_running);
    close(s_running.read_fd);
    close(s_running.saved_stderr);
    memset(&s_running, 0, sizeof s_running);
    memset(p, 0, sizeof *p);
}

int plat_open_log_file(const char *path)
{
    return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

void plat_close(int fd)
{
    if (fd >= 0) close(fd);
}
