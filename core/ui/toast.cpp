// core/ui/toast.cpp: the notification slots, their sources' budgets, timing and stacking.
#include "core/ui/toast.h"
#include "core/host/base/host_flags.h"
#include "core/ui/menu.h"
#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

// Posts wait in a fixed array of slots until animation passes age them. toast_post formats its
// text, then under s_lock either updates a live line with the same key or spends a token of its
// source and fills a slot. toast_animate starts each measured line's clock, fades it, eases its
// place in the stack and frees it when its fade-out ends. The same passes refill the sources'
// tokens, so without passes no line expires and no budget recovers. The settings are atomics read
// without the lock, and the layout functions work on the caller's record alone.
enum { DEFAULT_DURATION_MS = 3000, MAX_DURATION_MS = 30000, DEMO_DURATION_MS = 30000 };
enum { STATE_FADE_IN = 1, STATE_HOLD = 2, STATE_FADE_OUT = 3 };

// 64-bit, since 30000 ms is 30,000,000,000 ns and would overflow 32 bits.
constexpr int64_t MS = 1000000;
constexpr int64_t FADE_IN_NS = 150 * MS;
constexpr int64_t FADE_OUT_NS = 300 * MS;
constexpr float TOKENS_MAX = 4.0f;
// From an empty budget, one more post is possible after half a second of passes.
constexpr float TOKENS_PER_S = 2.0f;
constexpr float STACK_GAP = 0.01f;

struct Toast {
    uint32_t id;          // 0: free
    // Sorts the lines and picks the one to displace; a keyed update leaves it alone, so the line
    // keeps its place.
    uint32_t sequence;
    char key[TOAST_KEY_BYTES];
    char text[TOAST_TEXT_BYTES];
    // The hold alone: with both fades, a 3000 ms line lives about 3450 ms.
    uint32_t duration_ms;
    uint32_t state;
    int64_t start_ns;     // the first animation pass (0: not yet shown)
    // The pass that began the fade-out; read only in STATE_FADE_OUT.
    int64_t fade_ns;
    float alpha, alpha2;
    float stack;
    // 0 until the first placement, which puts the line straight at its target instead of sliding
    // it from 0.
    uint32_t stack_valid;
    uint32_t refresh;
};

struct ToastSource {
    char name[TOAST_SOURCE_BYTES];
    float tokens;
    // The posting number of the last accepted post; the row with the smallest is recycled first.
    uint32_t last_use;
};

struct ToastSlots {       // guarded by s_lock
    Toast slots[TOAST_SLOTS];
    ToastSource sources[TOAST_SOURCES];
    uint32_t next_id, next_sequence;
    int64_t last_pass_ns;
};
// The counters start at 1 because id 0 marks a free slot.
static ToastSlots s_slots = {{}, {}, 1, 1, 0};
// Constant-initialised, so two threads' first posts share one mutex.
static std::mutex s_lock;

struct ToastSettings {    // any thread
    std::atomic<int> enabled;
    std::atomic<int> anchor;
    std::atomic<int> duration_ms;
};
static ToastSettings s_toast = {{1}, {TOAST_TOP_LEFT}, {DEFAULT_DURATION_MS}};

static void copy_cut(char *dst, size_t size, const char *src)
{
    snprintf(dst, size, "%s", src ? src : "");
}

// The caller holds s_lock, which is not recursive. The settings in s_toast stay as they are.
static void clear_locked(void)
{
    memset(s_slots.slots, 0, sizeof s_slots.slots);
    memset(s_slots.sources, 0, sizeof s_slots.sources);
    s_slots.next_id = 1;
    s_slots.next_sequence = 1;
    s_slots.last_pass_ns = 0;
}

void toast_clear_all(void)
{
    std::lock_guard<std::mutex> hold(s_lock);
    clear_locked();
}

int toast_enabled(void) { return s_toast.enabled.load(); }
void toast_set_enabled(int on)
{
    // The exchange lets only the call that really switches from on to off clear the lines.
    if (!on && s_toast.enabled.exchange(0)) toast_clear_all();
    if (on) s_toast.enabled.store(1);
}

int toast_anchor(void) { return s_toast.anchor.load(); }
void toast_set_anchor(int anchor)
{
    if (anchor >= TOAST_TOP_LEFT && anchor <= TOAST_BOTTOM_RIGHT) s_toast.anchor.store(anchor);
}

int toast_default_duration(void) { return s_toast.duration_ms.load(); }
void toast_set_default_duration(int ms)
{
    // A negative duration would show nothing; it is ignored like 0.
    if (ms <= 0) return;
    s_toast.duration_ms.store(ms > MAX_DURATION_MS ? MAX_DURATION_MS : ms);
}

// Finds the source's row or claims one, an unnamed row first, else the least recently used; never
// null. The caller holds s_lock. A claimed row starts with a full budget, so its first post
// passes.
static ToastSource *source_row(const char *name)
{
    ToastSource *rows = s_slots.sources;
    for (ToastSource &r : s_slots.sources)
        if (r.name[0] && strcmp(r.name, name) == 0) return &r;
    ToastSource *pick = nullptr;
    for (ToastSource &r : s_slots.sources)
        if (!r.name[0]) {
            pick = &r;
            break;
        }
    if (!pick) {
        pick = &rows[0];
        for (ToastSource &r : s_slots.sources)
            if (r.last_use < pick->last_use) pick = &r;
    }
    memset(pick, 0, sizeof *pick);
    copy_cut(pick->name, sizeof pick->name, name);
    pick->tokens = TOKENS_MAX;
    return pick;
}

// Prefers a free slot, then the oldest line past its fade-in, then the oldest of all. With every
// slot taken, a holding line with sequence 6 goes before a fading-in line with sequence 5. The
// result may still hold a live line, so the caller must zero it.
static Toast *slot_for_new_line(void)
{
    Toast *oldest = nullptr, *oldest_any = nullptr;
    for (Toast &t : s_slots.slots) {
        if (!t.id) return &t;
        if (!oldest_any || t.sequence < oldest_any->sequence) oldest_any = &t;
        if (t.state != STATE_FADE_IN && (!oldest || t.sequence < oldest->sequence)) oldest = &t;
    }
    return oldest ? oldest : oldest_any;
}

void toast_post(const char *source, const char *key, int duration_ms, const char *format, ...)
{
    if (!format || !toast_enabled() || host_speculating()) return;
    char text[TOAST_TEXT_BYTES];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    int ms = duration_ms > 0 ? duration_ms : toast_default_duration();
    if (ms > MAX_DURATION_MS) ms = MAX_DURATION_MS;
    char key_cut[TOAST_KEY_BYTES];
    // Cut before the search, since a longer key would never equal its stored 39-character form.
    copy_cut(key_cut, sizeof key_cut, key);
    char name[TOAST_SOURCE_BYTES];
    copy_cut(name, sizeof name, source && *source ? source : "host");

    std::lock_guard<std::mutex> hold(s_lock);
    // A keyed update returns before the budget check, so it costs no token. A line already fading
    // out is not matched; the post then becomes a new line.
    if (key_cut[0])
        for (Toast &t : s_slots.slots)
            if (t.id && t.state != STATE_FADE_OUT && strcmp(t.key, key_cut) == 0) {
                memcpy(t.text, text, sizeof text);
                t.duration_ms = (uint32_t)ms;
                t.refresh = 1;
                return;
            }
    ToastSource *row = source_row(name);
    if (row->tokens < 1.0f) return;
    row->tokens -= 1.0f;
    row->last_use = s_slots.next_sequence;
    Toast *t = slot_for_new_line();
    // Also wipes a displaced line's clock and stack_valid, which the new line must not inherit.
    memset(t, 0, sizeof *t);
    t->id = s_slots.next_id++;
    // After 0xFFFFFFFF the counter wraps to 0, which would make the slot look free.
    if (s_slots.next_id == 0) s_slots.next_id = 1;
    t->sequence = s_slots.next_sequence++;
    t->state = STATE_FADE_IN;
    t->duration_ms = (uint32_t)ms;
    memcpy(t->key, key_cut, sizeof key_cut);
    memcpy(t->text, text, sizeof text);
}

int toast_any_live(void)
{
    std::lock_guard<std::mutex> hold(s_lock);
    for (const Toast &t : s_slots.slots)
        if (t.id) return 1;
    return 0;
}

// The live slots in posting order; the count.
static int ordered_locked(Toast **out)
{
    // out needs room for TOAST_SLOTS pointers, and they may be used only while s_lock is held.
    int n = 0;
    for (Toast &t : s_slots.slots)
        if (t.id) out[n++] = &t;
    std::sort(out, out + n, [](const Toast *a, const Toast *b) { return a->sequence < b->sequence; });
    return n;
}

int toast_snapshot(ToastText *out, int max)
{
    if (!out || max <= 0) return 0;
    std::lock_guard<std::mutex> hold(s_lock);
    Toast *live[TOAST_SLOTS];
    // When max is smaller than the number of live lines, the newest are left out.
    const int n = std::min(ordered_locked(live), max);
    for (int i = 0; i < n; i++) {
        out[i].id = live[i]->id;
        memcpy(out[i].text, live[i]->text, sizeof out[i].text);
    }
    return n;
}

// Eases from 0 to 1 with zero slope at both ends: 0.25 gives 0.15625, 0.5 gives 0.5.
static float smoothstep(double x)
{
    if (x <= 0) return 0.0f;
    if (x >= 1) return 1.0f;
    return (float)(x * x * (3 - 2 * x));
}

// Advances one slot's timing: 1 when it is shown this pass, 0 when it was freed.
static int advance(Toast *t, int64_t now)
{
    if (t->start_ns == 0) {
        t->start_ns = now;
        t->state = STATE_FADE_IN;
        t->alpha = t->alpha2 = 0.0f;
        return 1;
    }
    if (t->refresh) {
        t->refresh = 0;
        // Past the fade-in, the start moves to 150 ms ago: the line stays opaque and its full hold
        // begins now. During the fade-in the clock runs on, so the line does not flash.
        if (now - t->start_ns > FADE_IN_NS) {
            t->start_ns = now - FADE_IN_NS;
            t->state = STATE_HOLD;
        } else {
            t->state = STATE_FADE_IN;
        }
    }
    const int64_t m = now - t->start_ns;
    float alpha = 1.0f;
    if (t->state == STATE_FADE_IN) {
        alpha = smoothstep((double)m / (double)FADE_IN_NS);
        if (m > FADE_IN_NS - 1) t->state = STATE_HOLD;
    } else if (t->state == STATE_HOLD) {
        // The hold is counted from start_ns, so the fade-in is added: 3000 ms ends at 3150 ms.
        if (m > (int64_t)t->duration_ms * MS + FADE_IN_NS - 1) {
            t->state = STATE_FADE_OUT;
            // The time of this pass, not the planned end, so a late pass still leaves a whole
            // fade-out.
            t->fade_ns = now;
        }
    } else {
        const int64_t f = now - t->fade_ns;
        if (f > FADE_OUT_NS - 1) {
            memset(t, 0, sizeof *t);
            return 0;
        }
        alpha = 1.0f - smoothstep((double)f / (double)FADE_OUT_NS);
    }
    t->alpha = t->alpha2 = alpha;
    return 1;
}

static const NativeToastHeight *measure_of(uint32_t id, const NativeToastHeight *m, int count)
{
    for (int i = 0; m && i < count; i++)
        if (m[i].id == id) return &m[i];
    return nullptr;
}

int toast_animate(int64_t now_ns, const NativeToastHeight *measured, int measured_count,
                  ToastPlacement *out, int out_max)
{
    // Without an output array no line advances, but the tokens are still refilled and the pass
    // time is kept.
    if (!out) out_max = 0;
    std::lock_guard<std::mutex> hold(s_lock);
    // On the first pass, or when the clock has not moved forward, no token is added and e stays 1,
    // which puts lines straight at their targets.
    const int have_dt = s_slots.last_pass_ns != 0 && s_slots.last_pass_ns < now_ns;
    float e = 1.0f;
    if (have_dt) {
        const double dt = (double)(now_ns - s_slots.last_pass_ns);
        for (ToastSource &r : s_slots.sources)
            if (r.name[0]) r.tokens = std::min(TOKENS_MAX, r.tokens + TOKENS_PER_S * (float)(dt / 1e9));
        // Approximates 1 - exp(-g), so the easing depends on elapsed time rather than frame count:
        // after 120 ms g is 1 and e is 1 - 1/2.5 = 0.6 of the remaining way.
        const double g = dt / (120.0 * MS);
        e = (float)std::min(1.0, 1.0 - 1.0 / (1.0 + g + g * g / 2));
    }
    s_slots.last_pass_ns = now_ns;
    Toast *live[TOAST_SLOTS];
    const int n = ordered_locked(live);
    float target = 0.0f;
    int written = 0;
    for (int i = 0; i < n && written < out_max; i++) {
        Toast *t = live[i];
        const NativeToastHeight *m = measure_of(t->id, measured, measured_count);
        // Tested before advance(), so a new line's clock waits for its measurement; a skipped or
        // freed line adds nothing to target and the later ones close up.
        if (!m || m->height < 0) continue;
        if (!advance(t, now_ns)) continue;
        if (!t->stack_valid) {
            t->stack = target;
            t->stack_valid = 1;
        } else {
            t->stack += (target - t->stack) * e;
        }
        out[written] = {t->id, t->alpha, t->alpha2, t->stack};
        written++;
        // Heights 0.05 and 0.04 give the three first lines targets 0, 0.06 and 0.11.
        target += m->height + STACK_GAP;
    }
    return written;
}

void toast_layout_begin(ToastLayout *record, float left, float right)
{
    if (!record) return;
    memset(record, 0, sizeof *record);
    record->left = left;
    record->right = right;
}

void toast_layout_place(ToastLayout *record, int anchor, float w, float h, float margin,
                        float *out_x, float *out_y)
{
    float x = 0, y = 0;
    if (record && anchor >= TOAST_TOP_LEFT && anchor <= TOAST_BOTTOM_RIGHT) {
        const float d = record->left + margin, r = record->right - margin;
        const int column = anchor % 3;
        // The max keeps a box wider than the band at the left margin, so it runs over on the
        // right.
        x = column == 0 ? d : column == 1 ? std::max(d, (d + r - w) / 2) : std::max(d, r - w);
        const float s = record->stack[anchor];
        record->stack[anchor] = s + h + STACK_GAP;
        // Bottom corners grow upwards: with margin 0.02 and height 0.05 the first box is at 0.93,
        // the next at 0.87.
        y = anchor < TOAST_BOTTOM_LEFT ? margin + s : 1.0f - margin - s - h;
    }
    if (out_x) *out_x = x;
    if (out_y) *out_y = y;
}

void toast_menu_inset(float left, float *out_edge, float *out_left)
{
    float edge = 0.0f;
    if (menu_is_open()) {
        MenuLayout m;
        menu_layout(&m);
        edge = m.x1;
    }
    if (out_edge) *out_edge = edge;
    if (out_left) *out_left = std::max(edge, left);
}

void toast_post_demo(int count)
{
    const int n = std::min(count, (int)TOAST_SLOTS);
    for (int i = 0; i < n; i++) {
        char source[TOAST_SOURCE_BYTES];
        // A source per line, since one source's budget of 4 would drop the later lines.
        snprintf(source, sizeof source, "demo%d", i);
        toast_post(source, nullptr, DEMO_DURATION_MS, "SAMPLE NOTIFICATION %d", i + 1);
    }
}
