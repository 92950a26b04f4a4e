// core/native/native_helpers.h: small functions the scene capture, the 2D carry and the scene
// passes share: the FPS-in-recording switch, the position log, multiplicities, the pairing keys
// and pair notes of the overlay interpolation, the CLUT fog fit, the texture-pack resolve and
// fog parameters of textured runs, the shadow decal's depth bias and the qsort comparators of
// the passes. The thread that builds or draws the scene; nothing
// here allocates.
#pragma once
#include <cstdint>

struct SceneTri;
struct TexKey;
struct TexPackImage;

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

// The texture state of a textured run, as the VRAM-page draw pushes it.
struct NativeTexDrawKey {
    int32_t tpage_x, tpage_y, clut_x, clut_y, bpp;
};
// Flags of the texture-pack helpers. Resolve and run length: bit 0, an HD image may be used.
// Fog parameters: bits 0-7 the palette-fog row offset, bit 8 asks for distance fog, bit 9 lowers
// the far end of the fog range.
enum : uint32_t {
    NATIVE_TEXSEL_HD = 1u << 0,
    NATIVE_TEXSEL_ROW_MASK = 0xFFu,
    NATIVE_TEXSEL_DISTANCE_FOG = 1u << 8,
    NATIVE_TEXSEL_FAR_LOWER = 1u << 9,
};
// Fills words 4..23 of an HD draw's 24-word parameter block (the caller fills 0..3): palette-fog
// gains, 0, palette-fog offsets, 0, distance-fog gains, distance-fog flag, distance-fog offsets,
// 0, fog near, fog far, 0, 0. The CLUT fits are graded by the pack's fit of the stock texels to
// the image (TINDREL_TEXPACK_FOG_FIT), else by a mod's fallback fog fit; distance fog needs
// TINDREL_TEXPACK_FOG_CONT and a fog range. b and c are the image's texel origin. Returns fog far
// with distance fog, 0 when it was asked without a range, else the last palette-fog offset.
float native_texpack_fog_params(const NativeTexDrawKey *draw, int palette_row, uint32_t flags,
                                const TexKey *key, const TexPackImage *image, float b, float c,
                                float out[24]);
// Resolves one textured triangle of a run against the texture packs: the palette row (CLUT y
// minus the face word's low byte, mod 512), the key of its truncated texel rectangle (for HUD
// and overlay triangles without the far edge, which is not drawn) and the float minima of u and
// v. A hit is noted in the census, dumped (TINDREL_TEXPACK_DUMP_DIR) and logged
// (TINDREL_TEXPACK_RESOLVE_LOG, the first 256 resolves). 1 only for a hit whose image was found,
// with NATIVE_TEXSEL_HD in flags.
int native_texsel_resolve_tri(const SceneTri *tri, const NativeTexDrawKey *draw, uint32_t flags,
                              TexKey *key, TexPackImage *image, int *palette_row, float *u_min,
                              float *v_min);
// How many of the run's triangles (indices[start..n-1] into tris) resolve like the first: the
// same result as want_hit and, for hits, the same image and face-word low byte as first. At
// least 1 while start < n.
int native_texsel_run_length(const int32_t *indices, int n, const SceneTri *tris, int start,
                             const NativeTexDrawKey *draw, uint32_t flags, int want_hit,
                             const TexPackImage *image, const SceneTri *first);

// Depth-bias numbers of the shadow decal pipeline (TINDREL_SHADOW_HW_BIAS "a,b,c", read once,
// replaces the ones it holds; defaults -64, -2, -0.002).
void native_shadow_hw_bias(float *a, float *b, float *c);
// Depth bias of the portal masks (TINDREL_PORTAL_MASK_BIAS "constant,slope,clamp", read once,
// replaces the ones it holds; defaults 0).
void native_portal_mask_bias(float *constant, float *slope, float *clamp);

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

// Back to a fresh process (tests): the cached answers, switches and the resolve log count.
void native_helpers_reset_for_tests(void);
