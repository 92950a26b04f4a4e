// core/runtime/sdk_common.cpp: call arguments and bounded views of guest memory for the SDK
// replacements and the BIOS.
#include "core/runtime/sdk_internal.h"
#include "core/runtime/guest_window.h"
#include "core/runtime/memory.h"

// Fetches call arguments from registers or the guest stack, and turns guest addresses into host
// pointers with the bytes left in their region. sdk_guest_range and sdk_guest_string both rely on
// that count to stay inside one region.
uint32_t sdk_arg(CPUState *cpu, unsigned i)
{
    if (i < 4) return cpu->gpr[4 + i];
    return cpu->read32(cpu, cpu->gpr[29] + 4u * i);
}

uint8_t *sdk_guest_region(uint32_t addr, uint32_t *bytes_left)
{
    *bytes_left = 0;
    if (addr == 0) return nullptr;
    // Drops the top three bits, so 0x80010000 and 0xA0010000 both become 0x00010000.
    const uint32_t p = addr & 0x1FFFFFFFu;
    if (p < PSX_RAM_BYTES) {
        *bytes_left = PSX_RAM_BYTES - p;
        return psx_ram_base() + p;
    }
    // The unsigned subtraction wraps for p below the base, so one comparison tests both ends.
    if (p - PSX_SCRATCHPAD_BASE < PSX_SCRATCHPAD_BYTES) {
        *bytes_left = PSX_SCRATCHPAD_BYTES - (p - PSX_SCRATCHPAD_BASE);
        return psx_scratchpad_base() + (p - PSX_SCRATCHPAD_BASE);
    }
    uint8_t *host;
    if (guest_window_live_count() > 0 && guest_window_lookup(p, &host, bytes_left)) return host;
    *bytes_left = 0;
    return nullptr;
}

uint8_t *sdk_guest_range(uint32_t addr, uint32_t bytes)
{
    uint32_t left;
    uint8_t *h = sdk_guest_region(addr, &left);
    return h && left >= bytes ? h : nullptr;
}

int sdk_guest_string(uint32_t addr, char *out, size_t out_size)
{
    out[0] = 0;
    uint32_t left;
    const uint8_t *h = sdk_guest_region(addr, &left);
    if (!h) return -1;
    size_t n = 0;
    // A string with no terminator is cut at the region's end or at out_size - 1 characters.
    while (n + 1 < out_size && n < left && h[n]) {
        out[n] = (char)h[n];
        n++;
    }
    out[n] = 0;
    return (int)n;
}
