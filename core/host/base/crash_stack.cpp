// core/host/base/crash_stack.cpp: see crash_stack.h.
#include "core/host/base/crash_stack.h"
#include "core/host/base/log.h"
#include "core/platform/crash.h"
#include <atomic>
#include <cerrno>
#include <cstring>

// Sets up the calling thread's alternate signal stack and uses an atomic flag so that only the
// first failing thread logs the reason.
static std::atomic<int> s_failure_logged;

void crash_thread_init(void)
{
    if (plat_crash_thread_init() == 0) return;
    if (!s_failure_logged.exchange(1))
        tindrel_logf(TD_LOG_WARN, "crash", "no alternate signal stack for a thread: %s",
                     strerror(errno));
}
