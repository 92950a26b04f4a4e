// core/runtime/psxtrace_schedule_standin.cpp: no reference schedule is ever loaded yet (the
// trace reader comes later), so every question gets the answer for "no schedule".
#include "core/runtime/psxtrace_schedule.h"

int psxtrace_schedule_active(void) { return 0; }
uint32_t psxtrace_ref_vblank(void) { return 0; }
uint32_t psxtrace_current_record(void) { return 0; }
uint32_t psxtrace_sched_position(void) { return 0; }
int psxtrace_answer_srand(uint32_t *seed) { return 0; }

int psxtrace_sio0_vblank(uint32_t vblank, int *known)
{
    *known = 0;
    return 1;
}

int psxtrace_padcmd_vblank(uint32_t vblank, int *known)
{
    *known = 0;
    return 1;
}
