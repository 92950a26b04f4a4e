// core/runtime/sdk_gpu_internal.h: what the GPU and geometry replacement files share: guest
// ranges of any size checked against their mapped region, and the rate of refusal lines.
#pragma once
#include "core/runtime/sdk_internal.h"
#include <cstdint>

// Host pointer of [addr, addr + bytes) when it lies inside one mapped region, else null.
inline uint8_t *gpu_guest_range(uint32_t addr, uint64_t bytes)
{
    return bytes > UINT32_MAX ? nullptr : sdk_guest_range(addr, (uint32_t)bytes);
}

// Counts one refusal; 1 when it should be logged: the first 8, then at every power of two.
inline int gpu_refusal_due(uint32_t *counter)
{
    const uint32_t n = ++*counter;
    return n <= 8 || (n & (n - 1)) == 0;
}
