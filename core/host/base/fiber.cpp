// core/host/base/fiber.cpp: the co_ fiber operations over the platform's fibers.
#include "core/host/base/fiber.h"
#include "core/platform/fiber.h"
#include <cstdint>

// Written by the frame loop before its first switch, read afterwards (one thread switches).
struct FiberValues {
    CoFiber host;
    CoFiber game;
};
static FiberValues s_fibers;
static thread_local CoFiber tl_current;

CoFiber co_active(void)
{
    if (!tl_current) tl_current = plat_fiber_thread();
    return tl_current;
}

// The platform hands a start routine a single void pointer, so co_create passes the entry function
// through it and this casts it back before the call.
static void start_entry(void *arg) { ((void (*)(void))(uintptr_t)arg)(); }

CoFiber co_create(size_t stack_bytes, void (*entry)(void))
{
    co_active();
    if (!entry) return nullptr;
    return plat_fiber_create(stack_bytes, start_entry, (void *)(uintptr_t)entry);
}

void co_switch(CoFiber f)
{
    CoFiber from = co_active();
    if (!f || f == from) return;
    // Recorded before the switch, because plat_fiber_switch returns only once something switches
    // back; until then co_active must already answer f to the code running there.
    tl_current = f;
    plat_fiber_switch(from, f);
}

void co_delete(CoFiber f)
{
    // Reads tl_current directly, so a delete does not turn the thread into a fiber. A stack size
    // of zero marks a thread's own fiber.
    if (!f || f == tl_current || !plat_fiber_stack_bytes(f)) return;
    plat_fiber_delete(f);
}

CoFiber co_host_fiber(void) { return s_fibers.host; }
void co_set_host_fiber(CoFiber f) { s_fibers.host = f; }
CoFiber co_game_fiber(void) { return s_fibers.game; }
void co_set_game_fiber(CoFiber f) { s_fibers.game = f; }

int co_switch_to_host(void)
{
    CoFiber host = s_fibers.host;
    if (!host || host == co_active()) return 0;
    co_switch(host);
    return 1;
}
