// core/native/game_profile.h: this game's profile, the one constant record through which the
// generic native renderer, the interpolation and the render paths find the game's data in guest
// memory: guest addresses of its variables, tables and hooked functions, record strides, field
// offsets, tuning constants and one host callback. A zero field means the feature behind it is
// absent for this game and its reader skips it. The record's order and layout are fixed (the
// readers count on it); words no reader uses stay so that it holds. Read-only: any thread.
#pragma once
#include <cstddef>
#include <cstdint>

struct CPUState;

// A glyph outside the ordered run of digits and letters; character 0 ends the list.
struct GameGlyphRow {
    uint32_t character;
    uint32_t model;
    int32_t y_offset; // added to the glyph's vertical placement
};

struct GameProfile {
    // ---- Display layout ----
    uint32_t screen_w, screen_h;
    uint32_t clip_rows;  // rows the game's draw environment clips to
    uint32_t sine_table; // s16 4.12 entries, 256 a turn

    // ---- Terrain environment ----
    uint32_t terrain_state;           // the terrain state block the vertex animation reads
    uint32_t terrain_sectors;         // variable: the sector pointer table
    uint32_t terrain_sector_count;    // variable: at most 1024 accepted
    uint32_t terrain_occ_group_table; // variable: the occlusion-group pointer table
    uint32_t terrain_occ_group_count; // variable: the occlusion-group count
    uint32_t terrain_lq_textures;     // variable: the far texture table
    uint32_t terrain_hq_textures;     // variable: the near texture table
    uint32_t terrain_texture_count;
    uint32_t terrain_lod_distance; // the terrain path may overwrite it around the game's call
    uint32_t terrain_cull_distance;
    uint32_t terrain_wide_vis_game;    // widened views keep the game's visibility table
    uint32_t terrain_anim_mode;        // vertex-animation scheme (1 two list heads, 2 a table)
    uint32_t terrain_anim_base;        // the vertex-animation block (not read)
    uint32_t terrain_texanim_list;     // {count, list} head, snapshotted per tick
    uint32_t terrain_anim_list_b;      // {count, list} walked first
    uint32_t terrain_anim_list_c;      // {count, list} walked second
    uint32_t terrain_vanim_base;       // scheme 2: base address word
    uint32_t terrain_vanim_filter;     // per-sector byte table of animated sectors (bit 0)
    uint32_t terrain_vanim_sources[5]; // scheme 2: three 6-byte list sources
    uint32_t terrain_vis_table;        // per-sector visibility bytes

    // ---- Sky and screen clear ----
    uint32_t sky_base; // the sky block (not read)
    uint32_t sky_sector_count, sky_sectors;
    uint32_t sky_occ_count; // not read
    uint32_t sky_occ_groups;
    uint32_t sky_back_colour; // 24-bit RGB in the low bits
    uint32_t sky_header_size; // bytes from a sky sector's start to its vertex words
    uint32_t sky_format;      // 0 faces, 1 strips
    uint32_t sky_vis_table;   // per-sector sky visibility (0: occlusion-group mode)
    uint32_t sky_matrix_args; // the matrices come from the replaced call's arguments
    uint32_t sky_fade_auto;   // the sky build reads the fade word and far colour itself
    uint32_t sky_word;        // the sky fade word (4.12, towards the far colour)
    uint32_t far_colour;
    uint32_t far_colour_format; // 0 packed 24-bit, else three 4-fraction-bit channel words
    uint32_t drawenv;           // variable: the current draw buffer
    uint32_t drawbuf_base;      // the first of the two draw buffers; the second follows
    uint32_t drawbuf_size;
    uint32_t drawbuf_env_offset; // the DRAWENV inside a draw buffer

    // ---- Primitive buffer, level data and camera ----
    uint32_t prim_alloc;     // variable: the primitive allocation pointer
    uint32_t level_data_end; // variable: the end of the primitive buffer
    uint32_t camera;         // the camera block, 3x3 s16 4.12 matrix first
    uint32_t sky_camera_matrix;
    uint32_t camera_matrix_b;
    uint32_t camera_position; // three s32
    uint32_t camera_angles;
    uint32_t camera_word; // not read
    uint32_t level_word;  // variable: the current level id

    // ---- Terrain sector format ----
    uint32_t sector_radius_mask, sector_flags_mask;
    uint32_t terrain_zshift_select; // header bits selecting the right-shift z scale
    uint32_t terrain_z_shl, terrain_z_sar;
    uint32_t face_uv_table, face_uv_index_mask;
    uint32_t terrain_table_a, terrain_table_b;
    uint32_t terrain_face_layout; // 0 six-bit indices, 1 seven-bit
    uint32_t lq_texture_size, hq_texture_size;
    uint32_t hq_texture_skip;
    uint32_t terrain_tpage_semi_variant, terrain_uv_bias_variant;
    uint32_t terrain_lod_constant; // LOD word used when terrain_lod_distance is 0
    uint32_t terrain_state_bit9;
    uint32_t terrain_flag_a, terrain_flag_b, terrain_flag_c;
    uint32_t terrain_builder_words[5]; // builder options and masks
    uint32_t terrain_lod_alt;
    uint32_t terrain_lod_sphere_test; // compared with 1
    uint32_t face_depth_limit;        // depths outside 1..limit-1 reject a face
    uint32_t face_near_limit;
    uint32_t face_flag_skip, face_flag_near;
    uint32_t face_field_a, face_field_b, face_field_c; // 16-bit quantities of the emitter
    uint32_t terrain_hq_depth_keep;
    uint32_t native_option; // read by the renderer's bring-up

    // ---- Object shadows ----
    uint32_t shadow_state, shadow_hook;
    uint32_t shadow_mode_a; // compared with 1
    uint32_t shadow_list;
    uint32_t shadow_list_reg, shadow_list_reg_offset;
    uint32_t shadow_obj_position, shadow_obj_params;
    uint32_t shadow_size_shift, shadow_uv1_adjust, shadow_tilt_quirk;
    uint32_t shadow_mode_b; // compared with 1
    uint32_t shadow_ground;

    // ---- Dormant effect families: the hero-shadow variant and the older particles ----
    uint32_t shadow_player_hook, shadow_player_state, shadow_player_model_table,
        shadow_player_blend_table, shadow_player_ring, shadow_player_anim_offset,
        shadow_player_blend_offset;
    uint32_t particles_hook, particles_list, particles_stride, particles_class_offset,
        particles_pos_offset, particles_visible_offset, particles_class_count;

    // ---- Level objects and mobys ----
    uint32_t object_pool;
    uint32_t object_pool_option; // 0: object_pool is the variable holding the first record's address
    uint32_t object_size, object_state, object_end_marker;
    uint32_t object_position, object_angles, object_class, object_anim_bytes;
    uint32_t object_word; // not read
    uint32_t object_byte_a, object_byte_b;
    uint32_t class_table, class_models;
    uint32_t class_word; // not read
    uint32_t object_field_c;
    uint32_t model_shift_byte, model_byte_a, model_byte_b, model_byte_c, model_byte_d, model_byte_e;
    uint32_t model_frame_base, model_frame_step;
    uint32_t draw_list, draw_stride;
    uint32_t draw_model, draw_keyframe_a, draw_keyframe_b, draw_position, draw_rotation,
        draw_word_44, draw_word_48;
    uint32_t draw_words[5]; // not read
    uint32_t draw_instance;
    uint32_t anim_frame_shift, anim_frame_mask;
    uint32_t moby_list_base_offset, moby_int_pose, anim_frame_indirect;
    uint32_t moby_word; // not read
    uint32_t ot_pointer, ot_entries;
    uint32_t moby_list_hook, moby_reveal_hook, moby_spec_hook, moby_shaded_hook, moby_srend_hook;

    // ---- Hero ----
    uint32_t hero, hero_size;
    uint32_t hero_position;       // offset in the hero record
    uint32_t hero_part_angles[4]; // 0: the part has none
    uint32_t hero_model_byte, hero_byte_a, hero_byte_b;
    uint32_t hero_word; // not read
    uint32_t hero_projection_byte, hero_colour_filter, hero_emit_mode;
    uint32_t hero_hook;
    uint32_t hero_model_base; // 0: read through level_data_end
    uint32_t hero_model_rel, hero_model_offset;
    uint32_t part_stride, part_count, hero_buffer_size;
    uint32_t part_present, part_matrix, part_translation;
    uint32_t model_frame_a, model_frame_b;
    uint32_t hero_option_a;
    uint32_t part_bit_a, part_bit_b, part_flag_mask, part_index_mask;
    uint32_t fk_offset, fk_size;
    uint32_t sxy_address, sxy_size;
    uint32_t hero_flame, hero_flame_size;
    uint32_t hero_shadow, hero_shadow_size;
    double hero_record_radius; // guest units; a distance equal to it matches

    // ---- Flame ----
    uint32_t flame_hook;
    uint32_t flame_field_a, flame_field_b;
    uint32_t flame_table_a, flame_step_a, flame_step_b, flame_step_c;
    uint32_t flame_table_b, flame_step_d;
    uint32_t flame_table_c;
    uint32_t flame_size_a, flame_size_b, flame_size_c, flame_size_d;
    uint32_t flame_uv1_adjust;
    uint32_t (*flame_table_offset)(CPUState *cpu); // added to the cap colour table

    // ---- Dormant effect families: glow, glint, zap, the older tracers ----
    uint32_t glow_hook, glow_caller, glow_objects, glow_object_count, glow_object_stride,
        glow_pos_offset, glow_state_offset, glow_range, glow_near, glow_far, glow_margin_x,
        glow_margin_y, glow_front_id, glow_slot_bias;
    uint32_t glint_hook, glint_objects, glint_object_count, glint_object_stride, glint_pos_offset,
        glint_state_offset, glint_range, glint_near, glint_far, glint_margin_x, glint_margin_y,
        glint_near_split;
    uint32_t zap_hook, zap_objects, zap_object_count, zap_object_stride, zap_pos_offset,
        zap_state_offset, zap_range, zap_depth_limit, zap_beam_table;
    uint32_t tracer_ribbon_hook, tracer_mesh_hook, tracer_objects, tracer_object_count,
        tracer_object_stride, tracer_ring_offset, tracer_ring_header, tracer_max_length, tracer_box,
        tracer_depth_limit, tracer_mesh_vertices;

    // ---- Path hooks ----
    uint32_t terrain_hook, sky_hook, terrain_capture_hook;

    // ---- Text and glyphs ----
    uint32_t glyph_mode;
    uint32_t glyph_class_table;
    uint32_t glyph_table_slot, glyph_model_offset;
    uint32_t glyph_first_model;  // digit 0; digits follow in order
    uint32_t glyph_letter_model; // letter A; letters follow in order
    GameGlyphRow glyph_extra[8];
    uint32_t text_mode; // compared with 1
    int8_t text_flag;
    float text_metrics[12];
    uint32_t text_colour;   // 0xRRGGBB of the performance and version overlays
    uint32_t text_words[4]; // not read
};

// The profile in force: this game's, or the copy a test installed.
const GameProfile &game_profile(void);
// Tests: game_profile() answers with *profile from now on; null puts this game's back.
void game_profile_set_for_test(const GameProfile *profile);

// The UI sprite path's binding: where this game adds its interface primitives and clears the
// screen, its backdrop panel, the texture-pack rectangle of its interface page, and the text
// routines of the dormant text-sprite feature. Zero words are absent features.
struct UiSpriteBinding {
    uint32_t add_prim, add_prim_b; // the primitive-add routines (second: 0 = none)
    uint32_t clear;                // the screen-clear routine
    uint32_t panel_colour;         // 24-bit colour of the backdrop panel; 0 = no panel detection
    uint32_t panel_clut_x, panel_clut_y;
    uint32_t retained_backdrop; // the title screen is drawn without clearing
    uint32_t annotate_x, annotate_y, annotate_w, annotate_h; // width 0 = none
    const char *annotate_name;
    uint32_t text_routines[3]; // the text-sprite feature's routines (0 = none)
    uint32_t text_conditions[3];
};
// The binding in force: this game's, or the copy a test installed (null puts this game's back).
const UiSpriteBinding &ui_sprite_binding(void);
void ui_sprite_binding_set_for_test(const UiSpriteBinding *binding);

// The flame path's offset into the cap colour table: 16 while the game's super-flame word is
// set, else 0. Reads through the context's read32.
uint32_t kelto_flame_table_offset(CPUState *cpu);
