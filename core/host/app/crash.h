// core/host/app/crash.h: the crash handler: on a fatal signal, a report naming the exception,
// the faulting thread, the host registers and the guest code that was running, written to
// the terminal and to the log file; then the process ends by the signal's default action.
#pragma once
#include "recomp/src/psx_cpu.h"
#include <cstddef>
#include <cstdint>

struct PlatCrashInfo;

// Remembers the calling thread as the main thread, installs the handler for the fatal
// signals (with the calling thread's alternate stack) and logs "crash handler installed
// (...)" (tag "boot"). The run loop calls it once; again is harmless.
void crash_install(void);
// The guest CPU context the report prints (null: none). The boot registers it.
void crash_set_cpu(CPUState *cpu);

// The exception's name and code for a fatal signal: access violation for SIGSEGV and SIGBUS
// (stack overflow when the address lies within 64 KiB of the stack pointer), illegal or
// privileged instruction, integer divide by zero or overflow; else "?" with the signal
// number as the code.
const char *crash_exception_name(uint32_t code);
uint32_t crash_exception_code(const PlatCrashInfo *info);
// The report into out (cut to size - 1, terminated): the length. main_tid is the main
// thread's id; cpu null prints "(no CPUState registered)". No allocation, no stdio.
size_t crash_format_report(const PlatCrashInfo *info, long main_tid, const CPUState *cpu,
                           char *out, size_t size);
