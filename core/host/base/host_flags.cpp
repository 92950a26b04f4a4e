// core/host/base/host_flags.cpp: see host_flags.h.
#include "core/host/base/host_flags.h"
#include <atomic>

static std::atomic<int> s_speculating{0};

int host_speculating(void) { return s_speculating.load(std::memory_order_acquire); }
void host_set_speculating(int on) { s_speculating.store(on ? 1 : 0, std::memory_order_release); }
