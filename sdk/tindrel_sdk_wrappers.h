/* tindrel_sdk_wrappers.h: short spellings of the host services for mod sources. Define
 * TINDREL_API and TINDREL_MOD as the table and handle the entry received, e.g.
 *     static const ModApi *g_api; static ModRecord *g_mod;
 *     #define TINDREL_API g_api
 *     #define TINDREL_MOD g_mod */
#ifndef TINDREL_SDK_WRAPPERS_H
#define TINDREL_SDK_WRAPPERS_H
#include "tindrel_mod_api.h"

/* The logger's levels as mod_log takes them. */
enum { TD_MOD_TRACE = 0, TD_MOD_DEBUG = 1, TD_MOD_INFO = 2, TD_MOD_WARN = 3, TD_MOD_ERROR = 4 };

#define TD_LOG(level, ...) TINDREL_API->mod_log(TINDREL_MOD, (level), __VA_ARGS__)
#define TD_CONFIG_BOOL(key, def) TINDREL_API->config_bool(TINDREL_MOD, (key), (def))
#define TD_CONFIG_INT(key, def) TINDREL_API->config_int(TINDREL_MOD, (key), (def))
#define TD_CONFIG_NUMBER(key, def) TINDREL_API->config_number(TINDREL_MOD, (key), (def))
#define TD_BINDING_DOWN(name) TINDREL_API->binding_down(TINDREL_MOD, (name))

/* A guest argument or result register of the CPU context (a0..a3, v0). */
#define TD_ARG(cpu, n) ((cpu)->gpr[4 + (n)])
#define TD_RESULT(cpu) ((cpu)->gpr[2])

#endif
