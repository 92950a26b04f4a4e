// core/native/game_profile.cpp: this game's profile. Designated initialisers in record order
// (the compiler refuses another order); fields left out are the zero words of absent features.
#include "core/native/game_profile.h"
#include "core/host/base/game_addresses.h"
#include "recomp/src/psx_cpu.h"
#include <atomic>

// The layout the readers count on: 32-bit words throughout, the f64 pairing distance where
// the words before it leave it aligned, the callback after one alignment word, the 8-bit text
// flag padded up to the floats.
static_assert(offsetof(GameProfile, terrain_state) == 16);
static_assert(offsetof(GameProfile, terrain_vanim_filter) == 84);
// The five words of terrain_vanim_sources lie between: they start at 88 and take 20 bytes, which
// puts terrain_vis_table at 108. Changing that array's size moves every field after it.
static_assert(offsetof(GameProfile, terrain_vis_table) == 108);
static_assert(offsetof(GameProfile, sky_base) == 112);
static_assert(offsetof(GameProfile, terrain_lod_constant) == 280);
static_assert(offsetof(GameProfile, terrain_lod_alt) == 320);
static_assert(offsetof(GameProfile, face_depth_limit) == 328);
static_assert(offsetof(GameProfile, shadow_obj_position) == 388);
static_assert(offsetof(GameProfile, object_pool) == 472);
static_assert(offsetof(GameProfile, object_byte_a) == 512);
static_assert(offsetof(GameProfile, class_word) == 528);
static_assert(offsetof(GameProfile, object_field_c) == 532);
// draw_words keeps its five unread words, 604 to 623, in front of this field. Dropping them would
// pull draw_instance and the fields behind it down by 20 bytes.
static_assert(offsetof(GameProfile, draw_instance) == 624);
static_assert(offsetof(GameProfile, ot_pointer) == 652);
static_assert(offsetof(GameProfile, hero_part_angles) == 692);
static_assert(offsetof(GameProfile, hero_projection_byte) == 724);
// hero_shadow_size ends at 836, and the double needs a multiple of eight, so four bytes of padding
// carry it to 840. One more 32-bit word before it would fill that gap and leave this offset
// unchanged.
static_assert(offsetof(GameProfile, hero_record_radius) == 840);
static_assert(offsetof(GameProfile, flame_hook) == 848);
// The flame words end at 908 and an eight-byte pointer aligns to 912, ending at 920 where
// glow_hook starts. A build with four-byte pointers stops here, because the callback would sit at
// 908.
static_assert(offsetof(GameProfile, flame_table_offset) == 912);
static_assert(offsetof(GameProfile, glow_hook) == 920);
// The glow, glint, zap and tracer groups hold 14, 12, 9 and 11 words. These 46 words take 184
// bytes, from 920 to 1104, so the unused groups still have to keep their size.
static_assert(offsetof(GameProfile, terrain_hook) == 1104);
static_assert(offsetof(GameProfile, glyph_extra) == 1140);
// Eight rows of 12 bytes fill 96 bytes from 1140, which is how text_mode comes to start at 1236. A
// wider row or a ninth one shifts all the text fields.
static_assert(sizeof(GameGlyphRow) == 12);
static_assert(offsetof(GameProfile, text_mode) == 1236);
static_assert(offsetof(GameProfile, text_flag) == 1240);
// text_flag takes one byte at 1240 and the floats need four-byte alignment, so three padding bytes
// follow it. The twelve floats then run from 1244 to 1292, where text_colour begins.
static_assert(offsetof(GameProfile, text_metrics) == 1244);
static_assert(offsetof(GameProfile, text_colour) == 1292);
// The colour and the four unread words after it add 20 bytes to 1292. The sum, 1312, is already a
// multiple of eight, so there is no tail padding, and a field appended at the end changes this
// size.
static_assert(sizeof(GameProfile) == 1312);

enum : uint32_t { SUPER_FLAME_WORD = kelto_super_flame_address };

uint32_t kelto_flame_table_offset(CPUState *cpu)
{
    // The word is read again on each call, which lets a constant profile follow a state that
    // changes during play. Any nonzero value counts as set, not just 1.
    return cpu->read32(cpu, SUPER_FLAME_WORD) != 0 ? 16u : 0u;
}

// Not every zero here means absence: hero_position 0 is the start of the hero record, and the
// unset sky_format selects faces. glyph_extra is full, with seven glyphs and the closing zero row,
// so another glyph needs a larger array and new offsets above. The object size of 88 is repeated
// in game_objects.h, and the hero, flame and shadow sizes 676, 208 and 40 in the region table of
// interp_capture.cpp; change them together.
static const GameProfile KELTO_PROFILE = {
    .screen_w = 512,
    .screen_h = 240,
    .clip_rows = 224,
    .sine_table = kelto_sine_table_address,

    .terrain_state = kelto_terrain_sectors_address,
    .terrain_sectors = kelto_terrain_sectors_address,
    .terrain_sector_count = kelto_terrain_sector_count_address,
    .terrain_occ_group_table = kelto_terrain_occ_group_table_address,
    .terrain_occ_group_count = kelto_terrain_occ_group_count_address,
    .terrain_lq_textures = kelto_terrain_lq_textures_address,
    .terrain_hq_textures = kelto_terrain_hq_textures_address,
    .terrain_texture_count = kelto_terrain_texture_count_address,
    .terrain_lod_distance = kelto_terrain_lod_distance_address,
    .terrain_cull_distance = kelto_terrain_cull_distance_address,
    .terrain_anim_mode = 1,
    .terrain_anim_base = kelto_terrain_anim_base_address,
    .terrain_texanim_list = kelto_terrain_texanim_list_address,
    .terrain_anim_list_b = kelto_terrain_anim_list_b_address,
    .terrain_anim_list_c = kelto_terrain_anim_list_c_address,
    .terrain_vis_table = kelto_terrain_vis_table_address,

    .sky_base = kelto_sky_address,
    .sky_sector_count = kelto_sky_address,
    .sky_sectors = kelto_sky_sectors_address,
    .sky_occ_count = kelto_sky_occ_count_address,
    .sky_occ_groups = kelto_sky_occ_groups_address,
    .sky_back_colour = kelto_sky_back_colour_address,
    .sky_header_size = 24,
    .sky_matrix_args = 1,
    .sky_word = kelto_sky_word_address,
    .far_colour = kelto_far_colour_address,
    .drawenv = kelto_drawenv_address,
    .drawbuf_base = kelto_drawbuf_address,
    .drawbuf_size = 132,

    .prim_alloc = kelto_prim_alloc_address,
    .level_data_end = kelto_level_data_end_address,
    .camera = kelto_camera_proj_address,
    .sky_camera_matrix = kelto_camera_proj_address,
    .camera_matrix_b = kelto_camera_matrix_b_address,
    .camera_position = kelto_camera_pos_address,
    .camera_angles = kelto_camera_angles_address,
    .camera_word = kelto_camera_word_address,
    .level_word = kelto_level_address,

    .sector_radius_mask = 0x1FFF,
    .sector_flags_mask = 0xE000,
    .face_uv_table = kelto_face_uv_table_address,
    .face_uv_index_mask = 0x7F,
    .terrain_table_a = kelto_terrain_table_a_address,
    .terrain_table_b = kelto_terrain_table_b_address,
    .lq_texture_size = 16,
    .hq_texture_size = 168,
    .hq_texture_skip = 8,
    .terrain_flag_a = 0x2000,
    .terrain_flag_b = 0x4000,
    .terrain_flag_c = 0x8000,
    .face_depth_limit = 8192,
    .face_near_limit = 320,
    .face_flag_skip = 0x80,
    .face_flag_near = 0x40,
    .face_field_a = 64,
    .face_field_b = 8,
    .face_field_c = 4,

    .shadow_state = kelto_shadow_state_address,
    .shadow_hook = kelto_shadow_hook_address,
    .shadow_list = kelto_shadow_list_address,
    .shadow_obj_position = 12,
    .shadow_obj_params = 28,
    .shadow_tilt_quirk = 1,
    .shadow_ground = kelto_shadow_ground_address,

    .object_pool = kelto_object_pool_address,
    .object_size = 88,
    .object_state = 72,
    .object_end_marker = 255,
    .object_position = 12,
    .object_angles = 68,
    .object_class = 54,
    .object_anim_bytes = 60,
    .object_byte_a = 87,
    .object_byte_b = 81,
    .class_table = kelto_class_table_address,
    .class_models = 56,
    .class_word = 52,
    .object_field_c = 16,
    .model_shift_byte = 5,
    .model_byte_a = 6,
    .model_byte_b = 2,
    .model_byte_c = 8,
    .model_byte_d = 9,
    .model_byte_e = 7,
    .model_frame_base = 36,
    .model_frame_step = 8,
    .draw_list = kelto_draw_list_address,
    .draw_stride = 56,
    .draw_model = 4,
    .draw_keyframe_a = 8,
    .draw_keyframe_b = 12,
    .draw_position = 16,
    .draw_rotation = 28,
    .draw_word_44 = 44,
    .draw_word_48 = 48,
    .draw_instance = 52,
    .anim_frame_shift = 2,
    .anim_frame_mask = 0x3FC0,
    .ot_pointer = kelto_ot_pointer_address,
    .ot_entries = 2048,
    .moby_reveal_hook = kelto_moby_reveal_hook_address,
    .moby_spec_hook = kelto_moby_spec_hook_address,
    .moby_shaded_hook = kelto_moby_shaded_hook_address,

    .hero = kelto_hero_address,
    .hero_size = 676,
    .hero_position = 0,
    .hero_part_angles = {12, 16, 20, 0},
    .hero_model_byte = 24,
    .hero_byte_a = 26,
    .hero_byte_b = 28,
    .hero_projection_byte = 39,
    .hero_colour_filter = 40,
    .hero_emit_mode = 48,
    .hero_hook = kelto_hero_draw_address,
    .hero_model_base = kelto_velk_image_base,
    .hero_model_offset = 0x1900,
    .part_stride = 68,
    .part_count = 3,
    .hero_buffer_size = 256,
    .part_matrix = 16,
    .part_translation = 4,
    .model_frame_a = 36,
    .model_frame_b = 52,
    .part_bit_a = 12,
    .part_bit_b = 13,
    .part_flag_mask = 0x80000000u,
    .part_index_mask = 0xFFF,
    .fk_offset = 0x1D00,
    .fk_size = 768,
    .sxy_address = 0x1F800000u,
    .sxy_size = 1024,
    .hero_flame = kelto_hero_flame_address,
    .hero_flame_size = 208,
    .hero_shadow = kelto_hero_shadow_address,
    .hero_shadow_size = 40,
    .hero_record_radius = 400.0,

    .flame_hook = kelto_flame_hook_address,
    .flame_field_a = 184,
    .flame_field_b = 156,
    .flame_table_a = kelto_flame_table_a_address,
    .flame_step_a = 192,
    .flame_step_b = 256,
    .flame_step_c = 768,
    .flame_table_b = kelto_flame_table_b_address,
    .flame_step_d = 128,
    .flame_table_c = kelto_flame_table_c_address,
    .flame_size_a = 44,
    .flame_size_b = 64,
    .flame_size_c = 44,
    .flame_size_d = 64,
    .flame_table_offset = kelto_flame_table_offset,

    .terrain_hook = kelto_terrain_hook_address,
    .sky_hook = kelto_sky_hook_address,

    .glyph_mode = 1,
    .glyph_class_table = kelto_class_table_address,
    .glyph_first_model = 260,
    .glyph_letter_model = 426,
    .glyph_extra = {{'%', 272, 0},
                    {'/', 277, 0},
                    {'?', 278, 0},
                    {'+', 317, 0},
                    {'^', 321, 0},
                    {'.', 327, 0},
                    {'\'', 76, 0},
                    {0, 0, 0}},
    .text_metrics = {-50.0f, 44.0f, 0.72f, 152.0f, 118.0f, 118.0f, 118.0f, 2.0f, 0.0f, -0.34f, 0.5f,
                     0.8f},
    .text_colour = 0x00606000u,
};

// Never null: it starts at this game's record, and the setter turns null back into that record, so
// game_profile() can dereference it without a check.
static std::atomic<const GameProfile *> s_profile{&KELTO_PROFILE};

const GameProfile &game_profile(void)
{
    // The acquire load pairs with the setter's release store, so a thread that sees a newly
    // installed pointer also sees the fields written before it was installed. A reference obtained
    // earlier keeps naming the old record after a switch.
    return *s_profile.load(std::memory_order_acquire);
}

void game_profile_set_for_test(const GameProfile *profile)
{
    // Only the pointer is kept, so the test's record must stay alive until another one is
    // installed and no reader still holds a reference to it.
    s_profile.store(profile ? profile : &KELTO_PROFILE, std::memory_order_release);
}

// The annotated rectangle covers x 512 to 1023 and y 256 to 511, the lower right quarter of the
// console's 1024 by 512 video memory. Its nonzero width is what turns it on. The zero add_prim_b
// and text routines leave the second add routine and the text-sprite feature off.
static const UiSpriteBinding KELTO_UI_BINDING = {
    .add_prim = kelto_ui_add_prim_address,
    .add_prim_b = 0,
    .clear = kelto_ui_clear_address,
    .panel_colour = 0x40804Cu,
    .panel_clut_x = 512,
    .panel_clut_y = 224,
    .retained_backdrop = 0,
    .annotate_x = 512,
    .annotate_y = 256,
    .annotate_w = 512,
    .annotate_h = 256,
    .annotate_name = "title_ui",
    .text_routines = {0, 0, 0},
    .text_conditions = {0, 0, 0},
};
// Held apart from s_profile, so a test can replace the binding and keep the game's profile, or the
// reverse. Like that pointer, it is never null.
static std::atomic<const UiSpriteBinding *> s_ui_binding{&KELTO_UI_BINDING};

const UiSpriteBinding &ui_sprite_binding(void)
{
    return *s_ui_binding.load(std::memory_order_acquire);
}

void ui_sprite_binding_set_for_test(const UiSpriteBinding *binding)
{
    // Stores the caller's pointer without copying the record, so the binding has to outlive its
    // use. Null brings back KELTO_UI_BINDING.
    s_ui_binding.store(binding ? binding : &KELTO_UI_BINDING, std::memory_order_release);
}
