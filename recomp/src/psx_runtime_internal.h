/* recomp/src/psx_runtime_internal.h: declarations shared by the module's own sources
 * (module_main.c, overlay_dispatch.c) and the C the recompiler generates. Never included by
 * the program. */
#ifndef TINDREL_PSX_RUNTIME_INTERNAL_H
#define TINDREL_PSX_RUNTIME_INTERNAL_H
#include "psx_runtime.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The main executable's compiled dispatch (the recompiler's psx_dispatch_compiled, renamed by
 * the build). Non-zero when it ran compiled code for addr. */
int psx_dispatch_main_exe(CPUState *cpu, uint32_t addr);

/* Runs the active overlay's compiled code for an address inside the overlay window.
 * Non-zero when it ran; 0 outside the window, with no active overlay, or when the overlay has
 * no code there. */
int kelto_overlay_dispatch(CPUState *cpu, uint32_t addr);

#ifdef __cplusplus
}
#endif
#endif
