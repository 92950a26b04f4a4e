/* The Tumbro demo's two routines in the boot executable: the load-and-execute routine its cheat
   calls, which tears the demo down to the title unless bit 0x40 of the teardown word holds it
   off, and the restore the demo calls as it leaves, which puts that bit back as the title had
   it (clear). */
#include "demo/src/demo.h"

void tumbro_loadexec_function(void)
{
    if (DEMO_TUMBRO_TEARDOWN & DEMO_TUMBRO_HOLD_TEARDOWN)
        return;
    printf("demo: tumbro torn down\n");
    level_entry_request(SCENE_TITLE);
}

void tumbro_restore_function(void) { DEMO_TUMBRO_TEARDOWN &= ~(u32)DEMO_TUMBRO_HOLD_TEARDOWN; }
