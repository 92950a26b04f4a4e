/* tindrel_mod_abi.c: compiled into every mod; tells the host which service table the mod was
 * built against. */
#include "tindrel_mod_api.h"

__attribute__((visibility("default"))) const ModAbiDescriptor tindrel_mod_abi = {
    TINDREL_MOD_ABI_MAGIC, TINDREL_MOD_API_VERSION, (uint32_t)sizeof(ModApi)};
