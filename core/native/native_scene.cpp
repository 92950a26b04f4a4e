// core/native/native_scene.cpp: the live scene, its history, the carry lists and the save slot;
// the stamp and word setters, the close and start of scenes, the frame-word latch, signatures
// and the triangle helpers. Fixed static arrays: appending never allocates.
#include "core/native/native_scene.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/host_flags.h"
#include "core/host/base/log.h"
#include "core/host/base/pace.h"
#include "core/native/native_helpers.h"
#include "core/native/native_scene_ring.h"
#include "core/native/native_settings.h"
#include "core/native/native_layout.h"
#include "core/native/native_mod_services.h"
#include "core/runtime/vbl.h"
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Collects the triangles of the scene being built and keeps what later steps need of it. Producers
// set stamp registers and scene words, then append; each append stamps the copy and may also put
// it on the 2D carry list. native_scene_begin_frame with a new number closes the old scene into a
// ring of past scenes and starts an empty one, while native_scene_reset_keep_ids empties it within
// the same frame. The state is in file statics without locks, so it belongs to the simulation
// thread; just the frame number is published to others.
static const char TAG[] = "native";

struct SceneBuffer {
    SceneTri tris[MAX_SCENE_TRIS];
    // Triangles held in tris, and those refused since the last close because the array was full.
    int32_t count, dropped;
    int32_t frame; // -1 before the first scene
    // Goes up with each new frame and each reset within a frame, so it tells apart the scenes that
    // share a frame number. Carried triangles record it.
    uint32_t epoch;
    // Stamp registers.
    uint32_t tag, face, prim, mode, seq, mark;
    // Adds to the environment switch and cannot turn that one off.
    int tag_split_force;
    // Triangles per tag group, indexed by the top four bits of the tag.
    uint32_t group_counts[16];
    // Scene words.
    uint32_t back_color, color_word, freeze_word, drawenv_clear;
    int hud_inline, actor_front, intermediate, capture_pass;
    // Frame words of the overlay interpolation.
    uint32_t latched_color, latched_freeze;
    int color_pending, freeze_pending;
    // The words of the latest latch and of the one before it, moved along by
    // native_scene_latch_frame_words.
    uint32_t frame_color, prev_frame_color, held_freeze, prev_held_freeze;
    int latch_hold;
    uint32_t family_keys[SCENE_FAMILY_KEYS_MAX];
    int family_key_count;
    float fov_tan;
    void (*canon_hook)(void);
    void (*close_hook)(int32_t frame);
    // Set while the hook runs, so a scene closed from inside the hook does not call it again.
    int close_hook_running;
    // A range of indices into tris, so it holds only while those triangles stay in place. Code
    // that moves, replaces or removes them must clear it.
    SceneKeptRun kept; // serial 0: none
};

struct SceneHistory {
    SceneTri tris[SCENE_HISTORY_SLOTS][MAX_SCENE_TRIS];
    SceneHistorySlotWords words[SCENE_HISTORY_SLOTS];
    // The slot written last. The next close writes the one after it, so -1 sends the first scene
    // to slot 0.
    int ring; // -1 before the first close
    int fill; // saturates at 4
};

// The two arrays run in parallel: epochs[i] is the epoch in which tris[i] was appended. The list
// outlives a scene and is normally emptied by native_scene_carry_take.
struct OverlayCarryList {
    SceneTri tris[OVERLAY_CARRY_MAX];
    uint32_t epochs[OVERLAY_CARRY_MAX];
    int count;
};

// Room for one scene: a second save replaces the first, and a restore uses it up.
struct SceneSave {
    SceneTri *tris; // grown with realloc, kept for the run
    int32_t capacity;
    int32_t count; // -1 = nothing saved
    uint32_t back_color, color_word, freeze_word;
    uint32_t group_counts[16];
    int hud_inline, actor_front;
    int32_t dropped;
};

// Three groups are read separately, each on first use, hence the three flags read, true_w_read and
// flags_read.
struct SceneSwitches { // read once
    int read;
    int tag_split, tag_tint;
    int true_w_read;
    int true_w;
    int capdbg, drop_blend_on, drop_blend, alpha_census, load_census, sig, pos_sig, bwfam;
    int flags_read;
};

struct SceneRun { // once-per-run warnings and run-wide census state
    int cap_warned;
    int peak;
    int alpha_closes;
    int alpha_max[4];
    int carry_overflow;
};

// Simulation thread only; zero plus scene_boot() is a fresh process.
static SceneBuffer s_scene;
static SceneHistory s_hist;
static OverlayCarryList s_carry;
static uint32_t s_carry_led; // the led frame (host_led_picture) whose first scene emptied s_carry
static SceneSave s_save;
static SceneSwitches s_sw;
static SceneRun s_run;
static int s_booted;

// The live frame number as other threads read it (the present thread's passes name their
// frame by it while the simulation thread begins the next scene).
static std::atomic<int32_t> s_frame_seen{-1};

// Zeroed statics are not the starting state: 0 is a valid frame number, ring slot and saved count,
// so those begin at -1. Entries that depend on these values call this first, and calls after the
// first do nothing.
static void scene_boot(void)
{
    if (s_booted) return;
    s_booted = 1;
    s_scene.frame = -1;
    s_scene.epoch = 1;
    s_hist.ring = -1;
    s_save.count = -1;
}

// Indexed by the category value, so this table and the next must follow the order of the enum.
static const char *const CAT_NAMES[SCENE_CAT_COUNT] = {
    "world", "actor",      "hud",         "player", "overlay",   "hudpanel", "hud3d",
    "cyclorama", "portalmask", "portalguard", "sky", "worldfill", "shadow", "actorfront"};
static const char *const CAT_UPPER[SCENE_CAT_COUNT] = {
    "WORLD",      "ACTOR",       "HUD",          "PLAYER", "OVERLAY",    "HUD_PANEL", "HUD3D",
    "PORTAL_CYC", "PORTAL_MASK", "PORTAL_GUARD", "SKY",    "WORLD_FILL", "SHADOW",    "ACTOR_FRONT"};

const char *native_scene_category_name(int category)
{
    return category >= 0 && category < SCENE_CAT_COUNT ? CAT_NAMES[category] : "?";
}
const char *native_scene_category_upper(int category)
{
    return category >= 0 && category < SCENE_CAT_COUNT ? CAT_UPPER[category] : "?";
}

// ---- switches ----

static void read_tag_switches(void)
{
    if (s_sw.read) return;
    s_sw.read = 1;
    s_sw.tag_split = env_switch_on(ENV_TAG_SPLIT);
    s_sw.tag_tint = env_switch_on(ENV_TAG_TINT);
}

static void read_flags(void)
{
    if (s_sw.flags_read) return;
    s_sw.flags_read = 1;
    s_sw.capdbg = env_switch_on(ENV_SCENE_CAPDBG);
    // A refused text drops nothing (the row's range is 32-bit, so INT64_MIN is no value of it).
    const int64_t drop = env_switch_int(ENV_SCENE_DROP_BLEND, INT64_MIN);
    s_sw.drop_blend_on = drop != INT64_MIN;
    s_sw.drop_blend = drop != INT64_MIN ? (int)drop : 0;
    s_sw.alpha_census = env_switch_on(ENV_ALPHA_CENSUS);
    s_sw.load_census = env_switch_on(ENV_LOAD_CENSUS);
    s_sw.sig = env_switch_on(ENV_SCENE_SIG);
    s_sw.pos_sig = env_switch_on(ENV_SCENE_POS_SIG);
    s_sw.bwfam = env_switch_on(ENV_BWFAMCENSUS);
}

static int true_w_mask(void)
{
    if (!s_sw.true_w_read) {
        s_sw.true_w_read = 1;
        // One bit for each class of w_class_bit; a cleared bit means appended triangles of that
        // class lose their w. The default 7 keeps them all, and 3 clears w for everything but the
        // player, actors and HUD.
        s_sw.true_w = (int)(env_switch_int(ENV_TRUE_W, 7) & 7);
    }
    return s_sw.true_w;
}

int native_tag_split_enabled(void)
{
    read_tag_switches();
    return s_sw.tag_split || s_scene.tag_split_force;
}

int native_tag_tint_enabled(void)
{
    read_tag_switches();
    return s_sw.tag_tint;
}

// Passing 0 withdraws the forced split, but the split stays on when the environment switch asks
// for it.
void native_set_tag_split(int flag)
{
    s_scene.tag_split_force = flag != 0;
}

// ---- appending ----

static void tint(SceneTri *t)
{
    // The tag is hashed so that neighbouring tags get clearly different colours while equal tags
    // get the same one.
    uint32_t h = t->tag * 0x9E3779B1u;
    h ^= h >> 15;
    h *= 0x85EBCA77u;
    h ^= h >> 13;
    // Each factor lies between 128 and 255, so a channel keeps about half its brightness or more:
    // 200 with factor 192 becomes 200 * 192 >> 8 = 150. The top byte of the colour is not touched.
    const uint32_t k0 = (h & 0x7F) | 0x80, k1 = ((h >> 8) & 0x7F) | 0x80,
                   k2 = ((h >> 16) & 0x7F) | 0x80;
    for (SceneVertex &v : t->v) {
        const uint32_t r = (v.rgba & 0xFF) * k0 >> 8, g = ((v.rgba >> 8) & 0xFF) * k1 >> 8,
                       b = ((v.rgba >> 16) & 0xFF) * k2 >> 8;
        v.rgba = (v.rgba & 0xFF000000u) | r | g << 8 | b << 16;
    }
}

// Rounds towards minus infinity, so -0.5 becomes -1. From 2^23 upwards a float has no fraction
// left, so larger values pass unchanged.
static float snap(float f)
{
    return fabsf(f) < 8388608.0f ? floorf(f) : f;
}

// Sorts a category into exactly one bit of true_w_mask: 1 the player, 2 actors and HUD, 4 all
// others, the HUD panel included.
static int w_class_bit(int category)
{
    if (category == SCENE_CAT_PLAYER) return 1;
    if (category == SCENE_CAT_ACTOR || category == SCENE_CAT_HUD || category == SCENE_CAT_HUD3D ||
        category == SCENE_CAT_ACTORFRONT)
        return 2;
    return 4;
}

static int is_2d_category(int category)
{
    return category == SCENE_CAT_OVERLAY || category == SCENE_CAT_HUDPANEL;
}

// The two 2D categories are carried unless marked against it; any other category is carried only
// when marked for it. native_scene_append_carried uses the mark against, so a triangle put back is
// not eligible a second time.
static int carry_eligible(int category, int kind)
{
    return is_2d_category(category) ? kind != SCENE_KIND_NO_CARRY : kind == SCENE_KIND_CARRY;
}

// What every append does to the copied triangle t besides the copy: the stamps, the group count,
// the tag tint, snapping, the cleared w and the 2D carry. t's category, kind, tag and face are set.
static inline void finish_append(SceneTri *t, int snap_on, int wmask, int tag_tint)
{
    const int32_t category = t->category;
    t->prim = s_scene.prim;
    t->mode = s_scene.mode;
    t->seq = s_scene.seq;
    t->mark = s_scene.mark;
    // The shift leaves four bits, so the index always fits the 16 counters.
    s_scene.group_counts[t->tag >> 28]++;
    // Tint, snapping and the w clearing come before the carry copy at the end, so that the carried
    // copy equals the one in the scene.
    if (t->tag != 0 && tag_tint) tint(t);
    // HUD and 2D triangles keep their fractional positions even when snapping is on.
    if (snap_on && category != SCENE_CAT_HUD && !is_2d_category(category)) {
        for (SceneVertex &v : t->v) {
            v.x = snap(v.x);
            v.y = snap(v.y);
        }
    }
    if (!(wmask & w_class_bit(category)))
        for (SceneVertex &v : t->v) v.w = 0.0f;
    // A full carry list only raises the overflow count; the triangle itself still goes into the
    // scene.
    if (carry_eligible(category, t->kind)) {
        if (s_carry.count < OVERLAY_CARRY_MAX) {
            s_carry.tris[s_carry.count] = *t;
            s_carry.epochs[s_carry.count] = s_scene.epoch;
            s_carry.count++;
        } else {
            s_run.carry_overflow++;
        }
    }
}

static int snapping(void)
{
    return native_vertex_precision_integer() && !native_snap_exempt();
}

void native_scene_add_tri_ex(const SceneTri *tri, int32_t category, int32_t kind, int32_t value)
{
    if (!tri) return;
    scene_boot();
    // At the cap the triangle is counted and otherwise ignored, without touching the stamps, the
    // group counts or the carry list.
    if (s_scene.count >= MAX_SCENE_TRIS) {
        s_scene.dropped++;
        return;
    }
    SceneTri *t = &s_scene.tris[s_scene.count];
    // Takes only the part a producer fills in. Category, kind and value come from the arguments,
    // tag and face from the registers, and finish_append sets the other stamps.
    memcpy(t, tri, SCENE_TRI_PRODUCER_BYTES);
    t->category = category;
    t->kind = kind;
    t->value = value;
    t->tag = s_scene.tag;
    t->face = s_scene.face;
    finish_append(t, snapping(), true_w_mask(), t->tag != 0 && native_tag_tint_enabled());
    s_scene.count++;
}

// Differs from the single append in that category, kind, value, tag and face are taken from the
// input as they stand; prim, mode, seq and mark still come from the registers. Returns how many
// were accepted: with room for 10, a batch of 25 returns 10 and adds 15 to dropped.
int32_t native_scene_add_tris(const SceneTri *tris, int32_t n)
{
    if (!tris || n <= 0) return 0;
    scene_boot();
    const int32_t room = MAX_SCENE_TRIS - s_scene.count;
    const int32_t m = n < room ? n : room;
    s_scene.dropped += n - m;
    SceneTri *t = &s_scene.tris[s_scene.count];
    memcpy(t, tris, (size_t)m * sizeof(SceneTri));
    // Read once for the batch, since none of these settings changes while the loop runs.
    const int snap_on = snapping(), wmask = true_w_mask(), tag_tint = native_tag_tint_enabled();
    for (int32_t i = 0; i < m; i++) finish_append(&t[i], snap_on, wmask, tag_tint);
    s_scene.count += m;
    return m;
}

// Keeps the low ten bits only when bits 4 to 7 are clear: 0x205 stays 0x205, while 0x215 becomes
// 0.
uint32_t native_scene_face_word(uint32_t attr)
{
    return (attr & 0xF0) == 0 ? attr & 0x3FF : 0;
}

void native_scene_add_tri(const SceneTri *tri, int32_t category, int32_t kind)
{
    native_scene_add_tri_ex(tri, category, kind, 0);
}

// What the append does to a triangle besides copying it: snapping and the cleared w.
static uint32_t append_transform(void)
{
    // Packs the settings into one comparable word: integer precision in bit 0, the snap exemption
    // in bit 1, the w mask from bit 8 up. Integer precision without exemption and with mask 7
    // gives 0x701.
    return (native_vertex_precision_integer() ? 1u : 0u) | (native_snap_exempt() ? 2u : 0u) |
           (uint32_t)true_w_mask() << 8;
}

void native_scene_mark_kept(int32_t first, uint32_t serial)
{
    scene_boot();
    // Cleared first, so that each refusal below leaves no run. Serial 0 already means none, first
    // has to lie within the scene, and after a drop the run could lack triangles.
    s_scene.kept = {};
    // The tint colours by the whole tag, slot bits included.
    if (serial == 0 || first < 0 || first > s_scene.count || s_scene.dropped > 0 ||
        native_tag_tint_enabled())
        return;
    // The run reaches to the current end of the scene: first 100 with 160 triangles covers 60.
    // Later appends land behind it and do not disturb it.
    s_scene.kept = {first, s_scene.count - first, serial, append_transform()};
}

// out is written even without a run, and then has serial 0.
int native_scene_kept_run(SceneKeptRun *out)
{
    *out = s_scene.kept;
    return s_scene.kept.serial != 0;
}

// ---- stamp and word setters ----

void native_scene_set_tag(uint32_t tag)
{
    // Applies to later appends, not to triangles already in the scene. A new frame resets the prim
    // and seq registers but leaves tag, face, mode and mark as they were.
    s_scene.tag = tag;
}
void native_scene_set_face_attr(uint32_t attr)
{
    s_scene.face = native_scene_face_word(attr);
}
void native_scene_set_prim(uint32_t id)
{
    s_scene.prim = id;
}
void native_scene_set_mode(int32_t m)
{
    s_scene.mode = m == 1 || m == 2 ? (uint32_t)m : 0;
}
void native_scene_set_seq(uint32_t s)
{
    s_scene.seq = s;
}
void native_scene_set_moby_mark(int32_t flag)
{
    s_scene.mark = flag != 0;
}
void native_scene_set_back_color(uint32_t word)
{
    s_scene.back_color = word;
}

void native_scene_set_drawenv_clear(int isbg, int r, int g, int b)
{
    // The top byte marks the clear as set, so clearing to black is 0xFF000000 and differs from the
    // 0 that means no clear. Unlike the other scene words it survives the start of a frame.
    const uint32_t word =
        isbg ? 0xFF000000u | (uint32_t)(r & 0xFF) | (uint32_t)(g & 0xFF) << 8 |
                   (uint32_t)(b & 0xFF) << 16
             : 0;
    read_flags();
    if (s_sw.load_census && word != s_scene.drawenv_clear)
        fprintf(stderr, "[census f=%u CLEAR] isbg=%d rgb=%08x (was %08x)\n", tindrel_frame, isbg,
                word, s_scene.drawenv_clear);
    s_scene.drawenv_clear = word;
}

static uint32_t clamp_byte(int v, int hi)
{
    return (uint32_t)(v < 0 ? 0 : v > hi ? hi : v);
}

// Bit 31 says the word is set, bits 24 and 25 hold the mode and the colour sits below, clamped:
// mode 1 with 16, 32, 300 gives 0x811020FF.
void native_scene_set_color_word(int mode, int r, int g, int b)
{
    const uint32_t word = mode < 0 ? 0
                                   : 0x80000000u | (uint32_t)(mode & 3) << 24 |
                                         clamp_byte(r, 255) << 16 | clamp_byte(g, 255) << 8 |
                                         clamp_byte(b, 255);
    s_scene.color_word = word;
    // A negative mode is latched too, so within a frame it cancels an earlier colour for the next
    // latch.
    s_scene.latched_color = word;
    s_scene.color_pending = 1;
}

void native_scene_set_freeze_word(int r, int g, int b, int a)
{
    // Clears the scene's own word only. A freeze latched earlier in the frame stays pending and
    // still reaches native_scene_latch_frame_words.
    if (r < 0) {
        s_scene.freeze_word = 0;
        return;
    }
    // Alpha stops at 127 because bit 31 is the mark that the word is set: alpha 64 with colour 1,
    // 2, 3 gives 0xC0010203.
    const uint32_t word = 0x80000000u | clamp_byte(a, 127) << 24 | clamp_byte(r, 255) << 16 |
                          clamp_byte(g, 255) << 8 | clamp_byte(b, 255);
    s_scene.freeze_word = word;
    s_scene.latched_freeze = word;
    s_scene.freeze_pending = 1;
}

void native_scene_set_hud_inline(int flag)
{
    s_scene.hud_inline = flag != 0;
}
void native_scene_set_actor_front(int flag)
{
    s_scene.actor_front = flag != 0;
}
// While set, the latch takes just the frame's own freeze word: an older freeze is not prolonged,
// and the scene is neither scanned nor emptied.
void native_scene_set_latch_hold(int flag)
{
    s_scene.latch_hold = flag != 0;
}
void native_scene_set_capture_pass(int flag)
{
    s_scene.capture_pass = flag != 0;
}
void native_scene_mark_intermediate(void)
{
    s_scene.intermediate = 1;
}

int32_t native_scene_frame(void)
{
    // Relaxed order is enough because the number stands alone; it does not tell the reader that
    // any other scene data is ready.
    return s_frame_seen.load(std::memory_order_relaxed);
}

// Lists the scene's ids first, then those of the carry list, leaving out 0. An id shared by
// several triangles appears once for each, so cap has to allow for repeats.
int native_scene_collect_prims(uint32_t *dst, int cap)
{
    if (!dst || cap <= 0) return 0;
    int n = 0;
    for (int i = 0; i < s_scene.count && n < cap; i++)
        if (s_scene.tris[i].prim) dst[n++] = s_scene.tris[i].prim;
    for (int i = 0; i < s_carry.count && n < cap; i++)
        if (s_carry.tris[i].prim) dst[n++] = s_carry.tris[i].prim;
    return n;
}

// Carried triangles hold their own copy of seq from the time of the append, so they are rewritten
// along with the scene. fn runs once for each triangle with an id, so it sees repeated ids.
void native_scene_map_prim_seq(uint32_t (*fn)(uint32_t prim))
{
    if (!fn) return;
    for (int i = 0; i < s_scene.count; i++)
        if (s_scene.tris[i].prim) s_scene.tris[i].seq = fn(s_scene.tris[i].prim);
    for (int i = 0; i < s_carry.count; i++)
        if (s_carry.tris[i].prim) s_carry.tris[i].seq = fn(s_carry.tris[i].prim);
}

void native_scene_tag_group_counts(uint32_t out[16])
{
    memcpy(out, s_scene.group_counts, sizeof s_scene.group_counts);
}

void native_scene_set_close_hook(void (*hook)(int32_t frame))
{
    s_scene.close_hook = hook;
}
void native_set_canon_hook(void (*hook)(void))
{
    s_scene.canon_hook = hook;
}
void (*native_scene_canon_hook(void))(void)
{
    return s_scene.canon_hook;
}

// ---- close and start ----

struct AlphaBox {
    float x0, y0, x1, y1, z;
};

static void alpha_census(void)
{
    int n[4] = {0, 0, 0, 0};
    for (int i = 0; i < s_scene.count; i++) {
        const int b = s_scene.tris[i].blend;
        if (b >= 0 && b < 4) n[b]++;
    }
    int rose = 0;
    for (int m = 0; m < 4; m++)
        if (n[m] > s_run.alpha_max[m]) {
            s_run.alpha_max[m] = n[m];
            rose = 1;
        }
    const uint32_t f = (uint32_t)s_scene.frame;
    // Prints for the first four closes, whenever a mode reaches a new maximum and for each scene
    // that has blend 1.
    if (s_run.alpha_closes < 4 || rose || n[1] > 0)
        fprintf(stderr,
                "BLEND f=%u n=%d  o=%d alpha=%d add=%d sub=%d | max[o/a/ad/s]=%d/%d/%d/%d\n", f,
                s_scene.count, n[0], n[1], n[2], n[3], s_run.alpha_max[0], s_run.alpha_max[1],
                s_run.alpha_max[2], s_run.alpha_max[3]);
    s_run.alpha_closes++;
    enum { BOXES = 4096 };
    static AlphaBox boxes[BOXES]; // scratch of the simulation thread
    int k = 0, tex = 0;
    // Triangles past the size of the table are left out of the figures below, which bounds the
    // pair loop at 4096 * 4095 / 2 = 8386560 steps.
    for (int i = 0; i < s_scene.count && k < BOXES; i++) {
        const SceneTri &t = s_scene.tris[i];
        if (t.blend != 1) continue;
        AlphaBox &b = boxes[k++];
        b.x0 = fminf(t.v[0].x, fminf(t.v[1].x, t.v[2].x));
        b.x1 = fmaxf(t.v[0].x, fmaxf(t.v[1].x, t.v[2].x));
        b.y0 = fminf(t.v[0].y, fminf(t.v[1].y, t.v[2].y));
        b.y1 = fmaxf(t.v[0].y, fmaxf(t.v[1].y, t.v[2].y));
        b.z = (t.v[0].z + t.v[1].z + t.v[2].z) / 3.0f;
        tex += t.textured != 0;
    }
    if (k == 0) return;
    float zlo = boxes[0].z, zhi = boxes[0].z;
    int overlaps = 0, inversions = 0;
    for (int i = 0; i < k; i++) {
        zlo = fminf(zlo, boxes[i].z);
        zhi = fmaxf(zhi, boxes[i].z);
        for (int j = i + 1; j < k; j++) {
            const AlphaBox &a = boxes[i], &b = boxes[j];
            // The comparison is inclusive, so boxes that merely touch count as overlapping.
            if (a.x0 <= b.x1 && b.x0 <= a.x1 && a.y0 <= b.y1 && b.y0 <= a.y1) {
                overlaps++;
                // An inversion is a pair in which the triangle later in scene order has the larger
                // mean depth.
                if (b.z > a.z) inversions++;
            }
        }
    }
    fprintf(stderr, "ALPHA-CENSUS f=%u alpha=%d (tex=%d) zspan=[%.3f,%.3f] overlaps=%d inversions=%d\n",
            f, k, tex, zlo, zhi, overlaps, inversions);
}

static void close_scene(void)
{
    // The hook runs before anything is copied, so triangles it appends still reach the history.
    if (s_scene.close_hook && !s_scene.close_hook_running) {
        s_scene.close_hook_running = 1;
        s_scene.close_hook(s_scene.frame);
        s_scene.close_hook_running = 0;
        // The hook may have reset the scene, and then there is nothing left to store.
        if (s_scene.frame == -1) return;
    }
    read_flags();
    if (s_scene.dropped > 0 && !s_run.cap_warned) {
        s_run.cap_warned = 1;
        fprintf(stderr,
                "native: WARNING scene cap %d exceeded (frame=%u wanted=%d, %d tris dropped) — "
                "geometry will vanish view-dependently; raise MAX_SCENE_TRIS\n",
                MAX_SCENE_TRIS, (uint32_t)s_scene.frame, s_scene.count + s_scene.dropped,
                s_scene.dropped);
    }
    if (s_sw.capdbg && s_scene.count + s_scene.dropped > s_run.peak) {
        s_run.peak = s_scene.count + s_scene.dropped;
        fprintf(stderr, "[scenecap] frame=%u NEW PEAK want=%d (accepted=%d/%d dropped=%d)\n",
                (uint32_t)s_scene.frame, s_run.peak, s_scene.count, MAX_SCENE_TRIS,
                s_scene.dropped);
    }
    // The start of a frame does not clear this count, so it has to happen here, after the reports
    // above have used it.
    s_scene.dropped = 0;
    if (s_sw.drop_blend_on) {
        // Closes the gaps in place and keeps the order. The moves make the indices of the kept run
        // meaningless, so it goes too.
        int k = 0;
        for (int i = 0; i < s_scene.count; i++)
            if (s_scene.tris[i].blend != s_sw.drop_blend) s_scene.tris[k++] = s_scene.tris[i];
        s_scene.count = k;
        s_scene.kept = {};
    }
    if (s_sw.alpha_census && s_scene.count > 0) alpha_census();
    // Steps round the ring and overwrites the oldest scene once it is full.
    const int slot = (s_hist.ring + 1) % SCENE_HISTORY_SLOTS;
    // Copies only the triangles in use. The rest of the slot keeps stale data, so readers must
    // stay within the count stored with it.
    memcpy(s_hist.tris[slot], s_scene.tris, (size_t)s_scene.count * sizeof(SceneTri));
    SceneHistorySlotWords &w = s_hist.words[slot];
    w.count = s_scene.count;
    w.back_color = s_scene.back_color;
    w.frame = s_scene.frame;
    w.color_word = s_scene.color_word;
    w.freeze_word = s_scene.freeze_word;
    w.intermediate = s_scene.intermediate;
    w.hud_inline = s_scene.hud_inline;
    w.actor_front = s_scene.actor_front;
    s_hist.ring = slot;
    if (s_hist.fill < SCENE_HISTORY_SLOTS) s_hist.fill++;
}

void native_scene_begin_frame(int32_t frame)
{
    scene_boot();
    // A repeated number changes nothing, so the frame can be announced more than once without
    // losing triangles.
    if (frame == s_scene.frame) return;
    // Must come before the clearing below, since the close copies the triangles and words that are
    // about to go. At -1 no scene has been started yet.
    if (s_scene.frame != -1) close_scene();
    // Run-ahead's led frame is the picture: the 2D carried so far (the committed frame's, and
    // the lead's frames before it) goes unseen, as the reference renderer drops their pictures.
    const uint32_t led = host_led_picture();
    // Only the first scene of a led frame empties the list; later ones with the same led number
    // keep what has been carried since.
    if (led && led != s_carry_led) {
        s_carry_led = led;
        s_carry.count = 0;
    }
    s_scene.fov_tan = native_fov_override_tan();
    s_scene.epoch++;
    s_scene.seq = 0;
    s_scene.prim = 0;
    s_scene.count = 0;
    s_scene.kept = {};
    memset(s_scene.group_counts, 0, sizeof s_scene.group_counts);
    s_scene.back_color = 0;
    s_scene.color_word = 0;
    s_scene.freeze_word = 0;
    s_scene.hud_inline = 0;
    s_scene.actor_front = 0;
    s_scene.frame = frame;
    // Other threads read the number from here and not from s_scene, which has no protection
    // against concurrent access.
    s_frame_seen.store(frame, std::memory_order_relaxed);
    s_scene.intermediate = 0;
    native_mod_services()->material_instances_begin_frame();
}

// Starts over within the same frame: nothing goes to the history, and the frame number and all
// stamp registers keep their values.
void native_scene_reset_keep_ids(void)
{
    scene_boot();
    // Only the first reset of a frame collects the keys, since intermediate is set below and stays
    // so until the next frame. That way the keys describe the scene built before it.
    if (!s_scene.intermediate) {
        int n = 0;
        for (int i = 0; i < s_scene.count && n < SCENE_FAMILY_KEYS_MAX; i++) {
            const SceneTri &t = s_scene.tris[i];
            if (!native_tri_in_blend_family(&t)) continue;
            const uint32_t key = native_tag_family_key(t.tag);
            int seen = 0;
            // A linear search over the keys found so far; the list is short and keeps the order of
            // first appearance.
            for (int k = 0; k < n && !seen; k++) seen = s_scene.family_keys[k] == key;
            if (!seen) s_scene.family_keys[n++] = key;
        }
        s_scene.family_key_count = n;
    }
    s_scene.epoch++;
    s_scene.fov_tan = native_fov_override_tan();
    s_scene.intermediate = 1;
    s_scene.count = 0;
    s_scene.kept = {};
    memset(s_scene.group_counts, 0, sizeof s_scene.group_counts);
    s_scene.back_color = 0;
    s_scene.actor_front = 0;
    s_scene.hud_inline = 0;
    s_scene.freeze_word = 0;
    s_scene.color_word = 0;
    native_mod_services()->material_instances_begin_frame();
}

// ---- frame-word latch ----

static int holds_live_geometry(void)
{
    // Marked triangles do not count, and neither do categories outside these four, such as the
    // player or the world fill.
    for (int i = 0; i < s_scene.count; i++) {
        const SceneTri &t = s_scene.tris[i];
        if (t.mark == 0 && (t.category == SCENE_CAT_WORLD || t.category == SCENE_CAT_ACTOR ||
                            t.category == SCENE_CAT_SKY || t.category == SCENE_CAT_ACTORFRONT))
            return 1;
    }
    return 0;
}

void native_scene_latch_frame_words(void)
{
    // Call once per frame, after the producers and before the next frame: a second call would
    // shift the words again and find nothing pending.
    s_scene.prev_frame_color = s_scene.frame_color;
    // A colour lasts for one latch; without a new call to its setter the frame's word falls back
    // to 0.
    s_scene.frame_color = s_scene.color_pending ? s_scene.latched_color : 0;
    s_scene.color_pending = 0;
    const uint32_t f = s_scene.freeze_pending ? s_scene.latched_freeze : 0;
    const uint32_t h = s_scene.held_freeze;
    uint32_t next = f;
    // A freeze set in this frame wins. Otherwise a held word such as 0xC0010203 ends as soon as
    // one live world triangle is present, but with only HUD triangles it goes back into the scene
    // and is held for another frame.
    if (f == 0 && !s_scene.latch_hold && h != 0) {
        if (holds_live_geometry()) {
            next = 0;
        } else {
            // A frame of only 2D over a held freeze: the frozen picture stays, so the scene is
            // emptied and keeps showing it.
            s_scene.count = 0;
            s_scene.kept = {};
            memset(s_scene.group_counts, 0, sizeof s_scene.group_counts);
            s_scene.freeze_word = h;
            next = h;
        }
    }
    s_scene.prev_held_freeze = h;
    s_scene.held_freeze = next;
    s_scene.freeze_pending = 0;
}

// ---- save and restore ----

int native_scene_save(void)
{
    // The copy only grows. realloc's answer goes to a separate pointer, so on failure the old
    // buffer and whatever was saved in it remain usable; the caller gets 1.
    if (s_scene.count > s_save.capacity) {
        SceneTri *grown =
            (SceneTri *)realloc(s_save.tris, (size_t)s_scene.count * sizeof(SceneTri));
        if (!grown) {
            tindrel_logf(TD_LOG_ERROR, TAG, "scene save: cannot grow the copy to %d triangles",
                         s_scene.count);
            return 1;
        }
        s_save.tris = grown;
        s_save.capacity = s_scene.count;
    }
    // Skipped for an empty scene, whose buffer may still be null.
    if (s_scene.count > 0)
        memcpy(s_save.tris, s_scene.tris, (size_t)s_scene.count * sizeof(SceneTri));
    s_save.count = s_scene.count;
    // Only these words travel with the triangles. The stamp registers, frame number, epoch and
    // intermediate flag are not saved, so a restore leaves them at their current values.
    s_save.back_color = s_scene.back_color;
    memcpy(s_save.group_counts, s_scene.group_counts, sizeof s_save.group_counts);
    s_save.color_word = s_scene.color_word;
    s_save.freeze_word = s_scene.freeze_word;
    s_save.hud_inline = s_scene.hud_inline;
    s_save.actor_front = s_scene.actor_front;
    s_save.dropped = s_scene.dropped;
    return 0;
}

void native_scene_restore(void)
{
    scene_boot();
    // Without a save the scene stays untouched.
    if (s_save.count < 0) return;
    if (s_save.count > 0)
        memcpy(s_scene.tris, s_save.tris, (size_t)s_save.count * sizeof(SceneTri));
    s_scene.count = s_save.count;
    // The run described the triangles just overwritten.
    s_scene.kept = {};
    s_scene.back_color = s_save.back_color;
    memcpy(s_scene.group_counts, s_save.group_counts, sizeof s_save.group_counts);
    s_scene.color_word = s_save.color_word;
    s_scene.freeze_word = s_save.freeze_word;
    s_scene.hud_inline = s_save.hud_inline;
    s_scene.actor_front = s_save.actor_front;
    s_scene.dropped = s_save.dropped;
    // The save serves one restore; the buffer stays allocated for the next save.
    s_save.count = -1;
}

// ---- the 2D carry ----

SceneTri *native_scene_tris_reorder(void)
{
    // The caller gets the writable array and may move triangles, so the kept run is given up
    // beforehand.
    s_scene.kept = {};
    return s_scene.tris;
}

int native_scene_remove_carry_eligible(void)
{
    // Closes the gaps in place, so the remaining triangles keep their order.
    int k = 0;
    for (int i = 0; i < s_scene.count; i++)
        if (!native_tri_carry_eligible(&s_scene.tris[i])) {
            if (k != i) s_scene.tris[k] = s_scene.tris[i];
            k++;
        }
    const int removed = s_scene.count - k;
    s_scene.count = k;
    // When nothing was removed nothing moved either, and the kept run still holds.
    if (removed) s_scene.kept = {};
    return removed;
}

int native_scene_append_carried(const SceneTri *tris, int n)
{
    scene_boot();
    if (!tris || n < 1) return 0;
    const int room = MAX_SCENE_TRIS - s_scene.count;
    // Triangles beyond the room are cut off without being added to dropped; the return value is
    // the only sign of it.
    if (n > room) n = room;
    for (int i = 0; i < n; i++) {
        SceneTri &t = s_scene.tris[s_scene.count + i];
        // The triangle keeps the stamps, tint and snapping of its first append, so finish_append
        // is not run again; only its group count is added.
        t = tris[i];
        t.kind = SCENE_KIND_NO_CARRY;
        s_scene.group_counts[t.tag >> 28]++;
    }
    s_scene.count += n;
    return n;
}

void native_scene_set_interp_words(uint32_t color_word, uint32_t freeze_word)
{
    // Writes the scene's words directly and leaves the latched values and pending flags alone, so
    // the frame-word latch does not see these as new.
    s_scene.color_word = color_word;
    s_scene.freeze_word = freeze_word;
}

// ---- signatures ----

void native_scene_log_signature(int canon)
{
    read_flags();
    if (s_sw.pos_sig) native_scene_log_positions(canon);
    if (!s_sw.sig) return;
    enum { SLOTS = 4096 };
    // An open-addressed set of the hashes seen. The index mask 0xFFF below fits exactly this size,
    // so both must change together.
    static uint64_t table[SLOTS]; // scratch of the simulation thread; 0 = empty
    memset(table, 0, sizeof table);
    uint64_t cnt = 0, set = 0;
    int distinct = 0, w = 0, a = 0, s = 0, p = 0, hud = 0;
    for (int i = 0; i < s_scene.count; i++) {
        const SceneTri &t = s_scene.tris[i];
        // Hashes the tag and the texture and state fields but no positions, so a triangle that
        // only moves keeps its hash.
        uint64_t h = t.tag;
        const uint32_t fields[] = {(uint32_t)t.tpage_x, (uint32_t)t.tpage_y, (uint32_t)t.clut_x,
                                   (uint32_t)t.clut_y,  (uint32_t)t.bpp,     (uint32_t)t.blend,
                                   (uint32_t)t.actor_key, (uint32_t)t.value, t.face,
                                   (uint32_t)t.category, (uint32_t)t.textured};
        for (uint32_t f : fields) h = h * 31 + f;
        // 0 marks an empty slot, so no hash may be 0.
        if (h == 0) h = 1;
        // A sum takes in every triangle, repeats included, while set below takes each distinct
        // hash once. Both ignore the order: two identical triangles change cnt twice but set and
        // distinct once.
        cnt += h * 0x100000001B3ull;
        // Probes from the hash's low 12 bits and wraps round. With the table full a new hash ends
        // the loop unrecorded and is left out of distinct and set.
        for (uint32_t k = (uint32_t)(h & 0xFFF), probes = 0; probes < SLOTS;
             k = (k + 1) & 0xFFF, probes++) {
            if (table[k] == h) break;
            if (table[k] == 0) {
                table[k] = h;
                distinct++;
                set ^= h * 0x9E3779B97F4A7C15ull;
                break;
            }
        }
        switch (t.category) {
        case SCENE_CAT_WORLD: w++; break;
        case SCENE_CAT_ACTOR:
        case SCENE_CAT_ACTORFRONT: a++; break;
        case SCENE_CAT_SKY: s++; break;
        case SCENE_CAT_PLAYER: p++; break;
        case SCENE_CAT_HUD: hud++; break;
        default: break;
        }
    }
    const uint32_t id = native_scene_id();
    fprintf(stderr,
            "[scene-sig] f=%u leg=%s alpha=%.4f n=%d d=%d set=%016llx cnt=%016llx W=%d A=%d S=%d "
            "P=%d H=%d freeze=%08x stamp=%08x\n",
            tindrel_frame, canon ? "CANON" : "inter", pace_interp_alpha(), s_scene.count, distinct,
            (unsigned long long)set, (unsigned long long)cnt, w, a, s, p, hud,
            s_scene.freeze_word, id ? id : tindrel_frame);
}

// ---- readers ----

const SceneTri *native_scene_tris(void)
{
    return s_scene.tris;
}

void native_scene_words(SceneWords *out)
{
    scene_boot();
    out->back_color = s_scene.back_color;
    out->color_word = s_scene.color_word;
    out->freeze_word = s_scene.freeze_word;
    out->drawenv_clear = s_scene.drawenv_clear;
    out->hud_inline = s_scene.hud_inline;
    out->actor_front = s_scene.actor_front;
    out->intermediate = s_scene.intermediate;
    out->capture_pass = s_scene.capture_pass;
    out->frame = s_scene.frame;
    out->epoch = s_scene.epoch;
    out->count = s_scene.count;
    out->dropped = s_scene.dropped;
}

void native_scene_frame_words(SceneFrameWords *out)
{
    out->color_word = s_scene.frame_color;
    out->prev_color_word = s_scene.prev_frame_color;
    out->held_freeze = s_scene.held_freeze;
    out->prev_held_freeze = s_scene.prev_held_freeze;
    out->latched_color = s_scene.latched_color;
    out->latched_freeze = s_scene.latched_freeze;
    out->color_pending = s_scene.color_pending;
    out->freeze_pending = s_scene.freeze_pending;
    out->latch_hold = s_scene.latch_hold;
}

const SceneTri *native_scene_history(int back, SceneHistorySlotWords *words)
{
    scene_boot();
    // back 1 is the scene closed last. Asking for more scenes than have been closed returns null
    // and leaves words unwritten.
    if (back < 1 || back > s_hist.fill) return nullptr;
    // The remainder of a negative number is negative in C++, hence the addition and the second
    // remainder: with four slots, ring 0 and back 2 give -1, then 3.
    const int slot = ((s_hist.ring + 1 - back) % SCENE_HISTORY_SLOTS + SCENE_HISTORY_SLOTS) %
                     SCENE_HISTORY_SLOTS;
    if (words) *words = s_hist.words[slot];
    return s_hist.tris[slot];
}

int native_scene_history_fill(void)
{
    return s_hist.fill;
}

// Gives a view of the list as it stands without taking it; each output pointer may be null. The
// arrays are the live ones, so later appends extend them.
const SceneTri *native_scene_carry_building(const uint32_t **epochs, int *count, int *overflow)
{
    if (epochs) *epochs = s_carry.epochs;
    if (count) *count = s_carry.count;
    if (overflow) *overflow = s_run.carry_overflow;
    return s_carry.tris;
}

int native_scene_carry_take(SceneTri *dst, uint32_t *epochs, int cap)
{
    // The list is emptied whatever was copied: a small cap loses the remainder, and a null dst
    // simply discards everything.
    const int n = dst && cap > 0 ? (s_carry.count < cap ? s_carry.count : cap) : 0;
    if (n > 0) {
        memcpy(dst, s_carry.tris, (size_t)n * sizeof(SceneTri));
        if (epochs) memcpy(epochs, s_carry.epochs, (size_t)n * sizeof(uint32_t));
    }
    s_carry.count = 0;
    return n;
}

void native_scene_carry_overflow_reset(void)
{
    s_run.carry_overflow = 0;
}

int native_scene_family_keys(uint32_t *out, int cap)
{
    // A negative cap makes n negative, which the loop skips and the return turns into 0.
    const int n = s_scene.family_key_count < cap ? s_scene.family_key_count : cap;
    for (int i = 0; i < n; i++) out[i] = s_scene.family_keys[i];
    return n > 0 ? n : 0;
}

float native_scene_fov_tan(void)
{
    return s_scene.fov_tan;
}

int native_scene_count_2d(const SceneTri *tris, int n)
{
    if (!tris || n < 1) return 0;
    int k = 0;
    for (int i = 0; i < n; i++) {
        // Any nonzero kind counts as 2D here whatever the category, and plain HUD counts although
        // it is not carried by default.
        const int c = tris[i].category;
        k += c == SCENE_CAT_HUD || c == SCENE_CAT_OVERLAY || c == SCENE_CAT_HUDPANEL ||
             tris[i].kind != 0;
    }
    return k;
}

// ---- triangle helpers ----

uint32_t native_tag_family_key(uint32_t tag)
{
    // Other groups use the group number alone, so group 3 gives 0x300. Particles are split further
    // by bits 8 to 15 of the tag: 0x42 there gives 0x542.
    const uint32_t group = tag >> 28;
    return group == SCENE_GROUP_PARTICLE ? 0x500u | ((tag >> 8) & 0xFF) : group << 8;
}

int native_tri_carry_eligible(const SceneTri *t)
{
    return carry_eligible(t->category, t->kind);
}

int native_tri_in_blend_family(const SceneTri *t)
{
    // Starts from blend 1 to 4 and then takes out the exceptions: HUD in both forms, untextured
    // HUD panels, textured portal guards, and shadows with blend 3.
    if (t->blend < 1 || t->blend > 4) return 0;
    if (t->category == SCENE_CAT_HUD || t->category == SCENE_CAT_HUD3D) return 0;
    if (t->category == SCENE_CAT_HUDPANEL && !t->textured) return 0;
    if (t->category == SCENE_CAT_PORTALGUARD && t->textured) return 0;
    if (t->blend == 3 && t->category == SCENE_CAT_SHADOW) return 0;
    return 1;
}

int native_scene_has_shadow_decal(const SceneTri *tris, int n)
{
    // Answers at the first match. native_prepass_gate asks this to learn whether the depth has a
    // reader when occlusion is off.
    for (int i = 0; i < n; i++) {
        const SceneTri &t = tris[i];
        if (!t.textured && t.blend == 3 && t.category != SCENE_CAT_HUD &&
            t.category != SCENE_CAT_HUDPANEL && t.category != SCENE_CAT_HUD3D)
            return 1;
    }
    return 0;
}

int native_tri_same_state(const SceneTri *a, const SceneTri *b, int with_blend)
{
    // Texture page, palette position and depth must agree in every case. The tag matters only
    // while tag splitting is on, and blend and mode only when the caller asks.
    if (a->tpage_x != b->tpage_x || a->tpage_y != b->tpage_y || a->clut_x != b->clut_x ||
        a->clut_y != b->clut_y || a->bpp != b->bpp)
        return 0;
    if (native_tag_split_enabled() && a->tag != b->tag) return 0;
    if (with_blend && (a->blend != b->blend || a->mode != b->mode)) return 0;
    return 1;
}

static float view_depth(const SceneVertex &v)
{
    // w is preferred because it is the depth itself. When the append cleared it, the depth is
    // recovered from z = d / (4096 + d): z 0.5 gives 4096. At z 1 or more there is no finite
    // answer, so the result is 0.
    if (v.w > 0.0f) return v.w;
    if (v.z < 1.0f) return 4096.0f * v.z / (1.0f - v.z);
    return 0.0f;
}

void native_tri_key_vertices(const SceneTri *tri, int key_class, int with_texture,
                             rhi_vertex out[3])
{
    float kd;
    // Hero keys are squeezed into 1e-6 to 4.195e-5 in steps of 1e-8: key 1 gives 1e-6, and key
    // 4096 gives 1e-6 + 4095 * 1e-8, exactly the upper clamp. A koff of 1 already gives 0.5 /
    // 4096.5, about 1.22e-4, which lies behind all of them.
    if (tri->hero_key > 0.25f) {
        const float k = tri->hero_key - 1.0f;
        kd = k < 0.0f ? 1e-6f : k > 4095.0f ? 4.195e-5f : 1e-6f + k * 1e-8f;
    } else {
        kd = (tri->koff - 0.5f) / (4096.0f + tri->koff - 0.5f);
    }
    for (int i = 0; i < 3; i++) {
        const SceneVertex &v = tri->v[i];
        rhi_vertex &o = out[i];
        memset(&o, 0, sizeof o);
        native_psx_to_ndc(v.x, v.y, &o.pos[0], &o.pos[1]);
        const float wd = view_depth(v);
        // Class 1 stores each vertex's own depth and falls back to its z when none is known; any
        // other class gives all three vertices the one key of the triangle.
        if (key_class == 1)
            o.pos[2] = wd > 0.0f ? wd / (4096.0f + wd) : v.z;
        else
            o.pos[2] = kd;
        if (with_texture) {
            o.uv[0] = v.u;
            o.uv[1] = v.v;
            o.w = wd;
        }
        o.color = 0xFF000000u;
        o.koff = 0.5f;
    }
}

void native_tri_rank_vertices(const SceneTri *tri, int with_texture, rhi_vertex out[3])
{
    for (int i = 0; i < 3; i++) {
        const SceneVertex &v = tri->v[i];
        rhi_vertex &o = out[i];
        // Leaves pos[2] at 0: here the order travels in the rank pair and not in the depth.
        memset(&o, 0, sizeof o);
        native_psx_to_ndc(v.x, v.y, &o.pos[0], &o.pos[1]);
        if (with_texture) {
            o.uv[0] = v.u;
            o.uv[1] = v.v;
            o.w = view_depth(v);
        }
        o.color = 0xFF000000u;
        o.rank[0] = tri->rank;
        // The shaders read the material and order word as an order number, so it travels as
        // the float of its value.
        o.rank[1] = (float)tri->mord;
    }
}

void native_scene_bwfam_census(const SceneTri *tris, int n, int rank_keys, const char *label)
{
    enum { KEYS = 32 };
    struct Key {
        uint32_t key;
        int tris, first, bursts;
    } keys[KEYS];
    int nk = 0, bw = 0;
    int have_prev = 0;
    uint32_t prev = 0;
    for (int i = 0; i < n; i++) {
        const SceneTri &t = tris[i];
        // Triangles outside the family are passed over without ending a run, so only blend
        // triangles can separate two bursts.
        if (!native_tri_in_blend_family(&t)) continue;
        bw++;
        const uint32_t group = t.tag >> 28;
        const uint32_t key = rank_keys ? native_tag_family_key(t.tag) : group << 8;
        int k = 0;
        while (k < nk && keys[k].key != key) k++;
        if (k == nk) {
            // With the table full a new key is not counted, yet it is remembered as the previous
            // one, so it still ends the run of the key before it.
            if (nk == KEYS) {
                have_prev = 1;
                prev = key;
                continue;
            }
            keys[nk++] = {key, 0, i, 0};
        }
        keys[k].tris++;
        // A burst is an unbroken run of one key. The order A A B A gives A two bursts and B one,
        // so split reports 1.
        if (!have_prev || prev != key) keys[k].bursts++;
        have_prev = 1;
        prev = key;
    }
    int split = 0;
    for (int k = 0; k < nk; k++) split += keys[k].bursts > 1;
    fprintf(stderr, "[bwfam f=%u key=%s] bw=%d keys=%d split=%d\n", (uint32_t)s_scene.frame,
            label ? label : "", bw, nk, split);
    for (int k = 0; k < nk; k++)
        fprintf(stderr, "[bwf %s] k=%04X bursts=%d tris=%d first=#%d\n", label ? label : "",
                keys[k].key, keys[k].bursts, keys[k].tris, keys[k].first);
}

void native_scene_reset_for_tests(void)
{
    // The save buffer is carried across the clearing below, which would otherwise lose the only
    // pointer to it.
    SceneTri *keep = s_save.tris;
    const int32_t cap = s_save.capacity;
    // Clears the close and canon hooks as well, so they have to be set again afterwards.
    memset(&s_scene, 0, sizeof s_scene);
    memset(&s_hist.words, 0, sizeof s_hist.words);
    // With a fill of 0 no slot can be reached, so the large triangle arrays need no clearing.
    s_hist.fill = 0;
    s_carry.count = 0;
    memset(&s_save, 0, sizeof s_save);
    s_save.tris = keep;
    s_save.capacity = cap;
    memset(&s_sw, 0, sizeof s_sw);
    memset(&s_run, 0, sizeof s_run);
    // Lets scene_boot run again and put back the -1 values that the clearing has turned into 0.
    s_booted = 0;
    scene_boot();
    s_frame_seen.store(-1, std::memory_order_relaxed);
}
