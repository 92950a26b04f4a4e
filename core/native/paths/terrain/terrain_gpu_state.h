// core/native/paths/terrain/terrain_gpu_state.h: the terrain GPU cache's draw states: the shader
// constants of one terrain build (`TerrainGlobals`) and one 48-byte entry per sector-cache slot,
// stamped with the scene id. 48 ring states for published in-between scenes, the staged state of
// canonical builds and the live state of unpublished in-between builds; the frame-recording
// thread selects the one whose stamp matches the scene it renders and draws from a copy.
// Filling runs on the simulation thread (entries from up to 8 emission workers); selection on
// the recording thread. States change and are copied under one short mutex.
#pragma once
#include <cstddef>
#include <cstdint>

enum { TERCACHE_RING_STATES = 48, TERCACHE_SECTORS = 512 };

// Uniform set 5, binding 0 of the terrain shaders (std140; offsets are a format).
struct TerrainGlobals {
    float mrow0[4], mrow1[4], mrow2[4];
    double dcam_xy[2], dcam_zf[2], dof_xy[2], dH[2], dnear[2], dspare[2];
    int32_t fog[4];
    float sdv[128][4];
    int32_t rim_cnt[4];
    int32_t tv_zero[4]; // stays 0: the vertex program's index for branch-steering values
    double rim_oxyH[4], rim_knobs[4];
    double rim_abc[6][4], rim_O[6][4], rim_U[6][4], rim_W[6][4], rim_nrm[6][4], rim_bbox[6][4];
    double rim_pv[96][2];
    float hd_lad[4];
    float hd_ent[1664][4];
    int32_t cov_cnt[4];
    double cov_margin[4];
    double cov_abc[6][4];
    float cov_bbox[6][4];
    float cov_poly[96][4];
};
static_assert(offsetof(TerrainGlobals, sdv) == 160, "sdv");
static_assert(offsetof(TerrainGlobals, rim_abc) == 2304, "rim_abc");
static_assert(offsetof(TerrainGlobals, hd_lad) == 4992, "hd_lad");
static_assert(offsetof(TerrainGlobals, hd_ent) == 5008, "hd_ent");
static_assert(offsetof(TerrainGlobals, cov_cnt) == 31632, "cov_cnt");
static_assert(offsetof(TerrainGlobals, cov_poly) == 31968, "cov_poly");
static_assert(sizeof(TerrainGlobals) == 33504, "TerrainGlobals is 33504 bytes");

// Uniform set 6, binding 0: entry i is sector-cache slot i. o.w holds the flags word's bits.
struct TercacheSectorEntry {
    float o[4];
    float gp[4];
    float gq[4];
};
static_assert(sizeof(TercacheSectorEntry) == 48, "sector entry is 48 bytes");

// The camera block the frame build fills once per build (cleared first); arrays of six are per
// portal.
struct TercacheCamera {
    float matrix[9]; // row by row, the 4.12 elements unscaled
    double ofx, ofy;
    double heff, h;
    double pos[3]; // divided by 16
    double fog_scale;
    double anim_alpha;
    double near_z;
    int32_t lod_base;
    int32_t cull;
    uint32_t variant;
    float scroll[128][4];
    int32_t portal_count;
    double rim_proj[3];
    double rim_knobs[4];
    double planes[6][4];
    double rim_o[6][3], rim_u[6][3], rim_v[6][3];
    double rim_nrm[6][4];
    double rim_bbox[6][4];
    double rim_outline[6][16][2];
    int32_t cover_count;
    double plane_margin;
    double cover_planes[6][3];
    int32_t cover_points[6];
    float cover_box[6][4];
    float cover_outline[6][16][2];
};

struct TercacheState {
    TerrainGlobals globals;
    TercacheSectorEntry sec[TERCACHE_SECTORS];
    uint32_t stamp, valid, ctr;
};

// Clears every state, the cursor and the selection (cache start-up and teardown).
void tercache_states_reset(void);

// Chooses the state for (stamp, in-between flag), clears its globals and its 512 flags words and
// makes it the one being filled. The begin of a build with the GPU path on is given the floor of
// the held ring states (oldest fill counter; have: any) and their number first, for the pending
// frees.
void tercache_states_floor(uint32_t *floor, int *have, int *live_states);
void tercache_state_choose(uint32_t stamp, int inter);
// Copies the camera block's globals into the state being filled (nothing when none).
void tercache_fill_globals(const TerrainGlobals *globals);
// The begin of a build with the GPU path on (nothing when the cache is off or cam is null): the
// arenas' begin, the pending frees against the held ring states, then the state for the stamp
// with its globals from cam and the fold placements.
void tercache_begin_frame(const TercacheCamera *cam, uint32_t stamp, int inter);
// The globals of a camera block and the fold placements (count at most 416, fog range pair).
void tercache_camera_globals(const TercacheCamera *cam, const float *folds, int32_t fold_count,
                             const float fog_range[2], TerrainGlobals *out);
// An empty state for a build without the GPU path: swap, adoption, then the choice.
void tercache_begin_state(uint32_t stamp, int inter);
// Entry slot of the state being filled; slot 511 and above, or no state, ignored. fit: three
// gains then three biases, or null to keep the old ones.
void tercache_set_sector(int slot, float x, float y, float z, uint32_t flags, const float *fit);
void tercache_end_state(void);

// Recording thread.
void tercache_select_state(uint32_t stamp);
int tercache_state_selected(void);
int tercache_state_kind(void);
int tercache_state_nonempty(void);
const TercacheState *tercache_selected(void);
void tercache_sector_census(int32_t *valid, int32_t *flag2, int32_t *flag4, int32_t *flag0x200,
                            int32_t bins[8]);
void tercache_dump_sectors(char *buffer, int32_t size);
int32_t tercache_dump_camera(char *buffer, int32_t size);
