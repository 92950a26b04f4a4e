// core/native/native_scene_ring.cpp: the 48-slot scene ring, the pending scene id and the slot
// the ring render presents.
#include "core/native/native_scene_ring.h"
#include "core/host/base/log.h"
#include "core/native/native_mod_services.h"
#include "core/native/native_occlusion.h"
#include "core/native/native_scene.h"
#include "core/native/native_settings.h"
#include "core/native/native_ui_services.h"
#include "core/runtime/vbl.h"
#include <cstdlib>
#include <cstring>
#include <mutex>

// Hands finished scenes from the simulation thread to the present thread through a fixed array of
// slots. Publishing picks a free slot under the lock, fills it with the lock released, then takes
// the lock again to number it and mark it published. The present thread picks a slot by target
// time, selects it so that the passes read it through a view of pointers, and finishes it. A shown
// slot then waits for the release call before it can be filled again. The pending scene id, set
// before publication, becomes the stamp of the next slot.
static const char TAG[] = "scene-ring";

// Publish moves a slot from free to published, pick to presenting, finish to presented or straight
// back to free, and release from presented to free. Pick and drop also free published slots that
// were never shown. Free is 0, so a zero-initialised ring starts with every slot free.
enum SlotState { SLOT_FREE = 0, SLOT_PUBLISHED = 1, SLOT_PRESENTING = 2, SLOT_PRESENTED = 3 };
enum : uint32_t { TRIS_FIRST_CAPACITY = 4096, OVERLAY_FIRST_CAPACITY = 256 };

struct SceneRingSlot {
    SceneTri *tris; // owned, kept between uses, never shrunk
    uint32_t capacity, count;
    uint32_t back_color, color_word, freeze_word;
    int hud_inline, actor_front, scene_intermediate;
    int32_t frame;
    uint32_t stamp;
    uint32_t drawenv_clear;
    int32_t layout[8];
    Native2dVertex *overlay; // owned, kept between uses
    uint32_t overlay_capacity, overlay_count;
    uint8_t shadow_decal[NATIVE_SHADOW_DECAL_BYTES];
    int shadow_decal_valid;
    uint8_t aux[NATIVE_AUX_MAX * NATIVE_AUX_RECORD_BYTES];
    int32_t aux_count;
    float aux_value;
    float camera[NATIVE_CAMERA_FLOATS];
    int camera_valid;
    int32_t mod_frame, mod_tick;
    float mod_alpha;
    NativeWalkRecord walk;
    alignas(16) uint8_t materials[NATIVE_MATERIAL_SNAPSHOT_BYTES]; // the mods' material snapshot
    // Written under the ring lock:
    uint32_t seq;
    int64_t target_ns;
    double alpha;
    int interpolated, intermediate;
    int state;
    // Has a meaning only in the presented state; release compares it with the current frame.
    uint64_t present_frame;
};

// The slots' states, the counters, the last index and the sequence are guarded by lock. A free
// slot is filled by the simulation thread with the lock released: no other thread touches a
// free slot, and its state change to published (under the lock) hands it over.
struct SceneRing {
    SceneRingSlot slots[SCENE_RING_SLOTS];
    int last;          // the slot published last; -1 before the first
    uint32_t next_seq; // 0 is read as 1 (a zero-initialised ring starts at 1)
    // 0 means no scene is marked. A marked id has bit 31 set, so it can never be 0.
    uint32_t pending_id;
    uint32_t published, presented, superseded, refused;
};
static SceneRing s_ring = {{}, -1, 1, 0, 0, 0, 0, 0};
// Constant-initialised: the simulation thread's publish and the present thread's pick may each
// come first.
static std::mutex s_lock;

// The slot the ring render presents and its view (display-owner thread).
struct RingSelection {
    int index; // -1: none
    NativePresentedSlot view;
};
static RingSelection s_sel = {-1, {}};

void native_mark_scene_id(void)
{
    std::lock_guard<std::mutex> hold(s_lock);
    // With next_seq 5 the id is 0x80000005. The sequence number is not used up here: publish takes
    // it, so marking twice before a publish gives the same id.
    s_ring.pending_id = s_ring.next_seq | 0x80000000u;
}

uint32_t native_scene_id(void)
{
    std::lock_guard<std::mutex> hold(s_lock);
    return s_ring.pending_id ? s_ring.pending_id : tindrel_frame;
}

void native_scene_id_clear(void)
{
    std::lock_guard<std::mutex> hold(s_lock);
    s_ring.pending_id = 0;
}

// Doubles from the current capacity: an empty slot that needs 10000 triangles goes 4096, 8192,
// 16384. Returns 0 when memory runs out.
static int grow_tris(SceneRingSlot &s, uint32_t need)
{
    if (need <= s.capacity) return 1;
    uint32_t cap = s.capacity ? s.capacity : TRIS_FIRST_CAPACITY;
    while (cap < need) cap *= 2;
    // The result goes to a temporary first, so a failed realloc leaves the old array and its
    // capacity valid for a later, smaller scene.
    SceneTri *p = (SceneTri *)realloc(s.tris, (size_t)cap * sizeof(SceneTri));
    if (!p) return 0;
    s.tris = p;
    s.capacity = cap;
    return 1;
}

// Unlike the triangles, the overlay grows to the exact count with a floor of 256 vertices, and a
// failed growth does not stop the publish.
static void copy_overlay(SceneRingSlot &s)
{
    int n = 0;
    const Native2dVertex *v = native_mod_overlay_tris(&n);
    const uint32_t count = n > 0 && v ? (uint32_t)n : 0;
    if (count > s.overlay_capacity || !s.overlay) {
        const uint32_t cap = count > OVERLAY_FIRST_CAPACITY ? count : OVERLAY_FIRST_CAPACITY;
        Native2dVertex *p = (Native2dVertex *)realloc(s.overlay, (size_t)cap * sizeof *p);
        if (p) {
            s.overlay = p;
            s.overlay_capacity = cap;
        }
    }
    // After a failed growth the old buffer is too small for count, so this scene goes out without
    // an overlay.
    s.overlay_count = count <= s.overlay_capacity ? count : 0;
    if (s.overlay_count) memcpy(s.overlay, v, (size_t)s.overlay_count * sizeof *v);
}

// The chosen slot stays marked free while it is being filled, so only one thread may publish at a
// time: a second caller could choose the same slot.
int native_scene_ring_publish(int64_t target_ns, int intermediate, double alpha,
                              int interpolated)
{
    int index = -1;
    uint32_t pending = 0;
    {
        std::lock_guard<std::mutex> hold(s_lock);
        // The search starts behind the slot published last and wraps: last 47 starts at 0, and so
        // does the initial -1.
        for (int i = 0; i < SCENE_RING_SLOTS && index < 0; i++) {
            const int k = (s_ring.last + 1 + i) % SCENE_RING_SLOTS;
            if (s_ring.slots[k].state == SLOT_FREE) index = k;
        }
        if (index < 0) {
            s_ring.refused++;
            // Cleared directly because the lock is held here; native_scene_id_clear would lock the
            // same non-recursive mutex again.
            s_ring.pending_id = 0;
            return -1;
        }
        pending = s_ring.pending_id;
    }
    SceneRingSlot &s = s_ring.slots[index];
    SceneWords w;
    native_scene_words(&w);
    const uint32_t n = w.count > 0 ? (uint32_t)w.count : 0;
    // The lock is already released here, so the failure path may call native_scene_id_clear. The
    // slot was never marked, so it simply remains free.
    if (!grow_tris(s, n)) {
        native_scene_id_clear();
        tindrel_logf(TD_LOG_WARN, TAG, "slot %d cannot hold %u triangle(s): scene not published",
                     index, n);
        return -1;
    }
    // An empty scene may meet a slot whose array was never allocated; the test keeps memcpy away
    // from a null pointer.
    if (n) memcpy(s.tris, native_scene_tris(), (size_t)n * sizeof(SceneTri));
    s.count = n;
    s.back_color = w.back_color;
    s.color_word = w.color_word;
    s.freeze_word = w.freeze_word;
    s.hud_inline = w.hud_inline;
    s.actor_front = w.actor_front;
    s.scene_intermediate = w.intermediate;
    s.frame = w.frame;
    s.stamp = pending ? pending : (uint32_t)w.frame;
    s.drawenv_clear = w.drawenv_clear;
    native_live_layout(s.layout);
    copy_overlay(s);
    const uint8_t *decal = native_shadow_decal_params();
    // Without a decal the old bytes stay in the slot; the flag makes select hand out null instead
    // of them.
    s.shadow_decal_valid = decal != nullptr;
    if (decal) memcpy(s.shadow_decal, decal, sizeof s.shadow_decal);
    int aux_count = 0;
    const uint8_t *aux = native_aux_records(&aux_count, &s.aux_value);
    // A null pointer or a count of 0 or less stores no records, and a count above NATIVE_AUX_MAX
    // is cut to the size of the slot's array.
    s.aux_count = aux && aux_count > 0 ? (aux_count < NATIVE_AUX_MAX ? aux_count : NATIVE_AUX_MAX) : 0;
    if (s.aux_count) memcpy(s.aux, aux, (size_t)s.aux_count * NATIVE_AUX_RECORD_BYTES);
    s.camera_valid = native_scene_camera(s.camera);
    native_mod_services()->mod_present_info(&s.mod_frame, &s.mod_alpha, &s.mod_tick);
    native_ui_services()->glitch_mark_latest_walk(&s.walk);
    native_mod_services()->material_snapshot_capture(s.materials);
    // Held to the end of the function. Releasing it also makes the unlocked writes above visible
    // to the thread that next takes the lock and finds the slot published.
    std::lock_guard<std::mutex> hold(s_lock);
    s.seq = s_ring.next_seq ? s_ring.next_seq : 1;
    // The sequence skips 0 when it wraps: 0xFFFFFFFF is followed by 1.
    s_ring.next_seq = s.seq + 1 ? s.seq + 1 : 1;
    s.target_ns = target_ns;
    s.alpha = alpha;
    s.interpolated = interpolated;
    s.intermediate = intermediate;
    s.present_frame = 0;
    s_ring.pending_id = 0;
    s.state = SLOT_PUBLISHED;
    s_ring.published++;
    s_ring.last = index;
    return index;
}

// The result is a snapshot that may be out of date once the lock is released. For the publishing
// thread a free count can only have grown since, as no other thread fills slots.
static int count_where(int (*keep)(int state))
{
    std::lock_guard<std::mutex> hold(s_lock);
    int n = 0;
    for (const SceneRingSlot &s : s_ring.slots) n += keep(s.state);
    return n;
}
static int in_use(int state) { return state != SLOT_FREE; }
static int waiting(int state) { return state == SLOT_PUBLISHED; }

int native_scene_ring_free(void) { return SCENE_RING_SLOTS - count_where(in_use); }
int native_scene_ring_published(void) { return count_where(waiting); }
int native_scene_ring_used(void) { return count_where(in_use); }

int64_t native_scene_ring_oldest(void)
{
    std::lock_guard<std::mutex> hold(s_lock);
    int64_t oldest = 0;
    // Lets the first published slot set the result. Starting from 0 alone, targets of 900 and 700
    // would give 0 instead of 700.
    int any = 0;
    for (const SceneRingSlot &s : s_ring.slots) {
        if (s.state != SLOT_PUBLISHED) continue;
        if (!any || s.target_ns < oldest) oldest = s.target_ns;
        any = 1;
    }
    return oldest;
}

// Subtracts as unsigned, because the signed difference of two far-apart times can overflow:
// INT64_MAX and INT64_MIN give 2^64 - 1.
static uint64_t distance(int64_t a, int64_t b)
{
    return a > b ? (uint64_t)a - (uint64_t)b : (uint64_t)b - (uint64_t)a;
}

// First finds the nearest target time, then frees by sequence number, not by time. With targets
// 100, 200 and 300 published in that order, a request for 210 picks the 200 slot, frees the 100
// slot and leaves the 300 slot waiting.
int native_scene_ring_pick(int64_t target_ns)
{
    std::lock_guard<std::mutex> hold(s_lock);
    int best = -1;
    uint64_t best_d = 0;
    for (int i = 0; i < SCENE_RING_SLOTS; i++) {
        const SceneRingSlot &s = s_ring.slots[i];
        if (s.state != SLOT_PUBLISHED) continue;
        const uint64_t d = distance(s.target_ns, target_ns);
        if (best < 0 || d < best_d) {
            best = i;
            best_d = d;
        }
    }
    if (best < 0) return -1;
    const uint32_t seq = s_ring.slots[best].seq;
    for (int i = 0; i < SCENE_RING_SLOTS; i++) {
        SceneRingSlot &s = s_ring.slots[i];
        // The signed difference keeps the order across a wrap: 0xFFFFFFFF against 2 gives -3 and
        // counts as older. It holds while the compared numbers lie less than 2^31 apart.
        if (i == best || s.state != SLOT_PUBLISHED || (int32_t)(s.seq - seq) >= 0) continue;
        s.state = SLOT_FREE;
        s_ring.superseded++;
    }
    s_ring.slots[best].state = SLOT_PRESENTING;
    return best;
}

// The state is not checked, so a slot that has been freed still reports the values of its last
// publication.
void native_scene_ring_slot_info(int index, int64_t *target_ns, double *alpha,
                                 int *interpolated, int *intermediate)
{
    if (index < 0 || index >= SCENE_RING_SLOTS) return;
    std::lock_guard<std::mutex> hold(s_lock);
    const SceneRingSlot &s = s_ring.slots[index];
    if (target_ns) *target_ns = s.target_ns;
    if (alpha) *alpha = s.alpha;
    if (interpolated) *interpolated = s.interpolated;
    if (intermediate) *intermediate = s.intermediate;
}

// Slots being presented or already presented are left alone, as the GPU may still read them.
void native_scene_ring_drop_published(void)
{
    std::lock_guard<std::mutex> hold(s_lock);
    for (SceneRingSlot &s : s_ring.slots) {
        if (s.state != SLOT_PUBLISHED) continue;
        s.state = SLOT_FREE;
        s_ring.superseded++;
    }
}

void native_scene_ring_release(uint64_t current_frame)
{
    std::lock_guard<std::mutex> hold(s_lock);
    // A slot shown in frame 10 is freed when current_frame reaches 12.
    for (SceneRingSlot &s : s_ring.slots)
        if (s.state == SLOT_PRESENTED && s.present_frame + 2 <= current_frame) s.state = SLOT_FREE;
}

int native_scene_ring_holds(uint32_t stamp)
{
    std::lock_guard<std::mutex> hold(s_lock);
    // The state is tested first: publish writes a free slot's stamp without the lock, so it must
    // not be read here.
    for (const SceneRingSlot &s : s_ring.slots)
        if (s.state != SLOT_FREE && s.stamp == stamp) return 1;
    return 0;
}

void native_scene_ring_counters(SceneRingCounters *out)
{
    std::lock_guard<std::mutex> hold(s_lock);
    *out = {s_ring.published, s_ring.presented, s_ring.superseded, s_ring.refused};
}

void native_scene_ring_report(void)
{
    SceneRingCounters c;
    native_scene_ring_counters(&c);
    if (!c.published) return;
    tindrel_logf(TD_LOG_INFO, TAG,
                 "%u scene(s) published, %u presented, %u superseded unpresented, %u refused "
                 "(ring full)",
                 c.published, c.presented, c.superseded, c.refused);
}

int native_scene_ring_select(int index)
{
    // Cleared before any check, so a refused index leaves no slot selected rather than the
    // previous one.
    s_sel.index = -1;
    if (index < 0 || index >= SCENE_RING_SLOTS) return 0;
    {
        std::lock_guard<std::mutex> hold(s_lock);
        if (s_ring.slots[index].state != SLOT_PRESENTING) return 0;
    }
    // A presenting slot is this thread's until its render ends.
    const SceneRingSlot &s = s_ring.slots[index];
    // The view points into the slot's own arrays and copies only the scalars and the layout, so it
    // must not be used once the slot can be filled again.
    NativePresentedSlot &v = s_sel.view;
    v.tris = s.tris;
    v.count = (int32_t)s.count;
    v.back_color = s.back_color;
    v.color_word = s.color_word;
    v.freeze_word = s.freeze_word;
    v.drawenv_clear = s.drawenv_clear;
    v.hud_inline = s.hud_inline;
    v.actor_front = s.actor_front;
    v.frame = s.frame;
    v.stamp = s.stamp;
    v.intermediate = s.intermediate;
    v.interpolated = s.interpolated;
    v.alpha = s.alpha;
    v.target_ns = s.target_ns;
    memcpy(v.layout, s.layout, sizeof v.layout);
    v.shadow_decal = s.shadow_decal_valid ? s.shadow_decal : nullptr;
    v.aux = s.aux;
    v.aux_count = s.aux_count;
    v.aux_value = s.aux_value;
    v.camera = s.camera_valid ? s.camera : nullptr;
    v.mod_overlay = s.overlay;
    v.mod_overlay_count = (int32_t)s.overlay_count;
    v.mod_frame = s.mod_frame;
    v.mod_tick = s.mod_tick;
    v.mod_alpha = s.mod_alpha;
    v.walk = &s.walk;
    v.materials = s.materials;
    s_sel.index = index;
    return 1;
}

const NativePresentedSlot *native_ring_presented_slot(void)
{
    return s_sel.index >= 0 ? &s_sel.view : nullptr;
}

void native_scene_ring_finish(int index, int shown, uint64_t present_frame)
{
    if (index < 0 || index >= SCENE_RING_SLOTS) return;
    std::lock_guard<std::mutex> hold(s_lock);
    SceneRingSlot &s = s_ring.slots[index];
    // A repeated finish, or one for a slot that was not picked, changes neither state nor
    // counters. The selection is not touched here; selecting -1 ends it.
    if (s.state != SLOT_PRESENTING) return;
    if (shown) {
        s_ring.presented++;
        s.state = SLOT_PRESENTED;
        s.present_frame = present_frame;
    } else {
        s.state = SLOT_FREE;
    }
}

uint32_t native_scene_ring_capacity(int index)
{
    return index >= 0 && index < SCENE_RING_SLOTS ? s_ring.slots[index].capacity : 0;
}

void native_scene_ring_reset_for_tests(void)
{
    std::lock_guard<std::mutex> hold(s_lock);
    for (SceneRingSlot &s : s_ring.slots) {
        free(s.tris);
        free(s.overlay);
        // The arrays are freed first, since this assignment overwrites the only pointers to them.
        s = SceneRingSlot{};
    }
    s_ring.last = -1;
    s_ring.next_seq = 1;
    s_ring.pending_id = 0;
    s_ring.published = s_ring.presented = s_ring.superseded = s_ring.refused = 0;
    s_sel.index = -1;
}
