// core/host/base/fiber.h: the fiber operations the frame loop and the runtime switch with, and the
// program-wide host and game fiber values. All guest code runs on the game fiber; the frame
// loop switches to it once per VBL, and the VBL tick and the stub-miss path switch back to
// the host fiber. Fibers are cooperative and bound to the thread that made them: only the
// frame loop's thread switches. A switch makes no system call and allocates nothing.
#pragma once
#include <cstddef>

struct PlatFiber;
typedef PlatFiber *CoFiber; // opaque

enum { CO_GAME_STACK_BYTES = 8388608 }; // the game fiber's stack: the deepest guest call chains

// The calling thread's current fiber. The first call on a thread makes the thread itself a
// fiber and records it as current; later calls return the same fiber. Never null.
CoFiber co_active(void);

// A new fiber with a stack of stack_bytes (and an inaccessible guard page below it, so an
// overflow faults) whose first switch calls entry. entry must never return (a fiber's start
// routine has nowhere to return to; returning aborts the process). Makes sure the calling
// thread is a fiber first. Null when the fiber cannot be made.
CoFiber co_create(size_t stack_bytes, void (*entry)(void));

// Records f as the calling thread's current fiber and switches to it; returns when some
// fiber switches back. A null f, or the fiber already running, does nothing.
void co_switch(CoFiber f);

// Deletes a fiber that is not running. Null, a thread's own fiber, or the running fiber does
// nothing.
void co_delete(CoFiber f);

// The host fiber: set by the frame loop to its own fiber before the first switch, null
// outside a frame loop. Read by the VBL tick and the stub-miss path.
CoFiber co_host_fiber(void);
void co_set_host_fiber(CoFiber f);

// The game fiber: created and set by the frame loop (8 MiB), deleted by it at the end.
CoFiber co_game_fiber(void);
void co_set_game_fiber(CoFiber f);

// Leaves guest code: switches to the host fiber and returns when the frame loop switches
// back. 1 when it switched; 0, doing nothing, while the host fiber is null or is the running
// fiber.
int co_switch_to_host(void);
