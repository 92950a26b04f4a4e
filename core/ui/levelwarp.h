// core/ui/levelwarp.h: level warp. Inside a level it switches the game into its exit-level
// sequence and retargets the transition when the game chooses the next level; on the title
// screen it hands the level to the host's skip-to-level boot. Driven by two settings rows
// (a level choice and "Jump"), a test harness (TINDREL_LEVELWARP_TEST "FRAME:LEVEL") and mods;
// its state is saved with savestates. Also the level table and the level-name resolver that
// --skip-to-level and mods use. The feature module "levelwarp"; simulation thread (the settings
// rows on the menus' thread).
#pragma once
#include <cstddef>
#include <cstdint>

struct OpsIdleList;
struct HostOptions;

// One row of the game's level table; the level id is homeworld * 10 + index within it.
struct LevelTableRow {
    const char *slug;
    const char *title;
    int32_t level_id;
};
// Another slug for a level.
struct LevelAlias {
    const char *slug;
    int32_t level_id;
};

enum { LEVELWARP_MAX_ROWS = 36 };

// The per-game operations the warp's user interface runs on.
struct LevelWarpOps {
    const char *log_name;
    const char *const *display_names; // level_count titles
    int level_count;
    int (*level_id)(int row);
    int (*parse_level)(const char *text);
    int (*route)(void);               // 0 none, 1 in a level, 2 title screen
    uint32_t (*current_level)(void);
    void (*start)(int level);
    int (*busy)(void);
    int (*status_text)(char *buf, size_t size); // 1 when a text was written
};

// A level number (any number is accepted) or a slug of the level or alias table; -1 after
// printing "valid level names:" and the table to stderr.
int levelwarp_parse_level(const char *text);
// The level table and its row count: the game's 35 levels, slugs "level<id>", titles
// "Level <id>".
const LevelTableRow *levelwarp_level_table(size_t *out_count);
// The level id of row, -1 outside the table.
int levelwarp_level_id(int row);
// Installs other tables (the rows must outlive their use; null rows: the program's own table;
// rows with count 0: empty). Tests.
void levelwarp_set_tables(const LevelTableRow *rows, size_t count, const LevelAlias *aliases,
                          size_t alias_count);

// The module's init: the warp idle, the display names from the table's rows whose level the
// WAD on the options' disc lists (all rows without a disc, or when its table cannot be read;
// the list is logged), then levelwarp_ui_init.
void levelwarp_init(const HostOptions *opts);
// Resets the request state, adds the two settings rows and reads the harness switch.
void levelwarp_ui_init(const LevelWarpOps *ops);
// Its entries still idle (core/host/base/ops_idle.h), read after boot by the program's listing.
void levelwarp_idle_entries(OpsIdleList *out);
const LevelWarpOps *levelwarp_ops(void);

int levelwarp_route(void);
uint32_t levelwarp_current_level(void);
int levelwarp_busy(void);
int levelwarp_status_text(char *buf, size_t size);
// Sends the game into its exit-level sequence bound for level.
void levelwarp_start(int level);
// Once per game tick: the request service, then the warp's progress.
void levelwarp_tick(void);
// The tick's first step: 1 when the tick's warp work ends there (speculating, or a request
// was consumed).
int levelwarp_service_request(void);

// The settings rows' services (also for tests): warp_level's row and warp_go's.
int levelwarp_selected_row(void);
int levelwarp_select_row(int row);   // 0, or -1 outside the table
int levelwarp_jump_enabled(void);
int levelwarp_jump(void);            // 0 queued, -1 refused
void levelwarp_jump_status(char *buf, size_t size);

// The free camera's engaged test (null: freecam_active). Tests, until a free camera engages.
void levelwarp_set_freecam_query(int (*query)(void));

// The savestate's three words; a state outside 0..2 loads as idle.
void levelwarp_get_state(uint32_t *state, int32_t *target, uint32_t *ticks);
void levelwarp_set_state(uint32_t state, int32_t target, uint32_t ticks);
