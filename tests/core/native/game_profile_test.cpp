// The game profile against the values the render paths were written for (the listings of the
// paths' own readers, field by field under the readers' names), the game addresses the rest of
// the program holds, the flame callback and the test hook.
#include "core/host/base/game_addresses.h"
#include "core/native/game_profile.h"
#include "recomp/src/psx_cpu.h"
#include "tests/support/test_env.h"
#include <cmath>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>

namespace {

struct Expect {
    const char *reader_name; // the name the path readers use
    uint32_t actual, expected;
};

TEST(GameProfile, ReadersValues)
{
    const GameProfile &p = game_profile();
    const Expect words[] = {
        // The world paths' readers.
        {"sine_table", p.sine_table, 0x8006cbf8},
        {"terrain_state", p.terrain_state, 0x800785a8},
        {"terrain_sector_table", p.terrain_sectors, 0x800785a8},
        {"terrain_sector_count", p.terrain_sector_count, 0x800785ac},
        {"terrain_occ_group_table", p.terrain_occ_group_table, 0x800785b0},
        {"terrain_occ_group_count", p.terrain_occ_group_count, 0x800785b4},
        {"terrain_lq_table", p.terrain_lq_textures, 0x800785c0},
        {"terrain_hq_table", p.terrain_hq_textures, 0x800785c4},
        {"terrain_texture_count", p.terrain_texture_count, 0x800785c8},
        {"terrain_lod_distance", p.terrain_lod_distance, 0x800785cc},
        {"terrain_cull_distance", p.terrain_cull_distance, 0x800785d0},
        {"terrain_wide_vis_game", p.terrain_wide_vis_game, 0},
        {"terrain_anim_scheme", p.terrain_anim_mode, 1},
        {"terrain_texanim_list", p.terrain_texanim_list, 0x80078568},
        {"terrain_vanim_list_a", p.terrain_anim_list_b, 0x80078570},
        {"terrain_vanim_list_b", p.terrain_anim_list_c, 0x80078580},
        {"terrain_vanim_base", p.terrain_vanim_base, 0},
        {"terrain_vanim_filter", p.terrain_vanim_filter, 0},
        {"terrain_vanim_sources[0]", p.terrain_vanim_sources[0], 0},
        {"terrain_vanim_sources[4]", p.terrain_vanim_sources[4], 0},
        {"terrain_visibility", p.terrain_vis_table, 0x800771c8},
        {"sky_count", p.sky_sector_count, 0x80078a40},
        {"sky_sectors", p.sky_sectors, 0x80078a44},
        {"sky_occl_count", p.sky_occ_count, 0x80078a48},
        {"sky_occl_groups", p.sky_occ_groups, 0x80078a4c},
        {"sky_back_colour", p.sky_back_colour, 0x80078a50},
        {"sky_header_size", p.sky_header_size, 24},
        {"sky_format", p.sky_format, 0},
        {"sky_vis_table", p.sky_vis_table, 0},
        {"sky_call_matrices", p.sky_matrix_args, 1},
        {"sky_fade_auto", p.sky_fade_auto, 0},
        {"sky_fade", p.sky_word, 0x8007575c},
        {"far_colour", p.far_colour, 0x800757d4},
        {"far_colour_format", p.far_colour_format, 0},
        {"drawenv_ptr", p.drawenv, 0x80075888},
        {"drawenv_base", p.drawbuf_base, 0x80076ee0},
        {"drawenv_stride", p.drawbuf_size, 0x84},
        {"drawenv_offset", p.drawbuf_env_offset, 0},
        {"prim_ptr", p.prim_alloc, 0x800757b0},
        {"prim_end", p.level_data_end, 0x800756fc},
        {"camera", p.camera, 0x80076dd0},
        {"camera_matrix", p.sky_camera_matrix, 0x80076dd0},
        {"camera_matrix2", p.camera_matrix_b, 0x80076de4},
        {"camera_pos", p.camera_position, 0x80076df8},
        {"camera_angles", p.camera_angles, 0x80076e1c},
        {"level_word", p.level_word, 0x8007596c},
        {"terrain_radius_mask", p.sector_radius_mask, 0x1fff},
        {"terrain_flag_mask", p.sector_flags_mask, 0xe000},
        {"terrain_zshift_select", p.terrain_zshift_select, 0},
        {"terrain_z_shl", p.terrain_z_shl, 0},
        {"terrain_z_sar", p.terrain_z_sar, 0},
        {"terrain_uv_table", p.face_uv_table, 0x8006d058},
        {"terrain_uv_mask", p.face_uv_index_mask, 0x7f},
        {"terrain_queue_a", p.terrain_table_a, 0x80071cf4},
        {"terrain_queue_b", p.terrain_table_b, 0x80071af4},
        {"terrain_face_layout", p.terrain_face_layout, 0},
        {"terrain_lq_stride", p.lq_texture_size, 16},
        {"terrain_hq_stride", p.hq_texture_size, 168},
        {"terrain_hq_quadrant_offset", p.hq_texture_skip, 8},
        {"terrain_tpage_semi_variant", p.terrain_tpage_semi_variant, 0},
        {"terrain_uv_bias_variant", p.terrain_uv_bias_variant, 0},
        {"terrain_lod_constant", p.terrain_lod_constant, 0},
        {"terrain_state_bit9", p.terrain_state_bit9, 0},
        {"terrain_no_lp_flag", p.terrain_flag_a, 0x2000},
        {"terrain_no_hp_flag", p.terrain_flag_b, 0x4000},
        {"terrain_force_lp_flag", p.terrain_flag_c, 0x8000},
        {"terrain_lod_alt", p.terrain_lod_alt, 0},
        {"terrain_lod_sphere_test", p.terrain_lod_sphere_test, 0},
        {"terrain_hq_sum_limit", p.face_depth_limit, 8192},
        {"terrain_hq_near_depth", p.face_near_limit, 320},
        {"terrain_hp_flag_b7", p.face_flag_skip, 0x80},
        {"terrain_hp_flag_b6", p.face_flag_near, 0x40},
        {"terrain_lp_depth_base", p.face_field_a, 64},
        {"terrain_lp_depth_scale", p.face_field_b, 8},
        {"terrain_hp_depth_scale", p.face_field_c, 4},
        {"terrain_hq_depth_keep", p.terrain_hq_depth_keep, 0},
        // The object and HUD paths' readers.
        {"shadow_desc", p.shadow_state, 0x80075ef8},
        {"shadow_hook", p.shadow_hook, 0x80059f8c},
        {"shadow_list_mode", p.shadow_mode_a, 0},
        {"shadow_list", p.shadow_list, 0x800724f4},
        {"shadow_list_reg", p.shadow_list_reg, 0},
        {"shadow_list_reg_offset", p.shadow_list_reg_offset, 0},
        {"shadow_obj_pos_offset", p.shadow_obj_position, 12},
        {"shadow_obj_ground_offset", p.shadow_obj_params, 28},
        {"shadow_size_shift", p.shadow_size_shift, 0},
        {"shadow_uv1_adjust", p.shadow_uv1_adjust, 0},
        {"shadow_tilt_quirk", p.shadow_tilt_quirk, 1},
        {"shadow_screen_reject", p.shadow_mode_b, 0},
        {"shadow_hero_ground", p.shadow_ground, 0x8007aa28},
        {"shadow_player_hook", p.shadow_player_hook, 0},
        {"shadow_player_blend_offset", p.shadow_player_blend_offset, 0},
        {"particles_hook", p.particles_hook, 0},
        {"particles_class_count", p.particles_class_count, 0},
        {"level_objects", p.object_pool, 0x80075828},
        {"object_pool_option", p.object_pool_option, 0},
        {"level_object_stride", p.object_size, 88},
        {"level_object_state", p.object_state, 72},
        {"level_object_pos", p.object_position, 12},
        {"level_object_angles", p.object_angles, 68},
        {"level_object_class", p.object_class, 54},
        {"level_object_anim", p.object_anim_bytes, 60},
        {"level_object_scale", p.object_byte_a, 87},
        {"level_object_flags", p.object_byte_b, 81},
        {"class_models", p.class_table, 0x80076378},
        {"model_anim_table", p.class_models, 56},
        {"anim_face_lists", p.object_field_c, 16},
        {"anim_scale", p.model_shift_byte, 5},
        {"anim_shift", p.model_byte_a, 6},
        {"anim_colour_count", p.model_byte_b, 2},
        {"anim_vertex_count", p.model_byte_c, 8},
        {"anim_far_vertex_count", p.model_byte_d, 9},
        {"anim_radius", p.model_byte_e, 7},
        {"anim_frames", p.model_frame_base, 36},
        {"anim_frame_stride", p.model_frame_step, 8},
        {"moby_list", p.draw_list, 0x800712f4},
        {"moby_list_stride", p.draw_stride, 56},
        {"moby_blend_shift", p.anim_frame_shift, 2},
        {"moby_blend_mask", p.anim_frame_mask, 0x3fc0},
        {"moby_list_base_offset", p.moby_list_base_offset, 0},
        {"moby_int_pose", p.moby_int_pose, 0},
        {"anim_frame_indirect", p.anim_frame_indirect, 0},
        {"moby_list_hook", p.moby_list_hook, 0},
        {"moby_reveal_hook", p.moby_reveal_hook, 0x8001f798},
        {"moby_spec_hook", p.moby_spec_hook, 0x80020f34},
        {"moby_shaded_hook", p.moby_shaded_hook, 0x80022a2c},
        {"moby_srend_hook", p.moby_srend_hook, 0},
        {"player_record", p.hero, 0x80078a58},
        {"player_part_anim_offsets[0]", p.hero_model_byte, 0x18},
        {"player_part_anim_offsets[1]", p.hero_byte_a, 0x1a},
        {"player_part_anim_offsets[2]", p.hero_byte_b, 0x1c},
        {"player_sort_depth_offset", p.hero_projection_byte, 0x27},
        {"player_colour_filter_offset", p.hero_colour_filter, 0x28},
        {"player_emit_mode_offset", p.hero_emit_mode, 0x30},
        {"player_part_stride", p.part_stride, 68},
        {"player_part_count", p.part_count, 3},
        {"player_part_flags_offset", p.part_present, 0},
        {"player_part_matrix_offset", p.part_matrix, 16},
        {"player_part_trans_offset", p.part_translation, 4},
        {"player_part_bit_a", p.part_bit_a, 12},
        {"player_part_bit_b", p.part_bit_b, 13},
        {"player_part_own_matrix", p.part_flag_mask, 0x80000000},
        {"player_part_blend_mask", p.part_index_mask, 0xfff},
        {"player_sxy_table", p.sxy_address, 0x1f800000},
        {"flame_state", p.hero_flame, 0x800786c8},
        {"flame_size", p.hero_flame_size, 208},
        {"hero_shadow_record", p.hero_shadow, 0x8007aa10},
        {"hero_shadow_size", p.hero_shadow_size, 40},
        {"flame_hook", p.flame_hook, 0x80058d64},
        {"flame_attach_offset", p.flame_field_a, 0xb8},
        {"flame_super_offset", p.flame_field_b, 0x9c},
        {"flame_geom", p.flame_table_a, 0x8006daa8},
        {"flame_geom_stride_lo", p.flame_step_a, 192},
        {"flame_geom_stride_hi", p.flame_step_b, 256},
        {"flame_geom_hi_offset", p.flame_step_c, 0x300},
        {"flame_conn_table", p.flame_table_b, 0x8006d94c},
        {"flame_conn_hi_offset", p.flame_step_d, 0x80},
        {"flame_cap_colours", p.flame_table_c, 0x8006e1a8},
        {"flame_cap_width", p.flame_size_a, 44},
        {"flame_cap_width_super", p.flame_size_b, 64},
        {"flame_strip_width", p.flame_size_c, 44},
        {"flame_strip_width_super", p.flame_size_d, 64},
        {"flame_uv1_adjust", p.flame_uv1_adjust, 0},
        {"glow_hook", p.glow_hook, 0},
        {"glow_slot_bias", p.glow_slot_bias, 0},
        {"glint_hook", p.glint_hook, 0},
        {"glint_near_split", p.glint_near_split, 0},
        {"zap_hook", p.zap_hook, 0},
        {"zap_beam_table", p.zap_beam_table, 0},
        {"tracer_ribbon_hook", p.tracer_ribbon_hook, 0},
        {"tracer_mesh_vertices", p.tracer_mesh_vertices, 0},
        {"terrain_hook", p.terrain_hook, 0x800258f0},
        {"sky_hook", p.sky_hook, 0x8004eba8},
        {"terrain_capture_hook", p.terrain_capture_hook, 0},
        {"glyph_font_format", p.glyph_mode, 1},
        {"glyph_model_table", p.glyph_class_table, 0x80076378},
        {"glyph_table_slot", p.glyph_table_slot, 0},
        {"glyph_model_offset", p.glyph_model_offset, 0},
        {"glyph_digit_model", p.glyph_first_model, 260},
        {"glyph_letter_model", p.glyph_letter_model, 426},
        {"glyph_box_enable", p.text_mode, 0},
        {"glyph_box_char", uint32_t(p.text_flag), 0},
        {"text_hud_colour", p.text_colour, 0x606000},
        // What the overlays and tools read.
        {"ordering-table pointer", p.ot_pointer, 0x80075820},
        {"ordering-table entries", p.ot_entries, 2048},
    };
    for (const Expect &e : words)
        EXPECT_EQ(e.actual, e.expected) << e.reader_name;

    // The punctuation rows {char, model, y offset}, ended by a row of character 0.
    const GameGlyphRow punct[] = {{'%', 272, 0}, {'/', 277, 0}, {'?', 278, 0}, {'+', 317, 0},
                                  {'^', 321, 0}, {'.', 327, 0}, {'\'', 76, 0}, {0, 0, 0}};
    for (size_t i = 0; i < 8; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(p.glyph_extra[i].character, punct[i].character);
        EXPECT_EQ(p.glyph_extra[i].model, punct[i].model);
        EXPECT_EQ(p.glyph_extra[i].y_offset, punct[i].y_offset);
    }
    // The glyph layout constants, by their reader position (the pair's second is read with
    // the tenth and has no name of its own there).
    const struct {
        const char *name;
        size_t index;
        float value;
    } metrics[] = {
        {"glyph_colon_centre", 0, -50.0f}, {"glyph_colon_spread", 1, 44.0f},
        {"glyph_colon_scale", 2, 0.72f},   {"glyph_height_units", 3, 152.0f},
        {"glyph_shade_gain r", 4, 118.0f}, {"glyph_shade_gain g", 5, 118.0f},
        {"glyph_shade_gain b", 6, 118.0f}, {"glyph_shade_knee", 7, 2.0f},
        {"glyph_shade_boost", 8, 0.0f},    {"glyph_light_x", 9, -0.34f},
        {"glyph_light_z", 11, 0.8f},
    };
    for (const auto &m : metrics)
        EXPECT_FLOAT_EQ(p.text_metrics[m.index], m.value) << m.name;
    EXPECT_EQ(p.hero_record_radius, 400.0);
    EXPECT_EQ(p.flame_table_offset, &kelto_flame_table_offset);
}

TEST(GameProfile, AgreesWithGameAddresses)
{
    const GameProfile &p = game_profile();
    EXPECT_EQ(p.hero, kelto_hero_address);
    EXPECT_EQ(p.hero_hook, kelto_hero_draw_address);
    EXPECT_EQ(p.level_word, kelto_level_address);
    EXPECT_EQ(p.hero_model_base, kelto_velk_image_base);
}

// The demo lays out the game's records at the profile's addresses (demo/layout/profile.txt):
// each row is {address, length, field}; the address must be that field's value, and the length
// the record's (a variable is one word; the draw buffers are two of drawbuf_size bytes; the sky
// record five words; the camera block 272 bytes; the terrain state 44 bytes, its list heads two
// words, its visibility bytes up to the music's words). The level transition's phase and fade level
// are that path's own words, not profile fields, and so are the terrain's HP sector list (the bin
// check reads it at the image base + 0x1C00), the hero animation's delta table and the hero
// shadow's ring; the hero's model-part table and colour block lie at their offsets from the
// model base. The flame's strand arrays end four high strides after the upper strands' offset, its
// connection words are two sets of the upper set's offset and its cap colours two sets of four.
TEST(GameProfile, DemoRecordRowsAreTheirFields)
{
    const GameProfile &p = game_profile();
    struct Field {
        uint32_t value, length;
    };
    const std::map<std::string, Field> fields = {
        {"level_data_end", {p.level_data_end, 4}},
        {"prim_alloc", {p.prim_alloc, 4}},
        {"ot_pointer", {p.ot_pointer, 4}},
        {"drawenv", {p.drawenv, 4}},
        {"drawbuf_base", {p.drawbuf_base, 2 * p.drawbuf_size}},
        {"sky_base", {p.sky_base, 20}},
        {"sky_word", {p.sky_word, 4}},
        {"far_colour", {p.far_colour, 4}},
        {"camera", {p.camera, 272}},
        {"glyph_class_table", {p.glyph_class_table, 452 * 4}},
        {"terrain_state", {p.terrain_state, 44}},
        {"terrain_vis_table", {p.terrain_vis_table, 744}},
        {"terrain_texanim_list", {p.terrain_texanim_list, 8}},
        {"terrain_anim_list_b", {p.terrain_anim_list_b, 8}},
        {"terrain_anim_list_c", {p.terrain_anim_list_c, 8}},
        {"terrain_hp_list", {0x800718F4u, 256}},
        {"face_uv_table", {p.face_uv_table, 136}},
        {"terrain_table_b", {p.terrain_table_b, 512}},
        {"terrain_table_a", {p.terrain_table_a, 2048}},
        {"transition_phase", {0x800758B8u, 4}},
        {"transition_fade_level", {0x8007568Cu, 4}},
        {"hero", {p.hero, p.hero_size}},
        {"hero_model_offset", {p.hero_model_base + p.hero_model_offset, p.hero_buffer_size}},
        {"sine_table", {p.sine_table, 320 * 2}},
        {"hero_delta_table", {0x8006D614u, 128 * 4}},
        // The demo's hero colours fill the block's first 256 bytes; the profile's window runs
        // on over the terrain's first queue region (p.terrain_table_b), as the game's does.
        {"fk_offset", {p.hero_model_base + p.fk_offset, 256}},
        {"hero_shadow", {p.hero_shadow, p.hero_shadow_size}},
        {"hero_shadow_ring", {0x8006E268u, 16 * 4}},
        {"shadow_desc", {p.shadow_state, 12}},
        {"shadow_list", {p.shadow_list, 4 * 8}},
        {"flame_state", {p.hero_flame, p.hero_flame_size}},
        {"flame_geom", {p.flame_table_a, p.flame_step_c + 4 * p.flame_step_b}},
        {"flame_conn_table", {p.flame_table_b, 2 * p.flame_step_d}},
        {"flame_cap_colours", {p.flame_table_c, 8 * 4}},
        // The moby draw list stops short of the hero's model-part table: 13 records and the
        // terminator word; the fog word is the moby binding's own.
        {"draw_list", {p.draw_list, 0x800715F4u - p.draw_list}},
        {"object_pool", {p.object_pool, 4}},
        {"fog_enable", {0x8007591Cu, 4}},
        // The shaded pass's material table up to its colour pairs, and the environment block
        // (the light's words, then the environment matrix).
        {"material_table", {kelto_material_table_address, kelto_colour_pairs_address - kelto_material_table_address}},
        {"spec_env", {kelto_spec_env_address, 44}},
        // The two words naming the environment map's texture page and CLUT.
        {"env_tex_words", {kelto_env_tex_words_address, 8}},
        // The first 88-byte object of the HUD objects' range.
        {"hud_objects", {kelto_hud_lo_address, 88}},
        // The text mobys' allocation cursor is the text path's own word.
        {"text_moby_cursor", {0x80075710u, 4}},
        // The camera-state word the free camera waits on.
        {"camera_state", {kelto_camera_state_address, 4}},
        // The sound tables' two words, which a mod's sound replacement resolves names through.
        {"sound_tables", {kelto_sound_descriptors_word, 8}},
        // The effects stage's records: 16 particle classes, 16 glow slots of 36 bytes, 8
        // sparkle slots of 24, and the 16 tracer point arrays after the tracers' counts.
        {"particle_list", {kelto_particle_list_address, 4}},
        {"particle_class_table", {kelto_particle_classes_address, 16 * 4}},
        {"glow_slots", {kelto_glow_slots_address, 16 * 36}},
        {"sparkle_slots", {kelto_sparkle_slots_address, 8 * 24}},
        {"star_effect", {kelto_star_effect_address, 44}},
        {"tracer_count", {kelto_tracer_count_address, 4}},
        {"tracer_points", {kelto_tracer_table_address + kelto_tracer_table_entries * 4, 16 * 4}},
        // The portal stage's records: the count, six pointers, the clip rectangle, the OT band
        // and the preview rotation's yaw and pitch words.
        {"portal_count", {kelto_portal_count_address, 4}},
        {"portal_table", {kelto_portal_table_address, 6 * 4}},
        {"portal_clip", {kelto_portal_clip_rect_address, 16}},
        {"portal_ot_depth", {kelto_portal_ot_depth_address, 4}},
        {"portal_yaw", {kelto_portal_yaw_address, 4}},
        {"portal_pitch", {kelto_portal_pitch_address, 4}},
        // The level operations' two tables: a word per level index (36), and a name pointer per
        // index with one more after them (37).
        {"level_words", {kelto_level_words_address, 36 * 4}},
        {"level_names", {kelto_level_names_address, 37 * 4}},
    };
    std::istringstream in(test_read_file(test_source_dir() + "/demo/layout/profile.txt"));
    std::set<std::string> seen;
    for (std::string line; std::getline(in, line);) {
        line = line.substr(0, line.find('#'));
        std::istringstream row(line);
        std::string addr, field;
        uint32_t length = 0;
        if (!(row >> addr)) continue;
        SCOPED_TRACE(line);
        ASSERT_TRUE(row >> length >> field);
        EXPECT_TRUE(seen.insert(field).second) << field << " has two rows";
        const auto f = fields.find(field);
        ASSERT_NE(f, fields.end()) << field << " is not a record field of the profile";
        EXPECT_EQ((uint32_t)std::stoul(addr, nullptr, 16), f->second.value) << field;
        EXPECT_EQ(length, f->second.length) << field;
    }
    for (const auto &f : fields) EXPECT_TRUE(seen.count(f.first)) << f.first << " has no row";
}

uint32_t s_super_word;
uint32_t s_read_addr;
uint32_t read_super(CPUState *, uint32_t addr)
{
    s_read_addr = addr;
    return s_super_word;
}

TEST(GameProfile, FlameTableOffsetIsZeroOrSixteen)
{
    CPUState cpu{};
    cpu.read32 = read_super;
    const struct {
        uint32_t word, offset;
    } cases[] = {{0, 0}, {1, 16}, {0x80000000u, 16}, {0xFFFFFFFFu, 16}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.word);
        s_super_word = c.word;
        EXPECT_EQ(kelto_flame_table_offset(&cpu), c.offset);
        EXPECT_EQ(s_read_addr, 0x80078764u);
    }
}

TEST(GameProfile, TestHookInstallsACopy)
{
    GameProfile copy = game_profile();
    copy.shadow_hook = 0;
    game_profile_set_for_test(&copy);
    EXPECT_EQ(&game_profile(), &copy);
    EXPECT_EQ(game_profile().shadow_hook, 0u);
    game_profile_set_for_test(nullptr);
    EXPECT_NE(&game_profile(), &copy);
    EXPECT_EQ(game_profile().shadow_hook, 0x80059F8Cu);
}

} // namespace
