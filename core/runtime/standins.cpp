// core/runtime/standins.cpp: idle answers of subsystems still to come (see standins.h), and
// the exports of the module contract that belong to them.
#include "core/runtime/standins.h"
#include "core/host/base/log.h"
#include "recomp/src/psx_runtime.h"

// No environment-vertex log yet: the probe stays off.
void tindrel_envvert_probe(CPUState *cpu, uint32_t a, uint32_t b, uint32_t c, uint32_t d,
                           uint32_t e, uint32_t f)
{
}
