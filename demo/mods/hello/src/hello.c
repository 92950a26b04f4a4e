/* hello: logs a greeting from its configuration when it starts. */
#include "tindrel_mod_api.h"
#include "tindrel_sdk_wrappers.h"

/* Does all its work in the entry call, which keeps both pointers for the logging and config
   macros, and registers no hook. */
static const ModApi *g_api;
static ModRecord *g_mod;
#define TINDREL_API g_api
#define TINDREL_MOD g_mod

int tindrel_mod_entry(const ModApi *api, ModRecord *mod)
{
    g_api = api;
    g_mod = mod;
    char greeting[32];
    api->config_string(mod, "greeting", "hello", greeting, (int32_t)sizeof greeting);
    const int64_t times = TD_CONFIG_INT("times", 1);
    /* Zero or a negative count logs nothing. */
    for (int64_t i = 0; i < times; i++) TD_LOG(TD_MOD_INFO, "%s from a mod", greeting);
    return 0;
}
