// core/native/paths/game_models.h: this game's model, animation and object formats for the
// generic moby and hero paths, as two constant operation tables. Each entry decodes one guest
// format through the CPU context's read callbacks (so that in-between presents see the sub-tick
// view) or tests the game's state: the vertex stream reader (full words and delta codes), the
// moby and hero face walks into face items, the draw-list record, the frame table, the hero's
// delta reader, frame step, model lookup, part offsets, part matrices and part rotation. Also
// the two small services of the moby and hero paths these readers use. Simulation thread.
#pragma once
#include "core/host/base/game_addresses.h"
#include "core/native/paths/path_camera.h"
#include "recomp/src/psx_cpu.h"
#include <cstdint>

enum : uint32_t {
    FACE_WALK_MAX_RECORDS = 8192,
    KELTO_HERO_DRAW = kelto_hero_draw_address,
    KELTO_HERO_DELTA_TABLE = kelto_hero_delta_table_address, // 128 words
};

// A model's vertex stream: full 32-bit vertex words, then 16-bit delta codes.
struct ModelStreamReader {
    uint32_t word_cursor;  // guest address of the next full vertex word
    uint32_t half_cursor;  // guest address of the next delta code
    const uint8_t *window; // host bytes of the mapped stream, or null
    uint32_t window_base;  // guest address of the window's first byte
    uint32_t window_length;
    int32_t c0, c1, c2;    // the running vertex
    uint32_t more;         // 1: the next vertex is a delta code
    uint32_t shift;        // left shift of the delta codes
};

// One decoded face (44 bytes).
struct ModelFaceItem {
    uint16_t vertex[4]; // 9-bit indices; 3 only for quads (0xFFFF: none)
    uint16_t colour[4]; // byte offsets into the model's colour table
    uint8_t quad, two_sided, textured, special, semi, blend, depth, reserved;
    uint8_t reserved_b[4];
    uint16_t tpage_x, tpage_y, clut_x, clut_y;
    uint8_t u[4], v[4];
};
static_assert(sizeof(ModelFaceItem) == 44, "the face item is 44 bytes");

struct FaceWalkResult {
    uint32_t records; // at most 8192
    uint32_t skipped; // special records
    uint32_t reserved;
    uint32_t end_kind; // 0 stopped at start + length, 1 at start + length + 4, 2 elsewhere
};

struct HeroPartMatrix {
    int32_t matrix[9]; // 4.12, row-major
    double translation[3];
    uint32_t valid;
};

// The moby path's unpacked draw record: model header pointer (twice), keyframes A and B, the
// record's first word, the moby instance, the word at 48, the position, the nine rotation
// elements, the word at 44 shifted right by 16.
struct MobyDrawInfo {
    int32_t words[20];
};

// The hero animation stream: a byte cursor, a delta-code cursor, the running vertex, the mode
// and the 32-bit word cursor.
struct PlayerAnimState {
    uint32_t byte_cursor, half_cursor;
    int32_t c0, c1, c2;
    uint32_t mode;
    uint32_t word_cursor;
};

// ---- The moby entries ----

void kelto_open_model_stream(CPUState *cpu, ModelStreamReader *r, uint32_t ignored, uint32_t model, uint32_t shift);
// The next vertex; the new continue flag.
uint32_t kelto_anim_next_delta(CPUState *cpu, ModelStreamReader *r, int32_t force_full);
int32_t kelto_read16(CPUState *cpu, uint32_t addr);
// Items written (at most max_items); out gets the counts and the end kind.
int32_t kelto_walk_face_stream(CPUState *cpu, uint32_t start, uint32_t length, ModelFaceItem *items,
                               int32_t max_items, FaceWalkResult *out);
// 1 and out filled when the record's first word is not 0, else 0 and out untouched.
int32_t kelto_read_moby_record(CPUState *cpu, uint32_t record, MobyDrawInfo *out);
uint32_t kelto_anim_frame_table(CPUState *cpu, uint32_t ignored_a, uint32_t ignored_b, uint32_t model);
int32_t kelto_model_is_plain(CPUState *cpu, uint32_t addr);
int32_t kelto_is_focus_object(CPUState *cpu, uint32_t object);
int32_t kelto_actor_scene(CPUState *cpu);
int32_t kelto_moby_exempt(CPUState *cpu, uint32_t object, int32_t cls);
int32_t kelto_game_state_is_13(CPUState *cpu);

// ---- The hero entries ----

// Runs the game's own hero draw function.
void kelto_player_draw_guest(CPUState *cpu);
int32_t kelto_hero_part_matrices(CPUState *cpu, const NativeCamera *camera, int32_t part,
                                 const int32_t *parent_matrix, HeroPartMatrix *out);
void kelto_player_part_offset(CPUState *cpu, const HeroPartMatrix *part, int32_t frame_kind, int32_t t,
                              int32_t lerp, double out[3]);
void kelto_player_anim_next_delta(CPUState *cpu, PlayerAnimState *s);
uint32_t kelto_player_frame_step(uint32_t packed, int32_t *previous);
// out[0] the face list, out[1] the colour table of the current hero model; 1 when found.
int32_t kelto_player_model_lookup(CPUState *cpu, uint32_t ignored_a, uint32_t out[2], uint32_t ignored_b);
int32_t kelto_player_walk_faces(CPUState *cpu, uint32_t start, uint32_t length, ModelFaceItem *items,
                                int32_t max_items, FaceWalkResult *out);
void kelto_part_rotation(CPUState *cpu, const int32_t base[9], uint32_t packed, int32_t out[9], int32_t part);

// ---- The tables ----

// The hero's clip plane, filled by the game's plane operation: faces below it are tinted, or
// refused with the drop flag; a game without one leaves the record inactive.
struct PlayerPlane {
    int32_t active, drop;
    double normal[3];
    double constant;
    double part_offset[4];
    int32_t tint[3];     // target per channel
    int32_t tint_factor; // 16.16
    double depth_offset; // subtracted from the face filter's depth sum
    uint32_t game_distances; // guest address of the game's per-vertex distances, or 0
};

struct MobyGameOps {
    void (*model_open)(CPUState *, ModelStreamReader *, uint32_t, uint32_t, uint32_t);
    uint32_t (*next_delta)(CPUState *, ModelStreamReader *, int32_t);
    int32_t (*read16)(CPUState *, uint32_t);
    int32_t (*face_walk)(CPUState *, uint32_t, uint32_t, ModelFaceItem *, int32_t, FaceWalkResult *);
    int32_t (*record_read)(CPUState *, uint32_t, MobyDrawInfo *);
    uint32_t (*frame_table)(CPUState *, uint32_t, uint32_t, uint32_t);
    void *blend_filter;
    int32_t (*model_is_plain)(CPUState *, uint32_t);
    void *srend_gate;
    void *inter_hook;
    void *special_face;
    uint32_t reveal;
    void *reveal_range;
    void *reveal_add;
    uint32_t (*object_key)(uint32_t);
    int32_t (*is_focus)(CPUState *, uint32_t);
    int32_t (*actor_scene)(CPUState *);
    int (*is_lead)(uint32_t);
    int32_t (*exempt)(CPUState *, uint32_t, int32_t);
    int32_t (*hud_inline)(CPUState *);
    uint32_t model_base, colour_table, shaded_list, shaded_list_end;
    uint32_t colour_table_offset, colour_end_offset;
    uint32_t fog_enable, hero, spec_env, env_tex_words;
    uint32_t obj_data, obj_lod, obj_colour, obj_range, obj_wake, obj_state;
    uint32_t lod_mask, solo_mask;
    uint32_t heading, material_table, colour_pairs;
    // The moby pass's slots: the reveal census preparation (null: none), and whether the
    // in-between re-extraction stages each moby from its level object (else from its draw record).
    void (*reveal_prepare)(CPUState *);
    uint32_t stage;
};

struct PlayerGameOps {
    void (*guest_draw)(CPUState *);
    int32_t (*part_count)(CPUState *);
    void *part_state; // synthesised part tables; no game here keeps its table outside memory
    int32_t (*part_matrices)(CPUState *, const NativeCamera *, int32_t, const int32_t *, HeroPartMatrix *);
    void (*part_offset)(CPUState *, const HeroPartMatrix *, int32_t, int32_t, int32_t, double *);
    void (*anim_delta)(CPUState *, PlayerAnimState *);
    uint32_t (*frame_step)(uint32_t, int32_t *);
    int32_t (*model_lookup)(CPUState *, uint32_t, uint32_t *, uint32_t);
    int32_t (*face_decode)(CPUState *, uint32_t, uint32_t, ModelFaceItem *, int32_t, FaceWalkResult *);
    uint32_t double_sided;
    uint32_t alt_double_sided;
    // 0 refuses the face; parts null when part 0 has no transform.
    int32_t (*face_filter)(CPUState *, const HeroPartMatrix *parts, const ModelFaceItem *face, int32_t depth_sum);
    uint32_t front_value;
    void (*plane)(CPUState *, PlayerPlane *);
    int32_t (*draw_predicate)(CPUState *);
    int32_t (*mirror_predicate)(CPUState *);
    void (*verify_frame)(CPUState *, uint32_t, uint32_t);
    int (*verify_enabled)(void);
};

const MobyGameOps &moby_game_ops(void);
const PlayerGameOps &player_game_ops(void);

// ---- Services of the moby and hero paths ----

// Unpacks a face's three texture words: corner 0's (u, v) from w0, corner 1's from w1, corners
// 2 and 3 from the four bytes of w2; the texture page (w1 >> 16) and CLUT (w0 >> 16) decoded
// with the raw mode allowed into blend, page, depth and CLUT.
void moby_native_fill_tex_words(uint32_t w0, uint32_t w1, uint32_t w2, ModelFaceItem *item);
// The hero's part-record table: the profile's fixed model base plus hero_model_offset, else
// read through level_data_end and rebased; 0 when there is none.
uint32_t player_native_model_table_addr(CPUState *cpu);
