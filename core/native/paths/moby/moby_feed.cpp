// core/native/paths/moby/moby_feed.cpp: the moby triangle sinks, the emitter and the feed.
#include "core/native/paths/moby/moby_feed.h"
#include "core/host/base/log.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/host_flags.h"
#include "core/native/native_mod_services.h"
#include "core/native/native_scene.h"
#include "core/native/native_settings.h"
#include "core/native/paths/game_models.h"
#include "core/native/paths/moby/moby_helpers.h"
#include "core/runtime/vbl.h"
#include <cmath>
#include <cstdio>
#include <cstring>

// Gathers projected moby triangles in sinks and hands them to the native scene. A builder fills
// its thread's face context, then moby_native_emit_tri appends each triangle, with that context in
// parallel arrays, to the sink bound to the thread or else to the main one. moby_native_feed reads
// only the main sink: it first lets the ranking see the opaque triangles, then converts each
// triangle to a scene triangle with its category, keys and tag. The feed leaves the sink's count
// as it is, so emptying it is up to the caller.
static MobyFeedTri s_main_tris[MOBY_MAIN_SINK_TRIS];
static uint32_t s_main_key[MOBY_MAIN_SINK_TRIS], s_main_moby[MOBY_MAIN_SINK_TRIS];
static uint16_t s_main_class[MOBY_MAIN_SINK_TRIS];
static uint8_t s_main_route[MOBY_MAIN_SINK_TRIS], s_main_front[MOBY_MAIN_SINK_TRIS],
    s_main_limited[MOBY_MAIN_SINK_TRIS], s_main_special[MOBY_MAIN_SINK_TRIS];
static int8_t s_main_dofs[MOBY_MAIN_SINK_TRIS];
// Initialised by position, so the order here must follow the fields of MobyTriSink; the last two
// are the count and the capacity.
static MobyTriSink s_main = {s_main_tris,  s_main_key,     s_main_moby,
                             s_main_class, s_main_route,   s_main_front,
                             s_main_limited, s_main_dofs,  s_main_special,
                             0,            MOBY_MAIN_SINK_TRIS};

// Per thread, so that builders can emit side by side without sharing a context, a sink pointer or
// counters. A new thread starts with no bound sink.
static thread_local MobyTriSink *t_sink;
static thread_local MobyFaceContext t_face;
static thread_local MobyEmitCensus t_census;

// A screen rectangle and a frame range, both inclusive, that select the triangles to print.
struct TriDbg {
    bool read, on;
    int32_t x0, y0, x1, y1, f0, f1;
};

struct FeedState {
    bool announced;
    TriDbg dbg;
    // Objects that received a rank in the current feed; an object's position plus one becomes its
    // number in the scene triangle.
    uint32_t ranked[MOBY_RANKED_OBJECTS];
    int32_t ranked_count;
};
static FeedState s_feed;

static const MobyRankOps RANKING = {moby_native_rank_enabled, moby_native_rank_frame_begin,
                                     moby_native_rank_note,    moby_native_rank_frame_end,
                                     moby_native_rank,         moby_native_rank_lookup};
static const MobyRankOps *s_rank = &RANKING;

// Null puts the built-in ranking back.
void moby_native_rank_set_ops(const MobyRankOps *ops)
{
    s_rank = ops ? ops : &RANKING;
}

MobyFaceContext *moby_native_face_context(void)
{
    return &t_face;
}

// Threads that emit at the same time must each bind a sink of their own, because appending to the
// shared main one takes no lock.
MobyTriSink *moby_native_sink(void)
{
    return t_sink ? t_sink : &s_main;
}

MobyTriSink *moby_native_main_sink(void)
{
    return &s_main;
}

void moby_native_sink_bind(MobyTriSink *sink)
{
    t_sink = sink;
}

MobyEmitCensus *moby_native_emit_census(void)
{
    return &t_census;
}

static MobyFeedVertex feed_vertex(const MobyProjVertex *p, uint32_t colour, int32_t u, int32_t v)
{
    return {p->sx, p->sy, p->depth, u, v, colour, p->rx, p->ry, p->rz, p->w};
}

// The face context must be set before the call, as key, object, class, route and the rest are
// copied from it and not passed in.
void moby_native_emit_tri(const MobyProjVertex *p0, const MobyProjVertex *p1,
                          const MobyProjVertex *p2, uint32_t c0, uint32_t c1, uint32_t c2,
                          int32_t u0, int32_t v0, int32_t u1, int32_t v1, int32_t u2, int32_t v2,
                          int32_t textured, int32_t tpage_x, int32_t tpage_y, int32_t clut_x,
                          int32_t clut_y, int32_t bpp, int32_t blend)
{
    MobyTriSink *s = moby_native_sink();
    if (s->count >= s->capacity) return;
    // Written as a negated comparison so that a NaN depth is rejected along with zero and negative
    // ones.
    if (!(p0->depth > 0) || !(p1->depth > 0) || !(p2->depth > 0)) return;
    const bool clamped = p0->clamped || p1->clamped || p2->clamped;
    // Clamped corners can stretch a triangle, so those are held to the PlayStation GPU's size
    // limit, 1023 across and 511 down. Corners at x = -100 and 950 span 1050 and drop the
    // triangle; exactly 1023 still passes.
    if (clamped) {
        const float lx = fminf(p0->sx, fminf(p1->sx, p2->sx));
        const float hx = fmaxf(p0->sx, fmaxf(p1->sx, p2->sx));
        const float ly = fminf(p0->sy, fminf(p1->sy, p2->sy));
        const float hy = fmaxf(p0->sy, fmaxf(p1->sy, p2->sy));
        if (hx - lx > 1023.0f || hy - ly > 511.0f) {
            t_census.too_large++;
            return;
        }
    }
    const int32_t i = s->count++;
    MobyFeedTri &t = s->tris[i];
    t.v[0] = feed_vertex(p0, c0, u0, v0);
    t.v[1] = feed_vertex(p1, c1, u1, v1);
    t.v[2] = feed_vertex(p2, c2, u2, v2);
    t.textured = textured;
    t.tpage_x = tpage_x;
    t.tpage_y = tpage_y;
    t.clut_x = clut_x;
    t.clut_y = clut_y;
    t.bpp = bpp;
    t.blend = blend;
    s->key[i] = t_face.key;
    s->moby[i] = t_face.moby;
    s->klass[i] = t_face.klass;
    s->route[i] = t_face.route;
    s->front[i] = t_face.front;
    s->depth_offset[i] = t_face.depth_offset;
    s->special[i] = t_face.special;
    // A clamped or flagged corner marks the whole triangle, which keeps it out of the ranking and
    // the occlusion keys in the feed.
    s->limited[i] = clamped || p0->flags || p1->flags || p2->flags;
    t_census.emitted++;
}

// Maps depth to 0..1, rising with distance: 4096 gives 0.5. Depths below 1 get the constant, about
// 1/4097, which is also the result for depth 1, so there is no jump at the limit.
static float scene_z(float depth)
{
    if (depth < 1.0f) {
        const uint32_t bits = 0x397FF001u;
        float z;
        memcpy(&z, &bits, sizeof z);
        return z;
    }
    return depth / (depth + 4096.0f);
}

static const TriDbg &tri_dbg(void)
{
    TriDbg &d = s_feed.dbg;
    if (!d.read) {
        d.read = true;
        const char *text = env_switch_text(ENV_MOBY_TRIDBG);
        // All six numbers must parse, otherwise the dump stays off.
        d.on = text &&
               sscanf(text, "%d,%d,%d,%d,%d,%d", &d.x0, &d.y0, &d.x1, &d.y1, &d.f0, &d.f1) == 6;
    }
    return d;
}

static void dump_tris(const MobyTriSink &s, uint32_t frame)
{
    const TriDbg &d = tri_dbg();
    // The frame is widened to 64 bits so that it compares correctly with signed limits.
    if (!d.on || (int64_t)frame < d.f0 || (int64_t)frame > d.f1) return;
    for (int32_t i = 0; i < s.count; i++) {
        const MobyFeedTri &t = s.tris[i];
        const float cx = (t.v[0].sx + t.v[1].sx + t.v[2].sx) / 3.0f;
        const float cy = (t.v[0].sy + t.v[1].sy + t.v[2].sy) / 3.0f;
        // The triangle's centre is tested, so one that merely overlaps the rectangle is not
        // printed.
        if (cx < d.x0 || cx > d.x1 || cy < d.y0 || cy > d.y1) continue;
        fprintf(stderr,
                "[mtri] vbl=%u m=%08X k=%08X tex=%d tp=%d,%d cl=%d,%d bl=%d fr=%d ui=%d dofs=%d "
                "mg=%d rk=%d",
                frame, s.moby[i], s.key[i], t.textured, t.tpage_x, t.tpage_y, t.clut_x, t.clut_y,
                t.blend, s.front[i], s.route[i], s.depth_offset[i], s.limited[i],
                s_rank->lookup(s.moby[i], s.key[i]));
        for (int k = 0; k < 3; k++) {
            const MobyFeedVertex &v = t.v[k];
            fprintf(stderr, " v%d=%.2f,%.2f,%.1f,%.1f,%d,%d,%06X", k, v.sx, v.sy, v.depth, v.w, v.u,
                    v.v, v.colour & 0xFFFFFFu);
        }
        fputc('\n', stderr);
    }
}

// The object's place in this feed's ranked table, appended when new; -1 when full.
static int32_t ranked_index(uint32_t moby)
{
    // Linear search; the table is emptied at each feed, so it holds only objects of the current
    // one.
    for (int32_t j = 0; j < s_feed.ranked_count; j++)
        if (s_feed.ranked[j] == moby) return j;
    if (s_feed.ranked_count >= MOBY_RANKED_OBJECTS) return -1;
    s_feed.ranked[s_feed.ranked_count] = moby;
    return s_feed.ranked_count++;
}

void moby_native_feed(void)
{
    const MobyTriSink &s = s_main;
    const uint32_t frame = tindrel_frame;
    if (s.count > 0 && !s_feed.announced) {
        s_feed.announced = true;
        tindrel_log_line(TD_LOG_INFO,
                "[moby-native] feeding panel 0: %d moby tris from gamestate (3a.2b independent "
                "face-stream walk) frame %u\n",
                s.count, frame);
    }
    native_scene_begin_frame((int32_t)frame);
    dump_tris(s, frame);

    // Only the feed of the game's own draw is recorded: a present's re-extract (in-between, or
    // the canonical one on a frame the game drew nothing new) lies where that present shows the
    // objects, not where the game drew them for the frame.
    const bool ranking = s_rank->enabled() != 0 && !host_in_between_present() &&
                         moby_native_present_ns() == 0;
    // A full pass of its own, since the lookups in the loop below need the ranks of the whole
    // frame.
    if (ranking) {
        s_rank->frame_begin(frame);
        for (int32_t i = 0; i < s.count; i++) {
            const MobyFeedTri &t = s.tris[i];
            // Blended, ownerless, routed and limited triangles are left out; the same conditions
            // guard the lookup later.
            if (t.blend != 0 || !s.moby[i] || s.route[i] != 0 || s.limited[i]) continue;
            const float sx[3] = {t.v[0].sx, t.v[1].sx, t.v[2].sx};
            const float sy[3] = {t.v[0].sy, t.v[1].sy, t.v[2].sy};
            const int32_t u[3] = {t.v[0].u, t.v[1].u, t.v[2].u};
            const int32_t v[3] = {t.v[0].v, t.v[1].v, t.v[2].v};
            s_rank->note(s.moby[i], s.key[i], sx, sy, u, v, t.textured, t.clut_x, t.clut_y);
        }
        s_rank->frame_end();
        s_rank->rank();
    }

    const bool otbias = env_switch_on(ENV_MOBY_OTBIAS) != 0;
    const bool occlusion = native_occlusion_available() != 0;
    const NativeModServices *mods = native_mod_services();
    const bool materials = mods->materials_have_callbacks() != 0;
    s_feed.ranked_count = 0;
    uint32_t slot_moby = 0;
    int32_t slot = 0;
    // Needed because object 0 is a possible first value and would otherwise match the initial
    // slot_moby.
    bool slot_known = false;
    for (int32_t i = 0; i < s.count; i++) {
        const MobyFeedTri &t = s.tris[i];
        const uint32_t moby = s.moby[i];
        int32_t category = 1;
        // Route 2 wins over route 1, and the front flag counts only for other routes.
        if (s.route[i] == 2)
            category = 6;
        else if (s.route[i] == 1)
            category = 2;
        else if (s.front[i])
            category = 13;

        SceneTri st;
        memset(&st, 0, sizeof st);
        for (int k = 0; k < 3; k++) {
            const MobyFeedVertex &v = t.v[k];
            st.v[k].x = v.sx;
            st.v[k].y = v.sy;
            st.v[k].z = scene_z(v.depth);
            st.v[k].u = (float)v.u;
            st.v[k].v = (float)v.v;
            st.v[k].rgba = (v.colour & 0xFFFFFFu) | 0xFF000000u;
            // Zero is stored when w equals the depth, so only a differing w is passed on.
            st.v[k].w = v.w == v.depth ? 0.0f : v.w;
        }
        st.textured = t.textured;
        st.tpage_x = t.tpage_x;
        st.tpage_y = t.tpage_y;
        st.clut_x = t.clut_x;
        st.clut_y = t.clut_y;
        st.bpp = t.bpp;
        st.blend = t.blend;

        const bool plain = t.blend == 0 && moby != 0 && !s.limited[i];
        if (otbias && category == 1 && plain && occlusion) {
            // The key is the mean w, moved 128 nearer per step of depth offset: a mean of 1000
            // with offset 2 gives 744, stored as 744.5. Below 1 it is held at 1.5, the value that
            // 1 itself gives.
            const float tw = (t.v[0].w + t.v[1].w + t.v[2].w) / 3.0f -
                             (float)s.depth_offset[i] * 128.0f;
            st.koff = tw < 1.0f ? 1.5f : tw + 0.5f;
            if (s.klass[i] == 250 || s.klass[i] == 332) st.actor_key = 1;
        }
        bool ranked = false;
        if (plain && s.route[i] == 0 && ranking) {
            const int32_t value = s_rank->lookup(moby, s.key[i]);
            if (value >= 1) {
                const int32_t j = ranked_index(moby);
                // Limits the number to 1..255, leaving the zeroed 0 for triangles without one. An
                // object past the limit is treated as unranked.
                if (j >= 0 && j <= 254) {
                    st.mord = (uint32_t)(j + 1);
                    st.rank = (float)value;
                    ranked = true;
                }
            }
        }
        // Sets opaque main-category triangles without a rank apart from the others, whose rank
        // stays 0.
        if (!ranked && category == 1 && t.blend == 0) st.rank = -1.0f;

        // Neighbouring triangles of one object share the lookup, so the material callback runs
        // once per run of equal objects.
        if (!slot_known || moby != slot_moby) {
            slot_known = true;
            slot_moby = moby;
            slot = materials ? mods->material_moby_instance(s.klass[i], (int32_t)moby) : 0;
        }
        // The class fills the low 16 bits and the slot the 12 above: class 250 with slot 3 gives
        // 0x100300FA. Higher slot bits are cut off.
        native_scene_set_tag(0x10000000u | s.klass[i] | (((uint32_t)slot << 16) & 0x0FFF0000u));
        // The binding-driven reveal list stays empty for this game.
        native_scene_set_moby_mark(0);
        native_scene_add_tri(&st, category, 0);
    }
    // Cleared so that triangles added after the feed do not inherit the last object's tag.
    native_scene_set_tag(0);
    native_scene_set_moby_mark(0);
}

void moby_native_actor_front(CPUState *cpu)
{
    const MobyGameOps &o = moby_game_ops();
    // The scene test is optional per game and is asked only when the switch is on; otherwise the
    // front mode is turned off explicitly.
    const bool on = env_switch_on(ENV_ACTOR_FRONT) && o.actor_scene && o.actor_scene(cpu);
    native_scene_set_actor_front(on ? 1 : 0);
}

void moby_native_feed_reset_for_test(void)
{
    // A zero count is enough to hide the old triangles. The context, census and sink binding are
    // reset for the calling thread only.
    s_main.count = 0;
    s_feed = {};
    t_face = {};
    t_census = {};
    t_sink = nullptr;
    s_rank = &RANKING;
}
