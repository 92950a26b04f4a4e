// core/host/base/game_addresses.h: every guest address of the game this program runs (its
// routines, words, tables and records) and the few game constants beside them, for every folder
// of the program: the runtime, the disc side, the mods, the menus, the render paths, the native
// renderer and the program. A module that reads a word gives it a short local name set from
// here, never a number of its own. The render paths read theirs through the game profile, which
// is filled from here; the few that read the game's own addresses (portal, particle, tracer,
// transition, hero shadow) name them from here too. The level-id rules are in game_levels.h.
// Not here: the state images the SDK mirrors write (ResetGraph, PadInitDirect, MemCardInit, the
// per-VBL words), which are tables of the words those libraries leave and stay beside their
// mirrors in core/runtime; the console's own addresses (scratchpad, RAM bounds, the stack) and
// the program's guest arena for mods. Plain constants: any thread.
#pragma once
#include <cstdint>

// ---- Code and disc layout ----
constexpr uint32_t kelto_overlay_load_address = 0x8007AA38u; // code overlays load here
constexpr uint32_t kelto_overlay_window_end = 0x8008EA38u;   // first address past the window
constexpr uint32_t kelto_pad_read_address = 0x80053C68u;     // the game's pad-read function
constexpr uint32_t kelto_hero_draw_address = 0x80023AC4u;    // draws the hero, writes its record
struct KeltoWadInfo {
    uint32_t first_sector; // of the WAD file on the disc
    uint32_t load_address;
};
constexpr KeltoWadInfo kelto_wad_info = {37, 0x80100000u};

// ---- The game's routines the program hooks or calls ----
constexpr uint32_t kelto_level_entry_address = 0x8003385Cu;     // the level-entry function
constexpr uint32_t kelto_slot_identity_a_address = 0x8005A470u; // two routines that see the
constexpr uint32_t kelto_slot_identity_b_address = 0x8001364Cu; // free slot as its donor
constexpr uint32_t kelto_portal_text_address = 0x8003C358u;     // writes a portal's name text
constexpr uint32_t kelto_credits_routine_address = 0x8002D228u; // starts the end-credits roll
constexpr uint32_t kelto_load_exec_address = 0x80056B28u;       // the demo's load-and-execute
constexpr uint32_t kelto_demo_blip_address = 0x8007AAD4u;       // in the title overlay
constexpr uint32_t kelto_demo_restore_address = 0x8002BAB8u;
constexpr uint32_t kelto_polybuf_guard_address = 0x80016784u; // fills the polygon buffer
// The renderer's routines: the render paths' hooks and those the render-suppression mask silences.
constexpr uint32_t kelto_moby_draw_address = 0x8001F158u;
constexpr uint32_t kelto_moby_draw_b_address = 0x800208FCu;
constexpr uint32_t kelto_moby_reveal_hook_address = 0x8001F798u;
constexpr uint32_t kelto_moby_spec_hook_address = 0x80020F34u;
constexpr uint32_t kelto_moby_shaded_hook_address = 0x80022A2Cu;
constexpr uint32_t kelto_terrain_hook_address = 0x800258F0u;
constexpr uint32_t kelto_sky_hook_address = 0x8004EBA8u;
constexpr uint32_t kelto_sky_draw_b_address = 0x80050BD0u; // silenced with the sky hook
constexpr uint32_t kelto_portal_render_address = 0x80050BE0u;
constexpr uint32_t kelto_portal_close_address = 0x8004FEA0u;     // portal kind 0
constexpr uint32_t kelto_portal_secondary_address = 0x8004F4BCu; // kind 1
constexpr uint32_t kelto_portal_blended_address = 0x80050240u;   // kind 2
constexpr uint32_t kelto_particle_hook_address = 0x800573C8u;
constexpr uint32_t kelto_glow_hook_address = 0x800580F4u;
constexpr uint32_t kelto_sparkle_hook_address = 0x800584C4u;
constexpr uint32_t kelto_star_hook_address = 0x80058864u;
constexpr uint32_t kelto_flame_hook_address = 0x80058D64u;
constexpr uint32_t kelto_hero_shadow_hook_address = 0x80059A48u;
constexpr uint32_t kelto_shadow_hook_address = 0x80059F8Cu;
constexpr uint32_t kelto_tracer_hook_address = 0x800189F0u;
constexpr uint32_t kelto_text_print_a_address = 0x80017FE4u;
constexpr uint32_t kelto_text_print_b_address = 0x800181ACu;
constexpr uint32_t kelto_text_frame_address = 0x80018880u;
constexpr uint32_t kelto_transition_fill_address = 0x8004F000u;   // the edge fill and cross-fade
constexpr uint32_t kelto_transition_freeze_address = 0x8001C694u; // the freeze and cross-fade
constexpr uint32_t kelto_transition_freeze_end = 0x8001CA37u;     // that routine's last byte
constexpr uint32_t kelto_ui_add_prim_address = 0x800168DCu;
constexpr uint32_t kelto_ui_clear_address = 0x800190D4u;

// ---- The game's words, tables and records ----
constexpr uint32_t kelto_game_state_address = 0x800757D8u; // 0 in play, 13 title, 15 demo
constexpr uint32_t kelto_level_address = 0x8007596Cu;      // the level being played, 0 = none
// The level being entered (the music's level too).
constexpr uint32_t kelto_next_level_address = 0x800758B4u;
constexpr uint32_t kelto_title_a_address = 0x80078D78u; // the title screen's four words
constexpr uint32_t kelto_title_b_address = 0x80078D7Cu;
constexpr uint32_t kelto_title_c_address = 0x80078D88u; // 3 while the demo runs
constexpr uint32_t kelto_title_d_address = 0x80078D94u;
constexpr uint32_t kelto_demo_slot_address = 0x800757B8u;
constexpr uint32_t kelto_demo_levels_address = 0x8006EE7Cu; // one word per demo slot
constexpr uint32_t kelto_demo_timer_address = 0x80075714u;
constexpr uint32_t kelto_demo_cheat_address = 0x80077380u; // the cheat entered during the demo
// Bit 0x40 suppresses the demo's load-and-execute teardown.
constexpr uint32_t kelto_teardown_address = 0x800774B4u;
constexpr uint32_t kelto_wad_table_address = 0x8007A718u;                // 16 bytes per level slot
constexpr uint32_t kelto_wad_toc_address = kelto_wad_table_address + 12; // each slot's data size
constexpr uint32_t kelto_level_words_address = 0x8006EF9Cu;              // one word per level index
constexpr uint32_t kelto_level_names_address = 0x8006F7F0u; // one name pointer per level index
constexpr uint32_t kelto_extra_name_address = 0x8006F880u;
constexpr uint32_t kelto_dragons_address = 0x8006F414u;        // target totals: a byte per level,
constexpr uint32_t kelto_gems_address = 0x8006F438u;           // a halfword per level,
constexpr uint32_t kelto_eggs_address = 0x8006F480u;           // a byte per egg row
constexpr uint32_t kelto_warp_a_address = 0x800758ACu;         // cleared by a warp
constexpr uint32_t kelto_homeworld_flag_address = 0x800756D0u; // 0 for a homeworld, else 1
constexpr uint32_t kelto_sky_gate_address = 0x8007576Cu;
constexpr uint32_t kelto_exit_a_address = 0x80078AD0u; // the level exit's words
constexpr uint32_t kelto_exit_b_address = 0x80078AF4u;
constexpr uint32_t kelto_next_b_address = 0x80078CA4u;
constexpr uint32_t kelto_level_ready_address = 0x800756C4u;  // non-zero once the level runs
constexpr uint32_t kelto_return_level_address = 0x80075818u; // where the credits roll returns
constexpr uint32_t kelto_completion_address = 0x800757ACu;   // 10 plays the full roll
constexpr uint32_t kelto_lives_address = 0x8007582Cu;
constexpr uint32_t kelto_visited_address = 0x80078E78u;    // 32 bytes, 1 each
constexpr uint32_t kelto_homeworlds_address = 0x800758D0u; // 6 bytes, 2 each
constexpr uint32_t kelto_hud_lo_address = 0x80077FECu;     // the HUD objects' range
constexpr uint32_t kelto_hud_hi_address = 0x8007840Cu;
// The hero record g_Kelto; its first three words are the hero's position (12 bytes).
constexpr uint32_t kelto_hero_address = 0x80078A58u;
constexpr uint32_t kelto_hero_position_bytes = 12;
constexpr uint32_t kelto_hero_flame_address = 0x800786C8u;  // g_KeltoFlame
constexpr uint32_t kelto_hero_shadow_address = 0x8007AA10u; // g_KeltoShadow
constexpr uint32_t kelto_velk_image_base = 0x8006FCF4u;     // base of the game's model data

// ---- The options screen ----
constexpr uint32_t kelto_music_value_address = 0x80075748u;
constexpr uint32_t kelto_music_derived_address = 0x80076224u;
constexpr uint32_t kelto_music_both_halves_address = 0x80075F18u;
constexpr uint32_t kelto_sfx_value_address = 0x80075754u;
constexpr uint32_t kelto_sfx_level_address = 0x80076228u;
constexpr uint32_t kelto_sfx_derived_address = 0x8007622Cu;
constexpr uint32_t kelto_options_open_address = 0x800757C8u; // 1 while the options screen is shown
constexpr uint32_t kelto_options_cursor_address = 0x80075720u;
constexpr uint32_t kelto_vibration_flag_address = 0x800757A4u;

// ---- The camera and the hero, as the free camera drives them ----
constexpr uint32_t kelto_camera_routine_address = 0x80037BD4u; // the game's per-tick camera
constexpr uint32_t kelto_camera_suppressed_address =
    0x8004A200u;                                             // skipped while the free camera flies
constexpr uint32_t kelto_camera_setup_address = 0x80034358u; // places the camera behind the hero
constexpr uint32_t kelto_hero_reset_address = 0x8003DFA4u;   // settles the hero after a move
constexpr uint32_t kelto_camera_state_address = 0x80075864u; // negative (a pointer) once ready
constexpr uint32_t kelto_camera_mode_address = 0x80076E28u;  // 0 while the camera follows
constexpr uint32_t kelto_camera_release_a_address = 0x80076E24u;
constexpr uint32_t kelto_camera_release_b_address = 0x80076EBCu;
constexpr uint32_t kelto_camera_target_address = 0x80076EA0u;
constexpr uint32_t kelto_camera_facing_address = 0x80076EA4u;
constexpr uint32_t kelto_camera_follow_address = 0x80076EA8u;
constexpr uint32_t kelto_camera_blend_address = 0x80076E90u;
constexpr uint32_t kelto_camera_defaults_address = 0x8006C934u; // six words
constexpr uint32_t kelto_camera_follow_block_address =
    0x80078668u; // six words, copied from the defaults
constexpr uint32_t kelto_camera_follow_distance_address = 0x80078670u;
constexpr uint32_t kelto_hero_position_copy_address = 0x80078AE4u; // x, y, z
constexpr uint32_t kelto_hero_facing_address = 0x80078B74u;        // 12 bits
constexpr uint32_t kelto_hero_heading_address = 0x80078A66u;       // one byte

// ---- The game's SDK state ----
constexpr uint32_t kelto_gfx_block_address = 0x80074A64u;      // the graphics library's block
constexpr uint32_t kelto_gfx_command_buffer = 0x80075978u;     // its command buffer
constexpr uint32_t kelto_vsync_callback_address = 0x800749D0u; // VSyncCallback's variable
constexpr uint32_t kelto_cd_state_address = 0x80074E38u;       // the game's CD library state
constexpr uint32_t kelto_cd_callback_address = 0;              // no CD read-callback variable
constexpr uint32_t kelto_cd_reading_flag_address = 0x80076BB8u;
constexpr uint32_t kelto_pad_device_address = 0x80075D18u; // the pad library's device record
constexpr uint32_t kelto_pad_buffer2_address = 0x80075E38u;
constexpr uint32_t kelto_seed_address = 0x80075AC0u; // the libc seed word of rand/srand
constexpr uint32_t kelto_startup_flag_address = 0x800730BCu;
// The sound tables: a word holding the address of the 20-byte sound descriptors, one holding
// that of the 256 index bytes and the count, the descriptor word's value before the tables
// exist, and the 24 voice records of 28 bytes (the pitch word first).
constexpr uint32_t kelto_sound_descriptors_word = 0x800761D0u;
constexpr uint32_t kelto_sound_index_word = 0x800761D4u;
constexpr uint32_t kelto_sound_table_unset = 0x800778F0u;
constexpr uint32_t kelto_voice_table_address = 0x80075F38u;

// ---- Music ----
constexpr uint32_t kelto_music_track_address = 0x800774B0u;
constexpr uint32_t kelto_track_table_address = 0x800774B8u; // two words per track: start, end
constexpr uint32_t kelto_track_loop_address = 0x800776CCu;

// ---- Game constants ----
constexpr int kelto_default_load_delay = 0;     // VBLs per level load
constexpr uint32_t kelto_game_extra_size = 196; // game-extra savestate section

// ---- Objects, the object slots and the lead objects ----
constexpr uint32_t kelto_object_pool_address = 0x80075828u;    // word: the 88-byte objects
constexpr uint32_t kelto_class_table_address = 0x80076378u;    // a model per object class
constexpr uint32_t kelto_level_data_end_address = 0x800756FCu; // the primitive buffer's end
constexpr uint32_t kelto_text_cursor_address = 0x80075710u;
constexpr uint32_t kelto_slot_gate_address = 0x80075704u;  // slot keys only while at most 98
constexpr uint32_t kelto_slot_table_address = 0x8007589Cu; // 28-byte entries, occupancy byte at 4
constexpr uint32_t kelto_slot_count_address = 0x800756E4u;
constexpr uint32_t kelto_flyout_base_address = 0x800756B0u;
constexpr uint32_t kelto_flyout_table_address = 0x8007571Cu;
constexpr uint32_t kelto_flyout_names_address = 0x80077DB8u;
constexpr uint32_t kelto_lead_table_address = 0x80075680u;
constexpr uint32_t kelto_scene_address = 0x80077058u;
constexpr uint32_t kelto_focus_a_address = 0x800770C0u;
constexpr uint32_t kelto_focus_b_address = 0x800770BCu;
constexpr uint32_t kelto_focus_c_address = 0x800770B8u;

// ---- The particle and tracer effects ----
constexpr uint32_t kelto_particle_list_address = 0x80075824u;    // word: the particle list
constexpr uint32_t kelto_particle_classes_address = 0x80076278u; // a frame table per class
constexpr uint32_t kelto_sine_table_address = 0x8006CBF8u;       // 16-bit 4.12, 256 a turn
constexpr uint32_t kelto_glow_slots_address = 0x80078800u;       // 16 slots of 36 bytes
constexpr uint32_t kelto_sparkle_slots_address = 0x80077108u;    // 8 slots of 24 bytes
constexpr uint32_t kelto_star_effect_address = 0x80076248u;      // the star effect record
constexpr uint32_t kelto_tracer_count_address = 0x80075684u;     // number of tracer entries
constexpr uint32_t kelto_tracer_table_address = 0x800772C8u;     // counts, then pointers
constexpr uint32_t kelto_tracer_table_entries = 1252;            // 5008 bytes of counts
constexpr uint32_t kelto_camera_proj_address = 0x80076DD0u;      // the camera's matrix, 5 words
constexpr uint32_t kelto_camera_pos_address = 0x80076DF8u;       // x, y, z

// ---- What the native renderer reads: terrain, sky, camera, models, shadows, flames ----
constexpr uint32_t kelto_terrain_sectors_address = 0x800785A8u;
constexpr uint32_t kelto_terrain_sector_count_address = 0x800785ACu;
constexpr uint32_t kelto_terrain_occ_group_table_address = 0x800785B0u;
constexpr uint32_t kelto_terrain_occ_group_count_address = 0x800785B4u;
constexpr uint32_t kelto_terrain_lq_textures_address = 0x800785C0u;
constexpr uint32_t kelto_terrain_hq_textures_address = 0x800785C4u;
constexpr uint32_t kelto_terrain_texture_count_address = 0x800785C8u;
constexpr uint32_t kelto_terrain_lod_distance_address = 0x800785CCu;
constexpr uint32_t kelto_terrain_cull_distance_address = 0x800785D0u;
constexpr uint32_t kelto_terrain_anim_base_address = 0x80078560u;
constexpr uint32_t kelto_terrain_texanim_list_address = 0x80078568u;
constexpr uint32_t kelto_terrain_anim_list_b_address = 0x80078570u;
constexpr uint32_t kelto_terrain_anim_list_c_address = 0x80078580u;
constexpr uint32_t kelto_terrain_vis_table_address = 0x800771C8u;
constexpr uint32_t kelto_terrain_table_a_address = 0x80071CF4u;
constexpr uint32_t kelto_terrain_table_b_address = 0x80071AF4u;
constexpr uint32_t kelto_face_uv_table_address = 0x8006D058u;
// The sky record of the level being played: sector count, sectors, occlusion count and groups,
// back colour.
constexpr uint32_t kelto_sky_address = 0x80078A40u;
constexpr uint32_t kelto_sky_sectors_address = 0x80078A44u;
constexpr uint32_t kelto_sky_occ_count_address = 0x80078A48u;
constexpr uint32_t kelto_sky_occ_groups_address = 0x80078A4Cu;
constexpr uint32_t kelto_sky_back_colour_address = 0x80078A50u;
constexpr uint32_t kelto_sky_word_address = 0x8007575Cu;
constexpr uint32_t kelto_far_colour_address = 0x800757D4u;
constexpr uint32_t kelto_drawenv_address = 0x80075888u;
constexpr uint32_t kelto_drawbuf_address = 0x80076EE0u;
constexpr uint32_t kelto_prim_alloc_address = 0x800757B0u; // the next free primitive
constexpr uint32_t kelto_ot_pointer_address = 0x80075820u;
constexpr uint32_t kelto_camera_matrix_b_address = 0x80076DE4u;
constexpr uint32_t kelto_camera_word_address = 0x80076E04u;
constexpr uint32_t kelto_camera_angles_address = 0x80076E1Cu; // two words
constexpr uint32_t kelto_camera_heading_address = kelto_camera_angles_address + 4;
// Portals: a count, six pointers (entries may be 0), the clip rectangle (four words: bits 16-31
// are y0, y1, x0, x1), the ordering-table depth and the view angles.
constexpr uint32_t kelto_portal_count_address = 0x800758BCu;
constexpr uint32_t kelto_portal_table_address = 0x80078640u;
constexpr uint32_t kelto_portal_clip_rect_address = 0x8007AA00u;
constexpr uint32_t kelto_portal_ot_depth_address = 0x80075934u;
constexpr uint32_t kelto_portal_yaw_address = 0x80075858u;
constexpr uint32_t kelto_portal_pitch_address = 0x800758FCu;
constexpr uint32_t kelto_transition_phase_address =
    0x800758B8u;                                           // 1 while the cross-fade colour applies
constexpr uint32_t kelto_fade_level_address = 0x8007568Cu; // the fade level (used up to 31)
// Model data: the draw list (56-byte records) and the capture rows beside it.
constexpr uint32_t kelto_draw_list_address = 0x800712F4u;
constexpr uint32_t kelto_colour_table_address = 0x80070DF4u;
constexpr uint32_t kelto_shaded_list_address = 0x800720F4u;
constexpr uint32_t kelto_shaded_list_end_address = 0x800726F4u;
// The first 96 entries, which the gem trace walks.
constexpr uint32_t kelto_gem_trace_list_end_address = 0x80072274u;
constexpr uint32_t kelto_hero_segments_address = 0x800715F4u;
constexpr uint32_t kelto_hero_fk_address = 0x800719F4u;
constexpr uint32_t kelto_hero_delta_table_address = 0x8006D614u; // 128 words
constexpr uint32_t kelto_fog_enable_address = 0x8007591Cu;
constexpr uint32_t kelto_spec_env_address = 0x800770C8u;
constexpr uint32_t kelto_env_tex_words_address = 0x800756F0u;
constexpr uint32_t kelto_material_table_address = 0x8006E3D8u;
constexpr uint32_t kelto_colour_pairs_address = 0x8006E44Cu;
constexpr uint32_t kelto_shadow_state_address = 0x80075EF8u;
constexpr uint32_t kelto_shadow_list_address = 0x800724F4u;
constexpr uint32_t kelto_shadow_ground_address = 0x8007AA28u;
constexpr uint32_t kelto_hero_shadow_ring_address = 0x8006E268u; // sixteen direction words
constexpr uint32_t kelto_flame_table_a_address = 0x8006DAA8u;
constexpr uint32_t kelto_flame_table_b_address = 0x8006D94Cu;
constexpr uint32_t kelto_flame_table_c_address = 0x8006E1A8u;
constexpr uint32_t kelto_super_flame_address = 0x80078764u; // non-zero: the super flame's tables
