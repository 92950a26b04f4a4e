// core/platform/pid.cpp: getpid and kill(pid, 0).
#include "core/platform/pid.h"
#include <cerrno>
#include <signal.h>
#include <unistd.h>

// Asks the kernel each time; nonpositive ids are refused, since kill reads them as groups.
int plat_getpid(void) { return (int)getpid(); }

int plat_process_alive(int pid)
{
    if (pid <= 0) return 0;
    return kill((pid_t)pid, 0) == 0 || errno == EPERM;
}
