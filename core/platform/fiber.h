// core/platform/fiber.h: cooperative fibers on x86-64 Linux. A switch is a user-mode register
// swap (callee-saved registers, MXCSR and the x87 control word) with no system call; stacks
// are mmap'ed with an inaccessible guard page below them, so an overflow faults at once.
// A fiber belongs to the thread that switches to it; only that thread may switch to it.
#pragma once
#include <cstddef>

struct PlatFiber;

// The entry of a new fiber, run on its own stack at the first switch to it. It must never
// return (the fiber has nowhere to go back to); a returning entry aborts the process.
typedef void (*PlatFiberEntry)(void *arg);

// The calling thread's own fiber record (its native stack), made on the thread's first call;
// later calls on the same thread return the same record. Never null; lives as long as the
// thread and is never passed to plat_fiber_delete.
PlatFiber *plat_fiber_thread(void);

// A new fiber with a stack of at least stack_bytes (rounded up to whole pages) plus a guard
// page below it. New fibers start with MXCSR 0x1F80 and the x87 control word 0x037F (all
// exceptions masked, round to nearest). The fiber, or null with errno set (EINVAL for a zero
// size or a null entry, ENOMEM when the stack cannot be mapped).
PlatFiber *plat_fiber_create(size_t stack_bytes, PlatFiberEntry entry, void *arg);

// Saves the running state into from (the fiber running now on the calling thread) and
// continues to. Returns when some fiber switches back to from. from and to must differ.
// C linkage: outside sanitizer builds this is the assembly swap itself.
extern "C" void plat_fiber_switch(PlatFiber *from, PlatFiber *to);

// Unmaps a fiber's stack and frees it. The fiber must not be running; null does nothing.
void plat_fiber_delete(PlatFiber *f);

// Usable stack bytes of a fiber made by plat_fiber_create (0 for a thread's record).
size_t plat_fiber_stack_bytes(const PlatFiber *f);
