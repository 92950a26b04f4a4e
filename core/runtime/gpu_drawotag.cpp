// core/runtime/gpu_drawotag.cpp: DrawOTag's walk of the game's ordering table as far as the
// frame loop needs it: it marks a submitted frame, counts the drawing primitives and ends the
// fast boot at the first real frame. The packets reach no renderer yet.
#include "core/runtime/memory.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_runtime.h"

enum : uint32_t {
    OT_MAX_RECORDS = 8192,     // entries walked per call, as the host chain holds
    OT_END = 0xFFFFFFu,        // the terminator's link field
};

extern "C" void psyq_DrawOTag(CPUState *cpu)
{
    uint32_t addr = cpu->gpr[4];
    uint32_t records = 0, prims = 0, drawing = 0;
    // Every entry is read through the memory callbacks, so a link into unmapped memory or
    // past the end of RAM reads zeros instead of host memory beyond it.
    while (records < OT_MAX_RECORDS && addr != 0 && psx_guest_ptr(addr)) {
        const uint32_t tag = psx_read32(cpu, addr);
        const uint32_t next = tag & 0xFFFFFFu, length = tag >> 24;
        records++;
        if (length > 0) {
            const uint32_t code = psx_read32(cpu, addr + 4) >> 24;
            prims++;
            if (code >= 0x20 && code <= 0x7F) drawing++;
        }
        if (next == OT_END) break;
        addr = next | 0x80000000u;
    }
    psx_prim_count_add(prims);
    if (records) psx_frame_submitted_set();
    if (drawing > 1 && psx_fast_boot_active()) psx_fast_boot_end(drawing);
}
