// core/runtime/psyq_stubs.cpp: the SDK functions the runtime does not replace. Each stub
// reports the call through psyq_stub_hit and returns with every register unchanged.
#include "core/host/base/env_switches.h"
#include "recomp/src/psx_runtime.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

enum { REPORTED_MAX = 256 };
struct StubState { // simulation thread
    int continue_mode; // -1 unread
    const char *reported[REPORTED_MAX];
    int reported_count;
};
static StubState s_stub = {.continue_mode = -1};

static int continue_mode(void)
{
    if (s_stub.continue_mode < 0) {
        s_stub.continue_mode = env_switch_on(ENV_PSYQ_STUB_CONTINUE);
    }
    return s_stub.continue_mode;
}

void psyq_stub_hit(const char *name, uint32_t addr, CPUState *cpu)
{
    if (continue_mode()) {
        for (int i = 0; i < s_stub.reported_count; i++)
            if (strcmp(s_stub.reported[i], name) == 0) return;
        if (s_stub.reported_count < REPORTED_MAX) s_stub.reported[s_stub.reported_count++] = name;
        fprintf(stderr, "psyq-missing: %s @ 0x%08X (ra=0x%08X)\n", name, addr,
                cpu ? cpu->gpr[31] : 0u);
        fflush(stderr);
        return;
    }
    fprintf(stderr,
            "tindrel: PSYQ stub %s @ 0x%08X reached (no thunk for it yet)\n"
            "  ra=0x%08X sp=0x%08X gp=0x%08X\n",
            name, addr, cpu ? cpu->gpr[31] : 0u, cpu ? cpu->gpr[29] : 0u,
            cpu ? cpu->gpr[28] : 0u);
    fflush(stderr);
    abort();
}

// The SDK's own names carry no address in the stub set; they report 0.
#define PSYQ_PENDING(n) \
    void psyq_##n(CPUState *cpu) { psyq_stub_hit("psyq_" #n, 0, cpu); }
#include "core/runtime/psyq_pending.h"
PSYQ_PENDING(_96_init)
PSYQ_PENDING(_96_remove)
#undef PSYQ_PENDING

#define PSYQ_NAME(n)
#define PSYQ_FUNC(a) \
    void psyq_func_##a(CPUState *cpu) { psyq_stub_hit("psyq_func_" #a, 0x##a##u, cpu); }
#define PSYQ_DATA(a) \
    void psyq_D_##a(CPUState *cpu) { psyq_stub_hit("psyq_D_" #a, 0x##a##u, cpu); }
#include "recomp/src/psyq_list.h"
#undef PSYQ_NAME
#undef PSYQ_FUNC
#undef PSYQ_DATA
