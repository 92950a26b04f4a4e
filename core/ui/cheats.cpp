// core/ui/cheats.cpp: the cheats' masks, the settings rows and the per-tick apply.
#include "core/ui/cheats.h"
#include "core/host/base/game_addresses.h"
#include "core/host/base/host_flags.h"
#include "core/host/base/log.h"
#include "core/host/settings/cli.h"
#include "core/host/settings/knob.h"
#include "core/runtime/memory.h"
#include <atomic>
#include <cstdio>
#include <cstring>

// Turns cheat requests into guest memory writes on the simulation thread. Requests come from two
// sources, the armed mask of the command line and the buttons of the settings rows, and meet in
// one queued mask. cheats_tick empties that mask on the next tick it finds in a level, writes the
// guest words and moves the bits to the applied mask. The rows read the same atomics for their
// status, so the menus' thread never touches guest memory here.
static const char TAG[] = "cheats";

enum : uint32_t {
    GAME_STATE = kelto_game_state_address,
    LEVEL = kelto_level_address,
    DEMO_TIMER = kelto_demo_timer_address,
    LIVES = kelto_lives_address,
    VISITED = kelto_visited_address,
    VISITED_COUNT = 32,
    HOMEWORLDS = kelto_homeworlds_address,
    HOMEWORLD_COUNT = 6,
    STATE_TITLE = 13,
};

struct CheatRow {
    const char *key;
    unsigned bit;
    const char *name;
    const char *description;
};
// add_rows indexes its HELP and LABELS arrays by position in this table, so a new or moved row
// needs the same change in both.
static const CheatRow ROWS[] = {
    {"cheat_99_lives", CHEAT_99_LIVES, "99_lives", "99 extra lives (the \"99 LIVES\" code)"},
    {"cheat_unlock_all_levels", CHEAT_UNLOCK_ALL_LEVELS, "unlock_all_levels",
     "every level visited + every homeworld unlocked (the \"LEVELS OPEN\" code)"},
};

// The tick runs on the simulation thread; the rows read and queue from the menus' thread, so
// what they touch is atomic.
struct CheatState {
    unsigned armed;
    std::atomic<unsigned> queued, applied;
    std::atomic<int> in_level;
    int rearm;
};
static CheatState s_cheats;

static const CheatRow *row_of(const char *key)
{
    for (const CheatRow &r : ROWS)
        if (key && strcmp(r.key, key) == 0) return &r;
    return nullptr;
}

int cheats_in_level(void) { return s_cheats.in_level; }

// Accepted outside a level too: the bit waits in the mask until a tick in a level takes it.
// Pressing twice before that tick still gives one application.
int cheats_button_press(const char *key)
{
    const CheatRow *r = row_of(key);
    if (!r) return -1;
    s_cheats.queued.fetch_or(r->bit);
    return 0;
}

void cheats_button_status(const char *key, char *buf, size_t size)
{
    if (!buf || size == 0) return;
    const CheatRow *r = row_of(key);
    const char *text = "";
    // The order sets the priority: a press made on the title screen shows "queued", not "not in a
    // level", and a second press in a level hides "applied" until the tick has run.
    if (r && (s_cheats.queued & r->bit)) text = "queued";
    else if (r && !s_cheats.in_level) text = "not in a level";
    else if (r && (s_cheats.applied & r->bit)) text = "applied";
    snprintf(buf, size, "%s", text);
}

// The value tells whether a level is being played, not whether the cheat was applied.
static double row_get(const KnobRow *) { return s_cheats.in_level ? 1.0 : 0.0; }
static int row_set(KnobRow *row, double) { return cheats_button_press(row->key); }
static void row_status(const KnobRow *row, char *buf, size_t size)
{
    cheats_button_status(row->key, buf, size);
}

// A second boot in one process finds the rows in the table already.
static int has_row(const char *key)
{
    int count = 0;
    const KnobRow *rows = knob_table(&count);
    for (int i = 0; i < count; i++)
        if (rows[i].key && strcmp(rows[i].key, key) == 0) return 1;
    return 0;
}

static void add_rows(void)
{
    static const char *const HELP[] = {
        "Sets Kelto's extra lives to 99 - the game's own \"99 LIVES\" code. Applies on the next "
        "tick in a level; click again to top back up after dying. Intentionally divergent "
        "gameplay state.",
        "Marks every level visited and every homeworld unlocked - the game's own \"LEVELS OPEN\" "
        "code. Applies on the next tick in a level. Intentionally divergent gameplay state.",
    };
    static const char *const LABELS[] = {"Cheat: 99 lives", "Cheat: unlock all levels"};
    for (size_t i = 0; i < sizeof ROWS / sizeof ROWS[0]; i++) {
        if (has_row(ROWS[i].key)) continue;
        KnobRow row = {};
        row.key = ROWS[i].key;
        row.label = LABELS[i];
        row.section = "Gameplay";
        row.help = HELP[i];
        row.kind = KNOB_ACTION;
        row.get = row_get;
        row.set = row_set;
        row.get_text = row_status;
        row.button_label = "Apply";
        knob_add_row(&row);
    }
}

void cheats_init(const HostOptions *opts)
{
    s_cheats.armed = 0;
    s_cheats.queued = 0;
    s_cheats.applied = 0;
    s_cheats.in_level = 0;
    // Makes the first tick in a level queue the armed cheats, as a visit to the title screen does
    // later.
    s_cheats.rearm = 1;
    add_rows();
    const char *text = opts ? opts->cheats : nullptr;
    unsigned mask = 0;
    if (!text || cheats_parse(text, &mask) != 0) return;
    s_cheats.armed = mask;
    for (const CheatRow &r : ROWS)
        if (mask & r.bit) tindrel_logf(TD_LOG_INFO, TAG, "%s armed — %s", r.name, r.description);
}

void cheats_tick(void)
{
    // The masks and the re-arm flag live in the host, so a speculative tick would use up a request
    // that the real tick still has to apply.
    if (host_speculating()) return;
    CPUState *cpu = psx_cpu_context();
    const uint32_t state = cpu->read32(cpu, GAME_STATE);
    const uint32_t level = cpu->read32(cpu, LEVEL);
    const bool in_level = (state == 0 || state == 2 || state == 3) && level != 0 &&
                          cpu->read32(cpu, DEMO_TIMER) == 0;
    if (!in_level) {
        s_cheats.in_level = 0;
        // Only the title state re-arms. With 99 lives armed, the first level tick writes 99; a
        // life lost later stays lost through further levels, until the title screen is visited and
        // a level entered again.
        if (state == STATE_TITLE) {
            s_cheats.rearm = 1;
            s_cheats.applied = 0;
        }
        return;
    }
    s_cheats.in_level = 1;
    if (s_cheats.rearm) {
        s_cheats.rearm = 0;
        s_cheats.queued.fetch_or(s_cheats.armed);
    }
    if (!s_cheats.queued.load()) return;
    // Takes and clears the mask in one atomic step, so a press arriving from the menus' thread is
    // either in this batch or left for the next tick, never lost.
    const unsigned queued = s_cheats.queued.exchange(0);
    if (queued & CHEAT_99_LIVES) cpu->write32(cpu, LIVES, 99);
    if (queued & CHEAT_UNLOCK_ALL_LEVELS) {
        for (uint32_t i = 0; i < VISITED_COUNT; i++) cpu->write8(cpu, VISITED + i, 1);
        for (uint32_t i = 0; i < HOMEWORLD_COUNT; i++) cpu->write8(cpu, HOMEWORLDS + i, 2);
    }
    for (const CheatRow &r : ROWS)
        if (queued & r.bit) tindrel_logf(TD_LOG_INFO, TAG, "%s applied in level %u", r.name, level);
    // Added rather than stored, so applying one cheat keeps the other's "applied" status.
    s_cheats.applied.fetch_or(queued);
}
