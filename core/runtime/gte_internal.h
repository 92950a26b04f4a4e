// core/runtime/gte_internal.h: what the GTE commands (gte.cpp) and their diagnostics
// (gte_diag.cpp) share: one command's working view of the registers, the register readers,
// and the diagnostics' entries the commands call. Game fiber only.
#pragma once
#include "recomp/src/gte_regs.h"
#include <cstdint>

// A command's view of the CPU context's GTE words and its FLAG, for the diagnostics.
struct Gte {
    uint32_t *d;
    uint32_t *c;
    uint32_t flag;
};
// The registers before a traced command.
struct GteSnapshot {
    uint32_t d[32];
    uint32_t c[32];
};

inline int32_t s16(uint32_t w) { return (int16_t)(w & 0xFFFFu); }
inline int32_t hi16(uint32_t w) { return (int16_t)(w >> 16); }
inline int32_t vx(const Gte &g, int n) { return s16(g.d[2 * n]); }
inline int32_t vy(const Gte &g, int n) { return hi16(g.d[2 * n]); }
inline int32_t vz(const Gte &g, int n) { return s16(g.d[2 * n + 1]); }
inline int32_t ir(const Gte &g, int i) { return (int32_t)g.d[GTE_D_IR0 + i]; }

// The diagnostics' gate, read on every command: ready once the switches were read, any while a
// switch besides the render probe is on, quiet once ready while nothing at all is armed (the
// commands then skip every diagnostic).
struct GteDiagGate {
    int ready;
    int any;
    int quiet;
};
extern GteDiagGate gte_diag_gate;

// Reads the switches (once): the trace, caller histogram, screen-box log, X-offset census and
// the render probe.
void gte_diag_init(void);
// Per projected vertex: the screen-box log and the X-offset census.
void gte_diag_vertex(const Gte &g, int64_t x, int64_t y, uint32_t sz3);
// Before a command while gte_diag_gate.any: the caller histogram and the trace window; true
// when the command is traced, with the registers it starts from in before.
bool gte_diag_before(uint32_t frame, uint32_t op, const Gte &g, GteSnapshot *before);
// The trace rows of one traced command, after it ran.
void gte_diag_trace_command(uint32_t frame, uint32_t cmd, const GteSnapshot &before,
                            const Gte &after);
// A FLAG error of RTPS or RTPT (the first 60 are printed).
void gte_diag_flag_report(const Gte &g);
// The render probe's command and matrix-change counts.
void gte_diag_probe_count(const Gte &g, uint32_t op);
// An unknown command code: counted, the first 20 printed.
void gte_diag_unknown(uint32_t op, uint32_t command);
