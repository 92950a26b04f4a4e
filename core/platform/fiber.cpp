// core/platform/fiber.cpp: fiber records, guarded mmap stacks, the start routine and, in
// sanitizer builds, the AddressSanitizer fiber annotations around the assembly swap.
#include "core/platform/fiber.h"
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>
#if defined(TD_SANITIZE)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

struct PlatFiber {
    void *sp;          // first field: the assembly swap stores and loads it
    void *map_base;    // guard page + stack, null for a thread's own record
    size_t map_bytes;
    const void *stack_lo; // usable stack [stack_lo, stack_lo + stack_bytes)
    size_t stack_bytes;
    PlatFiberEntry entry;
    void *arg;
    void *fake_stack;  // the sanitizer's saved fake stack while this fiber is switched out
};

extern "C" void plat_fiber_trampoline(void);
#if defined(TD_SANITIZE)
extern "C" void plat_fiber_swap(PlatFiber *from, PlatFiber *to);
#endif

enum { MXCSR_DEFAULT = 0x1F80, X87_CW_DEFAULT = 0x037F };

// Zero until the thread first switches away: its stack pointer is stored then.
static thread_local PlatFiber tl_thread_fiber;
#if defined(TD_SANITIZE)
// The fiber that made the last switch on this thread, so the one resumed can tell the
// sanitizer's answer (the stack just left) to a thread record whose bounds were unknown.
static thread_local PlatFiber *tl_switch_from;
#endif

PlatFiber *plat_fiber_thread(void) { return &tl_thread_fiber; }

static void note_resumed(PlatFiber *self)
{
#if defined(TD_SANITIZE)
    const void *lo = nullptr;
    size_t bytes = 0;
    __sanitizer_finish_switch_fiber(self ? self->fake_stack : nullptr, &lo, &bytes);
    PlatFiber *prev = tl_switch_from;
    if (prev && !prev->map_base && !prev->stack_lo) {
        prev->stack_lo = lo;
        prev->stack_bytes = bytes;
    }
#else
    (void)self;
#endif
}

static void fiber_start(PlatFiber *f)
{
    note_resumed(nullptr);
    f->entry(f->arg);
    abort();
}

PlatFiber *plat_fiber_create(size_t stack_bytes, PlatFiberEntry entry, void *arg)
{
    if (stack_bytes == 0 || !entry) {
        errno = EINVAL;
        return nullptr;
    }
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    if (stack_bytes > SIZE_MAX / 2) {
        errno = ENOMEM;
        return nullptr;
    }
    const size_t usable = (stack_bytes + page - 1) / page * page;
    PlatFiber *f = (PlatFiber *)calloc(1, sizeof *f);
    if (!f) {
        errno = ENOMEM;
        return nullptr;
    }
    void *base = mmap(nullptr, usable + page, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) {
        free(f);
        errno = ENOMEM;
        return nullptr;
    }
    if (mprotect(base, page, PROT_NONE) != 0) {
        const int e = errno;
        munmap(base, usable + page);
        free(f);
        errno = e;
        return nullptr;
    }
    f->map_base = base;
    f->map_bytes = usable + page;
    f->stack_lo = (char *)base + page;
    f->stack_bytes = usable;
    f->entry = entry;
    f->arg = arg;

    // The first switch pops this frame: control words, r15..r12, rbx, rbp, then returns into
    // the trampoline with the stack 16-byte aligned below two zero words.
    uint64_t *sp = (uint64_t *)((char *)base + page + usable);
    *--sp = 0;
    *--sp = 0;
    *--sp = (uint64_t)(uintptr_t)&plat_fiber_trampoline;
    *--sp = 0;                              // rbp
    *--sp = 0;                              // rbx
    *--sp = (uint64_t)(uintptr_t)&fiber_start; // r12
    *--sp = (uint64_t)(uintptr_t)f;         // r13
    *--sp = 0;                              // r14
    *--sp = 0;                              // r15
    *--sp = (uint64_t)MXCSR_DEFAULT | ((uint64_t)X87_CW_DEFAULT << 32);
    f->sp = sp;
    return f;
}

#if defined(TD_SANITIZE)
extern "C" void plat_fiber_switch(PlatFiber *from, PlatFiber *to)
{
    __sanitizer_start_switch_fiber(&from->fake_stack, to->stack_lo, to->stack_bytes);
    tl_switch_from = from;
    plat_fiber_swap(from, to);
    note_resumed(from);
}
#endif

void plat_fiber_delete(PlatFiber *f)
{
    if (!f || !f->map_base) return;
#if defined(TD_SANITIZE)
    // Frames left on a stack that never unwound keep their poison; clear it before the
    // pages can be mapped again for something else.
    __asan_unpoison_memory_region(f->map_base, f->map_bytes);
#endif
    munmap(f->map_base, f->map_bytes);
    free(f);
}

size_t plat_fiber_stack_bytes(const PlatFiber *f) { return f && f->map_base ? f->stack_bytes : 0; }
