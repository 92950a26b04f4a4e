// core/native/paths/verify/terrain_diag_emit.h: the face emission's diagnostic lines and censuses:
// far debug's face and drop lines, the face map, the kept LP faces, the near straddling-quad
// census, the calibration census the verification report reads, the back-face lines inside a
// box and the per-sector bin lines. Every switch that turns one on keeps the walk serial, so
// they print from one thread in sector order; the build resolves them once a build into the
// context's mask, the walk's only test while they are off.
#pragma once
#include "core/native/paths/terrain/terrain_checks.h"
#include <cstdint>

struct TerrainTexAttr;
struct TerrainViewVertex;

// The mask of this build's emission diagnostics: far debug and face map as the build decided,
// the others from their switches (read once) and the guest frame.
uint32_t terrain_native_diag_emit_mask(uint32_t frame, int fardbg, int facemap,
                                       uint32_t positions);

// Calibration census over the front-facing HP faces: the deferred-queue faces' count, largest
// depth sum and largest smallest depth; the smallest depth sum below 4096 of the others.
struct TerrainCalCensus {
    uint32_t queue_cells;
    double max_sum, max_min, min_sum;
};
void terrain_native_cal_reset(void);
void terrain_native_cal_face(int queued, double sum, double min_depth);
const TerrainCalCensus *terrain_native_cal_census(void);

// "[fardbg-face]": the face's fog and texture choice, then per corner its screen position,
// depth and colours (HP: A, B and their blend; LP: 0, 0 and the LP colour).
void terrain_native_diag_fardbg_face(const TerrainFaceDiag &d, int fog_shift, int front0,
                                     int32_t fog_ref, int semi, int half, int level,
                                     const TerrainTexAttr &attr, const uint32_t colours[4][3]);
// "[fardbg-drop]" with the rule's name.
void terrain_native_diag_drop(const TerrainFaceDiag &d, const char *reason);
// "[facemap]" of an LP-pass face; drawn 0 for a walk made for the diagnostics only.
void terrain_native_diag_facemap(const TerrainFaceDiag &d, int fill, int floor, int fog_shift,
                                 int front0, int drawn);
// "[lpkeep]" of an LP face kept past the handoff; world holds the corners' world positions.
void terrain_native_diag_lpkeep(const TerrainFaceDiag &d, int fill, const int32_t world[4][3]);
// One visible straddling HP quad of the near census: near (a grid), excluded (flag bit) or
// drawn low-detail; looked up in the deferred-queue list and found there. Every 200 quads
// prints "[neardbg]" and restarts.
void terrain_native_diag_near(int near, int excluded, int looked_up, int found);
// "[culldbg]" of a back-facing face whose screen box meets the switch's box.
void terrain_native_diag_cull(const TerrainFaceDiag &d, int flip, int semi, uint32_t w3,
                              double nclip, int straddle, const double depth[4]);
// "[bindbg]" of a walked sector, for the run's first 200.
void terrain_native_diag_bindbg(uint32_t sector, uint32_t flags, double cbin, int32_t radius,
                                double min_depth, double max_depth, int32_t lod_threshold,
                                int hp, int lp, int fill);

// Tests: the switch caches, counters and budgets forgotten.
void terrain_native_diag_emit_reset_for_tests(void);
