// core/platform/crash.h: the fatal signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) caught on
// an alternate signal stack, described in a plain record and handed to one report function;
// then the default action runs (the process ends, a core is dumped where the system does).
#pragma once
#include <cstddef>
#include <cstdint>

enum { PLAT_CRASH_ALTSTACK_BYTES = 64 * 1024 };

// The fatal signal by what went wrong.
enum PlatCrashKind {
    PLAT_CRASH_OTHER = 0,       // SIGABRT and the codes below do not name
    PLAT_CRASH_ACCESS,          // SIGSEGV, SIGBUS
    PLAT_CRASH_ILLEGAL,         // SIGILL
    PLAT_CRASH_PRIVILEGED,      // SIGILL for a privileged opcode or register
    PLAT_CRASH_INT_DIVIDE,      // SIGFPE, integer division by zero
    PLAT_CRASH_INT_OVERFLOW,    // SIGFPE, integer overflow
};

// What the kernel told about one fatal signal. The page-fault error code is the x86-64 one:
// bit 1 set for a write, bit 4 for an instruction fetch.
struct PlatCrashInfo {
    int signo;
    int kind;               // PlatCrashKind
    int has_fault_addr;     // SIGSEGV, SIGBUS, SIGILL, SIGFPE carry an address
    uint64_t fault_addr;
    int has_error_code;
    uint64_t error_code;
    uint64_t rip, rsp, rbp; // of the faulting context (0 when unknown)
    long tid;               // kernel thread id of the faulting thread
};

// Runs on the faulting thread, on its alternate stack, with the fatal signals blocked: only
// async-signal-safe calls (no stdio, no malloc, no locks).
typedef void (*PlatCrashReport)(const PlatCrashInfo *info);

// Gives the calling thread a 64 KiB alternate signal stack (mmap'ed; kept for the thread's
// life). Idempotent per thread. 0, or -1 with errno.
int plat_crash_thread_init(void);
// Installs the handler for the five fatal signals (SA_SIGINFO, SA_ONSTACK) and gives the
// calling thread its alternate stack. A second call replaces the report function. A fault
// while the report runs ends the process at once. 0, or -1 with errno.
int plat_crash_install(PlatCrashReport report);
// Writes all n bytes to fd, retrying partial and interrupted writes; a negative fd does
// nothing. Async-signal-safe.
void plat_crash_write(int fd, const char *buf, size_t n);
// Writes the file path anew with the n bytes (created 0644; a symbolic link at the path is not
// followed) and syncs it to the disk. Async-signal-safe. 0, or -1.
int plat_crash_write_file(const char *path, const char *buf, size_t n);

// Guards one block of a file mapping (plat_map_file) against the file being cut while mapped:
// a SIGBUS inside the block maps zero pages over the rest of it from the faulting page and the
// access completes; plat_bus_guard_lost tells where the loss begins. Installs the SIGBUS handler
// when plat_crash_install has not (other faults then end the process as by default). One block
// per process: a second call replaces it. 0, or -1 with errno.
int plat_bus_guard(void *base, size_t size);
// The offset in the guarded block from which its pages were lost, or SIZE_MAX when none were.
// Any thread.
size_t plat_bus_guard_lost(void);
