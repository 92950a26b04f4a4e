// core/host/settings/knob.h: the settings table, the one model of every user-visible setting.
// Each row names a setting, says how the command line, the environment and the configuration
// file carry it, how to read its live value and how to change it while the game runs; the
// menus and overlays draw and edit it. Rows reach the layers above this one (the frame loop,
// the renderers, the overlays) only through the services table the program registers at boot.
// Every call here happens on the thread that runs the menus (the boot before that).
#pragma once
#include <cstddef>
#include <cstdint>

struct OpsIdleList;
struct HostOptions;

enum { KNOB_BOOL = 0, KNOB_INT = 1, KNOB_REAL = 2, KNOB_ENUM = 3, KNOB_STRING = 4,
       KNOB_ACTION = 5 };
enum { KNOB_ORIGIN_DEFAULT = 0, KNOB_ORIGIN_ENV = 1, KNOB_ORIGIN_SET = 2 };
enum { KNOB_BUILTIN_ROWS = 59, KNOB_EXTRA_ROWS = 16, KNOB_MAX_ROWS = 75, KNOB_TEXT_MAX = 256 };

struct KnobRow;
// The live value: bools 1.0 or 0.0, enums the choice index.
typedef double (*KnobGetFn)(const KnobRow *row);
// Applies a value: 0 when applied, -1 when refused (then nothing changed). Keeps row->value in
// step where the row has no live getter.
typedef int (*KnobSetFn)(KnobRow *row, double v);
// Writes a terminated text into buf (size > 0).
typedef void (*KnobTextFn)(const KnobRow *row, char *buf, size_t size);
typedef int (*KnobSetTextFn)(KnobRow *row, const char *text);
// Non-zero when the row is shown.
typedef int (*KnobVisibleFn)(const KnobRow *row);

struct KnobRow {
    const char *key;       // the config key where the configuration knows the setting
    const char *label;
    const char *section;   // "Display", "Pacing", "Audio", "Input", "Paths", "Gameplay", "Recording"
    const char *flag;      // the option that sets it, or null
    const char *env;       // the environment variable that sets it, or null
    const char *help;
    uint32_t kind;         // KNOB_*
    uint32_t restart;      // 1: takes effect at the next start
    const char *const *choices;
    int32_t choice_count;
    float min, max;
    KnobGetFn get;          // null for string rows
    KnobSetFn set;          // null where the setting cannot change while running
    KnobTextFn get_text;    // string rows' text, an action row's status
    KnobSetTextFn set_text; // installed only by knob_bind_text
    uint32_t origin;        // KNOB_ORIGIN_*, filled by knob_sync_from_options
    double start_value;
    char start_text[KNOB_TEXT_MAX];
    double value;           // the row's own stored value
    const char *default_text;  // environment-only string rows: what applies while unset
    const char *button_label;  // action rows; "Apply" when null
    KnobVisibleFn visible;     // null: always shown
    const char *zero_label;    // real rows: a checkbox label meaning 0
};

// What the rows read and call in other subsystems. The program registers it at boot
// (knob_set_services); an entry left null takes the idle entry: the renderer's, the overlays'
// and rewind's stand-ins (they store or refuse as those services do while nothing runs), and
// "absent" answers (0, no-ops) for the rest.
struct KnobServices {
    // The frame loop's live values and requests (see core/host/app/session.h).
    void (*request_fullscreen_toggle)(void);
    int (*render_fps)(void);
    void (*set_render_fps)(int fps);
    double (*tick_scale)(void);
    double (*set_tick_scale)(double scale);
    int (*runahead_ticks)(void);          // the lead armed, 0 when disarmed
    void (*set_runahead_ticks)(int ticks);
    int (*mute)(void);
    void (*set_mute)(int on);
    int (*sfx_level)(void);
    void (*set_sfx_level)(int level);
    int (*music_level)(void);
    void (*set_music_level)(int level);
    int (*vibration)(void);
    void (*set_vibration)(int level);
    int (*recording_available)(void);
    // Mouse input: the mouse channel switch.
    int (*mouse_enabled)(void);
    void (*mouse_set_enabled)(int on);
    // The disc cache, the CD load delay in force, the rewind window.
    int (*disc_cache_active)(void);
    int (*load_delay)(void);
    void (*rewind_configure)(int seconds);
    // Notifications, free camera and camera lock.
    int (*toast_enabled)(void);
    void (*toast_set_enabled)(int on);
    int (*toast_anchor)(void);
    void (*toast_set_anchor)(int anchor);
    int (*toast_default_duration)(void);  // ms
    void (*toast_set_default_duration)(int ms);
    int (*freecam_active)(void);
    int (*freecam_toggle)(void);          // the new state
    int (*camlock_active)(void);
    int (*camlock_toggle)(void);          // the new state
    float (*freecam_mouse_sensitivity)(void);
    void (*freecam_set_mouse_sensitivity)(float scale);
    // The native renderer. Its getters are read only while native_is_active is non-zero.
    int (*native_is_active)(void);
    int (*native_is_fullscreen)(void);
    float (*native_get_aspect)(void);
    void (*native_set_aspect)(float ratio);
    float (*native_get_fov)(void);
    void (*native_set_fov)(float degrees);
    int (*native_get_ssaa)(void);
    void (*native_set_ssaa)(int factor);
    int (*native_get_vsync)(void);        // 1 FIFO, 0 other modes, -1 no device
    void (*native_set_vsync)(int on);
    int (*native_get_perf_stats)(void);
    void (*native_set_perf_stats)(int level);
    int (*native_get_perf_position)(void);
    void (*native_set_perf_position)(int anchor);
    int (*native_get_version_osd)(void);
    void (*native_set_version_osd)(int on);
    int (*native_get_vertex_precision)(void);
    void (*native_set_vertex_precision)(int integer);
    int (*native_get_raster_quantize)(void);
    void (*native_set_raster_quantize)(int factor);
    int (*native_get_terrain_visibility)(void);
    void (*native_set_terrain_visibility)(int frustum);
    int (*native_get_notex)(void);
    void (*native_set_notex)(int on);
    int (*native_get_dither)(void);
    void (*native_set_dither)(int on);
    int (*native_get_texture_mapping)(void);
    void (*native_set_texture_mapping)(int affine);
    void (*native_set_fps_in_record)(int on);
    // The settings menu's live reads: the vertical and horizontal field of view in force, the
    // performance overlay shown, and its toggle (on: back to the last level shown).
    int (*native_effective_fov)(float *vertical_deg, float *horizontal_deg);
    int (*native_perf_stats_on)(void);
    void (*native_toggle_perf_stats)(int on);
    // The level-of-detail module: g_nolod_extended and g_nolod_fog_scale, and its calls.
    int (*nolod_extended)(void);
    float (*nolod_fog_scale)(void);
    void (*nolod_toggle)(int extended, float fog_scale);
    int (*nolod_fog_on)(void);
    void (*nolod_set_fog)(int on);
    void (*nolod_set_fog_scale)(float scale);
    // The world paths' terrain cache.
    int (*tercache_enabled)(void);
};

// Registers the services (null: all idle). Null entries take the idle ones.
void knob_set_services(const KnobServices *services);
// Its entries still idle (core/host/base/ops_idle.h), read after boot by the program's listing.
void knob_services_idle_entries(OpsIdleList *out);
// The services in force, every entry filled.
const KnobServices *knob_services(void);

// The table (its first row); *out_count = its row count (59 plus the rows added). Fills the
// built-in rows on first use.
KnobRow *knob_table(int *out_count);
// Copies a whole row in, at the end of its section (at the end of the table for a new
// section). 0, or -1 for a null row or a full table (logged, tag "knobs").
int knob_add_row(const KnobRow *row);
// Binds the table to the options record for the rest of the run (o must outlive it) and fills
// every row's origin, current value, start value and start text.
void knob_sync_from_options(const HostOptions *o);
// Installs a row's text getter and setter (null keeps none); a text setter also clears the
// restart mark. 0, or -1 when no row has the key.
int knob_bind_text(const char *key, KnobTextFn get_text, KnobSetTextFn set_text);
// The render_fps, tick_scale and runahead rows take their live values as start and current
// values, so those values do not count as edits.
void knob_refresh_pacing(void);
// The row's value as the menus show it.
void knob_format_value(const KnobRow *row, char *buf, size_t size);
// The row's value as the configuration file takes it: 0, or -1 for action rows, keys the
// configuration does not know and texts beginning with "(".
int knob_config_text(const KnobRow *row, char *buf, size_t size);
// Stores every changed row into the [saved] block and writes the save target: the count of
// rows stored, or -1 when the file could not be written.
int knob_save_changed(void);
// The generation of the environment-backed settings: 1 for the whole run.
int knob_env_epoch(void);
// The default window size the window row shows; the boot stores it once decided.
void knob_set_default_window(int width, int height);
// Back to the unfilled table, no options bound, no default window, idle services (tests).
void knob_reset(void);
