// core/platform/thread.h: naming the calling thread (shown by debuggers, top and crash
// reports).
#pragma once

// Names the calling thread; names longer than 15 bytes are cut (the kernel's limit).
void plat_set_thread_name(const char *name);
// The calling thread's name ("" when it cannot be read).
void plat_thread_name(char out[16]);
// Kernel thread id of the calling thread. Async-signal-safe.
long plat_thread_id(void);
