// core/platform/crash.cpp: see crash.h.
#include "core/platform/crash.h"
#include "core/platform/thread.h"
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

struct CrashState {                     // written before the first fault, read by the handler
    std::atomic<PlatCrashReport> report;
    std::atomic<int> in_report;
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

static void on_fatal(int signo, siginfo_t *si, void *uctx)
{
    // SA_RESETHAND put the default action back on entry, and the mask blocks the other fatal
    // signals, so a fault inside the report ends the process at once.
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

int plat_crash_install(PlatCrashReport report)
{
    s_crash.report.store(report);
    if (plat_crash_thread_init() != 0) return -1;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_fatal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int s : FATAL_SIGNALS) sigaddset(&sa.sa_mask, s);
    for (int s : FATAL_SIGNALS)
        if (sigaction(s, &sa, nullptr) != 0) return -1;
    return 0;
}
