// core/mods/mod_present.cpp: see mod_present.h.
#include "core/mods/mod_present.h"
#include "core/host/base/log.h"
#include "core/host/base/pacer.h"
#include "core/mods/mod_api.h"
#include "core/mods/mod_runtime.h"
#include "core/mods/mod_ui_guard.h"
#include "core/mods/mods.h"
#include "core/mods/mods_internal.h"
#include "core/platform/thread.h"
#include "core/runtime/vbl.h"
#include "sdk/tindrel_mod_api.h"
#include <cstring>

// Drives what mods do around each present: it ticks them, runs their present hooks and turns their
// queued texts into overlay triangles for the native renderer. Texts drawn during a tick go to one
// of two lists that swap after each tick, so the completed list can be redrawn by presents that
// bring no tick; texts drawn inside a hook go to a third list that lasts one present.
// mods_present_step fixes the order: tick, swap, hooks, then the overlay built from both sources.
// The state is shared without a lock and belongs to the simulation thread.
enum { TIMER_WINDOW = 512, WARNED_OWNERS = 32 };

// The owner pointer is kept, not copied, so its text must outlive the row. It may be null; such a
// hook runs but is not timed, and no owner call can remove or disable it.
struct PresentHookRow {
    ModPresentFunc fn;
    const char *owner;
    uint32_t disabled;
};

// Simulation thread.
struct PresentState {
    ModVec hooks; // PresentHookRow, "present_hooks"
    int ready;
    uint32_t tick;   // the mod tick counter
    uint32_t window; // ticks in the timer window

    ModVec texts[3]; // DrawTextItem: two tick lists taking turns, then the present list
    int texts_ready[3];
    int current; // the tick list being filled (0 or 1); the other is the completed one
    // Until this is set, mods_present_step stops right after the tick. A first text drawn within a
    // tick sets it in time for the same step.
    int used;    // a text or a hook was ever added
    long tick_thread;
    int second_thread_warned;
    ModTextRenderer renderer;
    const char *warned[WARNED_OWNERS];
    int warned_count;
    int live_reported;

    int64_t last_ns; // 0: no present yet
    int32_t frame = -1;
    float alpha;
    int32_t tick_flag;
};
static PresentState s_pr;
// One buffer refilled at each overlay build; the native renderer is handed this address together
// with the vertex count.
static ModOverlayVertex s_overlay[MOD_OVERLAY_VERTS];

static const char *const TEXT_LIST_NAMES[3] = {"draw_text_tick_a", "draw_text_tick_b", "draw_text_present"};

// Frees only the lists that were really created. The text renderer is forgotten as well and has to
// be set again before texts can appear.
void mod_present_reset(void)
{
    if (s_pr.ready) mod_vec_free(&s_pr.hooks);
    for (int i = 0; i < 3; i++)
        if (s_pr.texts_ready[i]) mod_vec_free(&s_pr.texts[i]);
    s_pr = PresentState{};
}

uint32_t mods_tick_counter(void) { return s_pr.tick; }

static ModVec *text_list(int i)
{
    if (!s_pr.texts_ready[i]) {
        mod_vec_init(&s_pr.texts[i], sizeof(DrawTextItem), 64, TEXT_LIST_NAMES[i], 64);
        s_pr.texts_ready[i] = 1;
    }
    return &s_pr.texts[i];
}

static void empty_list(int i)
{
    if (s_pr.texts_ready[i]) mod_vec_clear(&s_pr.texts[i]);
}

void draw_text(float x, float y, float scale, uint32_t colour, const char *text)
{
    if (!text || !*text) return;
    // The pure mark tells the two kinds of text apart: inside a present hook the text goes to list
    // 2, otherwise to the tick list being filled.
    ModVec *list = text_list(mod_render_pure() ? 2 : s_pr.current);
    DrawTextItem *item = (DrawTextItem *)mod_vec_push(list);
    s_pr.used = 1;
    if (!item) {
        tindrel_logf(TD_LOG_ERROR, MODS_TAG, "draw service: text list allocation failed — \"%.32s\" dropped", text);
        return;
    }
    *item = DrawTextItem{x, y, scale, colour, mod_hook_label_get(), {}};
    mods_copy(item->text, sizeof item->text, text);
}

void mod_draw_set_text_renderer(ModTextRenderer fn) { s_pr.renderer = fn; }

const ModOverlayVertex *mod_draw_overlay(void) { return s_overlay; }

// The budget warning, once per owner while fewer than WARNED_OWNERS were warned; past that,
// every time.
static void warn_budget(const char *owner)
{
    // Owners are compared by pointer, so equal names at two addresses count as two owners. A null
    // owner takes a place in the list like any other.
    for (int i = 0; i < s_pr.warned_count; i++)
        if (s_pr.warned[i] == owner) return;
    if (s_pr.warned_count < WARNED_OWNERS) s_pr.warned[s_pr.warned_count++] = owner;
    tindrel_logf(TD_LOG_WARN, MODS_TAG,
                 "draw service: %s filled the overlay vertex budget (%d verts) — the rest of its text this present is dropped",
                 owner ? owner : "?", (int)MOD_OVERLAY_VERTS);
}

// Appends the list's texts after the verts vertices already in the buffer and returns the new
// total, which is how two lists share one budget. Without a list or a renderer the total comes
// back unchanged.
int mod_draw_build_overlay(const ModVec *list, int verts)
{
    if (!list || !s_pr.renderer) return verts;
    int started = 0;
    for (size_t i = 0; i < mod_vec_count(list); i++) {
        const DrawTextItem *t = (const DrawTextItem *)mod_vec_get(list, i);
        int n = 0;
        if (verts < MOD_OVERLAY_VERTS) {
            n = s_pr.renderer(t->text, t->x, t->y, t->scale, t->colour, s_overlay + verts, MOD_OVERLAY_VERTS - verts);
            if (n < 0) n = 0;
            // The renderer's count is clamped to the room left, so verts cannot pass the end of
            // the buffer: with 10 vertices free, a reported 14 adds 10.
            if (n > MOD_OVERLAY_VERTS - verts) n = MOD_OVERLAY_VERTS - verts;
            verts += n;
        }
        // A text without vertices draws the warning only after an earlier text of the same list
        // produced some.
        if (n > 0) started = 1;
        else if (started) warn_budget(t->owner);
    }
    return verts;
}

void mod_present_info(int32_t *frame, float *alpha, int32_t *tick)
{
    if (frame) *frame = s_pr.frame;
    if (alpha) *alpha = s_pr.alpha;
    if (tick) *tick = s_pr.tick_flag;
}

// Exchanges the tick lists: the one filled during the tick just ended becomes the completed one.
static void swap_tick_lists(void)
{
    const long self = plat_thread_id();
    // The first thread to swap is remembered as the owner, with 0 meaning none yet. A swap from
    // another thread is reported once and still carried out.
    if (!s_pr.tick_thread) {
        s_pr.tick_thread = self;
    } else if (self != s_pr.tick_thread && !s_pr.second_thread_warned) {
        s_pr.second_thread_warned = 1;
        tindrel_logf(TD_LOG_ERROR, MODS_TAG,
                     "draw service: tick buffers exchanged from a second thread (owner %llu, now %llu) — a mod's text can be lost or double-freed",
                     (unsigned long long)s_pr.tick_thread, (unsigned long long)self);
    }
    // If list 0 was being filled, current becomes 1: list 0 is now complete and list 1, shown
    // until now, is emptied for the next tick.
    s_pr.current ^= 1;
    empty_list(s_pr.current);
}

static PresentHookInfo present_info(int tick_flag)
{
    const ModHostOps *h = mods_host_ops();
    const int64_t now = h->interp_now_ns ? h->interp_now_ns() : pacer_now_ns();
    PresentHookInfo info = {};
    info.frame = (int32_t)tindrel_frame;
    // Stays 0 on the first present and when the clock did not advance. Otherwise it is the time
    // since the last present: 20,000,000 ns give 0.02.
    info.seconds = s_pr.last_ns && s_pr.last_ns < now ? (float)((double)(now - s_pr.last_ns) / 1e9) : 0.0f;
    info.aspect = h->native_window_aspect ? h->native_window_aspect() : 4.0f / 3.0f;
    float alpha = 0.0f;
    // A present that carries a tick always reports alpha 0. When the host has no pair to blend,
    // alpha is put back to 0 in case the call wrote to it.
    if (!tick_flag && h->interp_pair_alpha && !h->interp_pair_alpha(now, &alpha)) alpha = 0.0f;
    info.alpha = alpha;
    s_pr.last_ns = now;
    s_pr.frame = info.frame;
    s_pr.alpha = info.alpha;
    s_pr.tick_flag = tick_flag ? 1 : 0;
    return info;
}

static void run_hooks(const PresentHookInfo *info)
{
    // While the mark is set, draw_text fills the present list and postfx_register refuses.
    mod_render_pure_set(1);
    for (size_t i = 0; i < mod_vec_count(&s_pr.hooks); i++) {
        // The row is copied, so the owner needed after the call stays valid even if the hook
        // changes the table. The count is read anew each round, so a hook added meanwhile still
        // runs in this present.
        const PresentHookRow row = *(const PresentHookRow *)mod_vec_get(&s_pr.hooks, i);
        if (row.disabled) continue;
        const int64_t start = pacer_now_ns();
        // The label is what draw_text stores as a text's owner, so a budget warning can name the
        // mod.
        mod_hook_label_set(row.owner);
        row.fn(info);
        mod_hook_label_set(nullptr);
        const int64_t took = pacer_now_ns() - start;
        if (row.owner && took >= 0) mod_timer_add(row.owner, (uint64_t)took, 1);
    }
    mod_render_pure_set(0);
}

void mods_present_step(CPUState *cpu, int tick_flag)
{
    if (tick_flag && mods_count() != 0) {
        // The counter rises before the call, so the first tick is number 1. It stands still while
        // no mods are loaded.
        mods_tick(cpu, ++s_pr.tick);
        if (++s_pr.window >= TIMER_WINDOW) {
            mod_timers_report(TIMER_WINDOW);
            s_pr.window = 0;
        }
    }
    if (!s_pr.used) return;
    // The swap comes before the check for an active native renderer; otherwise the tick list would
    // keep growing while that renderer is off.
    if (tick_flag) swap_tick_lists();
    const ModHostOps *h = mods_host_ops();
    if (!h->native_is_active || !h->native_is_active()) return;
    empty_list(2);
    const PresentHookInfo info = present_info(tick_flag);
    if (s_pr.ready && mod_vec_count(&s_pr.hooks)) run_hooks(&info);
    if (!s_pr.renderer) {
        // Hooks have run even without a text renderer, but there is nothing to draw, so the native
        // side is given a count of 0.
        if (h->native_set_mod_overlay_tris) h->native_set_mod_overlay_tris(s_overlay, 0);
        return;
    }
    int verts = 0;
    // current ^ 1 is the completed tick list. It goes first, and the present texts get whatever
    // budget it leaves.
    if (s_pr.texts_ready[s_pr.current ^ 1]) verts = mod_draw_build_overlay(&s_pr.texts[s_pr.current ^ 1], verts);
    if (s_pr.texts_ready[2]) verts = mod_draw_build_overlay(&s_pr.texts[2], verts);
    if (h->native_set_mod_overlay_tris) h->native_set_mod_overlay_tris(s_overlay, verts);
    if (verts > 0 && !s_pr.live_reported) {
        s_pr.live_reported = 1;
        const size_t ticks = s_pr.texts_ready[s_pr.current ^ 1] ? mod_vec_count(&s_pr.texts[s_pr.current ^ 1]) : 0;
        const size_t presents = s_pr.texts_ready[2] ? mod_vec_count(&s_pr.texts[2]) : 0;
        tindrel_logf(TD_LOG_INFO, MODS_TAG, "draw service live: %d overlay verts (%d tick texts, %d present texts)",
                     verts, (int)ticks, (int)presents);
    }
}

// A hook whose owner is a known but disabled mod starts disabled. With a null or unknown owner it
// starts enabled.
int mod_present_hook_add(ModPresentFunc fn, const char *owner)
{
    if (!fn) return -1;
    if (!s_pr.ready) {
        mod_vec_init(&s_pr.hooks, sizeof(PresentHookRow), 16, "present_hooks", 16);
        s_pr.ready = 1;
    }
    PresentHookRow *row = (PresentHookRow *)mod_vec_push(&s_pr.hooks);
    if (!row) {
        tindrel_logf(TD_LOG_ERROR, MODS_TAG, "present-hook table allocation failed — cannot add %s",
                     owner ? owner : "?");
        return -1;
    }
    *row = PresentHookRow{fn, owner, owner && mod_find(owner) && !mod_enabled(owner) ? 1u : 0u};
    s_pr.used = 1;
    return 0;
}

void mod_present_hooks_remove_owner(const char *owner)
{
    if (!owner || !s_pr.ready) return;
    // Walking backwards means a removal shifts only rows that were already checked, so no row is
    // skipped.
    for (size_t i = mod_vec_count(&s_pr.hooks); i-- > 0;) {
        const PresentHookRow *r = (const PresentHookRow *)mod_vec_get(&s_pr.hooks, i);
        if (r->owner && !strcmp(r->owner, owner)) mod_vec_remove(&s_pr.hooks, i);
    }
}

// Changes only the rows present now and remembers nothing for later ones; mod_present_hook_add
// asks for the mod's state itself.
void mod_present_hooks_set_owner_enabled(const char *owner, int enabled)
{
    if (!owner || !s_pr.ready) return;
    for (size_t i = 0; i < mod_vec_count(&s_pr.hooks); i++) {
        PresentHookRow *r = (PresentHookRow *)mod_vec_get(&s_pr.hooks, i);
        if (r->owner && !strcmp(r->owner, owner)) r->disabled = enabled ? 0u : 1u;
    }
}

size_t mod_present_hook_count(void) { return s_pr.ready ? mod_vec_count(&s_pr.hooks) : 0; }

size_t mod_present_hook_enabled_count(void)
{
    size_t n = 0;
    // Goes through mod_present_hook_count, which gives 0 before the table exists, so no row is
    // read from an unbuilt table.
    for (size_t i = 0; i < mod_present_hook_count(); i++)
        n += ((const PresentHookRow *)mod_vec_get(&s_pr.hooks, i))->disabled ? 0 : 1;
    return n;
}
