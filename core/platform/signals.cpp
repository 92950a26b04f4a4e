// core/platform/signals.cpp: SIGINT and SIGTERM through sigaction.
#include "core/platform/signals.h"
#include <csignal>
#include <cstring>

// SIGTERM is set only once SIGINT succeeded; with the empty mask, either signal can interrupt the
// handler running for the other.
int plat_on_terminate_signals(void (*handler)(int signo))
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGINT, &sa, nullptr) != 0) return -1;
    return sigaction(SIGTERM, &sa, nullptr);
}
