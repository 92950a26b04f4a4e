// core/native/paths/moby/moby_feed.h: where the moby build's triangles go: the per-thread face
// context the face builder fills, the per-thread triangle sink and its emitter, and the feed
// that turns the main sink into native scene triangles with their category, path tag, mark,
// sort key and ranking fields. The emitter runs on any building thread (its own sink and
// census, through thread-local state); the feed on the simulation thread.
#pragma once
#include "core/native/paths/moby/moby_pull.h"
#include "core/native/paths/moby/moby_rank.h"
#include <cstdint>

enum : int32_t { MOBY_MAIN_SINK_TRIS = 16384, MOBY_RANKED_OBJECTS = 256 };

struct MobyFeedVertex {
    float sx, sy, depth;
    int32_t u, v;
    uint32_t colour;
    float rx, ry, rz, w;
};

struct MobyFeedTri {
    MobyFeedVertex v[3];
    int32_t textured, tpage_x, tpage_y, clut_x, clut_y, bpp, blend;
};

// The object fields of the triangles emitted next, set by the face builder.
struct MobyFaceContext {
    uint32_t key; // first | second << 10 | third << 20
    uint32_t moby;
    uint16_t klass;
    uint8_t route; // 0 world, 1 flat HUD, 2 3D HUD
    uint8_t front;
    int8_t depth_offset; // units of 128
    uint8_t special;
};

struct MobyTriSink {
    MobyFeedTri *tris;
    uint32_t *key, *moby;
    uint16_t *klass;
    uint8_t *route, *front, *limited;
    int8_t *depth_offset;
    uint8_t *special;
    int32_t count, capacity;
};

struct MobyEmitCensus {
    uint32_t emitted, too_large;
};

// The ranking the feed records its triangles into and asks for ranks: the moby ranking
// (core/native/paths/moby/moby_rank.h) unless a test installs another.
struct MobyRankOps {
    int (*enabled)(void);
    void (*frame_begin)(uint32_t frame);
    void (*note)(uint32_t moby, uint32_t key, const float sx[3], const float sy[3],
                 const int32_t u[3], const int32_t v[3], int32_t textured, int32_t clut_x,
                 int32_t clut_y);
    void (*frame_end)(void);
    void (*rank)(void);
    int32_t (*lookup)(uint32_t moby, uint32_t key);
};
void moby_native_rank_set_ops(const MobyRankOps *ops); // null: the moby ranking

// The calling thread's face context, sink (the main sink unless one is bound) and census.
MobyFaceContext *moby_native_face_context(void);
MobyTriSink *moby_native_sink(void);
MobyTriSink *moby_native_main_sink(void);
void moby_native_sink_bind(MobyTriSink *sink); // null: the main sink
MobyEmitCensus *moby_native_emit_census(void);

// Appends one triangle to the calling thread's sink; full sinks, vertices at depth <= 0 and
// clamped triangles wider than 1023 or taller than 511 pixels are dropped.
void moby_native_emit_tri(const MobyProjVertex *p0, const MobyProjVertex *p1,
                          const MobyProjVertex *p2, uint32_t c0, uint32_t c1, uint32_t c2,
                          int32_t u0, int32_t v0, int32_t u1, int32_t v1, int32_t u2, int32_t v2,
                          int32_t textured, int32_t tpage_x, int32_t tpage_y, int32_t clut_x,
                          int32_t clut_y, int32_t bpp, int32_t blend);
// Feeds the main sink to the native scene.
void moby_native_feed(void);
// The scene's actor-front flag: TINDREL_ACTOR_FRONT and the game's actor-scene predicate.
void moby_native_actor_front(CPUState *cpu);

void moby_native_feed_reset_for_test(void);
