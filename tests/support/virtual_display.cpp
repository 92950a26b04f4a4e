// tests/support/virtual_display.cpp: the virtual native display.
#include "tests/support/virtual_display.h"
#include "core/host/app/interp_ops.h"
#include "core/host/app/native_display.h"
#include "core/host/app/present_thread.h"
#include "core/rhi/rhi_vulkan.h"
#include "core/host/base/pacer.h"
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <random>

// Plays the display behind the NativeDisplayOps table, with drawn costs and computed vblanks in
// place of a GPU. A published frame takes a FREE slot of the ring, pick marks it PRESENTING, and
// its render frees the slot again. A submit or checked render then books a vblank as a
// VirtualFlip, which present_wait reports later. The state sits in one Vd, which vd_install must
// create before other calls use it; its mutex is released while a cost is spent.
enum { RING = 48 };
enum SlotState { FREE, PUBLISHED, PRESENTING };

// seq is the order of publishing and decides which frames a pick supersedes. alpha, interp and
// value are only stored for slot_info to hand back.
struct Slot {
    SlotState state;
    uint64_t seq;
    int64_t target;
    double alpha;
    int interp, value;
};

struct Vd {
    std::mutex mu;
    std::condition_variable cv;
    VirtualDisplayConfig cfg;
    std::mt19937_64 rng;
    Slot ring[RING];
    uint64_t seq;
    int64_t *thread_clock;    // harness mode when set
    // 1 stands for the present thread: claim records it so, and only this actor runs on
    // thread_clock.
    int actor;
    uint64_t generation;
    int refuse_submits, hold, waiting, interp;
    // Carries a frame's target from render_staged to the submit of the same stage, since the slot
    // is already free by then.
    int64_t stage_target[8];
    int64_t last_vblank;      // the last vblank given an image
    // next_id is the last id given to a flip, waited_id the last one present_wait passed, and
    // id_floor is taken off the ids it reports.
    uint64_t next_id, waited_id, id_floor;
    std::vector<VirtualFlip> flips;
    std::vector<VirtualPublish> published;
    std::vector<VirtualCapture> captures;
    VirtualDisplayCounts n;
    void (*on_publish)(void);
};
static Vd *s_vd;

static int64_t now_of_actor(void)
{
    if (s_vd->thread_clock && s_vd->actor == 1) return *s_vd->thread_clock;
    return pacer_now_ns();
}

static void advance_to(int64_t t)
{
    if (s_vd->thread_clock && s_vd->actor == 1) {
        // The clock only moves forward; a time already past leaves it alone.
        if (t > *s_vd->thread_clock) *s_vd->thread_clock = t;
        return;
    }
    pacer_sleep_until(t);
}

static int64_t draw(int64_t lo, int64_t hi)
{
    // Both ends can be drawn: 2 to 5 takes the remainder by 4 and gives 2, 3, 4 or 5. An empty or
    // single-value range uses no random number, so a fixed cost does not shift the later draws.
    if (hi <= lo) return lo;
    return lo + (int64_t)(s_vd->rng() % (uint64_t)(hi - lo + 1));
}

// Spends a cost drawn under the lock, on the caller's clock without it.
static void spend(std::unique_lock<std::mutex> &lk, int64_t lo, int64_t hi)
{
    // The generator is shared, hence the draw under the lock. Other threads may publish or change
    // the state during the wait, so a caller must read afterwards whatever it needs to be current.
    const int64_t c = draw(lo, hi);
    lk.unlock();
    if (c > 0) advance_to(now_of_actor() + c);
    lk.lock();
}

double vd_period_ns(void) { return 1e9 / s_vd->cfg.refresh_hz; }

// FIFO: the first vblank after t that no earlier image holds.
static int64_t flip_image(int64_t t, int64_t target)
{
    const double V = vd_period_ns();
    // With a 20 ms period and origin 0, t = 45 ms gives vblank 3 at 60 ms; if an earlier image
    // holds 3, this one gets 4 at 80 ms. The caller holds the mutex.
    int64_t k = (int64_t)floor((double)(t - s_vd->cfg.origin_ns) / V) + 1;
    if (k <= s_vd->last_vblank) k = s_vd->last_vblank + 1;
    s_vd->last_vblank = k;
    // Multiplying from the origin keeps rounding from adding up over many vblanks.
    const int64_t at = s_vd->cfg.origin_ns + llround((double)k * V);
    const uint64_t id = ++s_vd->next_id;
    s_vd->flips.push_back(VirtualFlip{k, at, target, id});
    return at;
}

static int owns(void) { return s_vd->cfg.owns_display; }
static void scene_hook(CPUState *)
{
    std::unique_lock<std::mutex> lk(s_vd->mu);
    s_vd->n.hook_calls++;
    spend(lk, s_vd->cfg.scene_min_ns, s_vd->cfg.scene_max_ns);
}
static NativePresentHook hook(void) { return s_vd->cfg.hook ? scene_hook : nullptr; }
static void none(void) {}
static void signature(int)
{
    std::lock_guard<std::mutex> g(s_vd->mu);
    s_vd->n.signatures++;
}
static void render_live(int64_t)
{
    std::unique_lock<std::mutex> lk(s_vd->mu);
    s_vd->n.live_renders++;
    s_vd->n.live_renders_in_guest += rhi_audit_flag.load() != 0;
    spend(lk, s_vd->cfg.render_min_ns, s_vd->cfg.render_max_ns);
    // A live render has no slot, so its flip is recorded with target 0.
    flip_image(now_of_actor(), 0);
}

static int publish(int64_t target, int value, double alpha, int interp)
{
    std::unique_lock<std::mutex> lk(s_vd->mu);
    // Counted before a slot is taken, so the first publish into an empty ring records 48.
    int free_before = 0;
    for (const Slot &s : s_vd->ring) free_before += s.state == FREE;
    for (int i = 0; i < RING; i++) {
        if (s_vd->ring[i].state != FREE) continue;
        s_vd->ring[i] = Slot{PUBLISHED, ++s_vd->seq, target, alpha, interp, value};
        s_vd->n.published++;
        s_vd->published.push_back(VirtualPublish{target, now_of_actor(), value, free_before});
        // The callback runs after the unlock because the mutex is not recursive: one that calls
        // vd_counts, for example, would otherwise deadlock.
        void (*fn)(void) = s_vd->on_publish;
        lk.unlock();
        if (fn) fn();
        return i;
    }
    s_vd->n.refused++;
    return -1;
}
static int ring_free(void)
{
    std::lock_guard<std::mutex> g(s_vd->mu);
    int f = 0;
    for (const Slot &s : s_vd->ring) f += s.state == FREE;
    return f;
}
static int64_t oldest(void)
{
    std::lock_guard<std::mutex> g(s_vd->mu);
    // 0 means no published frame and also marks that none has been found yet.
    int64_t o = 0;
    for (const Slot &s : s_vd->ring)
        if (s.state == PUBLISHED && (!o || s.target < o)) o = s.target;
    return o;
}
static int pick(int64_t target)
{
    std::lock_guard<std::mutex> g(s_vd->mu);
    // Without consumption frames stay published, so the ring fills up and further publishes are
    // refused unless drop_published empties it.
    if (!s_vd->cfg.consume) return -1;
    int best = -1;
    for (int i = 0; i < RING; i++) {
        if (s_vd->ring[i].state != PUBLISHED) continue;
        if (best < 0 || llabs(s_vd->ring[i].target - target) < llabs(s_vd->ring[best].target - target))
            best = i;
    }
    if (best < 0) return -1;
    // Only frames published before the chosen one go. With targets 100, 200 and 300 published in
    // that order, pick(210) takes 200, frees 100 and leaves 300 for later.
    for (Slot &s : s_vd->ring)
        if (s.state == PUBLISHED && s.seq < s_vd->ring[best].seq) {
            s.state = FREE;
            s_vd->n.superseded++;
        }
    s_vd->ring[best].state = PRESENTING;
    return best;
}
static void slot_info(int slot, int64_t *t, double *a, int *i, int *v)
{
    // An unknown slot leaves the outputs untouched, and a null output is skipped.
    if (slot < 0 || slot >= RING) return;
    std::lock_guard<std::mutex> g(s_vd->mu);
    const Slot &s = s_vd->ring[slot];
    if (t) *t = s.target;
    if (a) *a = s.alpha;
    if (i) *i = s.interp;
    if (v) *v = s.value;
}
static void drop_published(void)
{
    std::lock_guard<std::mutex> g(s_vd->mu);
    // A PRESENTING slot is left alone: it belongs to the render that claimed it, which frees it.
    for (Slot &s : s_vd->ring)
        if (s.state == PUBLISHED) {
            s.state = FREE;
            s_vd->n.superseded++;
        }
}

// A render of a claimed slot: held while the test holds renders.
static int64_t render_slot(std::unique_lock<std::mutex> &lk, int slot)
{
    // Set before the wait so a test can see through vd_render_waiting that a render has arrived.
    // The wait gives up the mutex, which lets vd_hold_renders(0) get in and wake it.
    s_vd->waiting = 1;
    s_vd->cv.notify_all();
    s_vd->cv.wait(lk, [] { return !s_vd->hold; });
    s_vd->waiting = 0;
    spend(lk, s_vd->cfg.render_min_ns, s_vd->cfg.render_max_ns);
    // Read before the slot is freed: once the caller spends its submit cost the lock is open, and
    // a publish may overwrite the slot.
    const int64_t target = s_vd->ring[slot].target;
    s_vd->ring[slot].state = FREE;
    s_vd->n.presented++;
    return target;
}
static int render_checked(int slot, int64_t)
{
    if (slot < 0 || slot >= RING) return 0;
    std::unique_lock<std::mutex> lk(s_vd->mu);
    const int64_t target = render_slot(lk, slot);
    spend(lk, s_vd->cfg.submit_min_ns, s_vd->cfg.submit_max_ns);
    flip_image(now_of_actor(), target);
    return 1;
}
static int render_staged(int slot, int stage, int64_t)
{
    if (slot < 0 || slot >= RING || stage < 0 || stage >= 8) return 0;
    std::unique_lock<std::mutex> lk(s_vd->mu);
    // No flip yet: the staged path books it in submit, while render_checked does both in one call.
    s_vd->stage_target[stage] = render_slot(lk, slot);
    return 1;
}
static int acquire(void) { return 1; }
static int submit(int stage)
{
    std::unique_lock<std::mutex> lk(s_vd->mu);
    spend(lk, s_vd->cfg.submit_min_ns, s_vd->cfg.submit_max_ns);
    // A refused submit has still cost its time but books no flip. The stage keeps its target, so a
    // retry carries the same one.
    if (s_vd->refuse_submits > 0) {
        s_vd->refuse_submits--;
        s_vd->n.refused_submits++;
        return 0;
    }
    s_vd->n.submits++;
    flip_image(now_of_actor(), stage >= 0 && stage < 8 ? s_vd->stage_target[stage] : 0);
    return 1;
}
static int release(void)
{
    std::lock_guard<std::mutex> g(s_vd->mu);
    s_vd->n.releases++;
    return 1;
}
static int stage_count(void) { return s_vd->cfg.stages; }
static void claim(void)
{
    std::lock_guard<std::mutex> g(s_vd->mu);
    s_vd->n.claims++;
    // Describes the latest claim only, as each one overwrites it.
    s_vd->n.claimed_by_thread = s_vd->actor == 1;
}
static uint64_t generation(void)
{
    std::lock_guard<std::mutex> g(s_vd->mu);
    return s_vd->generation;
}
static double refresh(void) { return s_vd->cfg.refresh_hz; }
static int is_vsync(void) { return s_vd->cfg.vsync; }
static int present_wait(int64_t timeout, uint64_t *id, int64_t *waited)
{
    std::unique_lock<std::mutex> lk(s_vd->mu);
    // The result is 1 for a completed flip, 0 for a time-out, and -1 when waiting is off or no
    // flip is left ahead.
    if (!s_vd->cfg.present_wait) return -1;
    const int64_t now = now_of_actor();
    if (s_vd->cfg.wait_times_out) {
        lk.unlock();
        advance_to(now + timeout);
        return 0;
    }
    // Ids whose flips already happened are passed over (eight in a row: a time-out); the
    // first one still ahead is waited for, so a completion carries its flip's time.
    int completed = 0;
    for (const VirtualFlip &f : s_vd->flips) {
        if (f.id <= s_vd->waited_id) continue;
        // A flip less than 20 microseconds ahead also counts as having happened. Ids passed here
        // stay passed, so after a time-out at eight the next call goes on with the ninth.
        if (f.time_ns - now < 20000) {
            s_vd->waited_id = f.id;
            if (++completed == 8) return 0;
            continue;
        }
        // waited_id stays as it is, so the next call waits for this same flip again.
        if (f.time_ns - now > timeout) {
            lk.unlock();
            advance_to(now + timeout);
            return 0;
        }
        s_vd->waited_id = f.id;
        if (id) *id = f.id - s_vd->id_floor;
        if (waited) *waited = f.time_ns - now;
        lk.unlock();
        advance_to(f.time_ns);
        return 1;
    }
    return -1;
}

static int outstanding(void)
{
    std::lock_guard<std::mutex> g(s_vd->mu);
    // Flips booked but not yet passed by present_wait: with next_id 5 and waited_id 3 the answer
    // is 2.
    return (int)(s_vd->next_id - s_vd->waited_id);
}
static int interp_enabled(void) { return s_vd->interp; }
// A capture records its label; it reads the render target, so the present thread must be
// paused.
static int frame_png(const char *, const char *label, int32_t *w, int32_t *h)
{
    // Asked before the lock is taken, so present_thread_enabled does not run with the mutex held.
    const int thread_on = present_thread_enabled();
    std::lock_guard<std::mutex> g(s_vd->mu);
    s_vd->captures.push_back(VirtualCapture{label ? label : "", thread_on, s_vd->n.tercache_ticks});
    if (w) *w = 320;
    if (h) *h = 240;
    return 0;
}
static void set_fixed_now(int64_t) {}
static int64_t latest_capture(void) { return 0; }
static void target_screenshots(uint32_t) {}
static int capture_shot(const char *) { return 1; }
// Counted, and each capture notes how many came before it.
static void tercache_tick(void)
{
    std::lock_guard<std::mutex> g(s_vd->mu);
    s_vd->n.tercache_ticks++;
}

// The entries are matched by position, and many share a signature, so a swapped pair would still
// compile; keep them in the order of NativeDisplayOps.
static const NativeDisplayOps VIRTUAL = {
    "virtual",      owns,          hook,          none,         none,           none,
    none,           signature,     none,          render_live,  publish,        ring_free,
    oldest,         pick,          slot_info,     drop_published, none,         render_checked,
    render_staged,  acquire,       submit,        release,      stage_count,    claim,
    generation,     refresh,       is_vsync,      present_wait, outstanding,    frame_png,
    target_screenshots, tercache_tick, capture_shot, none,
};

// The interpolation capture beside it: only whether it is on, as the configuration says.
static int interp_init(void) { return 0; }
static void interp_flag(int) {}
static void interp_step(int, int64_t) {}
static void interp_none(void) {}
static void interp_tick(uint32_t, int64_t) {}
static int interp_pair(void) { return 0; }
static void interp_counts(uint64_t *captured, uint64_t *held) { *captured = *held = 0; }
// Positional like the table above; latest_capture fills two entries and answers 0 in both.
static const InterpCaptureOps VIRTUAL_INTERP = {
    "virtual",   interp_init,   interp_flag,   interp_step,    interp_none,    interp_tick,
    interp_none, interp_none,   set_fixed_now, latest_capture, interp_enabled, interp_pair,
    latest_capture, interp_counts,
};

void vd_install(const VirtualDisplayConfig &cfg)
{
    delete s_vd;
    // The parentheses zero the plain members, which makes every ring slot FREE and the counters
    // and flags 0. The earlier state is deleted without a lock, so no thread may be inside an
    // operation here.
    s_vd = new Vd();
    s_vd->cfg = cfg;
    // The same seed and the same order of calls give the same costs.
    s_vd->rng.seed(cfg.seed);
    s_vd->interp = cfg.interp;
    // Vblank 0 would count as taken if this started at 0.
    s_vd->last_vblank = -1;
    native_display_set_ops(&VIRTUAL);
    interp_ops_set(&VIRTUAL_INTERP);
}

void vd_uninstall(void)
{
    // The tables are withdrawn before the state goes, since their functions use s_vd unchecked;
    // threads that call them must have finished by now.
    native_display_set_ops(nullptr);
    interp_ops_set(nullptr);
    delete s_vd;
    s_vd = nullptr;
}

// Only the pointer is kept, so the caller's clock must outlive its use; null returns the actor to
// the pacer's time.
void vd_set_virtual_actors(int64_t *thread_clock) { s_vd->thread_clock = thread_clock; }
void vd_set_actor(int actor) { s_vd->actor = actor; }

void vd_recreate_swapchain(void)
{
    std::lock_guard<std::mutex> g(s_vd->mu);
    // Only the number changes; published frames and booked flips stay.
    s_vd->generation++;
}
void vd_refuse_submits(int n)
{
    std::lock_guard<std::mutex> g(s_vd->mu);
    // Replaces what is left of an earlier count instead of adding to it.
    s_vd->refuse_submits = n;
}
void vd_hold_renders(int on)
{
    std::lock_guard<std::mutex> g(s_vd->mu);
    s_vd->hold = on;
    s_vd->cv.notify_all();
}
int vd_render_waiting(void)
{
    std::lock_guard<std::mutex> g(s_vd->mu);
    return s_vd->waiting;
}
void vd_restart_ids(void)
{
    std::lock_guard<std::mutex> g(s_vd->mu);
    // After a restart at next_id 10, the flip with id 11 is reported by present_wait as 1. The ids
    // in vd_flips keep counting on.
    s_vd->id_floor = s_vd->next_id;
}
void vd_set_interp(int on) { s_vd->interp = on; }
void vd_on_publish(void (*fn)(void)) { s_vd->on_publish = fn; }

VirtualDisplayCounts vd_counts(void)
{
    std::lock_guard<std::mutex> g(s_vd->mu);
    // Returned by value under the lock, as are the lists below, so a test can look through its
    // copy while other threads go on.
    return s_vd->n;
}

std::vector<VirtualFlip> vd_flips(void)
{
    std::lock_guard<std::mutex> g(s_vd->mu);
    return s_vd->flips;
}

void vd_set_wait_times_out(int on)
{
    std::lock_guard<std::mutex> g(s_vd->mu);
    s_vd->cfg.wait_times_out = on;
}

std::vector<VirtualPublish> vd_publishes(void)
{
    std::lock_guard<std::mutex> g(s_vd->mu);
    return s_vd->published;
}

std::vector<VirtualCapture> vd_captures(void)
{
    std::lock_guard<std::mutex> g(s_vd->mu);
    return s_vd->captures;
}
