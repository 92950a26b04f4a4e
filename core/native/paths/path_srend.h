// core/native/paths/path_srend.h: the hook runner, through which a render path's hook lets the
// game's own draw function run while the primitives it writes are recorded as the path's
// interval, and the seam through which a path calls one of the game module's required functions
// directly. Game fiber.
#pragma once
#include <cstdint>

struct OpsIdleList;
struct CPUState;

struct SrendState {
    int32_t busy;       // set from a run that returned 1 until path_srend_done
    int32_t prof_id_p1; // profiler name id plus one; 0 until interned
};

// One constant record per path hook whose game draw runs under the runner.
struct SrendDesc {
    uint32_t path;    // the RenderPath the primitives are recorded under
    const char *span; // profiler span of the draw call, "<name>.srend"
    void (*srend)(CPUState *cpu, uint32_t guest_addr); // runs the draw; null: the module's dispatch
    int (*verify_enabled)(void);                       // null: off
    int (*extra_enabled)(void); // another consumer wants the primitives; null: none
    void (*pre_call)(CPUState *cpu, uint32_t native_on, uint32_t verify_on); // or null
    SrendState *state;
    uint32_t flags; // SREND_NO_ISOLATION_RUN
};
enum : uint32_t {
    SREND_NO_ISOLATION_RUN = 1u, // an isolation list alone does not make this draw run here
};

// Runs the game's draw function at guest_addr when the native renderer owns the display, the
// path's verification or another consumer wants it, or (without SREND_NO_ISOLATION_RUN) an
// isolation list is active: the primitive cursor before and after becomes [*begin, *end) and the
// path's interval, *native_on and *verify_on say who wanted it, and the result is 1; the
// descriptor stays busy until path_srend_done. 0 when nobody wants the draw or the descriptor is
// busy (a hook re-entered from inside the draw): the outputs are untouched and the hook lets the
// call go on.
int path_srend_run(CPUState *cpu, uint32_t guest_addr, const SrendDesc *desc, uint32_t *begin,
                   uint32_t *end, uint32_t *native_on, uint32_t *verify_on);
// Clears the descriptor's busy flag once the hook finished its work on the interval. Returns 1.
int path_srend_done(const SrendDesc *desc);
// 1 when the native renderer owns the display, the path is enabled and it was drawn in the last
// canonical frame: the in-between legs feed an interpolated frame only then.
int path_should_feed(uint32_t path);

// The game module's required functions, called directly (not through the module's dispatch).
// call_required runs the compiled function at guest_addr: 1, or 0 when it is not one of them.
// The program fills it with the module's trampolines; idle: runs nothing, 0. Boot.
struct PathModuleCalls {
    int (*call_required)(CPUState *cpu, uint32_t guest_addr);
};
void path_module_calls_set_ops(const PathModuleCalls *ops);
// Its entries still idle (core/host/base/ops_idle.h), read after boot by the program's listing.
void path_module_calls_idle_entries(OpsIdleList *out);
const PathModuleCalls *path_module_calls(void);
