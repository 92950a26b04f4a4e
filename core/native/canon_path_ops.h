// core/native/canon_path_ops.h: the render paths' entries the interpolation code calls, one
// table filled by each path at its init or bring-up. An entry left null is idle: the callers
// treat it as "nothing drawn, nothing recorded". Simulation thread only.
#pragma once
#include "recomp/src/psx_cpu.h"
#include <cstdint>

struct CanonPathOps {
    // The guest addresses of the mobys drawn in the last canonical moby pass and their number;
    // 0 when that pass is 3 or more guest frames old.
    int32_t (*moby_native_drawn_list)(const uint32_t **list);
    // Non-zero with the frame-stable key of a registered text moby at the address.
    int (*text_moby_key)(uint32_t addr, uint32_t *key);
    // 1 with the interpolated angle anchor of hero part 0..3 (three doubles, 256 steps a turn)
    // when its flag is set, else 0.
    int (*player_native_anchor)(int32_t part, double out[3]);
    // The hero path's per-frame record debugging at a canonical frame end.
    void (*player_recdbg_frame)(void);

    // The in-between legs, in the order the frame hook runs them.
    void (*transition_native_replay)(CPUState *cpu);
    void (*cyclorama_native_inter)(CPUState *cpu, float alpha, int interpolate);
    void (*portal_native_replay)(CPUState *cpu, float alpha, int interpolate);
    void (*terrain_native_inter)(CPUState *cpu, float alpha, int interpolate);
    void (*moby_native_inter)(CPUState *cpu);
    void (*shadow_native_inter)(CPUState *cpu);
    // Once per recorded hero shadow call, its record copy written first; slot: its model record.
    void (*shadow_kelto_native_inter)(CPUState *cpu, int32_t slot);
    void (*particle_native_inter)(CPUState *cpu);
    void (*flame_native_inter)(CPUState *cpu, int paired, int snapped, float alpha, uint8_t *flame);
    void (*tracer_native_inter)(CPUState *cpu);

    // Setters of the present's interpolation state.
    void (*player_native_set_alpha)(float alpha, int interpolate);
    // flags null: no anchors; anchors: four byte triples of the hero's packed angle words.
    void (*player_native_set_anchors)(const uint8_t *flags, const double (*anchors)[3]);
    void (*moby_native_set_cam_turn)(float turn);
    void (*moby_native_set_alpha)(float alpha);
    // Interpolates the hero flame record in place; 1 when it wrote the record.
    int (*flame_record_lerp)(uint8_t *flame, const uint8_t *previous, const uint8_t *latest,
                             float alpha);
};

// The table; its entries start null.
CanonPathOps &canon_path_ops(void);
// The drawn list through the table: 0 and an empty list while the entry is idle.
int32_t canon_drawn_list(const uint32_t **list);
