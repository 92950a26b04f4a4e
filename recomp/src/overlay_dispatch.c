/* recomp/src/overlay_dispatch.c: which compiled overlay is active, answered from the
 * generated overlay table. The program chooses the overlay (after a CD read into the window
 * and after a savestate load); guest calls into the window then run that overlay's code. */
#include "kelto_overlay_table.h"

/* Index into kelto_overlay_table of the active overlay; -1 when none is. Game fiber only. */
static long s_active = -1;

static long overlay_index(uint32_t magic)
{
    size_t i;
    for (i = 0; i < kelto_overlay_table_count; i++)
        if (kelto_overlay_table[i].magic == magic) return (long)i;
    return -1;
}

void kelto_set_active_overlay_by_magic(uint32_t magic) { s_active = overlay_index(magic); }

uint32_t kelto_get_active_overlay_magic(void)
{
    return s_active < 0 ? 0u : kelto_overlay_table[s_active].magic;
}

const kelto_overlay_entry_t *kelto_overlay_find(uint32_t magic)
{
    long i = overlay_index(magic);
    return i < 0 ? NULL : &kelto_overlay_table[i];
}

int kelto_overlay_dispatch(CPUState *cpu, uint32_t addr)
{
    if (s_active < 0 || addr < kelto_overlay_window_lo || addr >= kelto_overlay_window_hi)
        return 0;
    return kelto_overlay_table[s_active].dispatch(cpu, addr);
}
