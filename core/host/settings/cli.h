// core/host/settings/cli.h: the one options record of a run and the command line that fills it (after
// the movie's launch-arguments file and the configuration layers). Main thread, at start-up,
// before any other thread starts; afterwards every subsystem reads the record.
#pragma once
#include <cstdint>

enum { CLI_MAX_FRAMES = 64, CLI_MAX_UNLOCK_RANGES = 32 };

// Strings are borrowed (argument vector, spliced configuration flags, literals) except
// bk2_args_text and a default bk2_record path, which the record owns (cli_options_release).
// "Unset" numbers hold -1 unless said otherwise.
struct HostOptions {
    const char *window_title;
    int32_t frame_limit;
    int32_t max_runtime_seconds;
    uint8_t headless;
    int32_t render_fps;     // -1 = the display's refresh rate; 0 = the legacy pacer
    double tick_scale;      // engine speed multiplier
    int32_t window_w, window_h; // 0 = the game's viewport at 2x
    float fov;              // degrees; 0 = the game's projection
    float aspect;           // W/H; 0 = follow the window
    int32_t lod;            // 0 original, 1 extended
    int32_t terrain_visibility; // 0 game, 1 frustum
    float fog_scale;        // 0 = unset
    int32_t vertex_precision;   // 0 subpixel, 1 integer
    int32_t raster_quantize;
    int32_t extract_threads;
    int32_t dither;
    int32_t refcore_native_raster;
    int32_t texture_mapping;    // 0 perspective, 1 affine
    int32_t terrain_cache;
    int32_t disc_cache;
    int32_t load_delay;     // VBLs; -1 = the game's own delay
    int32_t screenshot_frames[CLI_MAX_FRAMES];
    int32_t screenshot_frame_count;
    uint8_t screenshot_on_tick;
    const char *screenshot_output;
    int32_t screenshot_presents_start;
    int32_t screenshot_presents_count;
    uint8_t screenshot_native_only;
    int32_t intermediate_frames[CLI_MAX_FRAMES];
    int32_t intermediate_frame_count;
    uint8_t screenshot_freeze_backdrop;
    int32_t ram_dump_on_frame;
    const char *ram_dump_output;
    int32_t state_save_on_frame;
    const char *state_save_output;
    int32_t state_load_on_frame;
    const char *state_load_input;
    int32_t state_stress;
    int32_t state_stress_rewind;
    int32_t rewind;         // rewind window in seconds; 0 = off
    int32_t rewind_hold_a, rewind_hold_n;
    int32_t runahead;
    const char *seed_ram, *seed_cpu;
    uint32_t halt_at_pc;
    const char *halt_cpu_dump_output;
    uint32_t halt_hit;
    int32_t log_json;
    const char *log_level;
    const char *log_file;   // "off" after --no-log-file
    const char *disc;
    const char *exe_path;
    const char *ingest;
    const char *extract_recomp_inputs;
    const char *recomp_module;
    uint32_t test_recomp_call, test_recomp_expect_v0, test_recomp_gp, probe;
    uint8_t test_segv;
    uint32_t run_recomp;
    uint8_t debug_triangle;
    int32_t renderer;       // 0 refcore, 1 vk
    int32_t default_renderer;
    int32_t ssaa;
    int32_t perf_stats;     // 0 off, 1 fps, 2 detailed
    int32_t perf_position;  // notification anchor 0..5
    int32_t osd;
    int32_t osd_position;
    int32_t osd_timeout_ms;
    int32_t version_osd;
    int32_t vsync;
    int32_t fullscreen;
    const char *render_paths;
    int32_t devui_open;
    const char *bk2;
    int32_t bk2_frame_offset;
    uint8_t bk2_frame_offset_set;
    uint8_t bk2_stop_on_end;
    uint8_t mute;
    int32_t sfx, music, vibration; // 0..10; -1 = leave the game's own setting alone
    float mouse_sensitivity;       // -1 = unset (readers use 1.0)
    int32_t mouse;
    int32_t input_lock;
    int32_t background;
    char *bk2_args_text;    // owned: the launch arguments captured for --bk2-record
    const char *bk2_record;
    const char *unlock_frames;
    struct {
        int32_t first, last;
    } unlock_ranges[CLI_MAX_UNLOCK_RANGES];
    int32_t unlock_range_count;
    const char *position_log, *gameplay_hash_log, *psxtrace_verify;
    uint8_t psxtrace_keep_going;
    uint32_t psxtrace_anchor_pc, psxtrace_anchor_hit;
    const char *frame_time_log, *pace_log, *profile_out;
    const char *record;
    const char *record_encoder;
    int32_t record_crf;
    int32_t record_gop;
    const char *record_pixfmt;
    uint8_t no_record_audio;
    const char *record_audio_encoder;
    int32_t record_fps_overlay;
    double record_cfr;      // fps, a multiple of the tick rate; 0 = variable frame rate
    int32_t record_frames;
    const char *texpack_dir, *sfxpack_dir, *controller_db, *mods_dir, *mods;
    int32_t compile_mods;
    const char *dump_sfx_pack, *dump_sfx_wads;
    int32_t config_report, keys_report;
    const char *card_dir, *card1, *card2;
    int32_t card_present[2];
    int32_t card_unformatted;
    int32_t adopt_saves;
    const char *resume_handoff;
    int32_t argc;
    char **argv;            // as cli_parse got them, before any prepending or splicing
    int32_t skip_to_level, skip_to_cutscene;
    const char *cheats;
    uint8_t bk2_record_requested; // --bk2-record was given (bk2_record may stay empty)
    char *bk2_record_owned;       // the default recording path, when one was made
};

// Zero-fills the record and stores the defaults, reading TINDREL_TERRAIN_CACHE,
// TINDREL_DISC_CACHE, TINDREL_LOAD_DELAY and TINDREL_TERRAIN_VISIBILITY.
void cli_options_init(HostOptions *o);
// Frees what the record owns and the argument vectors the parser built.
void cli_options_release(HostOptions *o);
// Stores the renderer into both renderer and default_renderer.
void cli_set_renderer(HostOptions *o, int renderer);

// The game's level and cutscene resolvers (name or number to id, -1 when unknown, the list
// printed). Installed by the application main; without them every name is unknown.
typedef int (*CliResolver)(const char *text);
void cli_set_game_resolvers(CliResolver level, CliResolver cutscene);

// Fills the record from the launch-arguments file, the configuration and argv. 0 on success;
// 3 on any refusal (one "tindrel: " line already on stderr) and after --help.
int cli_parse(HostOptions *o, int argc, char **argv);
// 0 when a game is named (disc, exe_path) or test_segv is set; else prints "no game found"
// and returns 3.
int cli_require_game(const HostOptions *o);
// Environment fallbacks for vibration, mouse, input_lock, background. 0, or 3 on a refusal.
int cli_apply_env_fallbacks(HostOptions *o);
// A level 0..10 ("off" 0, "on" 10, -1 = leave alone) into *out; -1 after printing the error
// line that names opt.
int cli_parse_level(const char *opt, const char *text, int32_t *out);
// Prints the usage text to stderr.
void cli_print_usage(const HostOptions *o, const char *argv0);
