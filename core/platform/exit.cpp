// core/platform/exit.cpp: see exit.h.
#include "core/platform/exit.h"
#include <unistd.h>

void plat_exit_now(int code) { _exit(code); }
