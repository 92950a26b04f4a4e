// core/platform/pid.h: the calling process's id and whether another process still runs.
#pragma once

int plat_getpid(void);
// 1 when a process with this id exists (it may belong to another user), else 0.
int plat_process_alive(int pid);
