/* recomp/src/module_main.c: the module's descriptor. The build passes the two stamps as
 * string literals (TINDREL_CODEGEN_STAMP, TINDREL_ROM_SHA256); a module built without them
 * carries no stamps. */
#include "psx_runtime_internal.h"

#ifdef TINDREL_CODEGEN_STAMP
#define MODULE_CODEGEN_STAMP TINDREL_CODEGEN_STAMP
#else
#define MODULE_CODEGEN_STAMP NULL
#endif
#ifdef TINDREL_ROM_SHA256
#define MODULE_ROM_STAMP TINDREL_ROM_SHA256
#else
#define MODULE_ROM_STAMP NULL
#endif

/* Overlay code first for addresses in the overlay window, so that the loaded overlay wins
 * over whatever the main executable had there; everything else is the main executable's. */
static int module_dispatch(CPUState *cpu, uint32_t addr)
{
    if (kelto_overlay_dispatch(cpu, addr)) return 1;
    return psx_dispatch_main_exe(cpu, addr);
}

const RecompModuleDescriptor tindrel_game_recomp_module = {
    TINDREL_RECOMP_ABI_VERSION,
    MODULE_CODEGEN_STAMP,
    MODULE_ROM_STAMP,
    module_dispatch,
};
