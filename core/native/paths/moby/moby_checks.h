// core/native/paths/moby/moby_checks.h: the moby path's seam to its verification and developer
// lines (core/native/paths/verify): the trace record the re-extraction hands over and the table
// of the verification library's entries. Every entry keeps its function's name; the idle table
// prints nothing and traces no class. Filled once at boot (path_checks_install) before the first
// pass; simulation thread.
#pragma once
#include <cstdint>

struct CPUState;
struct MobyProjVertex;

// One traced moby of the re-extraction (TINDREL_MOBY_POSTRACE_CLS), as its lines print it.
struct MobyTraceState {
    uint32_t moby, cls;
    int mode;
    double weight;
    const uint8_t *anim; // the object's five animation bytes
    uint32_t keyframe_a, keyframe_b, source_a, source_b;
    uint32_t blend, source_blend, header, source_header;
    uint32_t rotation;
    const double *translation; // the staged view position, or null
};

// The entries, as verify/moby_pass_diag.h and verify/moby_verify.h declare them.
struct MobyCheckOps {
    // The pass.
    void (*moby_native_diag_window)(const char *pass, uint32_t begin, uint32_t end);
    void (*moby_native_diag_tier)(const char *pass, int64_t proj_us);
    void (*moby_native_diag_tier_reveal)(void);
    void (*moby_native_diag_build_check)(CPUState *cpu);
    void (*moby_native_diag_verify)(CPUState *cpu, const char *pass, uint32_t begin,
                                    uint32_t end);
    void (*moby_native_diag_shaded)(CPUState *cpu, uint32_t begin, uint32_t end);
    void (*moby_native_diag_reveal_census)(CPUState *cpu);
    // The in-between present and the draw-list capture.
    void (*moby_native_diag_inter)(int reg, int special, int shd, int32_t records,
                                   const int32_t walks[4]);
    void (*moby_native_diag_interp_miss)(CPUState *cpu, uint32_t moby, int tracked);
    void (*moby_native_diag_gpf)(uint32_t moby, int32_t previous, int32_t now, double value);
    void (*moby_native_diag_hold_probe)(uint32_t moby, double depth_now, double depth_capture,
                                        double dx, double dy, int32_t count);
    int (*moby_native_diag_traced)(uint32_t cls);
    void (*moby_native_diag_anim)(const MobyTraceState &t);
    void (*moby_native_diag_world_screen)(CPUState *cpu, const MobyTraceState &t,
                                          const MobyProjVertex *v, int32_t count);
    void (*moby_native_occl_verify)(uint32_t object, const MobyProjVertex *v, int32_t count);
    // The srend hook's walk verification.
    void (*moby_native_verify_set_pass)(const char *name);
    void (*moby_native_boxes)(void);
};

// The table in force (the idle one until set).
const MobyCheckOps &moby_checks(void);
// A set entry replaces the idle one, a null entry (or a null table) keeps it. Boot.
void moby_checks_set_ops(const MobyCheckOps *ops);
