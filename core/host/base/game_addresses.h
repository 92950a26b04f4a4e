// core/host/base/game_addresses.h: the guest addresses of the game this program runs that the
// runtime, the disc side and the program share (and the few game constants beside them). An
// address that the render paths, the native renderer or the developer tools read for
// themselves stays beside their code (the game profile, the paths' operation tables, each
// tool's own constants), so some, such as the game-state word, are written in several places.
// The state images the SDK mirrors write (ResetGraph, PadInitDirect, MemCardInit, the per-VBL
// words) are tables of the words those libraries leave and stay beside their mirrors in
// core/runtime. Plain constants: any thread.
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

// ---- The game's words, tables and records ----
constexpr uint32_t kelto_game_state_address = 0x800757D8u; // 0 in play, 13 title, 15 demo
constexpr uint32_t kelto_level_address = 0x8007596Cu;      // the level being played, 0 = none
constexpr uint32_t kelto_title_a_address = 0x80078D78u;    // the title screen's four words
constexpr uint32_t kelto_title_b_address = 0x80078D7Cu;
constexpr uint32_t kelto_title_c_address = 0x80078D88u;
constexpr uint32_t kelto_title_d_address = 0x80078D94u;
constexpr uint32_t kelto_demo_slot_address = 0x800757B8u;
constexpr uint32_t kelto_demo_levels_address = 0x8006EE7Cu; // one word per demo slot
constexpr uint32_t kelto_demo_timer_address = 0x80075714u;
constexpr uint32_t kelto_wad_toc_address = 0x8007A724u; // 16 bytes per level slot
constexpr uint32_t kelto_hud_lo_address = 0x80077FECu;  // the HUD objects' range
constexpr uint32_t kelto_hud_hi_address = 0x8007840Cu;
// The hero record g_Kelto; its first three words are the hero's position (12 bytes).
constexpr uint32_t kelto_hero_address = 0x80078A58u;
constexpr uint32_t kelto_hero_position_bytes = 12;
constexpr uint32_t kelto_velk_image_base = 0x8006FCF4u; // base of the game's model data

// ---- The camera and the hero, as the free camera drives them ----
constexpr uint32_t kelto_camera_routine_address = 0x80037BD4u;   // the game's per-tick camera
constexpr uint32_t kelto_camera_suppressed_address = 0x8004A200u; // skipped while the free camera flies
constexpr uint32_t kelto_camera_setup_address = 0x80034358u;      // places the camera behind the hero
constexpr uint32_t kelto_hero_reset_address = 0x8003DFA4u;        // settles the hero after a move
constexpr uint32_t kelto_camera_state_address = 0x80075864u;      // negative (a pointer) once ready
constexpr uint32_t kelto_camera_mode_address = 0x80076E28u;       // 0 while the camera follows
constexpr uint32_t kelto_camera_release_a_address = 0x80076E24u;
constexpr uint32_t kelto_camera_release_b_address = 0x80076EBCu;
constexpr uint32_t kelto_camera_target_address = 0x80076EA0u;
constexpr uint32_t kelto_camera_facing_address = 0x80076EA4u;
constexpr uint32_t kelto_camera_follow_address = 0x80076EA8u;
constexpr uint32_t kelto_camera_blend_address = 0x80076E90u;
constexpr uint32_t kelto_camera_defaults_address = 0x8006C934u;   // six words
constexpr uint32_t kelto_camera_follow_block_address = 0x80078668u; // six words, copied from the defaults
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

// ---- Music ----
constexpr uint32_t kelto_music_track_address = 0x800774B0u;
constexpr uint32_t kelto_music_level_address = 0x800758B4u;
constexpr uint32_t kelto_track_table_address = 0x800774B8u; // two words per track: start, end
constexpr uint32_t kelto_track_loop_address = 0x800776CCu;

// ---- Game constants ----
constexpr int kelto_default_load_delay = 0;     // VBLs per level load
constexpr uint32_t kelto_game_extra_size = 196; // game-extra savestate section

// ---- The particle and tracer effects ----
constexpr uint32_t kelto_particle_list_address = 0x80075824u;  // word: the particle list
constexpr uint32_t kelto_particle_classes_address = 0x80076278u; // a frame table per class
constexpr uint32_t kelto_sine_table_address = 0x8006CBF8u;      // 16-bit 4.12, 256 a turn
constexpr uint32_t kelto_glow_slots_address = 0x80078800u;      // 16 slots of 36 bytes
constexpr uint32_t kelto_sparkle_slots_address = 0x80077108u;   // 8 slots of 24 bytes
constexpr uint32_t kelto_star_effect_address = 0x80076248u;     // the star effect record
constexpr uint32_t kelto_tracer_count_address = 0x80075684u;    // number of tracer entries
constexpr uint32_t kelto_tracer_table_address = 0x800772C8u;    // counts, then pointers
constexpr uint32_t kelto_tracer_table_entries = 1252;           // 5008 bytes of counts
constexpr uint32_t kelto_camera_proj_address = 0x80076DD0u;     // the camera's matrix, 5 words
constexpr uint32_t kelto_camera_pos_address = 0x80076DF8u;      // x, y, z
