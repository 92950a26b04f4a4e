// core/host/settings/config_schema.cpp: the configuration's bare keys, each with the option or the
// environment variable that carries it, and the lookups over them.
#include "core/host/settings/config.h"
#include "core/host/settings/config_internal.h"
#include <cstring>

// Holds the fixed table that ties each bare key to its flag, variable, type and permitted texts,
// and searches it by linear scan. The lookups turn a key, a flag or a variable name into the same
// row number, which callers then use as an index into the table. Rival raw flags and misspelt keys
// are handled by two helpers that return a group number and a key name instead. Everything here is
// constant, so the functions need no set-up and may be called in any order.
static const char *const CHOICES_PERF[] = {"off", "fps", "detailed", nullptr};
// Shared by perf_position and osd_position, so a change to this list alters both settings. The
// closing null marks the end, as no length is stored.
static const char *const CHOICES_ANCHOR[] = {"top-left", "top-center", "top-right", "bottom-left",
                                             "bottom-center", "bottom-right", nullptr};
static const char *const CHOICES_PRECISION[] = {"subpixel", "integer", nullptr};
static const char *const CHOICES_VISIBILITY[] = {"game", "frustum", nullptr};
static const char *const CHOICES_MAPPING[] = {"perspective", "affine", nullptr};
// The lod row's alias value, "extended", has to remain one of these texts.
static const char *const CHOICES_LOD[] = {"original", "extended", nullptr};
static const char *const CHOICES_RENDERER[] = {"refcore", "vk", nullptr};
static const char *const CHOICES_LOG_FORMAT[] = {"plain", "json", nullptr};

// One-letter shorthands that keep the rows narrow. They are undefined right after the table so
// that they cannot replace identifiers further down.
#define B CONFIG_TYPE_BOOL
#define I CONFIG_TYPE_INT
#define R CONFIG_TYPE_REAL
#define E CONFIG_TYPE_ENUM
#define S CONFIG_TYPE_STRING
// A row's position is its identity: entries and results hold it as a number. The array size is
// fixed at CONFIG_SCHEMA_ROWS, so adding or removing a row means changing that constant too. With
// too few rows the remainder would be zero-filled, and the null key there would reach strcmp. Flag
// and variable may each be null, but the key may not.
static const ConfigKeyRow SCHEMA[CONFIG_SCHEMA_ROWS] = {
    {"fullscreen", "--fullscreen", nullptr, B, nullptr, nullptr, nullptr, 0},
    {"aspect", "--aspect", nullptr, S, nullptr, nullptr, nullptr, 0},
    {"ssaa", "--ssaa", nullptr, I, nullptr, nullptr, nullptr, 0},
    {"vsync", "--vsync", "TINDREL_PRESENT_MODE", B, nullptr, nullptr, nullptr, 0},
    {"perf_stats", "--perf-stats", nullptr, E, CHOICES_PERF, nullptr, nullptr, 0},
    {"perf_position", "--perf-position", nullptr, E, CHOICES_ANCHOR, nullptr, nullptr, 0},
    {"osd", "--osd", nullptr, B, nullptr, nullptr, nullptr, 0},
    {"version_osd", "--version-osd", nullptr, B, nullptr, nullptr, nullptr, 0},
    {"osd_position", "--osd-position", nullptr, E, CHOICES_ANCHOR, nullptr, nullptr, 0},
    {"osd_timeout", "--osd-timeout", nullptr, R, nullptr, nullptr, nullptr, 0},
    {"vertex_precision", "--vertex-precision", nullptr, E, CHOICES_PRECISION, nullptr, nullptr, 0},
    {"raster_quantize", "--raster-quantize", nullptr, I, nullptr, nullptr, nullptr, 0},
    {"extract_threads", "--extract-threads", nullptr, I, nullptr, nullptr, nullptr, 0},
    {"terrain_cache", "--terrain-cache", "TINDREL_TERRAIN_CACHE", B, nullptr, nullptr, nullptr, 0},
    {"terrain_visibility", "--terrain-visibility", "TINDREL_TERRAIN_VISIBILITY", E,
     CHOICES_VISIBILITY, nullptr, nullptr, 0},
    {"notex", nullptr, "TINDREL_NOTEX", B, nullptr, nullptr, nullptr, 0},
    {"dither", "--dither", nullptr, B, nullptr, nullptr, nullptr, 0},
    {"texture_mapping", "--texture-mapping", nullptr, E, CHOICES_MAPPING, nullptr, nullptr, 0},
    {"lod", "--lod", nullptr, E, CHOICES_LOD, "--no-lod", "extended", 0},
    {"fog_scale", "--fog-scale", nullptr, R, nullptr, nullptr, nullptr, 0},
    {"renderer", "--renderer", nullptr, E, CHOICES_RENDERER, nullptr, nullptr, 0},
    {"window", "--window", nullptr, S, nullptr, nullptr, nullptr, 0},
    {"background", "--background", "TINDREL_BACKGROUND", B, nullptr, nullptr, nullptr, 0},
    {"fov", "--fov", nullptr, R, nullptr, nullptr, nullptr, 0},
    {"render_fps", "--render-fps", nullptr, I, nullptr, nullptr, nullptr, 0},
    {"tick_scale", "--tick-scale", nullptr, R, nullptr, nullptr, nullptr, 0},
    {"runahead", "--runahead", nullptr, I, nullptr, nullptr, nullptr, 0},
    {"rewind", "--rewind", nullptr, I, nullptr, nullptr, nullptr, 0},
    {"mute", "--mute", nullptr, B, nullptr, nullptr, nullptr, 0},
    {"sfx", "--sfx", nullptr, I, nullptr, nullptr, nullptr, 0},
    {"music", "--music", nullptr, I, nullptr, nullptr, nullptr, 0},
    {"vibration", "--vibration", "TINDREL_VIBRATION", I, nullptr, nullptr, nullptr, 0},
    {"mouse_sensitivity", "--mouse-sensitivity", nullptr, R, nullptr, nullptr, nullptr, 0},
    {"mouse", "--mouse", "TINDREL_MOUSE", B, nullptr, nullptr, nullptr, 0},
    {"input_lock", "--input-lock", "TINDREL_INPUT_LOCK", B, nullptr, nullptr, nullptr, 0},
    {"disc", "--disc", nullptr, S, nullptr, nullptr, nullptr, 0},
    {"disc_cache", "--disc-cache", "TINDREL_DISC_CACHE", B, nullptr, nullptr, nullptr, 0},
    {"load_delay", "--load-delay", "TINDREL_LOAD_DELAY", I, nullptr, nullptr, nullptr, 0},
    {"texpack_dir", "--texpack-dir", "TINDREL_TEXPACK_DIR", S, nullptr, nullptr, nullptr, 0},
    {"sfxpack_dir", "--sfxpack-dir", "TINDREL_SFXPACK_DIR", S, nullptr, nullptr, nullptr, 0},
    {"controller_db", "--controller-db", "TINDREL_CONTROLLER_DB", S, nullptr, nullptr, nullptr, 0},
    {"mods_dir", "--mods-dir", "TINDREL_MODS_DIR", S, nullptr, nullptr, nullptr, 0},
    {"mods", "--mods", "TINDREL_MODS", S, nullptr, nullptr, nullptr, 0},
    {"card_dir", "--card-dir", "TINDREL_CARD_DIR", S, nullptr, nullptr, nullptr, 0},
    {"skip_to_level", "--skip-to-level", nullptr, S, nullptr, nullptr, nullptr, 0},
    {"skip_to_cutscene", "--skip-to-cutscene", nullptr, S, nullptr, nullptr, nullptr, 0},
    {"cheats", "--cheats", nullptr, S, nullptr, nullptr, nullptr, 0},
    {"freecam", nullptr, "TINDREL_FREECAM", B, nullptr, nullptr, nullptr, 0},
    {"freecam_pose", "--freecam-pose", "TINDREL_FREECAM_POSE", S, nullptr, nullptr, nullptr, 0},
    {"player_pose", "--player-pose", "TINDREL_PLAYER_POSE", S, nullptr, nullptr, nullptr, 0},
    {"camlock", nullptr, "TINDREL_CAMLOCK", B, nullptr, nullptr, nullptr, 0},
    {"bk2", "--bk2", nullptr, S, nullptr, nullptr, nullptr, 0},
    {"record", "--record", nullptr, S, nullptr, nullptr, nullptr, 0},
    {"record_cfr", "--record-cfr", nullptr, R, nullptr, nullptr, nullptr, 0},
    {"record_frames", "--record-frames", nullptr, I, nullptr, nullptr, nullptr, 0},
    {"record_fps_overlay", "--record-fps-overlay", "TINDREL_FPS_IN_RECORD", B, nullptr, nullptr,
     nullptr, 0},
    {"render_paths", "--render-paths", nullptr, S, nullptr, nullptr, nullptr, 0},
    {"log_level", "--log-level", "TINDREL_LOG", S, nullptr, nullptr, nullptr, 0},
    {"log_format", "--log-format", nullptr, E, CHOICES_LOG_FORMAT, nullptr, nullptr, 0},
    {"log_file", "--log-file", "TINDREL_LOG_FILE", S, nullptr, nullptr, nullptr, 0},
    {"devui_open", "--devui-open", "TINDREL_DEVUI_OPEN", B, nullptr, nullptr, nullptr, 0},
    {"devui_inject_mouse", nullptr, "TINDREL_DEVUI_INJECT_MOUSE", S, nullptr, nullptr, nullptr, 0},
    {"fillpick", nullptr, "TINDREL_FILLPICK", B, nullptr, nullptr, nullptr, 0},
    {"fillpick_preview", nullptr, "TINDREL_FILLPICK_PREVIEW", B, nullptr, nullptr, nullptr, 0},
};
#undef B
#undef I
#undef R
#undef E
#undef S

// Raw flags of which only the strongest may be spliced.
static const char *const EXCLUSIVE_GROUPS[][2] = {
    {"--screenshot-on-frame", "--screenshot-on-tick"},
    {"--perf-stats", "--show-fps"},
};

// Hands out the table itself, not a copy. Callers that only index it with a row number they
// already hold can pass null for the count.
const ConfigKeyRow *config_schema(size_t *out_count)
{
    if (out_count) *out_count = CONFIG_SCHEMA_ROWS;
    return SCHEMA;
}

// The match is exact, including case and "_" against "-": "perf_stats" gives row 4, while
// "perf-stats" gives -1. Check for -1 before indexing the table.
int config_key_index(const char *key)
{
    if (!key) return -1;
    for (int i = 0; i < CONFIG_SCHEMA_ROWS; i++)
        if (strcmp(SCHEMA[i].key, key) == 0) return i;
    return -1;
}

// Both spellings of a setting lead to one row: "--lod" and "--no-lod" each return 18. The caller
// must compare the text with alias_flag to learn that the alias value applies. Rows carried only
// by a variable have a null flag, hence the test before each strcmp.
int config_flag_index(const char *flag)
{
    if (!flag) return -1;
    for (int i = 0; i < CONFIG_SCHEMA_ROWS; i++)
        if ((SCHEMA[i].flag && strcmp(SCHEMA[i].flag, flag) == 0) ||
            (SCHEMA[i].alias_flag && strcmp(SCHEMA[i].alias_flag, flag) == 0))
            return i;
    return -1;
}

// A variable's name cannot be worked out from its key, since vsync is carried by
// TINDREL_PRESENT_MODE, so go through this lookup. Rows without a variable are skipped before the
// comparison.
int config_env_index(const char *name)
{
    if (!name) return -1;
    for (int i = 0; i < CONFIG_SCHEMA_ROWS; i++)
        if (SCHEMA[i].env && strcmp(SCHEMA[i].env, name) == 0) return i;
    return -1;
}

// Expects a non-null flag, unlike the index lookups. The group number is the pair's position, so
// "--perf-stats" and "--show-fps" both give 1.
int config_flag_group(const char *flag)
{
    // The bound is the number of pairs in EXCLUSIVE_GROUPS and must grow with it, or a new pair
    // would be ignored.
    for (int g = 0; g < 2; g++)
        if (strcmp(EXCLUSIVE_GROUPS[g][0], flag) == 0 || strcmp(EXCLUSIVE_GROUPS[g][1], flag) == 0)
            return g;
    return -1;
}

// Yields 1 or 0, which the caller adds up as a score. Upper and lower case still count as
// different.
static int norm_eq(char a, char b)
{
    if (a == '-') a = '_';
    if (b == '-') b = '_';
    return a == b;
}

// Counts the characters that agree at the same position and keeps the row with the highest count.
// For "mod", lod is taken first with 2 matches, then mods replaces it with 3. Because nothing is
// realigned, a letter dropped early costs most of the score: "fulscreen" matches fullscreen in
// only 4 places and that row is rejected. The key must not be null; an empty one scores 0
// everywhere and returns null.
const char *config_suggest_key(const char *key)
{
    const char *best = nullptr;
    int best_score = 0;
    size_t klen = strlen(key);
    for (const ConfigKeyRow &row : SCHEMA) {
        size_t rlen = strlen(row.key);
        // Stopping at the shorter length keeps both reads inside their strings.
        size_t n = klen < rlen ? klen : rlen;
        int score = 0;
        for (size_t i = 0; i < n; i++) score += norm_eq(key[i], row.key[i]);
        // At least half of the row's own length must match, so "mod" scores 3 against mods_dir but
        // needs 4. Extra characters in the typed key cost nothing. The strict comparison leaves a
        // tie with the earlier row, which makes table order matter.
        if (score > best_score && 2 * (size_t)score >= rlen) {
            best = row.key;
            best_score = score;
        }
    }
    return best;
}
