// core/native/native_helpers.h: small functions the scene capture, the 2D carry and the scene
// passes share: the FPS-in-recording switch, the position log, multiplicities, the pairing keys
// and pair notes of the overlay interpolation, the CLUT fog fit, the shadow decal's depth bias
// and the qsort comparators of the passes. The thread that builds or draws the scene; nothing
// here allocates.
#pragma once
#include <cstdint>

struct SceneTri;

// Whether the FPS overlay goes into recordings: the setting when set (>= 0), else
// TINDREL_FPS_IN_RECORD; the answer is cached until native_fps_in_record_forget (the setting's
// setter calls it).
int native_fps_in_record(void);
void native_fps_in_record_forget(void);

// The "[scene-pos]" line of the live scene (stderr); canon selects "CANON" or "inter".
void native_scene_log_positions(int canon);

// out[i] = how often values[i] occurs among the n values (n <= 4096 distinct values counted).
void native_seq_multiplicity(const uint32_t *values, int n, uint16_t *out);
// Pairing key per triangle: primitive id 0 gives a running index with bit 31 set; otherwise an
// FNV-1a hash of the draw state, rounded texels and rounded box size (colour not included).
void native_overlay_tri_keys(const SceneTri *tris, int n, uint32_t *keys);
// The largest distance between matching vertices (x, y) of two triangles, in pixels.
float native_tri_max_shift(const SceneTri *a, const SceneTri *b);

struct OverlayPairStats {
    int noted, far_both, uv_mismatch, crossed, static_moved, ambiguous, nearer_twin;
    // The worst pair so far.
    float worst; // its smaller shift; -1 before the first pair
    int worst_far_both, worst_uv_mismatch, worst_crossed, worst_category;
    uint32_t worst_seq;
    float worst_prev[2], worst_cur[2], worst_applied[2];
};
// Adds one pair: applied holds the three vertices as drawn (x, y each).
void native_overlay_pair_note(OverlayPairStats *stats, const SceneTri *prev, const SceneTri *cur,
                              const float applied[6], int crossed, int static_moved,
                              int ambiguous);

// Per-channel gain (out[0..2]) and offset (out[3..5], in 0..1) of the CLUT row palette_row +
// row_offset against palette_row, from the VRAM mirror; (1, 1, 1, 0, 0, 0) when it cannot fit.
void native_clut_fog_fit(int clut_x, int palette_row, int row_offset, int bpp, float out[6]);

// Depth-bias numbers of the shadow decal pipeline (TINDREL_SHADOW_HW_BIAS "a,b,c", read once,
// replaces the ones it holds; defaults -64, -2, -0.002).
void native_shadow_hw_bias(float *a, float *b, float *c);

// qsort comparators.
struct NativeHdEntry {
    uint64_t key;
    uint32_t tag;
};
struct NativeKeyIndex {
    float key;
    int32_t index;
};
struct NativeU64Word {
    uint64_t key;
    uint32_t reserved;
    uint32_t word;
};
// Sets the tables the index comparators read: the distinct-key table of the texture sort and
// the triangles of the scene being sorted.
void native_cmp_set_tables(const NativeHdEntry *hd_entries, const SceneTri *tris);
int native_cmp_hd_entry(const void *a, const void *b);    // u16 indices: key, then tag
int native_cmp_tag_index(const void *a, const void *b);   // i32 indices: tag, then index
int native_cmp_u32_asc(const void *a, const void *b);
int native_cmp_tri_texstate(const void *a, const void *b); // i32 indices: texture state
int native_cmp_key_desc(const void *a, const void *b);    // NativeKeyIndex: key down, index up
int native_cmp_u64_word(const void *a, const void *b);    // NativeU64Word: key, then word

// Back to a fresh process (tests): the cached answers and switches.
void native_helpers_reset_for_tests(void);
