// core/platform/crash.cpp: see crash.h.
#include "core/platform/crash.h"
#include "core/platform/thread.h"
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

struct CrashState {                     // written before the first fault, read by the handler
    std::atomic<PlatCrashReport> report;
    std::atomic<int> in_report;
    std::atomic<uintptr_t> guard_base;   // the guarded block; 0 for none
    std::atomic<size_t> guard_size;
    std::atomic<size_t> guard_lost;      // offset from which the block was lost; SIZE_MAX none
};
static CrashState s_crash;

static const int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

static thread_local void *t_altstack;

void plat_crash_write(int fd, const char *buf, size_t n)
{
    if (fd < 0) return;
    while (n > 0) {
        const ssize_t w = write(fd, buf, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        buf += w;
        n -= (size_t)w;
    }
}

int plat_crash_write_file(const char *path, const char *buf, size_t n)
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    plat_crash_write(fd, buf, n);
    const int synced = fsync(fd);
    close(fd);
    return synced;
}

int plat_crash_thread_init(void)
{
    if (t_altstack) return 0;
    void *p = mmap(nullptr, PLAT_CRASH_ALTSTACK_BYTES, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return -1;
    stack_t ss;
    memset(&ss, 0, sizeof ss);
    ss.ss_sp = p;
    ss.ss_size = PLAT_CRASH_ALTSTACK_BYTES;
    if (sigaltstack(&ss, nullptr) != 0) {
        const int e = errno;
        munmap(p, PLAT_CRASH_ALTSTACK_BYTES);
        errno = e;
        return -1;
    }
    t_altstack = p;
    return 0;
}

static int kind_of(int signo, int code)
{
    switch (signo) {
    case SIGSEGV:
    case SIGBUS:
        return PLAT_CRASH_ACCESS;
    case SIGILL:
        return (code == ILL_PRVOPC || code == ILL_PRVREG) ? PLAT_CRASH_PRIVILEGED
                                                          : PLAT_CRASH_ILLEGAL;
    case SIGFPE:
        if (code == FPE_INTDIV) return PLAT_CRASH_INT_DIVIDE;
        if (code == FPE_INTOVF) return PLAT_CRASH_INT_OVERFLOW;
        break;
    }
    return PLAT_CRASH_OTHER;
}

// A SIGBUS inside the guarded block: the file under it was cut. Fresh zero pages replace the
// rest of the block from the faulting page, so the access completes; the loss is noted. 1 when
// handled. Async-signal-safe (mmap is a plain system call).
static int guard_bus(int signo, const siginfo_t *si)
{
    const uintptr_t base = s_crash.guard_base.load(), size = s_crash.guard_size.load();
    if (signo != SIGBUS || !si || !base) return 0;
    const uintptr_t addr = (uintptr_t)si->si_addr;
    if (addr < base || addr >= base + size) return 0;
    const uintptr_t page = addr & ~(uintptr_t)4095;
    const uintptr_t end = (base + size + 4095) & ~(uintptr_t)4095;
    if (mmap((void *)page, end - page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) ==
        MAP_FAILED)
        return 0;
    const size_t lost = page - base;
    size_t seen = s_crash.guard_lost.load();
    while (lost < seen && !s_crash.guard_lost.compare_exchange_weak(seen, lost)) {
    }
    return 1;
}

static void on_fatal(int signo, siginfo_t *si, void *uctx)
{
    if (guard_bus(signo, si)) return;
    // SA_RESETHAND put the default action back on entry (SIGBUS: see install_handler), and the
    // mask blocks the other fatal signals, so a fault inside the report ends the process at once.
    if (s_crash.in_report.exchange(1)) {
        signal(signo, SIG_DFL);
        raise(signo);
        return;
    }
    PlatCrashInfo info;
    memset(&info, 0, sizeof info);
    info.signo = signo;
    info.kind = kind_of(signo, si ? si->si_code : 0);
    if (si && signo != SIGABRT) {
        info.has_fault_addr = 1;
        info.fault_addr = (uint64_t)(uintptr_t)si->si_addr;
    }
    if (const ucontext_t *uc = (const ucontext_t *)uctx) {
        const greg_t *g = uc->uc_mcontext.gregs;
        info.rip = (uint64_t)g[REG_RIP];
        info.rsp = (uint64_t)g[REG_RSP];
        info.rbp = (uint64_t)g[REG_RBP];
        if (signo == SIGSEGV || signo == SIGBUS) {
            info.has_error_code = 1;
            info.error_code = (uint64_t)g[REG_ERR];
        }
    }
    info.tid = plat_thread_id();
    if (PlatCrashReport report = s_crash.report.load()) report(&info);
    // The signal stays blocked until the handler returns; then its default action runs.
    signal(signo, SIG_DFL);
    raise(signo);
}

// SIGBUS keeps its handler across a delivery (no SA_RESETHAND): a guarded fault returns and the
// next one must find it. A fault inside the report still ends the process: the signal stays
// blocked while the handler runs, and the second entry takes the default action.
static int install_handler(int signo)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_fatal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | (signo == SIGBUS ? 0 : SA_RESETHAND);
    sigemptyset(&sa.sa_mask);
    for (int s : FATAL_SIGNALS) sigaddset(&sa.sa_mask, s);
    return sigaction(signo, &sa, nullptr);
}

int plat_crash_install(PlatCrashReport report)
{
    s_crash.report.store(report);
    if (plat_crash_thread_init() != 0) return -1;
    for (int s : FATAL_SIGNALS)
        if (install_handler(s) != 0) return -1;
    return 0;
}

int plat_bus_guard(void *base, size_t size)
{
    s_crash.guard_base.store(0);
    s_crash.guard_size.store(size);
    s_crash.guard_lost.store(SIZE_MAX);
    s_crash.guard_base.store((uintptr_t)base);
    // Without the crash handler the fault would end the process: the guard needs a handler.
    struct sigaction now;
    if (sigaction(SIGBUS, nullptr, &now) != 0) return -1;
    return now.sa_sigaction == on_fatal ? 0 : install_handler(SIGBUS);
}

size_t plat_bus_guard_lost(void) { return s_crash.guard_lost.load(); }
