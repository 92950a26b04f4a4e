// core/platform/exit.cpp: see exit.h.
#include "core/platform/exit.h"
#include "core/platform/spawn.h"
#include <unistd.h>

// The build's compilers and their own children end with the program.
void plat_exit_now(int code)
{
    plat_kill_child_groups();
    _exit(code);
}
