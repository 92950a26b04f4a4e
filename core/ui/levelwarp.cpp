// core/ui/levelwarp.cpp: the level table, the warp through the game's exit sequence, the
// request state behind the settings rows and the harness.
#include "core/ui/levelwarp.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/game_addresses.h"
#include "core/host/base/game_levels.h"
#include "core/host/base/host_flags.h"
#include "core/host/base/log.h"
#include "core/host/base/ops_idle.h"
#include "core/host/settings/cli.h"
#include "core/host/settings/knob.h"
#include "core/mods/wadmod.h"
#include "core/runtime/memory.h"
#include "core/runtime/vbl.h"
#include "core/ui/freecam.h"
#include "core/ui/names/named_value.h"
#include "core/ui/ui_host.h"
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

enum : uint32_t {
    GAME_STATE = kelto_game_state_address,
    LEVEL = kelto_level_address,
    DEMO_TIMER = kelto_demo_timer_address,
    EXIT_A = kelto_exit_a_address,
    EXIT_B = kelto_exit_b_address,
    EXIT_C = kelto_fade_level_address,
    EXIT_D = kelto_transition_phase_address,
    NEXT_LEVEL = kelto_next_level_address,
    NEXT_A = kelto_warp_a_address,
    HOMEWORLD_FLAG = kelto_homeworld_flag_address,
    NEXT_B = kelto_next_b_address,
    NEXT_C = kelto_camera_follow_address,
    STATE_EXITING = 10,
    STATE_CHOOSING = 1,
    STATE_TITLE = 13,
    STUCK_TICKS = 20000,
};
enum { WARP_IDLE = 0, WARP_EXITING = 1, WARP_LOADING = 2 };
enum { ROUTE_NONE = 0, ROUTE_LEVEL = 1, ROUTE_TITLE = 2 };

// The game's 35 level ids. The names of its levels and its two aliases are the retail game's
// content, which the program does not carry: the slugs and titles are the plain "level10" and
// "Level 10", and there are no aliases.
#define LEVEL_ROW(id) {"level" #id, "Level " #id, id}
static const LevelTableRow LEVEL_ROWS[] = {
    LEVEL_ROW(10), LEVEL_ROW(11), LEVEL_ROW(12), LEVEL_ROW(13), LEVEL_ROW(14), LEVEL_ROW(15),
    LEVEL_ROW(20), LEVEL_ROW(21), LEVEL_ROW(22), LEVEL_ROW(23), LEVEL_ROW(24), LEVEL_ROW(25),
    LEVEL_ROW(30), LEVEL_ROW(31), LEVEL_ROW(32), LEVEL_ROW(33), LEVEL_ROW(34), LEVEL_ROW(35),
    LEVEL_ROW(40), LEVEL_ROW(41), LEVEL_ROW(42), LEVEL_ROW(43), LEVEL_ROW(44), LEVEL_ROW(45),
    LEVEL_ROW(50), LEVEL_ROW(51), LEVEL_ROW(52), LEVEL_ROW(53), LEVEL_ROW(54), LEVEL_ROW(55),
    LEVEL_ROW(60), LEVEL_ROW(61), LEVEL_ROW(62), LEVEL_ROW(63), LEVEL_ROW(64),
};
#undef LEVEL_ROW
static constexpr size_t LEVEL_ROW_COUNT = sizeof LEVEL_ROWS / sizeof *LEVEL_ROWS;
static_assert(LEVEL_ROW_COUNT == 35 && LEVEL_ROW_COUNT <= (size_t)LEVELWARP_MAX_ROWS, "the game's 35 levels");

struct Tables {
    const LevelTableRow *rows;
    size_t count;
    const LevelAlias *aliases;
    size_t alias_count;
};
static Tables s_tables = {LEVEL_ROWS, LEVEL_ROW_COUNT, nullptr, 0};

static_assert(sizeof(LevelTableRow) == 24 && offsetof(LevelTableRow, level_id) == 16,
              "level rows are described to the named-value lookup by these offsets");

struct WarpState { // simulation thread; state is read by the settings rows
    std::atomic<uint32_t> state;
    int32_t target;
    uint32_t ticks;
};
static WarpState s_warp;

// The request state: the settings rows (menus' thread) select and queue, the tick consumes.
struct Request {
    std::atomic<int> selected, picked;
    std::atomic<int> queued, level;
    std::atomic<int> route, freecam_blocked;
    int harness_frame; // -1 when none
    int harness_level;
};
static Request s_req;

// What the warp's choice offers, set at init: the table rows whose level the disc holds.
struct Choice {
    int row[LEVELWARP_MAX_ROWS];          // table rows
    const char *name[LEVELWARP_MAX_ROWS]; // their titles
    int count;
};
static Choice s_choice;
static int (*s_freecam)(void) = freecam_active;
static LevelWarpOps s_ops;

static CPUState *cpu(void) { return psx_cpu_context(); }
static uint32_t rd(uint32_t addr) { return cpu()->read32(cpu(), addr); }
static void wr(uint32_t addr, uint32_t v) { cpu()->write32(cpu(), addr, v); }
static const char *log_name(void) { return s_ops.log_name ? s_ops.log_name : "levelwarp"; }

void levelwarp_set_tables(const LevelTableRow *rows, size_t count, const LevelAlias *aliases,
                          size_t alias_count)
{
    if (!rows) {
        rows = LEVEL_ROWS;
        count = LEVEL_ROW_COUNT;
    }
    s_tables.rows = count ? rows : nullptr;
    const size_t most = LEVELWARP_MAX_ROWS;
    s_tables.count = count > most ? most : count;
    s_tables.aliases = aliases && alias_count ? aliases : nullptr;
    s_tables.alias_count = aliases ? alias_count : 0;
}

int levelwarp_parse_level(const char *text)
{
    const NamedTable levels = {s_tables.rows, sizeof(LevelTableRow), s_tables.count,
                               offsetof(LevelTableRow, slug), offsetof(LevelTableRow, level_id)};
    const NamedTable aliases = {s_tables.aliases, sizeof(LevelAlias), s_tables.alias_count,
                                offsetof(LevelAlias, slug), offsetof(LevelAlias, level_id)};
    return named_value_parse(text, "level", &levels, &aliases, NAMED_ACCEPT_ANY_NUMBER);
}

const LevelTableRow *levelwarp_level_table(size_t *out_count)
{
    if (out_count) *out_count = s_tables.count;
    return s_tables.rows;
}

int levelwarp_level_id(int row)
{
    if (row < 0 || (size_t)row >= s_tables.count) return -1;
    return s_tables.rows[row].level_id;
}

int levelwarp_route(void)
{
    const uint32_t g = rd(GAME_STATE);
    if ((g == 0 || g == 2 || g == 3) && rd(LEVEL) != 0 && rd(DEMO_TIMER) == 0) return ROUTE_LEVEL;
    return g == STATE_TITLE ? ROUTE_TITLE : ROUTE_NONE;
}

uint32_t levelwarp_current_level(void) { return rd(LEVEL); }
int levelwarp_busy(void) { return s_warp.state.load() != WARP_IDLE; }

int levelwarp_status_text(char *buf, size_t size)
{
    const uint32_t st = s_warp.state.load();
    if (st == WARP_IDLE || !buf || size == 0) return 0;
    snprintf(buf, size, "%s", st == WARP_EXITING ? "exiting level..." : "loading...");
    return 1;
}

void levelwarp_start(int level)
{
    const uint32_t from = rd(LEVEL);
    wr(GAME_STATE, STATE_EXITING);
    wr(EXIT_A, 0);
    wr(EXIT_B, 1);
    wr(EXIT_C, 0);
    wr(EXIT_D, 0);
    s_warp.target = level;
    s_warp.ticks = 0;
    s_warp.state = WARP_EXITING;
    tindrel_logf(TD_LOG_INFO, log_name(), "exiting level %u for %d", from, level);
}

static void end_warp(void)
{
    s_warp.state = WARP_IDLE;
    s_warp.target = 0;
    s_warp.ticks = 0;
}

static void abort_warp(const char *why)
{
    tindrel_logf(TD_LOG_WARN, log_name(), "aborted (%s)", why);
    end_warp();
}

// ---- The settings rows ----

int levelwarp_selected_row(void) { return s_req.selected.load(); }

int levelwarp_select_row(int row)
{
    if (row < 0 || row >= s_ops.level_count) return -1;
    s_req.selected = row;
    s_req.picked = 1;
    return 0;
}

int levelwarp_jump_enabled(void)
{
    return s_ops.level_count > 0 && s_req.route.load() != ROUTE_NONE && !s_req.queued.load() &&
           !(s_ops.busy && s_ops.busy());
}

int levelwarp_jump(void)
{
    if (!levelwarp_jump_enabled()) return -1;
    const int level = s_ops.level_id ? s_ops.level_id(s_req.selected.load()) : -1;
    if (level < 0) return -1;
    s_req.level = level;
    s_req.queued = 1;
    return 0;
}

void levelwarp_jump_status(char *buf, size_t size)
{
    if (!buf || size == 0) return;
    if (s_req.queued.load()) {
        snprintf(buf, size, "queued");
        return;
    }
    if (s_ops.status_text && s_ops.status_text(buf, size)) return;
    const int route = s_req.route.load();
    const char *text = "";
    if (route == ROUTE_TITLE) text = "from title (resets progress)";
    else if (route == ROUTE_NONE) text = s_req.freecam_blocked.load() ? "freecam active" : "not in a level";
    snprintf(buf, size, "%s", text);
}

static double level_get(const KnobRow *) { return levelwarp_selected_row(); }
static int level_set(KnobRow *, double v) { return levelwarp_select_row((int)v); }
static double go_get(const KnobRow *) { return levelwarp_jump_enabled(); }
static int go_set(KnobRow *, double) { return levelwarp_jump(); }
static void go_status(const KnobRow *, char *buf, size_t size) { levelwarp_jump_status(buf, size); }

// A second boot in one process finds the rows in the table already.
static int has_row(const char *key)
{
    int count = 0;
    const KnobRow *rows = knob_table(&count);
    for (int i = 0; i < count; i++)
        if (rows[i].key && strcmp(rows[i].key, key) == 0) return 1;
    return 0;
}

static void add_rows(const LevelWarpOps *ops)
{
    if (has_row("warp_level")) return;
    KnobRow level = {};
    level.key = "warp_level";
    level.label = "Warp: level";
    level.section = "Gameplay";
    level.help = "Destination for the Jump button below. Follows the level you are in until you "
                 "pick something.";
    level.kind = KNOB_ENUM;
    level.choices = ops->display_names;
    level.choice_count = ops->level_count;
    level.get = level_get;
    level.set = level_set;
    knob_add_row(&level);
    KnobRow go = {};
    go.key = "warp_go";
    go.label = "Warp: jump to level";
    go.section = "Gameplay";
    go.help = "Load the selected level through the game's own level transition. From the title "
              "screen, and on the games whose transition goes by way of it, that is a fresh "
              "session in the chosen level and progress and lives reset, as with "
              "--skip-to-level. Intentionally divergent gameplay state.";
    go.kind = KNOB_ACTION;
    go.get = go_get;
    go.set = go_set;
    go.get_text = go_status;
    go.button_label = "Jump";
    knob_add_row(&go);
}

static void read_harness(void)
{
    const char *text = env_switch_text_fresh(ENV_LEVELWARP_TEST);
    const char *colon = text ? strchr(text, ':') : nullptr;
    if (!colon) return;
    char name[32];
    snprintf(name, sizeof name, "%s", colon + 1);
    const int level = s_ops.parse_level ? s_ops.parse_level(name) : -1;
    if (level < 0) return;
    s_req.harness_frame = atoi(text);
    s_req.harness_level = level;
    tindrel_logf(TD_LOG_INFO, log_name(), "harness: warp to level %d at frame %d", level,
                 s_req.harness_frame);
}

void levelwarp_ui_init(const LevelWarpOps *ops)
{
    s_ops = ops ? *ops : LevelWarpOps{};
    s_req.selected = 0;
    s_req.picked = 0;
    s_req.queued = 0;
    s_req.level = 0;
    s_req.route = ROUTE_NONE;
    s_req.freecam_blocked = 0;
    s_req.harness_frame = -1;
    s_req.harness_level = 0;
    add_rows(&s_ops);
    read_harness();
}

const LevelWarpOps *levelwarp_ops(void) { return &s_ops; }

void levelwarp_set_freecam_query(int (*query)(void)) { s_freecam = query ? query : freecam_active; }

static int choice_level_id(int row)
{
    return row >= 0 && row < s_choice.count ? levelwarp_level_id(s_choice.row[row]) : -1;
}

// The choice: the rows whose level the disc's WAD lists; every row when no disc is named or
// its table cannot be read.
static void fill_choice(const HostOptions *opts)
{
    int32_t held[KELTO_LEVELS];
    const char *disc = opts ? opts->disc : nullptr;
    const int n = disc && disc[0] ? wadmod_disc_levels(disc, held, KELTO_LEVELS) : -1;
    char list[KELTO_LEVELS * 4 + 1] = "";
    size_t used = 0;
    s_choice.count = 0;
    for (size_t i = 0; i < s_tables.count; i++) {
        const LevelTableRow &r = s_tables.rows[i];
        int listed = n < 0;
        for (int k = 0; k < n && !listed; k++) listed = held[k] == r.level_id;
        if (!listed) continue;
        s_choice.row[s_choice.count] = (int)i;
        s_choice.name[s_choice.count++] = r.title;
        const int w = snprintf(list + used, sizeof list - used, "%s%d", used ? " " : "", (int)r.level_id);
        if (w > 0 && (size_t)w < sizeof list - used) used += (size_t)w;
    }
    if (n >= 0)
        tindrel_logf(TD_LOG_INFO, "levelwarp", "the disc holds %d of the %d levels; the warp lists %s",
                     s_choice.count, (int)s_tables.count, used ? list : "none");
}

void levelwarp_init(const HostOptions *opts)
{
    end_warp();
    fill_choice(opts);
    LevelWarpOps ops = {};
    ops.log_name = "levelwarp";
    ops.display_names = s_choice.name;
    ops.level_count = s_choice.count;
    ops.level_id = choice_level_id;
    ops.parse_level = levelwarp_parse_level;
    ops.route = levelwarp_route;
    ops.current_level = levelwarp_current_level;
    ops.start = levelwarp_start;
    ops.busy = levelwarp_busy;
    ops.status_text = levelwarp_status_text;
    levelwarp_ui_init(&ops);
}

// ---- The tick ----

int levelwarp_service_request(void)
{
    if (host_speculating()) return 1;
    if (s_req.harness_frame >= 0 && tindrel_vbl.load() >= (uint32_t)s_req.harness_frame) {
        s_req.harness_frame = -1;
        s_req.level = s_req.harness_level;
        s_req.queued = 1;
    }
    int route = s_ops.route ? s_ops.route() : ROUTE_NONE;
    const int blocked = route == ROUTE_LEVEL && s_freecam();
    if (blocked) route = ROUTE_NONE;
    s_req.freecam_blocked = blocked;
    s_req.route = route;
    const int busy = s_ops.busy && s_ops.busy();
    if (!s_req.picked.load() && !busy && s_ops.current_level && s_ops.level_id) {
        const uint32_t level = s_ops.current_level();
        for (int i = 0; i < s_ops.level_count; i++)
            if ((uint32_t)s_ops.level_id(i) == level) {
                s_req.selected = i;
                break;
            }
    }
    if (!s_req.queued.load() || busy) return 0;
    const int level = s_req.level.load();
    s_req.queued = 0;
    if (route == ROUTE_TITLE) {
        ui_host()->kelto_skip_to_level(level);
        tindrel_logf(TD_LOG_INFO, log_name(), "queued title-screen boot into level %d", level);
    } else if (route == ROUTE_LEVEL && s_ops.start) {
        s_ops.start(level);
    } else {
        tindrel_logf(TD_LOG_INFO, log_name(), "ignored (no route from this state)");
    }
    return 1;
}

void levelwarp_tick(void)
{
    if (levelwarp_service_request()) return;
    const uint32_t st = s_warp.state.load();
    if (st == WARP_IDLE) return;
    const uint32_t g = rd(GAME_STATE);
    if (++s_warp.ticks > STUCK_TICKS) {
        abort_warp("stuck");
        return;
    }
    if (st == WARP_EXITING) {
        if (g == STATE_CHOOSING) {
            const int32_t t = s_warp.target;
            wr(NEXT_LEVEL, (uint32_t)t);
            wr(NEXT_A, 0);
            wr(HOMEWORLD_FLAG, kelto_level_is_homeworld(t) ? 0 : 1);
            wr(NEXT_B, 0);
            wr(NEXT_C, 0);
            s_warp.state = WARP_LOADING;
            s_warp.ticks = 0;
            tindrel_logf(TD_LOG_INFO, log_name(), "retargeted transition to level %u", (uint32_t)t);
        } else if (g != STATE_EXITING) {
            abort_warp("left the exit sequence");
        }
        return;
    }
    if (g != 0) return;
    const uint32_t level = rd(LEVEL);
    if (level == (uint32_t)s_warp.target)
        tindrel_logf(TD_LOG_INFO, log_name(), "arrived in level %u", level);
    else
        tindrel_logf(TD_LOG_WARN, log_name(), "landed in level %u, wanted %u", level,
                     (uint32_t)s_warp.target);
    end_warp();
}

void levelwarp_get_state(uint32_t *state, int32_t *target, uint32_t *ticks)
{
    if (state) *state = s_warp.state.load();
    if (target) *target = s_warp.target;
    if (ticks) *ticks = s_warp.ticks;
}

void levelwarp_set_state(uint32_t state, int32_t target, uint32_t ticks)
{
    // A damaged section would otherwise keep Jump disabled until the stuck limit.
    if (state > WARP_LOADING) {
        end_warp();
        return;
    }
    s_warp.target = state == WARP_IDLE ? 0 : target;
    s_warp.ticks = state == WARP_IDLE ? 0 : ticks;
    s_warp.state = state;
}

void levelwarp_idle_entries(OpsIdleList *out)
{
    OPS_IDLE_NOTE(out, s_ops, (LevelWarpOps{}), level_id);
    OPS_IDLE_NOTE(out, s_ops, (LevelWarpOps{}), parse_level);
    OPS_IDLE_NOTE(out, s_ops, (LevelWarpOps{}), route);
    OPS_IDLE_NOTE(out, s_ops, (LevelWarpOps{}), current_level);
    OPS_IDLE_NOTE(out, s_ops, (LevelWarpOps{}), start);
    OPS_IDLE_NOTE(out, s_ops, (LevelWarpOps{}), busy);
    OPS_IDLE_NOTE(out, s_ops, (LevelWarpOps{}), status_text);
}
