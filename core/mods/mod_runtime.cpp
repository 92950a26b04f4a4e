// core/mods/mod_runtime.cpp: see mod_runtime.h.
//
// Where it departs from what callers might assume: a hot reload builds the re-parsed manifest's
// [[material]] rows before the new entry runs (else a reload would drop them).
#include "core/mods/mod_runtime.h"
#include "core/host/base/containers.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include "core/host/base/sha256.h"
#include "core/mods/content_registry.h"
#include "core/mods/mod_api.h"
#include "core/mods/mod_arena.h"
#include "core/mods/mod_build.h"
#include "core/mods/mod_imgui_table.h"
#include "core/mods/mod_loader.h"
#include "core/mods/mod_materials.h"
#include "core/mods/mod_override.h"
#include "core/mods/mod_present.h"
#include "core/mods/mod_shader.h"
#include "core/mods/mod_ui_guard.h"
#include "core/mods/mods.h"
#include "core/mods/mods_internal.h"
#include "core/platform/dynlib.h"
#include "sdk/tindrel_mod_api.h"
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

// Runs the mods' control step for each game tick and serves the menus and the overlay with views
// of the same state. Work reaches the tick through rows that wait: boot schedules feed the toggle
// queue, and config writes mark a record dirty. mods_tick then drains these in a fixed order:
// schedules, reload poll, dirty records, toggles. A reload swaps a mod's object and manifest in
// place, keeps its enabled state and, like an applied toggle, raises the generation counter. The
// queue, schedules, timers and cached tag live in one static Runtime, while the status lines sit
// in the mod records under their own lock.
enum { TAG_BYTES = 1024, TAG_TAIL_BYTES = 100, VIEW_ITEMS = 256 };
// Compared with a mod's average tick time over the report window, so a single long tick can stay
// under it. Present time is not counted against it.
static const double BUDGET_MS = 4.0;

// The id is held as a copy, so the caller's string may go away while the request waits.
// deferral_logged travels with the request from tick to tick, which keeps the "deferred" line to
// one per request.
struct ToggleRequest {
    char id[MOD_ID_BYTES];
    uint32_t enable;
    uint32_t deferral_logged;
};
// Fires when the tick number matches exactly. The row stays in the table afterwards.
struct ToggleSchedule {
    uint32_t tick;
    char id[MOD_ID_BYTES];
    uint32_t enable;
};
// Holds integer values; the parser of the schedule accepts no other kind.
struct ConfigSchedule {
    uint32_t tick;
    char id[MOD_ID_BYTES];
    char key[64];
    int64_t value;
};
// owner is a borrowed pointer that must stay valid until mod_runtime_reset, since the report
// neither copies nor removes it.
struct ModTimerRow {
    const char *owner; // compared by address, then by text
    uint64_t tick_ns, present_ns;
    uint32_t tick_calls, present_calls;
};

// Unread is 0, so a fresh or reset Runtime reads the environment switch again at the next poll.
enum { HOT_UNREAD = 0, HOT_OFF, HOT_ON };

// Simulation thread, except generation (atomic: the frame loop and the overlay read it).
struct Runtime {
    // Set once the four tables are initialised; mod_runtime_reset frees them only when it is set.
    int ready;
    ModVec queue;         // ToggleRequest, "toggle_queue"
    ModVec toggle_sched;  // ToggleSchedule, "toggle_sched"
    ModVec cfg_sched;     // ConfigSchedule, "cfg_sched"
    ModVec timers;        // ModTimerRow, "mod_time"
    // The tick last given to mods_tick, kept for the toggle log line.
    uint32_t tick;
    uint32_t generation;
    int hot;
    uint32_t poll;
    // Numbers the staged objects across all mods, so two reloads in one run do not share a file
    // name.
    uint32_t hot_counter;
    char tag[TAG_BYTES];
    // While 0, the next mods_modset_tag call rebuilds the text in tag.
    int tag_valid;
    // Null means the content registry's own answer is used.
    int (*inside_own_level)(const char *id);
    // Backs str_value of the last config view, so a second mod_get_config_row call overwrites the
    // first one's text.
    char view_str[128];
    const char *view_items[VIEW_ITEMS];
};
static Runtime s_rt;

// Initialises the tables on first use. Functions that may push a row call it first, so none of
// them depends on the boot having run mods_read_schedules.
static void ready(void)
{
    if (s_rt.ready) return;
    mod_vec_init(&s_rt.queue, sizeof(ToggleRequest), 16, "toggle_queue", 16);
    mod_vec_init(&s_rt.toggle_sched, sizeof(ToggleSchedule), 16, "toggle_sched", 16);
    mod_vec_init(&s_rt.cfg_sched, sizeof(ConfigSchedule), 8, "cfg_sched", 8);
    mod_vec_init(&s_rt.timers, sizeof(ModTimerRow), 24, "mod_time", 24);
    s_rt.ready = 1;
}

// Also forgets the level probe and the hot-reload switch, because the whole struct returns to its
// initial values. The tables are freed first, as the assignment would otherwise lose their
// storage.
void mod_runtime_reset(void)
{
    if (s_rt.ready) {
        mod_vec_free(&s_rt.queue);
        mod_vec_free(&s_rt.toggle_sched);
        mod_vec_free(&s_rt.cfg_sched);
        mod_vec_free(&s_rt.timers);
    }
    s_rt = Runtime{};
}

void mod_runtime_set_level_probe(int (*inside_own_level)(const char *id)) { s_rt.inside_own_level = inside_own_level; }

// The acquire load pairs with the bump's release, so a thread that sees a new number also sees the
// writes made before it.
uint32_t mods_generation(void) { return __atomic_load_n(&s_rt.generation, __ATOMIC_ACQUIRE); }
static void generation_bump(void) { __atomic_add_fetch(&s_rt.generation, 1u, __ATOMIC_ACQ_REL); }

static int enabled_of(const ModRecord *rec) { return (int)__atomic_load_n(&rec->enabled, __ATOMIC_ACQUIRE); }

// ---- mod-set tag and gates ----

void mods_modset_tag_invalidate(void) { s_rt.tag_valid = 0; }

// A value of 0 or more in sim_mutative is the mod's own declaration and wins. A negative one means
// undeclared, and then a code module or at least one level row counts as changing the simulation.
static int changes_simulation(const ModRecord *r)
{
    if (r->sim_mutative >= 0) return r->sim_mutative;
    return r->module || mod_vec_count(&r->levels) > 0;
}

// A list that fits is the tag itself, as it always was. A longer one keeps the pieces that fit
// before a tail naming how many follow and the SHA-256 of the whole list, so that no mod past
// the cut can differ unseen between a state and the running set.
const char *mods_modset_tag(void)
{
    // The returned text sits in the shared buffer, so a caller that compares tags across a reload
    // must keep its own copy.
    if (s_rt.tag_valid) return s_rt.tag;
    std::vector<const ModRecord *> sorted;
    for (size_t i = 0; i < mods_count(); i++) {
        const ModRecord *r = mod_record_at(i);
        // Tests started, not enabled: a mod switched off live still belongs to the set for as long
        // as it counts as started.
        if (!r->started || !changes_simulation(r)) continue;
        size_t at = sorted.size();
        sorted.push_back(r);
        // Insertion sort by id, so the tag does not depend on registry order. With "b" in place
        // and "a" arriving, "b" moves up one slot and "a" takes index 0.
        while (at > 0 && strcmp(sorted[at - 1]->id, r->id) > 0) {
            sorted[at] = sorted[at - 1];
            at--;
        }
        sorted[at] = r;
    }
    char piece[MOD_ID_BYTES + 40];
    // Formats one piece into the shared buffer and returns its length. Pieces after the first
    // carry the leading "+", so the hash covers the separators too.
    const auto piece_of = [&](size_t i) {
        const int w = snprintf(piece, sizeof piece, "%s%s@%s", i ? "+" : "", sorted[i]->id, sorted[i]->version);
        return w < 0 ? (size_t)0 : (size_t)w;
    };
    Sha256Ctx ctx;
    sha256_init(&ctx);
    size_t total = 0;
    // This first pass hashes and measures the full list, because whether a tail is needed must be
    // known before any piece is placed.
    for (size_t i = 0; i < sorted.size(); i++) {
        const size_t w = piece_of(i);
        sha256_update(&ctx, piece, w);
        total += w;
    }
    // The tail: "+(" count " more; sha256 " 64 hex ")".
    const size_t keep_room = sizeof s_rt.tag - 1 - (total < sizeof s_rt.tag ? 0 : (size_t)TAG_TAIL_BYTES);
    size_t len = 0, kept = 0;
    s_rt.tag[0] = 0;
    for (; kept < sorted.size(); kept++) {
        const size_t w = piece_of(kept);
        // Stops at the first piece that does not fit instead of trying shorter ones later, so the
        // kept pieces are an unbroken start of the sorted list.
        if (len + w > keep_room) break;
        // The extra byte is the terminator, so the tag is a complete string after each piece.
        memcpy(s_rt.tag + len, piece, w + 1);
        len += w;
    }
    // With 30 mods of which 20 fit, the tail reads "+(10 more; sha256 ...)". If not even the first
    // piece fits, the tail stands alone without the "+".
    if (kept < sorted.size()) {
        uint8_t digest[32];
        char hex[65];
        sha256_final(&ctx, digest);
        sha256_hex(digest, hex);
        snprintf(s_rt.tag + len, sizeof s_rt.tag - len, "%s(%zu more; sha256 %s)", len ? "+" : "",
                 sorted.size() - kept, hex);
    }
    s_rt.tag_valid = 1;
    return s_rt.tag;
}

// Stops at the first blocking mod in registry order. Mods without a module and disabled mods
// cannot block; an enabled code mod does so with a posture of 0.
static int capable(const char **offender, int runahead)
{
    if (offender) *offender = nullptr;
    for (size_t i = 0; i < mods_count(); i++) {
        const ModRecord *r = mod_record_at(i);
        if (!r->module || !enabled_of(r)) continue;
        if ((runahead ? r->runahead_posture : r->state_posture) == 0) {
            if (offender) *offender = r->id;
            return 0;
        }
    }
    return 1;
}
int mods_runahead_capable(const char **offender) { return capable(offender, 1); }
int mods_rewind_capable(const char **offender) { return capable(offender, 0); }

// ---- timers ----

void mod_timer_add(const char *owner, uint64_t ns, int present)
{
    // Time without an owner is dropped, which also keeps strcmp below away from a null name.
    if (!owner) return;
    ready();
    ModTimerRow *row = nullptr;
    for (size_t i = 0; i < mod_vec_count(&s_rt.timers) && !row; i++) {
        ModTimerRow *r = (ModTimerRow *)mod_vec_get(&s_rt.timers, i);
        // The address test settles the usual case cheaply. The text test catches the same owner
        // reached through another pointer, so it does not get a second row.
        if (r->owner == owner || !strcmp(r->owner, owner)) row = r;
    }
    if (!row) {
        row = (ModTimerRow *)mod_vec_push(&s_rt.timers);
        if (!row) {
            tindrel_logf(TD_LOG_ERROR, MODS_TAG, "timer table allocation failed — %s is absent from the time report",
                         owner);
            return;
        }
        row->owner = owner;
    }
    if (present) {
        row->present_ns += ns;
        row->present_calls++;
    } else {
        row->tick_ns += ns;
        row->tick_calls++;
    }
}

void mod_timers_report(uint32_t ticks)
{
    // Zero ticks would divide by zero below; the rows keep their sums for the next report.
    if (!s_rt.ready || ticks == 0) return;
    const int verbose = env_switch_on(ENV_MOD_TIMERS);
    for (size_t i = 0; i < mod_vec_count(&s_rt.timers); i++) {
        ModTimerRow *r = (ModTimerRow *)mod_vec_get(&s_rt.timers, i);
        // Nanoseconds to milliseconds per tick: 480,000,000 ns over 60 ticks is 480 ms / 60 = 8.00
        // ms, above the budget. Exactly 4.0 does not warn.
        const double ms = (double)r->tick_ns / 1e6 / (double)ticks;
        if (ms > BUDGET_MS)
            tindrel_logf(TD_LOG_WARN, MODS_TAG,
                         "%s: %.2f ms/tick average over the last window (budget %.1f) — this mod is slowing the sim thread",
                         r->owner, ms, BUDGET_MS);
        else if (verbose)
            tindrel_logf(TD_LOG_INFO, MODS_TAG, "timer %s: %.3f ms/tick (%u calls), %.3f ms total present (%u hooks)",
                         r->owner, ms, r->tick_calls, (double)r->present_ns / 1e6, r->present_calls);
        // Rows are zeroed but not removed, so each report covers its own window and a known owner
        // needs no new allocation.
        r->tick_ns = r->present_ns = 0;
        r->tick_calls = r->present_calls = 0;
    }
}

// ---- status lines ----

// The simulation thread writes a mod's status lines each tick while the overlay reads them on
// the recording thread.
static std::mutex s_status_lock;

void mod_status_append(ModRecord *mod, const char *line)
{
    if (!mod || !line) return;
    const uint32_t tick = mods_tick_counter();
    std::lock_guard<std::mutex> hold(s_status_lock);
    // The first line of a new tick clears the previous block, so lines from two ticks do not mix.
    if (mod->status_tick != tick) {
        mod->status_tick = tick;
        mod->status_count = 0;
        mod->status_truncated = 0;
    }
    // Further lines leave the block as it is and set just the flag, which mod_draw_status turns
    // into its closing note.
    if (mod->status_count >= MOD_STATUS_LINES) {
        mod->status_truncated = 1;
        return;
    }
    mods_copy(mod->status[mod->status_count++], sizeof mod->status[0], line);
}

// ---- config key ----

void mod_config_key(const char *folder, char out[65])
{
    char path[MOD_PATH_BYTES + 16];
    snprintf(path, sizeof path, "%s/config.toml", folder);
    std::string text;
    if (mods_read_file(path, &text) != 0) {
        // "-" cannot equal a 64-digit hash, so creating or deleting config.toml changes the key
        // and the reload poll notices it.
        mods_copy(out, 65, "-");
        return;
    }
    Sha256Ctx ctx;
    uint8_t digest[32];
    sha256_init(&ctx);
    sha256_update(&ctx, text.data(), text.size());
    sha256_final(&ctx, digest);
    sha256_hex(digest, out);
}

// ---- live toggles ----

int mod_toggle_request(const char *id, int enable)
{
    // Only the form of the id is checked here. Whether such a mod is loaded is decided when the
    // request is applied, so 0 means queued, not switched.
    if (!id || !*id) return -1;
    ready();
    ToggleRequest *r = (ToggleRequest *)mod_vec_push(&s_rt.queue);
    if (!r) {
        tindrel_logf(TD_LOG_ERROR, MODS_TAG, "live toggle: request queue allocation failed — \"%s\" not queued", id);
        return -1;
    }
    mods_copy(r->id, sizeof r->id, id);
    r->enable = enable ? 1u : 0u;
    return 0;
}

// Switches what the mod registered: override links, present hooks, key bindings.
static void switch_registrations(ModRecord *rec, int on)
{
    mod_override_set_owner_enabled(rec->id, on);
    mod_present_hooks_set_owner_enabled(rec->id, on);
    mods_set_bindings_enabled(rec->id, on);
    content_set_mod_disabled(rec->id, on);
}

// 1 when the request was applied or dropped, 0 when it stays queued.
static int apply_toggle(CPUState *cpu, ToggleRequest *q)
{
    ModRecord *rec = mod_find(q->id);
    if (!rec) {
        tindrel_logf(TD_LOG_WARN, MODS_TAG, "live toggle: no loaded mod \"%s\"", q->id);
        return 1;
    }
    const int on = q->enable ? 1 : 0;
    // A request for the state the mod already has ends here, without a generation bump or a call
    // to the hook.
    if (enabled_of(rec) == on) return 1;
    if (on) {
        // The start comes before any switching, so a failure leaves the registrations and the
        // enabled flag as they were.
        if (mod_start(rec) != 0) {
            tindrel_logf(TD_LOG_WARN, MODS_TAG, "live toggle: \"%s\" failed to start — staying disabled", rec->id);
            return 1;
        }
        switch_registrations(rec, 1);
        __atomic_exchange_n(&rec->enabled, 1u, __ATOMIC_ACQ_REL);
    } else {
        // The level test comes before anything is switched off, so a deferred mod keeps running
        // whole until a later tick finds its level left.
        if ((s_rt.inside_own_level ? s_rt.inside_own_level : mod_inside_own_level)(rec->id)) {
            if (!q->deferral_logged) {
                q->deferral_logged = 1;
                tindrel_logf(TD_LOG_INFO, MODS_TAG, "live toggle: \"%s\" deferred — can't be turned off while inside its level",
                             rec->id);
            }
            return 0;
        }
        switch_registrations(rec, 0);
        mod_mouse_capture_release(rec);
        __atomic_exchange_n(&rec->enabled, 0u, __ATOMIC_ACQ_REL);
    }
    generation_bump();
    tindrel_logf(TD_LOG_INFO, MODS_TAG, "live toggle: %s %s (tick %u)", rec->id, on ? "ENABLED" : "DISABLED", s_rt.tick);
    // The hook runs last and therefore sees the new enabled state and generation. It may queue
    // further requests.
    if (rec->toggle_hook) ((ModToggleFn)rec->toggle_hook)(cpu, on);
    return 1;
}

static void apply_toggle_queue(CPUState *cpu)
{
    // Requests queued while applying (a toggle hook asking for another) wait for the next tick.
    const size_t n = mod_vec_count(&s_rt.queue);
    // Compacts in place. Say three requests are queued, the second is deferred and a hook adds a
    // fourth: the second moves to row 0, the fourth to row 1, and the queue is cut to two rows.
    size_t kept = 0;
    for (size_t i = 0; i < n; i++) {
        // Works on a copy, so apply_toggle holds no pointer into the queue while a hook may push
        // to it. A deferred request is written back with its logged flag.
        ToggleRequest q = *(ToggleRequest *)mod_vec_get(&s_rt.queue, i);
        if (apply_toggle(cpu, &q)) continue;
        *(ToggleRequest *)mod_vec_get(&s_rt.queue, kept++) = q;
    }
    // Rows added during the loop follow the survivors in their old order. The target index is at
    // most the source index, so no row is overwritten before it is read.
    const size_t later = mod_vec_count(&s_rt.queue) - n;
    for (size_t i = 0; i < later; i++)
        *(ToggleRequest *)mod_vec_get(&s_rt.queue, kept + i) = *(ToggleRequest *)mod_vec_get(&s_rt.queue, n + i);
    mod_vec_truncate(&s_rt.queue, kept + later);
}

// ---- hot reload ----

// Copies the running object to the staged name. 0 or -1.
static int stage_copy(const char *from, const char *to)
{
    FILE *in = fopen(from, "rb");
    if (!in) return -1;
    FILE *out = fopen(to, "wb");
    if (!out) {
        fclose(in);
        return -1;
    }
    char buf[8192];
    size_t got;
    int ok = 1;
    while (ok && (got = fread(buf, 1, sizeof buf, in)) > 0) ok = fwrite(buf, 1, got, out) == got;
    // fread returns 0 both at the end of the file and on an error; only ferror tells them apart.
    if (ferror(in)) ok = 0;
    fclose(in);
    // Buffered bytes may be written only now, so a full disk can first show up in this close.
    if (fclose(out) != 0) ok = 0;
    return ok ? 0 : -1;
}

// The manifest's sub-tables and posture move from fresh into rec; rec's old ones are freed.
static void adopt_manifest(ModRecord *rec, ModRecord *fresh)
{
    // A temporary record that carries just the five replaced tables, so clearing it frees those
    // and leaves the rest of rec alone.
    ModRecord old = {};
    old.deps = rec->deps;
    old.bindings = rec->bindings;
    old.config_rows = rec->config_rows;
    old.materials = rec->materials;
    old.levels = rec->levels;
    mod_record_clear(&old);
    // The struct copies hand over the row storage. fresh is blanked at the end so that a later
    // clear of it cannot free rows rec now owns.
    rec->deps = fresh->deps;
    rec->bindings = fresh->bindings;
    rec->config_rows = fresh->config_rows;
    rec->materials = fresh->materials;
    rec->levels = fresh->levels;
    memcpy(rec->version, fresh->version, sizeof rec->version);
    memcpy(rec->name, fresh->name, sizeof rec->name);
    rec->state_posture = fresh->state_posture;
    rec->runahead_posture = fresh->runahead_posture;
    rec->sim_mutative = fresh->sim_mutative;
    *fresh = ModRecord{};
}

// Drops the tables but keeps the name, version and sim_mutative, so the inert mod can still be
// named and classified as before.
static void empty_manifest(ModRecord *rec)
{
    ModRecord none = {};
    none.sim_mutative = rec->sim_mutative;
    memcpy(none.version, rec->version, sizeof none.version);
    memcpy(none.name, rec->name, sizeof none.name);
    adopt_manifest(rec, &none);
}

// Works in two phases. Up to mod_stop everything concerns the new object, and a failure returns
// with the running mod untouched. After it the old registrations are being replaced, so a failing
// manifest or entry leaves the mod inert instead of restoring it.
void mod_reload(ModRecord *rec)
{
    if (!rec || !rec->module) return;
    const char *sdk = mods_sdk_dir();
    char key[65] = "", staged[MOD_PATH_BYTES + MOD_ID_BYTES + 32], name[MOD_ID_BYTES + 24];
    // Needs a stored key, a computable new key and a difference between them. In other cases the
    // running object is copied and opened again, which runs its entry against the new
    // configuration or shaders.
    const int source_change = rec->build_key[0] && mod_build_key(rec->folder, sdk, key) == 0 && strcmp(key, rec->build_key);
    tindrel_logf(TD_LOG_INFO, MODS_TAG, "hot reload: %s (%s)", rec->id, source_change ? "source change" : "config or shader change");
    if (source_change) {
        if (!mods_sdk_present(sdk)) {
            mods_warn_no_sdk(sdk);
            tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s: reload needs the SDK — keeping the running object", rec->id);
            return;
        }
        // dlopen hands back the object already loaded when given the same file again, so each
        // reload needs a new name, such as "foo.hot3.so".
        snprintf(name, sizeof name, "%s.hot%u.so", rec->id, ++s_rt.hot_counter);
        if (mod_compile_staged(rec->folder, rec->id, sdk, name, staged, sizeof staged) != 0) {
            tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s: reload compile failed — keeping the running object", rec->id);
            return;
        }
        // Stored once the compile succeeds, even if opening the object fails later; the poll then
        // sees no source change until the sources differ again. A failed compile keeps the old
        // key.
        mods_copy(rec->build_key, sizeof rec->build_key, key);
    } else {
        snprintf(staged, sizeof staged, "%s/.build/%s.hot%u.so", rec->folder, rec->id, ++s_rt.hot_counter);
        if (stage_copy(rec->object_path, staged) != 0) {
            tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s: reload stage copy failed — keeping the running object", rec->id);
            return;
        }
    }
    char path[MOD_PATH_BYTES], err[512] = "";
    void *module = mod_open_object(staged, path, sizeof path, err, sizeof err);
    if (!module) {
        tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s: reload dlopen failed: %s — keeping the running object", rec->id, err);
        return;
    }
    // The ABI, the ImGui binding and the entry point are all checked before mod_stop, while
    // turning back still costs nothing.
    if (mod_check_abi(module, rec->id, path) != 0) return;
    if (mod_bind_imgui(module, rec->id, path) != 0) return;
    typedef int (*EntryFn)(const ModApi *, ModRecord *);
    EntryFn entry = (EntryFn)plat_dl_sym(module, "tindrel_mod_entry");
    if (!entry) {
        tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s: reload object has no tindrel_mod_entry — keeping the running object",
                     rec->id);
        return;
    }

    // From here the running mod is replaced.
    mod_stop(rec);
    // Carried through the reload, so a mod that was switched off comes back with its bindings,
    // overrides and hooks off.
    const int on = enabled_of(rec);
    ModRecord fresh = {};
    if (mod_parse_manifest(rec->folder, &fresh) != 0) {
        mod_record_clear(&fresh);
        empty_manifest(rec);
        // A posture of 0 is what capable() refuses an enabled code mod on.
        rec->state_posture = rec->runahead_posture = 0;
        tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s: reload manifest parse failed — mod is now INERT until the next successful reload",
                     rec->id);
        return;
    }
    adopt_manifest(rec, &fresh);
    content_register_mod_levels(rec);
    mod_register_bindings(rec, on);
    mod_config_load(rec, rec->folder, rec->log_tag);
    // Both keys are taken again here so that the poll compares against what this reload used and
    // does not start another for the same edit.
    mod_config_key(rec->folder, rec->config_key);
    mod_shaders_key(rec->folder, rec->shaders_key);
    guest_arena_restart_owner(rec->id);
    // Must follow adopt_manifest, which brings in the new material rows, and precede the entry.
    mod_materials_build_rows(rec);
    if (entry(mod_api_table(), rec) != 0) {
        tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s: reload entry failed — mod is now INERT", rec->id);
        // The entry may have registered part of its things before failing, so the mod is stopped a
        // second time.
        mod_stop(rec);
        return;
    }
    // Recorded only after the entry succeeded, together with the path that the next staged copy
    // reads from.
    rec->module = module;
    mods_copy(rec->object_path, sizeof rec->object_path, path);
    mod_bind_ui_section(rec, module);
    mod_override_set_owner_enabled(rec->id, on);
    mod_present_hooks_set_owner_enabled(rec->id, on);
    generation_bump();
    // A reload can change the version or sim_mutative: the tag must follow.
    mods_modset_tag_invalidate();
    tindrel_logf(TD_LOG_INFO, MODS_TAG, "hot reload: %s live%s", rec->id, on ? "" : " (still disabled)");
}

static void hot_reload_poll(void)
{
    if (s_rt.hot == HOT_UNREAD) {
        s_rt.hot = env_switch_on(ENV_MOD_HOT_RELOAD) ? HOT_ON : HOT_OFF;
        if (s_rt.hot == HOT_ON) tindrel_logf(TD_LOG_INFO, MODS_TAG, "hot reload armed (dev mode)");
    }
    if (s_rt.hot != HOT_ON) return;
    // Hashing sources is slow work for a tick, so it runs on one call in 64: before is 63 on the
    // 64th call, 127 on the 128th.
    const uint32_t before = s_rt.poll++;
    if ((before & 63u) != 63u) return;
    const char *sdk = mods_sdk_dir();
    for (size_t i = 0; i < mods_count(); i++) {
        ModRecord *r = mod_record_at(i);
        if (!r->module || !r->has_sources || !r->started || !r->build_key[0]) continue;
        char key[65], cfg[65], shaders[65];
        // A key that cannot be computed, for instance while files are being replaced, skips the
        // mod until the next poll.
        if (mod_build_key(r->folder, sdk, key) != 0) continue;
        mod_config_key(r->folder, cfg);
        mod_shaders_key(r->folder, shaders);
        if (strcmp(key, r->build_key) || strcmp(cfg, r->config_key) || strcmp(shaders, r->shaders_key)) mod_reload(r);
    }
}

// ---- the tick ----

void mods_tick(CPUState *cpu, uint32_t tick)
{
    ready();
    s_rt.tick = tick;
    // Scheduled toggles go through the ordinary queue, which is drained further down, so they take
    // effect in this same tick.
    for (size_t i = 0; i < mod_vec_count(&s_rt.toggle_sched); i++) {
        const ToggleSchedule *t = (const ToggleSchedule *)mod_vec_get(&s_rt.toggle_sched, i);
        if (t->tick == tick) mod_toggle_request(t->id, (int)t->enable);
    }
    for (size_t i = 0; i < mod_vec_count(&s_rt.cfg_sched); i++) {
        const ConfigSchedule *c = (const ConfigSchedule *)mod_vec_get(&s_rt.cfg_sched, i);
        if (c->tick != tick) continue;
        const ModRecord *rec = mod_find(c->id);
        if (!rec) {
            tindrel_logf(TD_LOG_WARN, MODS_TAG, "config-apply schedule: no mod \"%s\"", c->id);
            continue;
        }
        tindrel_logf(TD_LOG_INFO, MODS_TAG, "config-apply schedule: %s %s=%lld at tick %u", c->id, c->key,
                     (long long)c->value, tick);
        const ConfigWrite w = {c->key, 'i', c->value, 0.0, nullptr};
        // Writes the file and marks the record dirty; the loop below picks it up in this same
        // tick.
        mod_config_apply(rec->index, 1, &w);
    }
    hot_reload_poll();
    if (mods_count() > 0) content_refresh_class_list(cpu);
    for (size_t i = 0; i < mods_count(); i++) {
        ModRecord *r = mod_record_at(i);
        if (!r->config_dirty) continue;
        // Cleared before the reload, so an edit made while the reload runs marks the record again
        // and is handled on the next tick.
        r->config_dirty = 0;
        // A code mod with sources runs its entry again to take up the new values; any other mod
        // just has its values read again.
        if (r->started && r->module && r->has_sources) mod_reload(r);
        else mod_config_load(r, r->folder, r->log_tag);
    }
    // Comes after the reloads, so a toggle acts on the registrations and the hook of the object
    // that is now live.
    apply_toggle_queue(cpu);
    material_apply_pending();
}

// ---- schedules ----

// Splits text at commas; each token goes to parse (1 accepted).
template <typename F> static void each_token(const char *text, F parse)
{
    while (text && *text) {
        const char *end = strchr(text, ',');
        const size_t len = end ? (size_t)(end - text) : strlen(text);
        char token[256];
        // The size includes the terminator, so a token keeps at most 255 characters.
        // "120:foo:1,300:foo:0" yields two tokens, and an empty one between two commas is skipped.
        mods_copy(token, len + 1 < sizeof token ? len + 1 : sizeof token, text);
        if (*token) parse(token);
        text = end ? end + 1 : nullptr;
    }
}

void mods_read_schedules(void)
{
    ready();
    each_token(mods_env(ENV_MODS_TOGGLE), [](const char *token) {
        ToggleSchedule t = {};
        int enable = 0, used = 0;
        // %n stores how many characters were read and does not count towards the 3. For "5:foo:1"
        // it is 7, where the string ends; "5:foo:1x" leaves an "x" there and is refused.
        if (sscanf(token, "%u:%63[^:]:%d%n", &t.tick, t.id, &enable, &used) != 3 || token[used]) {
            tindrel_logf(TD_LOG_WARN, MODS_TAG, "TINDREL_MODS_TOGGLE: bad token \"%s\" (want tick:id:0|1)", token);
            return;
        }
        t.enable = enable ? 1u : 0u;
        if (ToggleSchedule *row = (ToggleSchedule *)mod_vec_push(&s_rt.toggle_sched)) *row = t;
    });
    each_token(mods_env(ENV_MODS_CFG_APPLY), [](const char *token) {
        ConfigSchedule c = {};
        long long value = 0;
        int used = 0;
        // The key runs up to the first "=", and the value may be negative, as in
        // "300:foo:speed=-2". The width of 63 leaves one byte of key for the terminator.
        if (sscanf(token, "%u:%63[^:]:%63[^=]=%lld%n", &c.tick, c.id, c.key, &value, &used) != 4 || token[used]) {
            tindrel_logf(TD_LOG_WARN, MODS_TAG, "TINDREL_MODS_CFG_APPLY: bad token \"%s\" (want tick:id:key=int)", token);
            return;
        }
        c.value = value;
        if (ConfigSchedule *row = (ConfigSchedule *)mod_vec_push(&s_rt.cfg_sched)) *row = c;
    });
    const size_t t = mod_vec_count(&s_rt.toggle_sched), c = mod_vec_count(&s_rt.cfg_sched);
    if (t) tindrel_logf(TD_LOG_INFO, MODS_TAG, "toggle schedule armed (%zu entr%s)", t, t == 1 ? "y" : "ies");
    if (c) tindrel_logf(TD_LOG_INFO, MODS_TAG, "config-apply schedule armed (%zu entr%s)", c, c == 1 ? "y" : "ies");
}

// ---- views ----

int mod_get_info(size_t index, ModInfo *out)
{
    const ModRecord *r = mod_record_at(index);
    if (!r || !out) return 0;
    *out = ModInfo{};
    // The strings are borrowed from the record, and a reload rewrites name and version in place.
    out->id = r->id;
    out->name = r->name;
    out->version = r->version;
    out->enabled = enabled_of(r);
    out->started = (int32_t)r->started;
    out->sim_mutative = changes_simulation(r);
    uint32_t status_count;
    {
        // Only the count needs the status lock, since mod_status_append may be resetting it on the
        // simulation thread.
        std::lock_guard<std::mutex> hold(s_status_lock);
        status_count = r->status_count;
    }
    out->has_ui = __atomic_load_n(&r->ui_section, __ATOMIC_ACQUIRE) != nullptr || status_count > 0;
    out->own_window = (int32_t)r->own_window;
    out->has_assets = (int32_t)r->has_assets;
    out->has_sources = (int32_t)r->has_sources;
    out->config_rows = (int32_t)mod_vec_count(&r->config_rows);
    out->imgui_calls = __atomic_load_n(&r->imgui_calls, __ATOMIC_RELAXED);
    out->imgui_errors = __atomic_load_n(&r->imgui_errors, __ATOMIC_RELAXED);
    return 1;
}

int mod_config_row_count(size_t index)
{
    const ModRecord *r = mod_record_at(index);
    return r ? (int)mod_vec_count(&r->config_rows) : 0;
}

int mod_get_config_row(size_t index, size_t row, ModConfigView *out)
{
    const ModRecord *r = mod_record_at(index);
    const ModConfigRow *c = r ? (const ModConfigRow *)mod_vec_get(&r->config_rows, row) : nullptr;
    if (!c || !out) return 0;
    *out = ModConfigView{};
    out->row = c;
    out->type = c->type;
    out->label = c->label[0] ? c->label : c->key;
    out->group = c->group;
    out->help = c->help;
    out->min = c->min;
    out->max = c->max;
    size_t n = mod_vec_count(&c->items);
    // Choices past the 256th are left out of the view, because the pointer array is fixed.
    if (n > VIEW_ITEMS) n = VIEW_ITEMS;
    for (size_t i = 0; i < n; i++) s_rt.view_items[i] = ((const ModConfigItem *)mod_vec_get(&c->items, i))->text;
    out->items = s_rt.view_items;
    out->item_count = (int32_t)n;
    // Emptied first, so str_value is an empty string and not null for rows of other types.
    s_rt.view_str[0] = 0;
    switch (c->type) {
    case 'b': out->int_value = config_bool(r, c->key, (int32_t)c->def_int); break;
    case 'i': out->int_value = config_int(r, c->key, c->def_int); break;
    case 'd': out->num_value = config_number(r, c->key, c->def_num); break;
    case 's': config_string(r, c->key, c->def_str, s_rt.view_str, (int32_t)sizeof s_rt.view_str); break;
    }
    out->str_value = s_rt.view_str;
    return 1;
}

int mod_config_apply(size_t index, int count, const ConfigWrite *edits)
{
    ModRecord *r = mod_record_at(index);
    if (!r || count < 1 || !edits) return -1;
    // The dirty mark follows only a successful write. Until the next tick handles it, readers
    // still get the old values.
    if (mod_config_write_keys(r->folder, r->log_tag, count, edits) != 0) return -1;
    r->config_dirty = 1;
    return 0;
}

void mod_draw_status(size_t index, const ModUiWidgets *widgets)
{
    ModRecord *r = mod_record_at(index);
    if (!r || !widgets || !enabled_of(r)) return;
    char lines[MOD_STATUS_LINES][sizeof r->status[0]];
    uint32_t n;
    int truncated;
    {
        // The lines are copied out under the lock and drawn after it, so slow widget calls do not
        // hold up a mod that is appending.
        std::lock_guard<std::mutex> hold(s_status_lock);
        n = r->status_count < MOD_STATUS_LINES ? r->status_count : (uint32_t)MOD_STATUS_LINES;
        memcpy(lines, r->status, n * sizeof lines[0]);
        truncated = r->status_truncated;
    }
    // The line is passed as an argument, not as the format, so a "%" in a mod's text is shown as
    // it is.
    for (uint32_t i = 0; i < n; i++) widgets->text("%s", lines[i]);
    if (truncated) widgets->text_disabled("... (ui_status block truncated)");
    void *section = __atomic_load_n(&r->ui_section, __ATOMIC_ACQUIRE);
    if (section && !r->own_window)
        mod_ui_section_run(r, (int32_t)index, (ModUiSectionFn)section, widgets, 0);
}

void mod_ui_window_draw(size_t index, const ModUiWidgets *widgets, int no_input)
{
    ModRecord *r = mod_record_at(index);
    if (!r || !widgets || !enabled_of(r) || !r->own_window) return;
    void *section = __atomic_load_n(&r->ui_section, __ATOMIC_ACQUIRE);
    if (section) mod_ui_section_run(r, (int32_t)index, (ModUiSectionFn)section, widgets, no_input);
}

int mods_ui_window_count(void)
{
    int n = 0;
    for (size_t i = 0; i < mods_count(); i++) {
        const ModRecord *r = mod_record_at(i);
        if (enabled_of(r) && r->own_window && __atomic_load_n(&r->ui_section, __ATOMIC_ACQUIRE)) n++;
    }
    return n;
}

int mod_ui_section_refuse(size_t index, const char *reason)
{
    ModRecord *r = mod_record_at(index);
    if (!r) return -1;
    // The exchange lets just one caller find the section, so a repeated refusal returns 0 without
    // logging again.
    if (__atomic_exchange_n(&r->ui_section, (void *)nullptr, __ATOMIC_ACQ_REL)) {
        r->own_window = 0;
        __atomic_store_n(&r->imgui_errors, 0u, __ATOMIC_RELAXED); // no section runs to report them
        tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s: UI section refused for this session — %s", r->id, reason ? reason : "");
    }
    return 0;
}

void mod_ui_section_run(ModRecord *rec, int32_t index, ModUiSectionFn section, const ModUiWidgets *widgets,
                        int no_input)
{
    if (!rec || !section) return;
    // The calls from here to the section open in order and close in reverse after it. A return
    // added in between would leave the render-pure mark or the guard set for whatever runs next.
    mod_render_pure_set(1);
    mod_ui_section_begin_ex(index, no_input);
    // Remembers whichever mod's section was current, so that leaving puts it back instead of
    // clearing it.
    const ModRecord *outer = mod_section_enter(rec);
    section(widgets);
    mod_section_leave(outer);
    // Must run before the guard is closed. At a depth other than 1 this section is not the
    // outermost one, so the finish is left out and its errors count as 0.
    const int errors = mod_ui_guard.depth == 1 ? mod_imgui_section_finish(rec->id) : 0;
    mod_ui_section_end();
    mod_render_pure_set(0);
    const uint64_t calls = mod_ui_take_call_count();
    // Relaxed stores are enough, as each counter is read by itself and no other data depends on
    // it.
    __atomic_store_n(&rec->imgui_calls, calls, __ATOMIC_RELAXED);
    __atomic_store_n(&rec->imgui_errors, (uint32_t)errors, __ATOMIC_RELAXED);
    if (calls && !rec->imgui_engaged_logged) {
        rec->imgui_engaged_logged = 1;
        tindrel_logf(TD_LOG_INFO, MODS_TAG, "%s: ImGui engaged (%llu calls)", rec->id, (unsigned long long)calls);
    }
}
