// core/native/native_scene.h: the native scene. Render paths turn what the game is about to draw
// into screen-space triangles and append them here; the frame passes later draw a scene as a
// whole. Owns the triangle record, its tags and categories, the live scene with its words, the
// four closed scenes of the history and the carried 2D triangles. Simulation thread; the
// triangle helpers at the end only read what they are given (any thread).
#pragma once
#include "core/rhi/rhi_vulkan.h"
#include <cstddef>
#include <cstdint>

enum : int {
    MAX_SCENE_TRIS = 0x20000,
    OVERLAY_CARRY_MAX = 1024,
    SCENE_HISTORY_SLOTS = 4,
    SCENE_FAMILY_KEYS_MAX = 16,
};

// SceneCategory.
enum SceneCategory : int32_t {
    SCENE_CAT_WORLD = 0,
    SCENE_CAT_ACTOR = 1,
    SCENE_CAT_HUD = 2,
    SCENE_CAT_PLAYER = 3,
    SCENE_CAT_OVERLAY = 4,
    SCENE_CAT_HUDPANEL = 5,
    SCENE_CAT_HUD3D = 6,
    SCENE_CAT_CYCLORAMA = 7,
    SCENE_CAT_PORTALMASK = 8,
    SCENE_CAT_PORTALGUARD = 9,
    SCENE_CAT_SKY = 10,
    SCENE_CAT_WORLDFILL = 11,
    SCENE_CAT_SHADOW = 12,
    SCENE_CAT_ACTORFRONT = 13,
    SCENE_CAT_COUNT = 14,
};

// SceneTriKind.
enum SceneTriKind : int32_t {
    SCENE_KIND_DEFAULT = 0,
    SCENE_KIND_CARRY = 1,   // carry as 2D although the category is not 2D
    SCENE_KIND_NO_CARRY = 2 // do not carry although the category is 2D
};

// SceneTag: bits 28-31 the path group.
enum : uint32_t {
    SCENE_GROUP_NONE = 0,
    SCENE_GROUP_MOBY = 1,
    SCENE_GROUP_TERRAIN = 2,
    SCENE_GROUP_PLAYER = 3,
    SCENE_GROUP_FLAME = 4,
    SCENE_GROUP_PARTICLE = 5,
    SCENE_GROUP_SKY = 6,
    SCENE_GROUP_SHADOW = 7,
    SCENE_GROUP_TRACER = 8,
    SCENE_GROUP_PORTAL = 9,
};

#pragma pack(push, 1)
struct SceneVertex {
    float x, y;    // PSX screen pixels
    float z;       // view depth Z stored as Z / (Z + 4096), in [0, 1)
    float u, v;    // texels inside the texture page
    uint32_t rgba; // red in bits 0-7, alpha in 24-31
    float w;       // view depth for perspective texturing; 0 = screen-linear
};
// One scene triangle: the producer fills everything through hero_key; the scene stamps the rest.
struct SceneTri {
    SceneVertex v[3];
    int32_t textured;
    int32_t tpage_x, tpage_y;
    int32_t clut_x, clut_y;
    int32_t bpp;   // 4, 8, 16; 32 for a host-supplied texture
    int32_t blend; // 0 opaque, 1 half, 2 add, 3 subtract, 4 add a quarter
    float koff;
    int32_t actor_key;
    float rank;
    uint32_t mord;
    float hero_key;
    int32_t category;
    int32_t kind;
    int32_t value;
    uint32_t tag;
    uint32_t face;
    uint32_t prim;
    uint32_t mode;
    uint32_t seq;
    uint32_t mark;
};
#pragma pack(pop)
static_assert(sizeof(SceneVertex) == 28, "a scene vertex is 28 bytes");
static_assert(sizeof(SceneTri) == 168, "a scene triangle is 168 bytes");
static_assert(offsetof(SceneTri, v) == 0 && offsetof(SceneVertex, rgba) == 20, "vertex layout");
static_assert(offsetof(SceneTri, textured) == 84, "draw state follows the vertices");
static_assert(offsetof(SceneTri, tpage_x) == 88 && offsetof(SceneTri, tpage_y) == 92, "tpage");
static_assert(offsetof(SceneTri, clut_x) == 96 && offsetof(SceneTri, clut_y) == 100, "clut");
static_assert(offsetof(SceneTri, bpp) == 104 && offsetof(SceneTri, blend) == 108, "bpp, blend");
static_assert(offsetof(SceneTri, koff) == 112 && offsetof(SceneTri, actor_key) == 116, "keys");
static_assert(offsetof(SceneTri, rank) == 120 && offsetof(SceneTri, mord) == 124, "rank, mord");
static_assert(offsetof(SceneTri, hero_key) == 128, "hero key");
static_assert(offsetof(SceneTri, category) == 132 && offsetof(SceneTri, kind) == 136, "stamp");
static_assert(offsetof(SceneTri, value) == 140 && offsetof(SceneTri, tag) == 144, "value, tag");
static_assert(offsetof(SceneTri, face) == 148 && offsetof(SceneTri, prim) == 152, "face, prim");
static_assert(offsetof(SceneTri, mode) == 156 && offsetof(SceneTri, seq) == 160, "mode, seq");
static_assert(offsetof(SceneTri, mark) == 164, "mark ends the record");
// The part a producer fills and the scene copies.
enum : size_t { SCENE_TRI_PRODUCER_BYTES = offsetof(SceneTri, category) };

// Category names as listings print them ("world" ...) and as the position log prints them
// ("WORLD" ...); "?" outside 0..13.
const char *native_scene_category_name(int category);
const char *native_scene_category_upper(int category);

// ---- producers (game fiber) ----

// First call of every feeder in a guest frame: a new frame number closes the open scene into the
// history and starts an empty one; the current frame number does nothing.
void native_scene_begin_frame(int32_t frame);
// Appends one triangle (copied); a null record does nothing. At MAX_SCENE_TRIS the triangle is
// only counted as dropped.
void native_scene_add_tri_ex(const SceneTri *tri, int32_t category, int32_t kind, int32_t value);
void native_scene_add_tri(const SceneTri *tri, int32_t category, int32_t kind);
// Appends n whole records whose category, kind, value, tag and face the caller set, each treated
// as native_scene_add_tri_ex treats its copy (this scene's stamps, snapping, the cleared w, the
// tint, the 2D carry). Past MAX_SCENE_TRIS the rest are only counted as dropped. The number
// appended.
int32_t native_scene_add_tris(const SceneTri *tris, int32_t n);
// A run of the live scene's triangles that a producer appended before under the same serial and
// the same settings: the producer's bytes, category, kind, value and face alike, the tag but for
// its material slot bits (16-24); the stamps of prim, mode, seq and mark are this scene's. The
// passes may reuse what they made of it from those fields. The scene's reset, a reorder or removal,
// a restore, a dropped triangle and the tag tint forget it.
struct SceneKeptRun {
    int32_t first, count;
    uint32_t serial;    // the producer's, never 0
    uint32_t transform; // what the appends did besides copying (snap, cleared w)
};
// Marks the triangles from first to the end of the live scene as the run serial (0: none).
void native_scene_mark_kept(int32_t first, uint32_t serial);
// 1 and the live scene's run when it has one; else 0 (and serial 0).
int native_scene_kept_run(SceneKeptRun *out);

// Stamp registers copied into the following appends.
void native_scene_set_tag(uint32_t tag);
void native_scene_set_face_attr(uint32_t attr); // attr & 0x3FF when bits 4-7 are clear, else 0
uint32_t native_scene_face_word(uint32_t attr);  // the face word set_face_attr stores for attr
void native_scene_set_prim(uint32_t id);
void native_scene_set_mode(int32_t m);          // 1 or 2, else 0
void native_scene_set_seq(uint32_t s);
void native_scene_set_moby_mark(int32_t flag);

// Scene words.
void native_scene_set_back_color(uint32_t word);
// The drawing environment's background clear: 0xFF000000 | rgb when isbg, else 0.
void native_scene_set_drawenv_clear(int isbg, int r, int g, int b);
// 0x80000000 | (mode & 3) << 24 | rgb (clamped); mode < 0 gives 0. Marks the colour pending.
void native_scene_set_color_word(int mode, int r, int g, int b);
// r < 0 clears the scene's freeze word only; else 0x80000000 | a << 24 | rgb, a clamped to
// 0..127, and the freeze word is pending.
void native_scene_set_freeze_word(int r, int g, int b, int a);
void native_scene_set_hud_inline(int flag);
void native_scene_set_actor_front(int flag);
void native_scene_set_latch_hold(int flag);
void native_set_tag_split(int flag);
// Whether tags split draws (TINDREL_TAG_SPLIT, or forced), and whether tags tint colours
// (TINDREL_TAG_TINT); both switches read together on first use.
int native_tag_split_enabled(void);
int native_tag_tint_enabled(void);

int32_t native_scene_frame(void);
// Non-zero primitive ids of the live scene then of the building carry list, at most cap.
int native_scene_collect_prims(uint32_t *dst, int cap);
// Sets seq = fn(prim) on every live and carried triangle with a primitive id. Null fn: nothing.
void native_scene_map_prim_seq(uint32_t (*fn)(uint32_t prim));
void native_scene_tag_group_counts(uint32_t out[16]);
void native_scene_set_close_hook(void (*hook)(int32_t frame));
void native_set_canon_hook(void (*hook)(void));
void (*native_scene_canon_hook(void))(void);

// ---- host frame loop and tools ----

// End of a host frame: rolls the colour and held freeze words.
void native_scene_latch_frame_words(void);
void native_scene_set_capture_pass(int flag);
// The scene signature lines of TINDREL_SCENE_SIG and TINDREL_SCENE_POS_SIG (stderr).
void native_scene_log_signature(int canon);
// 0, or 1 when the copy buffer cannot grow (the previous save stays).
int native_scene_save(void);
// Puts the saved scene back once; nothing without a save.
void native_scene_restore(void);
void native_scene_mark_intermediate(void);
// Starts an in-between scene of the same frame.
void native_scene_reset_keep_ids(void);

// ---- readers ----

// The live scene and its words.
struct SceneWords {
    uint32_t back_color, color_word, freeze_word, drawenv_clear;
    int hud_inline, actor_front, intermediate, capture_pass;
    int32_t frame;
    uint32_t epoch;
    int32_t count, dropped;
};
const SceneTri *native_scene_tris(void);
void native_scene_words(SceneWords *out);
// Words of the frame latch: this and the previous host frame's colour and held freeze words.
struct SceneFrameWords {
    uint32_t color_word, prev_color_word, held_freeze, prev_held_freeze;
    uint32_t latched_color, latched_freeze;
    int color_pending, freeze_pending, latch_hold;
};
void native_scene_frame_words(SceneFrameWords *out);
// The history: slot (ring index + 1 - back) mod 4 for back 1..fill; null when back is out of
// range. Its words through the pointers that are not null.
struct SceneHistorySlotWords {
    int32_t count, frame;
    uint32_t back_color, color_word, freeze_word;
    int intermediate, hud_inline, actor_front;
};
const SceneTri *native_scene_history(int back, SceneHistorySlotWords *words);
int native_scene_history_fill(void);
// The building carry list: its triangles, their epochs, count and refused carries.
const SceneTri *native_scene_carry_building(const uint32_t **epochs, int *count, int *overflow);
// Empties the building carry list into dst (at most cap); returns the count. For the 2D carry.
int native_scene_carry_take(SceneTri *dst, uint32_t *epochs, int cap);
void native_scene_carry_overflow_reset(void);
// Family keys of the last canonical scene (at most 16).
int native_scene_family_keys(uint32_t *out, int cap);
// The FOV tangent latched at the scene's start.
float native_scene_fov_tan(void);
// 2D triangles among n (category 2, 4 or 5, or any non-zero kind); n < 1 gives 0.
int native_scene_count_2d(const SceneTri *tris, int n);

// ---- the 2D carry (simulation thread) ----

// The live scene's triangles for a reorder in place that keeps the count (the sequence sort).
SceneTri *native_scene_tris_reorder(void);
// Removes every carry-eligible triangle from the live scene, the order of the rest kept; how
// many it removed.
int native_scene_remove_carry_eligible(void);
// Appends copies of tris with kind 2 and every other field as given (no stamp registers), while
// the scene holds fewer than MAX_SCENE_TRIS; how many it appended. Null or n < 1: none.
int native_scene_append_carried(const SceneTri *tris, int n);
// The scene's colour and freeze words as the overlay interpolation computed them (the frame
// latch is left alone).
void native_scene_set_interp_words(uint32_t color_word, uint32_t freeze_word);

// ---- triangle helpers (any thread, read only) ----

// Family key of a tag: group << 8, or 0x500 | bits 8-15 for group 5.
uint32_t native_tag_family_key(uint32_t tag);
int native_tri_in_blend_family(const SceneTri *tri);
// 1 when the scene carries tri as 2D: categories 4 and 5 unless kind 2, the others with kind 1.
int native_tri_carry_eligible(const SceneTri *tri);
int native_scene_has_shadow_decal(const SceneTri *tris, int n);
int native_tri_same_state(const SceneTri *a, const SceneTri *b, int with_blend);
// Three render vertices for a key pass of class 0..2 (1 = actor key).
void native_tri_key_vertices(const SceneTri *tri, int key_class, int with_texture,
                             rhi_vertex out[3]);
void native_tri_rank_vertices(const SceneTri *tri, int with_texture, rhi_vertex out[3]);
// Census of the blended families (TINDREL_BWFAMCENSUS lines, stderr).
void native_scene_bwfam_census(const SceneTri *tris, int n, int rank_keys, const char *label);

// Back to a fresh process (tests): scene, history, carry lists, save slot, hooks, the once-per-run
// warnings and the cached switches.
void native_scene_reset_for_tests(void);
