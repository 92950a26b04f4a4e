// core/native/canon_path_ops.h: the render paths' entries the interpolation code calls, one
// table filled by each path at its init or bring-up. An entry left null is idle: the callers
// treat it as "nothing drawn, nothing recorded". Simulation thread only.
#pragma once
#include "recomp/src/psx_cpu.h"
#include <cstdint>

struct OpsIdleList;
struct PlayerModelRecord;
struct PlayerPartRecord;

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

    // The hero's call records of the current tick, redrawn one by one between ticks: the
    // number usable for this present (*lag_alpha the alpha to draw them at), the records and
    // their counterparts one and two ticks back (null: none), the shadow calls, the leg that
    // draws one record and the debug lines.
    int32_t (*player_native_records_begin)(int interpolating, int snapped, double alpha, double *lag_alpha);
    void (*player_native_records_end)(void);
    void (*player_native_set_epoch)(uint32_t epoch);
    const PlayerModelRecord *(*player_native_model_record)(int32_t j);
    const PlayerModelRecord *(*player_native_model_pair)(int32_t j);
    const PlayerModelRecord *(*player_native_model_pair2)(int32_t j);
    int (*player_native_model_lerps)(int32_t j);
    int32_t (*player_native_shadow_count)(void);
    const PlayerPartRecord *(*player_native_shadow_record)(int32_t j);
    const PlayerPartRecord *(*player_native_shadow_pair)(int32_t j);
    // Model-part tables; either may be null.
    void (*player_native_set_lerp_pair)(const uint8_t *previous, const uint8_t *current);
    void (*player_native_set_record_index)(int32_t j);
    // The guest address of the hero's model-part table, 0 when there is none.
    uint32_t (*player_native_model_table_addr)(CPUState *cpu);
    void (*player_native_inter)(CPUState *cpu);
    void (*player_recdbg_present)(int32_t j, const int32_t *position);
    void (*player_recdbg_shadow)(int32_t j, const int32_t *position);
};

// The table; its entries start null.
CanonPathOps &canon_path_ops(void);
// Its entries still idle (core/host/base/ops_idle.h), read after boot by the program's listing.
void canon_path_ops_idle_entries(OpsIdleList *out);
// The drawn list through the table: 0 and an empty list while the entry is idle.
int32_t canon_drawn_list(const uint32_t **list);
