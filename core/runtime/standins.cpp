// core/runtime/standins.cpp: idle answers of subsystems still to come (see standins.h), and
// the exports of the module contract that belong to them.
#include "core/runtime/standins.h"
#include "core/host/log.h"
#include "recomp/src/psx_runtime.h"

int psx_bios_call(CPUState *cpu, uint32_t addr) { return 0; }
void bios_install_vectors(uint8_t *ram) {}
int cdreg_read8(uint32_t addr, uint8_t *value) { return 0; }
void cdreg_write8(uint32_t addr, uint8_t value) {}
void cdsched_spin_step(CPUState *cpu) {}
void cdsched_anchor_step(CPUState *cpu, uint32_t hits_over_target) {}

// No environment-vertex log yet: the probe stays off.
void tindrel_envvert_probe(CPUState *cpu, uint32_t a, uint32_t b, uint32_t c, uint32_t d,
                           uint32_t e, uint32_t f)
{
}

void psx_syscall(CPUState *cpu, uint32_t code)
{
    tindrel_logf(TD_LOG_WARN, "dispatch", "syscall code=0x%X (ra=0x%08X) — ignored", code,
                 cpu ? cpu->gpr[31] : 0u);
}
