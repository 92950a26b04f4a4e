// core/mods/content_registry.cpp: see content_registry.h.
#include "core/mods/content_registry.h"
#include "core/host/base/containers.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/game_levels.h"
#include "core/host/base/log.h"
#include "core/host/base/ops_idle.h"
#include "core/host/base/paths.h"
#include "core/mods/mod_assets.h"
#include "core/mods/mod_manifest.h"
#include "core/mods/mod_override.h"
#include "core/mods/mods.h"
#include "core/mods/mods_internal.h"
#include "core/packs/wav.h"
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

// Keeps the tables of mod-declared custom levels, level slots and level-ready hooks, and applies
// them to the running game from a single override on its level-entry function. Registering checks
// its input, fills a table and, for levels and slots, attaches that override. The game itself is
// changed later, when content_registry_level_hook claims slots, applies replacements, carries out
// a pending warp, writes target totals and then calls the hooks, in that order. All of these share
// s_reg, whose API and operations pointers have to be set before a level or slot can register. The
// lookups for files, music and level info read the same rows, so they follow whatever the last
// level entry applied.
enum { EGG_ROWS = KELTO_EGG_ROWS, CLASS_MAX = 512, SLOT_ID_NONE = 0 };
static const char OWNER[] = "content-registry";

// One declared level. A data_size of 0 marks a row that is listed but not playable. The active
// flag says that the donor carries this row's data size now, which is different from replace, the
// wish to do so. A total of -1 stands for the stock value.
struct CustomLevel {
    char owner[64];
    char name[64];
    char stem[64];
    char mod_dir[900];
    int32_t donor;
    int32_t replace;
    uint32_t data_size;
    int32_t active;
    // Room for mod_dir (at most 899 characters), "/music/" and a file name: 1087 - 899 - 7 leaves
    // 181 characters for the name.
    char music[1088];
    double music_seconds;
    char title[40];
    int32_t dragons, gems, eggs;
    uint8_t warned;
};
// A level of its own that a mod asks for. live_id stays 0 until the game hands out an id, and
// claim_slots tries again at each level entry until then.
struct LevelSlot {
    char owner[64];
    char name[48];
    int32_t donor;
    int32_t live_id;
    int32_t disabled;
};
// last_level is the id the hook last ran for, so a hook runs once per change of level. The value 0
// matches no level, because run_hooks ignores ids below 1.
struct LevelHook {
    char owner[64];
    LevelHookFn fn;
    int32_t last_level;
    int32_t disabled;
};

// Simulation thread.
struct Registry {
    int ready;
    const LevelApi *api;
    const GameOps *ops;
    int attached;
    // Level entries seen since the API was set. It picks the call that TINDREL_CUSTOM_WARP asks
    // for, and any value above 0 ends the wait in content_registry_tick.
    uint32_t calls;
    uint32_t ticks; // game ticks while attached, counted until the first level entry
    int32_t warp_call;
    char warp_name[64];
    int warp_parsed, warp_set;
    int unserved_said; // the line that no custom level can be served was given
    int32_t pending; // P: a row index, -1 none
    int32_t slot_id; // S: 0 until claimed
    int32_t occupant; // O: a row index, -1 none
    // The slot level a warp was just accepted for, held until run_hooks sees a current level. It
    // lets mod_inside_own_level answer yes while the game is still on its way there.
    int32_t pending_entry;
    int32_t last_ready;
    unsigned long totals_bytes;
    uint16_t classes[CLASS_MAX];
    int32_t class_count;
    ModVec levels; // CustomLevel, "custom_levels"
    // Serves the name-sorted list shown to callers. Choosing which row replaces a donor goes by
    // registration order in levels instead, so sorting has no effect on who wins.
    ModVec order;  // uint32_t row indexes by name
    ModVec slots;  // LevelSlot, "level_slots"
    ModVec hooks;  // LevelHook, "level_hooks"
};
static Registry s_reg;

// Ticks a game gets to call its level-entry function (the title goes through it) before the
// registry says it has none.
constexpr uint32_t ENTRY_WAIT_TICKS = 600;
// Shared by the log line and custom_level_no_entry_text, so both give the same wording.
static const char NO_ENTRY[] = "custom levels: this game has no level-entry function";
// No level entry in ENTRY_WAIT_TICKS: the game has no such function; and whether that was logged.
// The developer overlay's warp reads and says it from its own thread.
static std::atomic<int> s_entry_missing, s_entry_said;

static void ready(void)
{
    if (s_reg.ready) return;
    // The zeroed registry would read as row 0 in both fields, so they are set to -1 before any row
    // can exist.
    s_reg.pending = -1;
    s_reg.occupant = -1;
    mod_vec_init(&s_reg.levels, sizeof(CustomLevel), 64, "custom_levels", 64);
    mod_vec_init(&s_reg.order, sizeof(uint32_t), 64, nullptr, 0);
    mod_vec_init(&s_reg.slots, sizeof(LevelSlot), 4, "level_slots", 4);
    mod_vec_init(&s_reg.hooks, sizeof(LevelHook), 32, "level_hooks", 32);
    s_reg.ready = 1;
}

// Turns the "none" value -1 into a null pointer, so callers can pass pending, occupant or a winner
// straight in and test the result.
static CustomLevel *row_at(int32_t i)
{
    return i < 0 ? nullptr : (CustomLevel *)mod_vec_get(&s_reg.levels, (size_t)i);
}
static int32_t row_count(void)
{
    return (int32_t)mod_vec_count(&s_reg.levels);
}
static int owner_on(const CustomLevel *r)
{
    return mod_enabled(r->owner);
}
// load_files sets the size from the .wad and check_overlay clears it again when the .ovl does not
// fit, so this one number covers both files.
static int playable(const CustomLevel *r)
{
    return r->data_size > 0;
}
// The WAD overlay reads the disc's level table only once a started mod has an assets folder:
// until then it serves no custom level, and none is applied.
static int servable(void)
{
    return mod_asset_root_count() > 0;
}

// The pointer is kept and the table is not copied, so the caller's LevelApi has to stay alive
// while it is registered. The same holds for the GameOps below.
void content_set_level_api(const LevelApi *api)
{
    s_reg.api = api;
}
void content_set_game_ops(const GameOps *ops)
{
    s_reg.ops = ops;
}

// Folds ASCII letters only, whatever the locale: 'A' (65) becomes 97, and bytes above 127 pass
// through unchanged.
static int fold(int c)
{
    return c >= 'A' && c <= 'Z' ? c + 32 : c;
}
// Orders like strcmp but without regard to ASCII case. "Ab" against "aC" matches on the first
// letter, then gives 98 - 99 = -1. Equal strings end at the shared terminator with 0.
static int folded_compare(const char *a, const char *b)
{
    for (;; a++, b++) {
        const int ca = fold((unsigned char)*a), cb = fold((unsigned char)*b);
        if (ca != cb || !ca) return ca - cb;
    }
}

// Tries the exact spelling first, then scans the levels folder without regard to case, which
// matters on case-sensitive file systems. When nothing is found, out still holds the exact-case
// path, and the callers print it in their warnings.
int custom_level_file_path(const char *mod_dir, const char *stem, int ovl, char *out, size_t capacity)
{
    if (!out || capacity == 0) return -1;
    out[0] = 0;
    if (!mod_dir || !stem) return -1;
    const char *ext = ovl ? "ovl" : "wad";
    snprintf(out, capacity, "%s/levels/%s.%s", mod_dir, stem, ext);
    if (mods_is_file(out)) return 0;
    char want[160];
    snprintf(want, sizeof want, "%s.%s", stem, ext);
    // With an error_code, a missing or unreadable folder ends the loop instead of throwing an
    // exception.
    std::error_code ec;
    std::filesystem::directory_iterator it(std::string(mod_dir) + "/levels", ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (folded_compare(name.c_str(), want) != 0) continue;
        const std::string full = it->path().string();
        // A folder with a matching name is passed over, and the scan goes on to later entries.
        if (!mods_is_file(full.c_str())) continue;
        snprintf(out, capacity, "%s", full.c_str());
        return 0;
    }
    return -1;
}

// Returns 0 for a file that is missing, unreadable or larger than 32 bits can count, and
// load_files treats all of these as not playable.
static uint32_t file_size(const char *path)
{
    std::error_code ec;
    const uintmax_t n = std::filesystem::file_size(path, ec);
    return ec || n > 0xFFFFFFFFu ? 0 : (uint32_t)n;
}

// The first word of an overlay file (the magic that picks its compiled code): 0, or -1 when
// the file holds fewer than four bytes or cannot be read.
static int overlay_magic(const char *path, uint32_t *magic)
{
    FILE *f = fopen(path, "rb");
    if (!f) return -1;
    // Assembled byte by byte in little-endian order, so the host's byte order does not matter: the
    // bytes 78 56 34 12 give 0x12345678.
    uint8_t b[4];
    const size_t got = fread(b, 1, sizeof b, f);
    fclose(f);
    if (got != sizeof b) return -1;
    *magic = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
    return 0;
}

// The WAD overlay serves a custom level only with both its files: a row without its .ovl, or
// whose .ovl the game has no compiled code for, would set the donor's data size while the
// stock parts load. Such a row is listed and never applied.
static void check_overlay(CustomLevel *r, const char *tag)
{
    char path[1200];
    if (custom_level_file_path(r->mod_dir, r->stem, 1, path, sizeof path) != 0) {
        tindrel_logf(TD_LOG_WARN, tag, "level \"%s\": %s missing — listed but not playable until derived", r->name, path);
        r->data_size = 0;
        return;
    }
    uint32_t magic = 0;
    if (overlay_magic(path, &magic) != 0) {
        tindrel_logf(TD_LOG_WARN, tag, "level \"%s\": %s holds no overlay (under 4 bytes) — listed but not playable", r->name,
                     path);
        r->data_size = 0;
        return;
    }
    const LevelApi *api = s_reg.api;
    // Only an answer of 0 rejects the overlay. Without an overlay_known entry, any readable file
    // of four bytes or more is accepted.
    if (api && api->overlay_known && api->overlay_known(magic) == 0) {
        tindrel_logf(TD_LOG_WARN, tag,
                     "level \"%s\": %s is no overlay of this game (its first word 0x%08X names no compiled overlay) — "
                     "listed but not playable",
                     r->name, path, magic);
        r->data_size = 0;
    }
}

// Takes size, title and music from the mod folder. A fault in either level file makes the row
// unplayable, while missing music just leaves the donor's track playing.
static void load_files(CustomLevel *r, const char *music, const char *title, const char *tag)
{
    char path[1200];
    r->data_size = 0;
    if (custom_level_file_path(r->mod_dir, r->stem, 0, path, sizeof path) == 0) r->data_size = file_size(path);
    if (!r->data_size)
        tindrel_logf(TD_LOG_WARN, tag, "level \"%s\": %s missing — listed but not playable until derived", r->name, path);
    else
        check_overlay(r, tag);
    mods_copy(r->title, sizeof r->title, title ? title : "");
    r->music[0] = 0;
    r->music_seconds = 0.0;
    if (music && music[0]) {
        snprintf(r->music, sizeof r->music, "%s/music/%s", r->mod_dir, music);
        r->music_seconds = wav_duration(r->music);
        // Written as a negated comparison so that a NaN duration is refused along with zero and
        // negative ones.
        if (!(r->music_seconds > 0.0)) {
            tindrel_logf(TD_LOG_WARN, tag, "level \"%s\": music %s missing/unreadable — donor's track plays until derived",
                         r->name, r->music);
            r->music[0] = 0;
            r->music_seconds = 0.0;
        }
    }
}

// Inserts before the first name that sorts strictly higher, so equal names keep their registration
// order. With a, c, d listed and b coming in, at is 1 and n is 3: two entries move up by one and b
// goes to index 1.
static int order_insert(uint32_t row)
{
    const char *name = row_at((int32_t)row)->name;
    size_t n = mod_vec_count(&s_reg.order), at = n;
    for (size_t k = 0; k < n; k++)
        if (folded_compare(row_at((int32_t) * (uint32_t *)mod_vec_get(&s_reg.order, k))->name, name) > 0) {
            at = k;
            break;
        }
    // Growing comes before moving, so a failed allocation leaves the list as it was. The data
    // pointer below is fetched after the push because growing may move the storage.
    if (!mod_vec_push(&s_reg.order)) return -1;
    uint32_t *o = (uint32_t *)mod_vec_data(&s_reg.order);
    memmove(o + at + 1, o + at, (n - at) * sizeof *o);
    o[at] = row;
    return 0;
}

// A row is identified by owner and name together, compared with case, so two mods may use the same
// level name.
static int32_t find_row(const char *owner, const char *name)
{
    for (int32_t i = 0; i < row_count(); i++)
        if (!strcmp(row_at(i)->owner, owner) && !strcmp(row_at(i)->name, name)) return i;
    return -1;
}

// Adds a level or refreshes one that the same owner registered before. Checks, file loading and
// attaching all come before the table is touched, so a refused call leaves the existing rows as
// they were. Returns 0 on success, otherwise -1.
int custom_levels_register(const char *owner, const char *name, const char *stem, const char *mod_dir,
                           const char *donor_text, int replace, const char *music, const char *title,
                           LevelTotals totals, const char *tag)
{
    if (!owner || !owner[0] || !name || !name[0] || !stem || !stem[0] || !mod_dir) return -1;
    ready();
    // The stem is pasted into a path under the mod's levels folder, so a name with folder parts
    // would lead somewhere else. The music name gets the same check.
    if (!paths_plain_name(stem)) {
        tindrel_logf(TD_LOG_ERROR, tag, "level \"%s\": %s \"%s\" must be a plain file name — skipped", name, "files", stem);
        return -1;
    }
    if (music && music[0] && !paths_plain_name(music)) {
        tindrel_logf(TD_LOG_ERROR, tag, "level \"%s\": %s \"%s\" must be a plain file name — skipped", name, "music", music);
        return -1;
    }
    const char *text = donor_text ? donor_text : "";
    const int32_t donor = s_reg.ops && s_reg.ops->level_by_name ? s_reg.ops->level_by_name(text) : -1;
    if (!kelto_level_is_retail(donor)) {
        tindrel_logf(TD_LOG_ERROR, tag, "level \"%s\": donor \"%s\" is not a retail level (lower_snake name or id) — skipped",
                     name, text);
        return -1;
    }
    const int32_t existing = find_row(owner, name);
    CustomLevel fresh = {};
    mods_copy(fresh.owner, sizeof fresh.owner, owner);
    mods_copy(fresh.name, sizeof fresh.name, name);
    mods_copy(fresh.stem, sizeof fresh.stem, stem);
    mods_copy(fresh.mod_dir, sizeof fresh.mod_dir, mod_dir);
    fresh.donor = donor;
    fresh.replace = replace ? 1 : 0;
    fresh.dragons = totals.dragons;
    fresh.gems = totals.gems;
    fresh.eggs = totals.eggs;
    // Indexes count from 0, so the last donor with an egg entry has index EGG_ROWS - 1. Only the
    // egg count is dropped; the level itself still registers.
    if (fresh.eggs >= 0 && fresh.replace && kelto_level_index(donor) > EGG_ROWS - 1) {
        tindrel_logf(TD_LOG_WARN, tag, "level \"%s\": eggs = %d dropped — donor index %d is outside the %d-entry egg table",
                     name, fresh.eggs, kelto_level_index(donor), EGG_ROWS);
        fresh.eggs = -1;
    } else if (fresh.eggs >= 0 && !fresh.replace) {
        tindrel_logf(TD_LOG_WARN, tag, "level \"%s\": eggs = %d dropped — a slot-mode level has no row in the %d-entry egg table",
                     name, fresh.eggs, EGG_ROWS);
        fresh.eggs = -1;
    }
    load_files(&fresh, music, title, tag);
    if (content_registry_attach(tag) != 0) return -1;
    // The name cannot have changed here, so the sorted list needs no new entry.
    if (existing >= 0) {
        // A hot reload: the row keeps its place and whether its replacement is applied.
        CustomLevel *r = row_at(existing);
        fresh.active = r->active;
        fresh.warned = r->warned;
        // The active flag describes the old donor, so it must not carry over to a new one.
        if (fresh.donor != r->donor) fresh.active = 0;
        *r = fresh;
    } else {
        CustomLevel *r = (CustomLevel *)mod_vec_push(&s_reg.levels);
        if (!r) {
            tindrel_logf(TD_LOG_ERROR, tag, "custom-level table allocation failed — \"%s\" skipped", name);
            return -1;
        }
        *r = fresh;
        // If the sorted list cannot grow, the row just pushed is taken off again, so levels and
        // order keep the same length.
        if (order_insert((uint32_t)(row_count() - 1)) != 0) {
            mod_vec_truncate(&s_reg.levels, (size_t)(row_count() - 1));
            tindrel_logf(TD_LOG_ERROR, tag, "custom-level order allocation failed — \"%s\" skipped", name);
            return -1;
        }
    }
    tindrel_logf(TD_LOG_INFO, tag, "custom level \"%s\" registered (donor %d%s)", name, donor, fresh.replace ? ", replace" : "");
    return 0;
}

// Results are ignored on purpose of the loop: a level that is refused has logged its reason, and
// the mod's remaining levels still register.
void content_register_mod_levels(const ModRecord *rec)
{
    if (!rec) return;
    for (size_t i = 0; i < mod_vec_count(&rec->levels); i++) {
        const ManifestLevelRow *l = (const ManifestLevelRow *)mod_vec_get(&rec->levels, i);
        custom_levels_register(rec->id, l->name, l->files, rec->folder, l->donor, (int)l->replace, l->music, l->title,
                               LevelTotals{l->dragons, l->gems, l->eggs}, rec->log_tag);
    }
}

// Both level and slot registration come through here, and the attached flag keeps the override
// from being added to the chain twice.
int content_registry_attach(const char *tag)
{
    if (!s_reg.api) {
        tindrel_logf(TD_LOG_ERROR, tag, "content registry: no game ops registered");
        return -1;
    }
    if (s_reg.attached) return 0;
    if (mod_override_chain_add(s_reg.api->hook_addr, content_registry_level_hook, OWNER) != 0) return -1;
    s_reg.attached = 1;
    return 0;
}

// TINDREL_CUSTOM_WARP as <n>:<name>, once: n a call number from 1 (blanks and a plus sign
// before it, as a decimal read takes them), the name up to 63 characters. A text that does not
// parse, or whose name no registered row has, warps nowhere and says so.
static void parse_warp(void)
{
    if (s_reg.warp_parsed) return;
    // Set before the text is read, so a bad value is reported once even though the tick and the
    // level hook both call this.
    s_reg.warp_parsed = 1;
    const char *v = env_switch_text_fresh(ENV_CUSTOM_WARP);
    if (!v) return;
    const char *colon = strchr(v, ':');
    const char *p = v;
    while (*p == ' ' || *p == '\t') p++;
    if (*p == '+') p++;
    // The loop stops as soon as n passes INT32_MAX, so n never grows beyond about ten times that
    // and cannot overflow a long long. The range test below then refuses it.
    long long n = 0;
    const char *digits = p;
    while (*p >= '0' && *p <= '9' && n <= INT32_MAX) n = n * 10 + (*p++ - '0');
    // The digits must end exactly at the colon. "3:cave" leaves p there with n = 3, "3x:cave"
    // stops at the x, and ":cave" has no digits at all.
    if (!colon || p != colon || p == digits || n < 1 || n > INT32_MAX || !colon[1] ||
        strlen(colon + 1) >= sizeof s_reg.warp_name) {
        tindrel_logf(TD_LOG_ERROR, MODS_TAG,
                     "TINDREL_CUSTOM_WARP \"%s\" is not <n>:<name> (n a level-entry call from 1, a name of "
                     "1..%d characters) — no warp",
                     v, (int)sizeof s_reg.warp_name - 1);
        return;
    }
    int32_t found = -1;
    // This confirms that the name exists but keeps no index; the level hook looks the row up again
    // on the chosen call.
    for (int32_t i = 0; i < row_count() && found < 0; i++)
        if (!strcmp(row_at(i)->name, colon + 1)) found = i;
    if (found < 0) {
        tindrel_logf(TD_LOG_ERROR, MODS_TAG,
                     "TINDREL_CUSTOM_WARP names \"%s\", which no started mod's [[level]] row is (%d custom "
                     "level(s)) — no warp",
                     colon + 1, row_count());
        return;
    }
    s_reg.warp_call = (int32_t)n;
    mods_copy(s_reg.warp_name, sizeof s_reg.warp_name, colon + 1);
    s_reg.warp_set = 1;
}

// Asks the game for an id for each enabled slot that has none. An answer of 0 leaves the slot
// unclaimed, to be tried at the next level entry. The caller has already checked that ops is set.
static void claim_slots(CPUState *cpu)
{
    for (size_t i = 0; i < mod_vec_count(&s_reg.slots); i++) {
        LevelSlot *s = (LevelSlot *)mod_vec_get(&s_reg.slots, i);
        if (s->disabled || s->live_id) continue;
        const int32_t id = s_reg.ops->enter_free_slot ? s_reg.ops->enter_free_slot(cpu, s->donor) : 0;
        if (!id) continue;
        s->live_id = id;
        tindrel_logf(TD_LOG_INFO, MODS_TAG, "level slot %s:%s live (id=%d, donor %d)", s->owner, s->name, id, s->donor);
    }
}

// Worked out afresh on each use, so disabling a mod or switching replace off takes effect at the
// next level entry.
static int entitled(const CustomLevel *r)
{
    return playable(r) && r->replace && owner_on(r) && servable();
}

// The row that replaces a donor: the first entitled row in registration order, or -1.
static int32_t winner_for(int32_t donor)
{
    // If rows 0, 1 and 2 share a donor and the mod of row 0 is disabled, row 1 wins and row 2 is
    // shadowed. Enabling that mod again gives the donor back to row 0.
    for (int32_t i = 0; i < row_count(); i++)
        if (row_at(i)->donor == donor && entitled(row_at(i))) return i;
    return -1;
}

// Another entitled row on a donor that a first row already replaces is refused, once.
static void warn_shadowed(CustomLevel *r, const CustomLevel *first)
{
    // The flag survives a hot reload, so the same row does not repeat its warning.
    if (r->warned) return;
    r->warned = 1;
    tindrel_logf(TD_LOG_WARN, MODS_TAG,
                 "custom level \"%s\" and \"%s\" both replace level %d — \"%s\" declares its target totals",
                 first->name, r->name, r->donor, first->name);
}

// One row replaces a donor whole (size, title and sky): the first entitled one. Rows that lost
// it go back to stock before the winner applies, so the donor never carries two rows' parts.
static void apply_replacements(CPUState *cpu)
{
    const GameOps *g = s_reg.ops;
    for (int32_t i = 0; i < row_count(); i++) {
        CustomLevel *r = row_at(i);
        const int32_t w = winner_for(r->donor);
        if (!r->active || w == i) continue;
        // A size of 0 asks for the stock size. The active flag drops only when the game accepts
        // that, so a refusal is tried again at the next level entry and keeps the winner out until
        // then.
        if (g->set_level_data_size && g->set_level_data_size(cpu, r->donor, 0) == 0) {
            r->active = 0;
            if (g->set_level_title) g->set_level_title(cpu, r->donor, nullptr);
            tindrel_logf(TD_LOG_INFO, MODS_TAG, "custom level \"%s\": level %d back to stock", r->name, r->donor);
        }
        // Its sky goes back before the winner's comes in; without a winner the pass below does it.
        if (w >= 0 && g->set_portal_sky) g->set_portal_sky(cpu, r->donor, r->mod_dir, r->stem, r->active);
    }
    for (int32_t i = 0; i < row_count(); i++) {
        CustomLevel *r = row_at(i);
        if (!r->replace) continue;
        const int32_t w = winner_for(r->donor);
        if (w >= 0 && w != i) {
            if (entitled(r)) warn_shadowed(r, row_at(w));
            continue;
        }
        // Another row can still be active here if its return to stock failed above. The winner
        // then waits, since applying it would put two rows' parts on one donor.
        int other_active = 0;
        for (int32_t j = 0; j < row_count(); j++)
            other_active |= j != i && row_at(j)->active && row_at(j)->donor == r->donor;
        if (w == i && !r->active && !other_active && g->set_level_data_size &&
            g->set_level_data_size(cpu, r->donor, r->data_size) == 0) {
            r->active = 1;
            if (g->set_level_title) g->set_level_title(cpu, r->donor, r->title[0] ? r->title : r->name);
            tindrel_logf(TD_LOG_INFO, MODS_TAG, "custom level \"%s\": replacing level %d (data %u)", r->name, r->donor,
                         r->data_size);
        }
        // Runs at each level entry for the winning row, and also for a replace row whose donor has
        // no winner. In that second case the row's cleared active flag is what tells the game to
        // take the sky back.
        if (g->set_portal_sky) g->set_portal_sky(cpu, r->donor, r->mod_dir, r->stem, r->active);
    }
}

// Carries out the pending warp. A replace row leads to its donor's level, any other row to the one
// free slot that such rows share. A success or a cancellation clears pending, while a refusal by
// the game keeps it for the next level entry.
static void run_warp(CPUState *cpu)
{
    const GameOps *g = s_reg.ops;
    CustomLevel *r = row_at(s_reg.pending);
    if (!r) return;
    if (!playable(r) || !owner_on(r) || !servable()) {
        tindrel_logf(TD_LOG_WARN, MODS_TAG, "custom warp to \"%s\" cancelled — %s", r->name,
                     !playable(r) ? "its files cannot be served"
                     : !owner_on(r) ? "its mod is disabled"
                                    : "no started mod has an assets folder, which the WAD overlay needs");
        s_reg.pending = -1;
        return;
    }
    if (r->replace) {
        // A row another one shadows would only land in that one's level.
        const int32_t w = winner_for(r->donor);
        // The checks above make this row entitled itself, so a winner exists and row_at(w) is not
        // null.
        if (w != s_reg.pending) {
            tindrel_logf(TD_LOG_WARN, MODS_TAG, "custom warp to \"%s\" cancelled — \"%s\" replaces level %d",
                         r->name, row_at(w)->name, r->donor);
            s_reg.pending = -1;
            return;
        }
        if (g->warp_to_level && g->warp_to_level(cpu, r->donor) == 0) s_reg.pending = -1;
        return;
    }
    // The first slot-mode warp claims the shared slot; an answer of 0 leaves the warp pending.
    // Later warps keep that id and repoint it only when a different row moves in.
    if (!s_reg.slot_id) {
        const int32_t id = g->enter_free_slot ? g->enter_free_slot(cpu, r->donor) : 0;
        if (!id) return;
        s_reg.slot_id = id;
    } else if (s_reg.occupant != s_reg.pending) {
        if (!g->repoint_free_slot || g->repoint_free_slot(cpu, r->donor) != 0) {
            tindrel_logf(TD_LOG_WARN, MODS_TAG, "custom warp to \"%s\" cancelled — the free level slot cannot take donor %d",
                         r->name, r->donor);
            s_reg.pending = -1;
            return;
        }
    }
    // Recorded before the warp so that lookups by slot id already find this row's files and music.
    // If the warp is refused, the next attempt sees the same occupant and skips repointing.
    s_reg.occupant = s_reg.pending;
    // Size and title are written even when the occupant is unchanged, so values from a hot reload
    // reach the slot.
    if (g->set_level_data_size) g->set_level_data_size(cpu, s_reg.slot_id, r->data_size);
    if (g->set_level_title) g->set_level_title(cpu, s_reg.slot_id, r->title[0] ? r->title : r->name);
    if (g->warp_to_level && g->warp_to_level(cpu, s_reg.slot_id) == 0) {
        tindrel_logf(TD_LOG_INFO, MODS_TAG, "custom level \"%s\" entering (id %d, donor %d)", r->name, s_reg.slot_id, r->donor);
        s_reg.pending = -1;
        s_reg.pending_entry = s_reg.slot_id;
    }
}

// A null row passes -1 for all three totals, which asks for the stock values.
static void write_totals(CPUState *cpu, int32_t level, const CustomLevel *from)
{
    const int32_t d = from ? from->dragons : -1, gm = from ? from->gems : -1, e = from ? from->eggs : -1;
    const int32_t bytes = s_reg.ops->set_level_totals(cpu, level, d, gm, e);
    // A call that reports no bytes written is neither logged nor added up, so repeating it at each
    // level entry stays quiet.
    if (bytes <= 0) return;
    s_reg.totals_bytes += (unsigned long)bytes;
    tindrel_logf(TD_LOG_INFO, MODS_TAG, "level %d target totals: %s (dragons=%d gems=%d eggs=%d, %d B, %lu total)", level,
                 from ? from->name : "stock", d, gm, e, bytes, s_reg.totals_bytes);
}

static void apply_totals(CPUState *cpu)
{
    if (!s_reg.ops->set_level_totals) return;
    if (s_reg.slot_id) {
        const CustomLevel *o = row_at(s_reg.occupant);
        // An occupant that was switched to replace, or whose mod was disabled, no longer counts,
        // and the slot falls back to stock totals.
        write_totals(cpu, s_reg.slot_id, o && playable(o) && !o->replace && owner_on(o) ? o : nullptr);
    }
    for (int32_t i = 0; i < row_count(); i++) {
        const int32_t id = row_at(i)->donor;
        // Writes each level id once. With donors 5, 7, 5 the rows 0 and 1 are handled and row 2 is
        // skipped, as is a donor equal to the slot written above.
        int seen = id == s_reg.slot_id && s_reg.slot_id;
        for (int32_t j = 0; j < i && !seen; j++) seen = row_at(j)->donor == id;
        if (seen) continue;
        const int32_t w = winner_for(id);
        // Without a winner w is -1, first is null, the loop below does nothing and the donor gets
        // its stock totals. Otherwise the search starts after w, because earlier rows on this
        // donor were not entitled.
        CustomLevel *first = row_at(w);
        for (int32_t j = w + 1; first && j < row_count(); j++)
            if (row_at(j)->donor == id && entitled(row_at(j))) warn_shadowed(row_at(j), first);
        write_totals(cpu, id, first);
    }
}

// Records the level the game now reports and calls the hooks that have not yet run for it. While
// no level is reported, it returns early and leaves pending_entry in place.
static void run_hooks(CPUState *cpu)
{
    const int32_t id = s_reg.api->current_level ? s_reg.api->current_level(cpu) : 0;
    if (id < 1) return;
    s_reg.last_ready = id;
    s_reg.pending_entry = 0;
    for (size_t i = 0; i < mod_vec_count(&s_reg.hooks); i++) {
        LevelHook *h = (LevelHook *)mod_vec_get(&s_reg.hooks, i);
        if (h->disabled || h->last_level == id) continue;
        // Stored before the call because fn may itself add or remove hooks, after which h might no
        // longer point at this entry.
        h->last_level = id;
        h->fn(cpu, id);
    }
}

void content_registry_level_hook(CPUState *cpu)
{
    // The rest of the override chain runs before any of the registry's own work, and it runs even
    // when no API is set.
    mod_override_base(cpu);
    if (!s_reg.api) return;
    ready();
    if (s_reg.ops) claim_slots(cpu);
    s_reg.calls++;
    // A late first call proves that the game does have a level-entry function, so warps are
    // accepted again from here on.
    s_entry_missing.store(0);
    parse_warp();
    if (row_count() > 0 && !servable() && !s_reg.unserved_said) {
        s_reg.unserved_said = 1;
        tindrel_logf(TD_LOG_WARN, MODS_TAG,
                     "custom levels: no started mod has an assets folder, without which the WAD overlay serves none "
                     "of the %d custom level(s) — their donors stay stock",
                     row_count());
    }
    // calls was raised above, so warp number 1 means the first entry, and the equality makes it
    // fire once. The loop does not stop at a match: if two mods share the name, the later row
    // becomes pending.
    if (s_reg.warp_set && s_reg.calls == (uint32_t)s_reg.warp_call)
        for (int32_t i = 0; i < row_count(); i++)
            if (!strcmp(row_at(i)->name, s_reg.warp_name)) {
                s_reg.pending = i;
                tindrel_logf(TD_LOG_INFO, MODS_TAG, "custom warp scheduled: \"%s\"", row_at(i)->name);
            }
    if (s_reg.ops) {
        // Replacements come first so that a warp to a donor finds its new size in place. Totals
        // follow the warp because it may claim the shared slot or change its occupant.
        apply_replacements(cpu);
        if (s_reg.pending >= 0) run_warp(cpu);
        apply_totals(cpu);
    }
    run_hooks(cpu);
}

// True when the current or just-requested level is one of the mod's own slots, or the shared slot
// while its row is the occupant. A replaced retail level does not count as the mod's own.
int mod_inside_own_level(const char *mod_id)
{
    if (!mod_id) return 0;
    // The test for a nonzero id is needed because last_ready and pending_entry are both 0 when
    // unset.
    const auto here = [](int32_t id) { return id && (id == s_reg.last_ready || id == s_reg.pending_entry); };
    for (size_t i = 0; i < mod_vec_count(&s_reg.slots); i++) {
        const LevelSlot *s = (const LevelSlot *)mod_vec_get(&s_reg.slots, i);
        if (!strcmp(s->owner, mod_id) && s->live_id && here(s->live_id)) return 1;
    }
    const CustomLevel *o = row_at(s_reg.occupant);
    return o && s_reg.slot_id && !strcmp(o->owner, mod_id) && here(s_reg.slot_id);
}

// Finds the row whose content a level id shows now, or null for a stock level. It goes by active
// rather than by entitlement, so a replacement counts only once the game has taken its data size.
static const CustomLevel *row_for(int32_t level)
{
    if (level < 1) return nullptr;
    if (s_reg.slot_id && level == s_reg.slot_id) {
        const CustomLevel *o = row_at(s_reg.occupant);
        return o && owner_on(o) ? o : nullptr;
    }
    for (int32_t i = 0; i < row_count(); i++) {
        const CustomLevel *r = row_at(i);
        if (r->replace && r->active && r->donor == level && owner_on(r)) return r;
    }
    return nullptr;
}

// The returned pointers lead into the row and are not copies, so a hot reload of that level
// changes the text behind them.
int custom_level_files_for(int32_t level, const char **mod_dir, const char **stem)
{
    const CustomLevel *r = row_for(level);
    if (!r) return 0;
    if (mod_dir) *mod_dir = r->mod_dir;
    if (stem) *stem = r->stem;
    return 1;
}

// Returns null when the level's normal track should play, and in that case leaves seconds
// untouched.
const char *custom_level_music(int level, double *seconds)
{
    const CustomLevel *r = row_for(level);
    if (!r || !r->music[0]) return nullptr;
    if (seconds) *seconds = r->music_seconds;
    return r->music;
}

int custom_level_count(void)
{
    return (int)mod_vec_count(&s_reg.order);
}

// Translates a position in the name-sorted list, which is what callers hold, into a registration
// index, or -1 when out of range.
static int32_t row_of(int k)
{
    if (k < 0 || k >= custom_level_count()) return -1;
    return (int32_t) * (uint32_t *)mod_vec_get(&s_reg.order, (size_t)k);
}

int custom_level_info(int k, CustomLevelView *out)
{
    const int32_t i = row_of(k);
    if (i < 0 || !out) return 0;
    const CustomLevel *r = row_at(i);
    const int occupant = i == s_reg.occupant;
    out->name = r->name;
    out->owner = r->owner;
    out->donor = r->donor;
    out->replace = r->replace;
    out->occupant = occupant;
    // A slot-mode row has a level id only while it occupies the shared slot; otherwise 0 is
    // reported.
    out->level_id = r->replace ? r->donor : occupant ? s_reg.slot_id : 0;
    out->playable = playable(r);
    return 1;
}

static void say_no_entry(void)
{
    // exchange returns the previous value in one atomic step, so only one caller logs even if two
    // threads arrive together.
    if (s_entry_said.exchange(1)) return;
    tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s — %d custom level(s) and their warps do nothing", NO_ENTRY, row_count());
}

void content_registry_tick(void)
{
    // Said at the first tick even when no mod declares a level (no level entry would say it).
    parse_warp();
    // Ticks count only while the override is attached and has not been called. The first level
    // entry or an earlier verdict ends the count.
    if (!s_reg.attached || s_reg.calls || s_entry_missing.load()) return;
    // Ticks 1 to 599 return here and tick 600 passes the verdict. It is stored even when there are
    // no rows, so a level registered later still gets -2 from custom_level_select_warp.
    if (++s_reg.ticks < ENTRY_WAIT_TICKS) return;
    s_entry_missing.store(1);
    if (row_count() > 0) say_no_entry();
}

const char *custom_level_no_entry_text(void) { return NO_ENTRY; }

// Schedules the warp and does nothing to the game yet; run_warp acts on it at the next level
// entry. A later choice replaces an earlier one. Returns -1 for a bad position and -2 when the
// game has no level entry.
int custom_level_select_warp(int k)
{
    const int32_t i = row_of(k);
    if (i < 0) return -1;
    if (s_entry_missing.load()) {
        say_no_entry();
        return -2;
    }
    s_reg.pending = i;
    return 0;
}

// Changes the wish only. The next level entry applies the row or takes it back, as
// apply_replacements compares the flag with active.
void custom_level_set_replace(int k, int replace)
{
    const int32_t i = row_of(k);
    if (i >= 0) row_at(i)->replace = replace ? 1 : 0;
}

void content_refresh_class_list(CPUState *cpu)
{
    if (!s_reg.api || !s_reg.api->list_classes || !cpu) return;
    // Read into a local buffer first, so a failed listing leaves the previous class list intact.
    uint16_t fresh[CLASS_MAX];
    const int32_t n = s_reg.api->list_classes(cpu, fresh, CLASS_MAX);
    if (n < 0) return;
    // The game may report more classes than fit, so the count is held to CLASS_MAX before it sizes
    // the copy.
    s_reg.class_count = n > CLASS_MAX ? CLASS_MAX : n;
    memcpy(s_reg.classes, fresh, (size_t)s_reg.class_count * sizeof *fresh);
}

int32_t content_class_list(int16_t *out, int32_t capacity)
{
    // A null buffer asks for the count, so a caller can size its array and call again.
    if (!out || capacity <= 0) return s_reg.class_count;
    const int32_t n = capacity < s_reg.class_count ? capacity : s_reg.class_count;
    // The ids are stored unsigned and handed out signed: 0xFFFF comes out as -1.
    for (int32_t i = 0; i < n; i++) out[i] = (int16_t)s_reg.classes[i];
    return n;
}

int32_t content_read_level_data(int32_t level, void *buffer, uint32_t capacity)
{
    if (!s_reg.ops || !s_reg.ops->read_level_data || level <= 0) return -1;
    return s_reg.ops->read_level_data(level, buffer, capacity);
}

// Records a slot for the mod; the game is asked for an id at the next level entry. Owner and name
// must be new together, and a null owner counts as an empty one. The donor is not checked here.
int level_slot_register(const char *owner, const char *name, int32_t donor, const char *tag)
{
    if (!name || !name[0]) return -1;
    if (!s_reg.ops) {
        tindrel_logf(TD_LOG_ERROR, tag, "level registry: no game ops registered");
        return -1;
    }
    ready();
    const char *who = owner ? owner : "";
    for (size_t i = 0; i < mod_vec_count(&s_reg.slots); i++) {
        const LevelSlot *s = (const LevelSlot *)mod_vec_get(&s_reg.slots, i);
        // Stored names are cut to 47 characters, so the comparison covers just those. Two long
        // names that differ only after that point count as the same slot.
        if (!strcmp(s->owner, who) && !strncmp(s->name, name, sizeof s->name - 1)) {
            tindrel_logf(TD_LOG_ERROR, tag, "level slot \"%s\" already registered", name);
            return -1;
        }
    }
    if (content_registry_attach(tag) != 0) return -1;
    LevelSlot *s = (LevelSlot *)mod_vec_push(&s_reg.slots);
    if (!s) {
        tindrel_logf(TD_LOG_ERROR, tag, "level slot allocation failed — \"%s\" skipped", name);
        return -1;
    }
    mods_copy(s->owner, sizeof s->owner, who);
    mods_copy(s->name, sizeof s->name, name);
    s->donor = donor;
    tindrel_logf(TD_LOG_INFO, tag, "level slot \"%s\" registered (donor level %d)", name, donor);
    return 0;
}

// Gives -1 both for an unknown slot and for one that has no id yet, so a caller may have to ask
// again after a level entry.
int32_t level_slot_id(const char *owner, const char *name)
{
    if (!name) return -1;
    for (size_t i = 0; i < mod_vec_count(&s_reg.slots); i++) {
        const LevelSlot *s = (const LevelSlot *)mod_vec_get(&s_reg.slots, i);
        if (!strcmp(s->owner, owner ? owner : "") && !strcmp(s->name, name)) return s->live_id ? s->live_id : -1;
    }
    return -1;
}

// Accepts any level id, not just slots. The slot table is searched to refuse a disabled mod's
// level and to decide whether pending_entry is set.
int32_t level_slot_enter(CPUState *cpu, int32_t level)
{
    if (!s_reg.ops || !cpu || level < 1) return -1;
    int slot_level = 0;
    for (size_t i = 0; i < mod_vec_count(&s_reg.slots); i++) {
        const LevelSlot *s = (const LevelSlot *)mod_vec_get(&s_reg.slots, i);
        if (s->live_id != level) continue;
        if (s->disabled) {
            tindrel_logf(TD_LOG_ERROR, MODS_TAG, "level %d belongs to disabled mod \"%s\" — entry refused", level, s->owner);
            return -1;
        }
        slot_level = 1;
    }
    const int32_t rc = s_reg.ops->warp_to_level ? s_reg.ops->warp_to_level(cpu, level) : -1;
    if (rc == 0 && slot_level) s_reg.pending_entry = level;
    return rc;
}

// There is no check for duplicates: a function registered twice is called twice for each new
// level.
int on_level(const char *owner, LevelHookFn fn, const char *tag)
{
    if (!owner || !fn) return -1;
    ready();
    LevelHook *h = (LevelHook *)mod_vec_push(&s_reg.hooks);
    if (!h) {
        tindrel_logf(TD_LOG_ERROR, tag, "on_level: hook table allocation failed");
        return -1;
    }
    mods_copy(h->owner, sizeof h->owner, owner);
    h->fn = fn;
    tindrel_logf(TD_LOG_INFO, tag, "level-ready hook registered");
    return 0;
}

// Drops the mod's slots and hooks. Its custom level rows stay in the table, where the mod_enabled
// test decides whether they are used.
void content_remove_mod(const char *owner)
{
    if (!owner || !s_reg.ready) return;
    // Runs from the end so that a removal does not shift an entry that has yet to be looked at.
    for (size_t i = mod_vec_count(&s_reg.slots); i-- > 0;)
        if (!strcmp(((LevelSlot *)mod_vec_get(&s_reg.slots, i))->owner, owner)) mod_vec_remove(&s_reg.slots, i);
    for (size_t i = mod_vec_count(&s_reg.hooks); i-- > 0;)
        if (!strcmp(((LevelHook *)mod_vec_get(&s_reg.hooks, i))->owner, owner)) mod_vec_remove(&s_reg.hooks, i);
}

// The second argument is the new enabled state, so 0 disables. Slots keep their live id meanwhile
// and are merely refused by level_slot_enter.
void content_set_mod_disabled(const char *owner, int enabled)
{
    if (!owner || !s_reg.ready) return;
    for (size_t i = 0; i < mod_vec_count(&s_reg.slots); i++) {
        LevelSlot *s = (LevelSlot *)mod_vec_get(&s_reg.slots, i);
        if (!strcmp(s->owner, owner)) s->disabled = !enabled;
    }
    for (size_t i = 0; i < mod_vec_count(&s_reg.hooks); i++) {
        LevelHook *h = (LevelHook *)mod_vec_get(&s_reg.hooks, i);
        if (strcmp(h->owner, owner)) continue;
        h->disabled = !enabled;
        // Forgetting the last level makes the hook run at the next level entry, even when the
        // level is the one it saw before.
        if (enabled) h->last_level = 0;
    }
}

unsigned long content_totals_bytes_written(void)
{
    return s_reg.totals_bytes;
}

// Clears the API and operations pointers as well, so both must be set again before anything can
// register.
void content_registry_reset(void)
{
    // The tables are freed only if ready() has set them up.
    if (s_reg.ready) {
        mod_vec_free(&s_reg.levels);
        mod_vec_free(&s_reg.order);
        mod_vec_free(&s_reg.slots);
        mod_vec_free(&s_reg.hooks);
    }
    s_reg = Registry{};
    s_entry_missing.store(0);
    s_entry_said.store(0);
}

// Until the game registers its operations every entry is null.
static const GameOps NO_GAME_OPS = {};

void content_game_idle_entries(OpsIdleList *out)
{
    // Falling back to an all-null table lets the entries below be read and compared without a null
    // test on each.
    const GameOps &now = *(s_reg.ops ? s_reg.ops : &NO_GAME_OPS);
    OPS_IDLE_NOTE(out, now, NO_GAME_OPS, enter_free_slot);
    OPS_IDLE_NOTE(out, now, NO_GAME_OPS, repoint_free_slot);
    OPS_IDLE_NOTE(out, now, NO_GAME_OPS, set_level_data_size);
    OPS_IDLE_NOTE(out, now, NO_GAME_OPS, level_by_name);
    OPS_IDLE_NOTE(out, now, NO_GAME_OPS, warp_to_level);
    OPS_IDLE_NOTE(out, now, NO_GAME_OPS, read_level_data);
    OPS_IDLE_NOTE(out, now, NO_GAME_OPS, set_level_title);
    OPS_IDLE_NOTE(out, now, NO_GAME_OPS, set_level_totals);
    OPS_IDLE_NOTE(out, now, NO_GAME_OPS, set_portal_sky);
}

// Until the game registers its level API its entries are null.
static const LevelApi NO_LEVEL_API = {};

void content_level_api_idle_entries(OpsIdleList *out)
{
    const LevelApi &now = *(s_reg.api ? s_reg.api : &NO_LEVEL_API);
    OPS_IDLE_NOTE(out, now, NO_LEVEL_API, current_level);
    OPS_IDLE_NOTE(out, now, NO_LEVEL_API, list_classes);
    OPS_IDLE_NOTE(out, now, NO_LEVEL_API, overlay_known);
}
