// psx_exe_fuzz: the fuzzer's bytes as a PS-X EXE boot file, loaded into a freshly reset
// machine. A loaded image must leave the registers it promises.
#include "core/host/base/log.h"
#include "core/runtime/memory.h"
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int quiet = (tindrel_log_parse_levels("boot:error"), 1);
    (void)quiet;
    CPUState *cpu = psx_cpu_context();
    psx_cpu_reset(cpu);
    if (tindrel_psx_boot(cpu, data, size) == 0 && cpu->gpr[31] != PSX_BOOT_RA) abort();
    return 0;
}
