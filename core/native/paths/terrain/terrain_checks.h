// core/native/paths/terrain/terrain_checks.h: the terrain's seam to its verification and
// diagnostics (core/native/paths/verify): the records the build and the emission hand over and
// the table of the verification library's entries. Every entry keeps its function's name; the
// idle table prints nothing, arms nothing and returns 0 (an empty text, a null census). Filled
// once at boot (path_checks_install) before the first build; read by the simulation thread and
// the emission workers.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

struct CPUState;
struct TerrainBuildStats;
struct TerrainSectorCensus;
struct TerrainTexAttr;
struct TerrainTri;
struct TerrainViewVertex;

enum TerrainVisMode {
    TERRAIN_VIS_ALLVIS,
    TERRAIN_VIS_FRUSTUM,
    TERRAIN_VIS_OCC_GROUP,
    TERRAIN_VIS_GAME,
};

// What the visibility step chose.
struct TerrainVisChoice {
    TerrainVisMode mode;
    uint32_t admitted, sectors; // the visible list's length and the clamped sector count
    uint32_t raw_count;         // the table's count as the game holds it
    double wx, wy;
    int32_t group;
    int widened;
    const uint16_t *list;
};

// End of a build.
struct TerrainDiagBuildEnd {
    const TerrainBuildStats *stats;
    const TerrainTri *tris;
    uint32_t tri_count;
    int64_t walk_us;
    double ofx, ofy, h_eff;
    int extended_lod, facemap;
    int32_t fog_ref_base;
};

// The emission context's diagnostics mask.
enum : uint32_t {
    TERRAIN_DIAG_FARDBG = 1u << 0,
    TERRAIN_DIAG_FACEMAP = 1u << 1,
    TERRAIN_DIAG_NEARDBG = 1u << 2,
    TERRAIN_DIAG_CALDBG = 1u << 3,
    TERRAIN_DIAG_CULLDBG = 1u << 4,  // only on the two chosen frames
    TERRAIN_DIAG_LPKEEP = 1u << 5,   // only on the four chosen frames
    TERRAIN_DIAG_BINDBG = 1u << 6,   // only while the build has more than 19 positions
    TERRAIN_DIAG_BINCHECK = 1u << 7, // only on the two chosen frames
};

// One face as the face lines print it.
struct TerrainFaceDiag {
    uint32_t sector;
    int pass; // 0 LP, 1 HP, 2 fill
    int face, quad, corners;
    const TerrainViewVertex *v[4];
};

// The entries, as verify/terrain_diag.h, terrain_diag_build.h, terrain_diag_emit.h and
// terrain_verify.h declare them.
struct TerrainCheckOps {
    // The sector cache's fill refresh, the texture tracker and the GPU cache's statistics line.
    void (*terrain_native_face_dump)(CPUState *cpu, uint32_t table, uint32_t count);
    void (*terrain_native_tex_json)(CPUState *cpu, FILE *file, const char *name, uint32_t record);
    void (*terrain_native_tile_rgba)(const uint16_t *vram, const TerrainTexAttr *attr, int32_t u0,
                                     int32_t v0, uint8_t *rgba, int32_t width, int32_t x,
                                     int32_t y);
    void (*terrain_native_list_format)(char *buf, size_t size, const uint32_t *values,
                                       const uint32_t *second);
    // The frame build.
    void (*terrain_native_diag_build_begin)(void);
    void (*terrain_native_vhash_census)(void);
    void (*terrain_native_cal_reset)(void);
    TerrainSectorCensus *(*terrain_native_diag_census_arm)(uint32_t frame,
                                                           std::atomic<uint32_t> **count);
    void (*terrain_native_diag_visibility)(CPUState *cpu, const TerrainVisChoice &v);
    int (*terrain_native_diag_facemap_begin)(uint32_t frame);
    uint32_t (*terrain_native_diag_emit_mask)(uint32_t frame, int fardbg, int facemap,
                                              uint32_t positions);
    void (*terrain_native_diag_gpu_begin)(void);
    void (*terrain_native_diag_gpu_rebake)(uint32_t slots);
    void (*terrain_native_diag_gpu_end)(int sub);
    int (*terrain_native_diag_timers_on)(void);
    int64_t (*terrain_native_diag_now_us)(void);
    void (*terrain_native_diag_timer_sector)(int32_t sector, uint32_t tris);
    void (*terrain_native_diag_nearcen)(const TerrainBuildStats &st);
    void (*terrain_native_diag_build_end)(const TerrainDiagBuildEnd &e);
    // The face emission, behind the context's mask.
    void (*terrain_native_cal_face)(int queued, double sum, double min_depth);
    void (*terrain_native_diag_fardbg_face)(const TerrainFaceDiag &d, int fog_shift, int front0,
                                            int32_t fog_ref, int semi, int half, int level,
                                            const TerrainTexAttr &attr,
                                            const uint32_t colours[4][3]);
    void (*terrain_native_diag_drop)(const TerrainFaceDiag &d, const char *reason);
    void (*terrain_native_diag_facemap)(const TerrainFaceDiag &d, int fill, int floor,
                                        int fog_shift, int front0, int drawn);
    void (*terrain_native_diag_lpkeep)(const TerrainFaceDiag &d, int fill,
                                       const int32_t world[4][3]);
    void (*terrain_native_diag_near)(int near, int excluded, int looked_up, int found);
    void (*terrain_native_diag_cull)(const TerrainFaceDiag &d, int flip, int semi, uint32_t w3,
                                     double nclip, int straddle, const double depth[4]);
    void (*terrain_native_diag_bindbg)(uint32_t sector, uint32_t flags, double cbin,
                                       int32_t radius, double min_depth, double max_depth,
                                       int32_t lod_threshold, int hp, int lp, int fill);
    void (*terrain_native_bin_check)(CPUState *cpu, uint32_t sector, uint32_t address,
                                     uint32_t flags, uint32_t radius, double cbin, int draw_hp,
                                     int extended_lod);
    // The hook's verification step.
    void (*terrain_native_verify_step)(CPUState *cpu, int32_t group);
};

// The table in force (the idle one until set). Any thread once set.
const TerrainCheckOps &terrain_checks(void);
// A set entry replaces the idle one, a null entry (or a null table) keeps it. Boot.
void terrain_checks_set_ops(const TerrainCheckOps *ops);
