// core/native/paths/terrain/terrain_gpu_claim.h: the terrain GPU cache's claims: the slot records of the
// retained ranges (one per sector-cache slot), the run's veto, the per-build decision of the GPU
// path with its camera block, and the per-sector claim that either lets the cache draw a sector
// (rebuilding its ranges when its inputs changed) or leaves it to the CPU walk with a reason;
// the claim census. Simulation thread, the serial pass of the frame build.
#pragma once
#include "core/native/paths/terrain/terrain_gpu_cache.h"
#include "core/native/paths/terrain/terrain_gpu_state.h"
#include "core/native/paths/terrain/terrain_tunables.h"
#include <cstdint>

struct CPUState;
struct TerrainHostSector;
struct NativeCamera;

struct TercacheSlot {
    uint32_t sector;
    uint32_t record_serial, texture_revision, anim_revision;
    uint32_t colour_hash, last_check_frame;
    uint32_t status; // 0 built, 1 failed, 3 colour arrays unreadable, 5 fold pending
    TerrainGpuRanges ranges;
    uint32_t last_claim_frame;
    int claimed; // last_claim_frame is meaningful
    uint32_t seen_serial, seen_texture_revision;
    uint32_t pack_generation, material_generation;
    uint8_t pack_replacement, generation, near_variant;
    uint32_t anim_serial_at_build, pack_generation_at_build, build_count_at_build;
    uint32_t fold_epoch_at_build, material_generation_at_build;
};

struct TercacheClaimCensus {
    uint64_t sectors, nvar, claims, rebuilds;
    uint64_t near, portal, anim, scroll, fill, arena, col, slot, tp, nearb, nodraw, prim, pcov;
    uint32_t secs, build_claims; // this build
};

enum : uint8_t { TERRAIN_CACHE_WALK = 0, TERRAIN_CACHE_DRAWN = 1, TERRAIN_CACHE_NOTHING = 2,
                 TERRAIN_CACHE_NEAR = 3 };

TercacheSlot *tercache_slot(uint32_t i); // null from 511 on
// Every slot reset (ranges released): the number that held a sector.
uint32_t tercache_slots_reset(void);
// 1 when a diagnostic or faithful-mode switch keeps the cache off for the run (read once).
int terrain_native_gpu_veto(void);
void terrain_native_gpu_veto_reread(void);

// The frame's inputs of the claims.
struct TerrainClaimFrame {
    CPUState *cpu;
    uint32_t frame;       // guest frame
    uint32_t hq_table;
    int32_t matrix[9];    // camera 4.12 rotation
    double camera[3];     // camera position / 16
    double h_eff, ofx, ofy;
    double depth_scale;   // S3
    int repeat; // a canonical build for the same guest frame as the last canonical one
    int portal_without_planes, conform_active;
    int32_t portal_count;
    const PortalPlane *planes;
};

// The GPU path of a build (the cache on and allowed, no veto, TEXTBL 0, picker off, not a
// repeated canonical frame) with its portal inputs into frame; 1 when the path is on.
int terrain_native_gpu_path(CPUState *cpu, const NativeCamera *cam, int canonical,
                            int textbl, int picker, TerrainClaimFrame *frame,
                            PortalPlane planes[6]);
// The camera block of a build.
struct TerrainCameraInputs {
    int32_t matrix[9];
    double ofx, ofy, h_eff, h;
    double camera[3];
    double fog_scale, anim_alpha, near_z;
    int32_t lod_base, cull;
    uint32_t variant;
};
void terrain_native_gpu_camera(const TerrainCameraInputs *in, const TerrainClaimFrame *frame,
                               TercacheCamera *out);

// The claim of one visible sector in cache slot slot: its cache byte (above); generation gets
// the slot's 3-bit generation.
uint8_t terrain_native_gpu_claim(const TerrainClaimFrame *frame, uint32_t slot,
                                 TerrainHostSector *rec, uint32_t sector, int32_t sector_index,
                                 const double view[3], uint8_t *generation);

void terrain_native_claim_census(TercacheClaimCensus *out);
void terrain_native_claim_begin_build(void);
void terrain_native_claim_reset(void);
