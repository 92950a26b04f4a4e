// core/host/base/crash_stack.h: the alternate signal stack every thread of the program gets
// first thing, so that the crash handler can report a fault there, a stack overflow too.
#pragma once

// Gives the calling thread its 64 KiB alternate signal stack (once per thread). A failure is
// logged once per process (tag "crash"); the thread runs on without it.
void crash_thread_init(void);
