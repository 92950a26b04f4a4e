// core/native/paths/moby/moby_rank.cpp: the DrawOTag capture, the ordering-table walk, the feed's
// recording, the screen shift, the bucketed matching and the published rank tables.
#include "core/native/paths/moby/moby_rank.h"
#include "core/host/base/env_switches.h"
#include "core/native/game_profile.h"
#include "core/native/subtick_view.h"
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

// Gives native triangles the draw order of the guest primitives they correspond to. The feed notes
// its triangles between frame_begin and frame_end; moby_native_rank then takes guest primitives
// from a walk of the ordering table or, failing that, from the last published DrawOTag capture. It
// estimates the screen shift between the two sets, matches through hashed 4-pixel cells and fills
// the rank table that is not current. The tables are swapped only after enough matches, so a
// failed ranking leaves the previous ranks for moby_native_rank_lookup.
enum : uint32_t {
    BUCKETS = 65536,
    FRESH_PACKETS = 24576, // packets the ordering-table walk visits at most
    SHIFT_SAMPLES = 256,
    SHIFT_SAMPLES_NEEDED = 8,
};

struct RankSlot {
    uint32_t owner, key, value; // value: rank + 1; owner 0: empty
};
// An open-addressed hash table with linear probing. Entries are never removed singly, since a hole
// would cut a probe chain; table_clear empties it as a whole.
struct RankTable {
    RankSlot slots[MOBY_RANK_SLOTS];
    uint32_t count;
    uint32_t used[MOBY_RANK_SLOTS]; // the slots filled, for clearing
};

// All on the simulation thread, except that the capture counter is changed atomically.
struct CaptureState {
    // One slot can be filled while the other holds the last published capture.
    MobyRankPrimTable slots[2];
    int32_t filling;
    bool open;
    bool published_any;
    int32_t published; // the last published slot, once published_any
    bool opened_any;
    uint32_t opened_frame; // of the last opened capture
};
struct RecordingState {
    MobyRankTri tris[MOBY_RANK_TRIS];
    uint32_t count;
    bool recording;
    bool any; // a frame was recorded since load
    uint32_t frame;
};
struct RankState {
    RankTable tables[2];
    // Index of the table lookups read; the other one is scratch space for the next ranking.
    int32_t current;
    bool ranked_any;
    uint32_t ranked_frame;
    // Keeps one capture from being ranked twice.
    uint32_t consumed; // the capture counter value last consumed
    MobyRankPrimTable fresh;
    // Buckets of the guest vertex slots: heads, -1 empty once initialised.
    bool heads_ready;
    int32_t head[BUCKETS];
    // Chained by vertex slot 4 * i + k, so that slot >> 2 gives back the primitive.
    int32_t next[4 * MOBY_RANK_PRIMS];
    // A primitive whose entry equals the current stamp was already tried for this triangle.
    uint32_t seen[MOBY_RANK_PRIMS]; // candidate stamps of the matching
    uint32_t stamp;
    float sample_dx[SHIFT_SAMPLES], sample_dy[SHIFT_SAMPLES];
    // Test hooks: a callback run between the matching and the counter check, and a number of dummy
    // entries for the next ranking.
    void (*midpoint)(void);
    uint32_t prefill;
};
static CaptureState s_cap;
static RecordingState s_rec;
static RankState s_rank;
static std::atomic<uint32_t> s_counter; // odd while a capture is open

int moby_native_rank_enabled(void)
{
    return env_switch_on(ENV_MOBY_RANK);
}

// ---- Guest primitives ----

struct PrimLayout {
    uint8_t vertices, textured;
    uint8_t position[4], texture[4];
    // The least packet length accepted, command word included: 16 for F3, which is the command and
    // three positions.
    uint32_t bytes;
};
// By (code & 0x3C): F3, FT3, F4, FT4, G3, GT3, G4, GT4. Word indices from the command word.
static const PrimLayout LAYOUTS[8] = {
    {3, 0, {1, 2, 3, 0}, {0, 0, 0, 0}, 16},  {3, 1, {1, 3, 5, 0}, {2, 4, 6, 0}, 28},
    {4, 0, {1, 2, 3, 4}, {0, 0, 0, 0}, 20},  {4, 1, {1, 3, 5, 7}, {2, 4, 6, 8}, 36},
    {3, 0, {1, 3, 5, 0}, {0, 0, 0, 0}, 24},  {3, 1, {1, 4, 7, 0}, {2, 5, 8, 0}, 36},
    {4, 0, {1, 3, 5, 7}, {0, 0, 0, 0}, 32},  {4, 1, {1, 4, 7, 10}, {2, 5, 8, 11}, 48},
};

int moby_rank_prim_add(MobyRankPrimTable *table, uint32_t code, const uint32_t *words,
                       uint32_t bytes)
{
    if (table->count >= MOBY_RANK_PRIMS || code < 0x20 || code > 0x3F || !words) return 0;
    // The low two bits of the code do not change the layout: 0x2C to 0x2F all give index 3, FT4.
    const PrimLayout &l = LAYOUTS[(code - 0x20) >> 2];
    if (bytes < l.bytes) return 0;
    const uint32_t i = table->count++;
    // All four slots are written, so the unused fourth of a triangle holds zeros and not the
    // values of an earlier frame.
    for (uint32_t k = 0; k < 4; k++) {
        const uint32_t s = 4 * i + k;
        table->x[s] = table->y[s] = 0;
        table->u[s] = table->v[s] = 0;
        if (k >= l.vertices) continue;
        const uint32_t p = words[l.position[k]];
        // X is the low half and Y the high half, both signed: 0xFFF60014 gives x = 20, y = -10.
        table->x[s] = (int16_t)(p & 0xFFFF);
        table->y[s] = (int16_t)(p >> 16);
        if (l.textured) {
            const uint32_t t = words[l.texture[k]];
            table->u[s] = (uint8_t)t;
            table->v[s] = (uint8_t)(t >> 8);
        }
    }
    // The palette id sits in the upper half of the first texture word. Untextured primitives get
    // -1, the same value moby_native_rank_note stores for them.
    table->clut[i] = l.textured ? (int16_t)(words[l.texture[0]] >> 16) : (int16_t)-1;
    table->vertices[i] = l.vertices;
    table->textured[i] = l.textured;
    return 1;
}

// ---- DrawOTag capture ----

void moby_native_rank_begin(uint32_t frame)
{
    if (!moby_native_rank_enabled()) return;
    // A second begin for the frame being captured keeps adding to the same table.
    if (s_cap.open && s_cap.slots[s_cap.filling].frame == frame) return;
    // A capture still open for another frame ends first, so the counter stays odd exactly
    // while one is open.
    if (s_cap.open) moby_native_rank_end();
    // The frame's capture was ended and is opened again: the published slot is continued, not
    // emptied, so its earlier primitives and their ranks stay. The counter turns odd and the next
    // end gives it a new value, which makes the capture eligible for ranking again.
    if (!s_cap.open && s_cap.opened_any && s_cap.opened_frame == frame && s_cap.published_any) {
        s_cap.filling = s_cap.published;
        s_cap.open = true;
        s_counter.fetch_add(1);
        return;
    }
    // Turned odd before the slot is touched, so that a changed counter shows a ranking in progress
    // that the tables may have moved.
    s_counter.fetch_add(1);
    // Picks the slot that is not published: 1 when slot 0 is, otherwise 0.
    s_cap.filling = s_cap.published_any && s_cap.published == 0 ? 1 : 0;
    s_cap.open = true;
    s_cap.opened_any = true;
    s_cap.opened_frame = frame;
    s_cap.slots[s_cap.filling].frame = frame;
    s_cap.slots[s_cap.filling].count = 0;
}

void moby_native_rank_record(uint32_t code, const uint32_t *words, uint32_t bytes)
{
    if (!s_cap.open || !moby_native_rank_enabled()) return;
    // The index of a primitive in this table becomes its rank, so packets have to arrive in
    // drawing order. Unsupported codes and packets beyond the table's capacity are dropped.
    moby_rank_prim_add(&s_cap.slots[s_cap.filling], code, words, bytes);
}

void moby_native_rank_end(void)
{
    if (!s_cap.open || !moby_native_rank_enabled()) return;
    s_cap.open = false;
    s_cap.published = s_cap.filling;
    s_cap.published_any = true;
    // Raised last, after the slot is published: an even, nonzero counter stands for a complete
    // capture.
    s_counter.fetch_add(1);
}

// ---- Recording ----

void moby_native_rank_frame_begin(uint32_t frame)
{
    // A repeated begin for the same frame stops recording but keeps the triangles noted the first
    // time, so they are not entered twice.
    if (s_rec.any && s_rec.frame == frame) {
        s_rec.recording = false;
        return;
    }
    s_rec.any = true;
    s_rec.frame = frame;
    s_rec.count = 0;
    s_rec.recording = true;
}

void moby_native_rank_note(uint32_t owner, uint32_t key, const float x[3], const float y[3],
                           const int32_t u[3], const int32_t v[3], int32_t textured,
                           int32_t clut_x, int32_t clut_y)
{
    if (!s_rec.recording || s_rec.count >= MOBY_RANK_TRIS) return;
    MobyRankTri &t = s_rec.tris[s_rec.count++];
    t.owner = owner;
    t.key = key;
    for (int k = 0; k < 3; k++) {
        t.x[k] = x[k];
        t.y[k] = y[k];
        t.u[k] = (uint8_t)u[k];
        t.v[k] = (uint8_t)v[k];
    }
    t.textured = textured ? 1 : 0;
    // Packs the palette position as the guest does, Y from bit 6 and X in units of 16: x = 320 and
    // y = 480 give 30720 + 20 = 30740, comparable with the packet's value.
    t.clut = textured ? (int16_t)(((uint32_t)clut_y << 6 | (uint32_t)clut_x >> 4) & 0x7FFF)
                      : (int16_t)-1;
}

void moby_native_rank_frame_end(void)
{
    // Count and frame stay, since moby_native_rank reads them afterwards.
    s_rec.recording = false;
}

// ---- The ordering-table walk ----

static bool mapped(uint32_t addr, uint64_t bytes)
{
    // Computed in 64 bits, so a range running past the top of the address space is refused and
    // does not wrap to low addresses. The test below looks at the first and last byte, not at
    // those between.
    if (bytes == 0 || addr + bytes - 1 > 0xFFFFFFFFull) return false;
    return subtick_view_ptr(addr) && subtick_view_ptr((uint32_t)(addr + bytes - 1));
}

static uint32_t view_word(uint32_t addr)
{
    uint32_t w = 0;
    subtick_view_read(addr, &w, 4);
    return w;
}

// Fills s_rank.fresh from the game's table; false when the profile names none, a guest pointer
// does not map or nothing was added.
static bool walk_fresh(void)
{
    const GameProfile &gp = game_profile();
    if (!gp.ot_pointer || !mapped(gp.ot_pointer, 4)) return false;
    const uint32_t table = view_word(gp.ot_pointer);
    // The table must be word aligned; an entry is 8 bytes, the last packet's address followed by
    // the first's.
    if (!table || (table & 3) || !mapped(table, 8ull * gp.ot_entries)) return false;
    MobyRankPrimTable &t = s_rank.fresh;
    t.count = 0;
    uint32_t visited = 0;
    // Walked from the highest entry down, so primitives in higher entries get lower ranks.
    for (uint32_t e = gp.ot_entries; e-- > 0 && visited < FRESH_PACKETS;) {
        const uint32_t last = view_word(table + 8 * e), first = view_word(table + 8 * e + 4);
        if (!last || !first) continue;
        // The packet limit also ends a chain that loops without reaching its last packet. What was
        // collected up to then is still used, unlike after an unmapped pointer, which gives up the
        // whole walk.
        for (uint32_t p = first; visited < FRESH_PACKETS;) {
            if (!mapped(p, 4)) return false;
            visited++;
            const uint32_t tag = view_word(p);
            const uint32_t words = tag >> 24;
            // Packets of other lengths are not read, but their link is still followed.
            if (words >= 1 && words <= 16) {
                if (!mapped(p + 4, 4ull * words)) return false;
                uint32_t body[16];
                subtick_view_read(p + 4, body, 4 * words);
                const uint32_t code = body[0] >> 24;
                if (code >= 0x20 && code <= 0x3F) moby_rank_prim_add(&t, code, body, 4 * words);
            }
            // Compared before the link is followed, since the last packet's link leads out of this
            // entry.
            if (p == last) break;
            // The low 24 bits link to the next packet and become a KSEG0 address: tag 0x09012340
            // means 9 words, next packet at 0x80012340.
            p = (tag & 0xFFFFFFu) | 0x80000000u;
        }
    }
    if (t.count == 0) return false;
    t.frame = s_rec.frame;
    return true;
}

// ---- Buckets ----

static inline uint32_t bucket_of_cell(int32_t cx, int32_t cy)
{
    // The casts make negative cells wrap in a defined way, and the mask needs BUCKETS to be a
    // power of two. Different cells can share a bucket, so users of a bucket still compare
    // positions.
    return ((uint32_t)cx * 73856093u ^ (uint32_t)cy * 19349663u) & (BUCKETS - 1);
}

static void buckets_build(const MobyRankPrimTable &t)
{
    if (!s_rank.heads_ready) {
        // Filling with 0xFF bytes makes each head -1. This is done once; later rankings rely on
        // buckets_clear to undo exactly the heads they set.
        memset(s_rank.head, 0xFF, sizeof s_rank.head);
        s_rank.heads_ready = true;
    }
    // Inserted from the last slot down so that each bucket lists its slots in rising order.
    for (uint32_t i = t.count; i-- > 0;)
        for (uint32_t k = t.vertices[i]; k-- > 0;) {
            const uint32_t s = 4 * i + k;
            // The shift rounds down for negative positions too, -1 >> 2 being -1, which agrees
            // with the floorf in cover_buckets.
            const uint32_t b = bucket_of_cell(t.x[s] >> 2, t.y[s] >> 2);
            s_rank.next[s] = s_rank.head[b];
            s_rank.head[b] = (int32_t)s;
        }
}

// Must get the same unchanged table buckets_build got, or heads would be left pointing at old
// slots. The next links need no clearing, as inserting a slot rewrites its link.
static void buckets_clear(const MobyRankPrimTable &t)
{
    for (uint32_t i = 0; i < t.count; i++)
        for (uint32_t k = 0; k < t.vertices[i]; k++) {
            const uint32_t s = 4 * i + k;
            s_rank.head[bucket_of_cell(t.x[s] >> 2, t.y[s] >> 2)] = -1;
        }
}

// The distinct buckets of the cells covering [x - r, x + r] x [y - r, y + r]; their number.
static int cover_buckets(float x, float y, float r, uint32_t out[16])
{
    // Guest positions are 16-bit; far (or not finite) positions have nothing near them.
    if (!(fabsf(x) <= 65536.0f && fabsf(y) <= 65536.0f)) return 0;
    // For a reach of 6 the span is 12 pixels, at most 4 cells per axis, so 16 entries suffice; the
    // matching reach of 2.5 needs at most 9.
    const int32_t x0 = (int32_t)floorf((x - r) / 4.0f), x1 = (int32_t)floorf((x + r) / 4.0f);
    const int32_t y0 = (int32_t)floorf((y - r) / 4.0f), y1 = (int32_t)floorf((y + r) / 4.0f);
    int n = 0;
    for (int32_t cy = y0; cy <= y1; cy++)
        for (int32_t cx = x0; cx <= x1 && n < 16; cx++) {
            const uint32_t b = bucket_of_cell(cx, cy);
            // Two cells can hash to one bucket; without this test its slots would be visited
            // twice.
            bool have = false;
            for (int j = 0; j < n && !have; j++) have = out[j] == b;
            if (!have) out[n++] = b;
        }
    return n;
}

// ---- Screen shift ----

// The smallest |dx| + |dy| from (x, y) to a vertex of primitive p.
static float nearest_vertex(const MobyRankPrimTable &t, uint32_t p, float x, float y)
{
    float best = INFINITY;
    for (uint32_t j = 0; j < t.vertices[p]; j++) {
        const float d = fabsf(x - t.x[4 * p + j]) + fabsf(y - t.y[4 * p + j]);
        if (d < best) best = d;
    }
    return best;
}

// The shift (f, g) from the native triangles to the guest primitives; false with fewer than 8
// successful samples.
static bool find_shift(const MobyRankPrimTable &t, float *f, float *g)
{
    // Spreads the samples over the recording: 1000 triangles give a step of 6 and 167 tries, and
    // there are never more than 200.
    const uint32_t n = s_rec.count, step = n / 200 + 1;
    uint32_t good = 0;
    for (uint32_t i = 0; i < n && good < SHIFT_SAMPLES; i += step) {
        const MobyRankTri &tri = s_rec.tris[i];
        const float x0 = tri.x[0], y0 = tri.y[0];
        uint32_t buckets[16];
        const int nb = cover_buckets(x0, y0, 6.0f, buckets);
        float best = INFINITY, bdx = 0, bdy = 0;
        int32_t best_slot = -1;
        for (int b = 0; b < nb; b++)
            for (int32_t s = s_rank.head[buckets[b]]; s >= 0; s = s_rank.next[s]) {
                // The candidate shift puts the triangle's first corner exactly on this guest
                // vertex. It is judged by how far the other two corners then land from vertices of
                // the same primitive, the worse of the two counting.
                const float dx = (float)t.x[s] - x0, dy = (float)t.y[s] - y0;
                if (fabsf(dx) > 6.0f || fabsf(dy) > 6.0f) continue;
                const uint32_t p = (uint32_t)s >> 2;
                const float r1 = nearest_vertex(t, p, tri.x[1] + dx, tri.y[1] + dy);
                const float r2 = nearest_vertex(t, p, tri.x[2] + dx, tri.y[2] + dy);
                const float r = r1 > r2 ? r1 : r2;
                // Ties go to the lower slot, as a walk of the slots in order would keep them.
                if (r < best || (r == best && s < best_slot)) {
                    best = r;
                    best_slot = s;
                    bdx = dx;
                    bdy = dy;
                }
            }
        // Only a fit within one pixel counts as a sample; a triangle without one is skipped.
        if (best < 1.0f) {
            s_rank.sample_dx[good] = bdx;
            s_rank.sample_dy[good] = bdy;
            good++;
        }
    }
    if (good < SHIFT_SAMPLES_NEEDED) return false;
    uint32_t pick = 0, most = 0;
    // Finds the sample with the most others within one pixel on both axes, so stray fits do not
    // pull the result. For horizontal shifts 1.8, 2.0, 2.2 and 5.0 with equal vertical ones, the
    // first three agree and their mean, 2.0, is returned. A sample counts itself, so most is at
    // least 1 and the division below is defined.
    for (uint32_t a = 0; a < good; a++) {
        uint32_t near = 0;
        for (uint32_t b = 0; b < good; b++)
            near += fabsf(s_rank.sample_dx[b] - s_rank.sample_dx[a]) <= 1.0f &&
                    fabsf(s_rank.sample_dy[b] - s_rank.sample_dy[a]) <= 1.0f;
        if (near > most) {
            most = near;
            pick = a;
        }
    }
    double sx = 0, sy = 0;
    for (uint32_t b = 0; b < good; b++)
        if (fabsf(s_rank.sample_dx[b] - s_rank.sample_dx[pick]) <= 1.0f &&
            fabsf(s_rank.sample_dy[b] - s_rank.sample_dy[pick]) <= 1.0f) {
            sx += s_rank.sample_dx[b];
            sy += s_rank.sample_dy[b];
        }
    *f = (float)(sx / most);
    *g = (float)(sy / most);
    return true;
}

// ---- Rank tables ----

static inline uint32_t rank_slot(uint32_t owner, uint32_t key)
{
    // The top 16 bits give a starting index from 0 to 65535. MOBY_RANK_SLOTS has to cover that
    // range and be a power of two for the wrapping mask of the probe loops.
    return ((key * 0x9E3779B1u ^ owner) * 0x85EBCA77u) >> 16;
}

static void table_clear(RankTable &rt)
{
    // Touches just the slots that were filled, which is cheaper than wiping the whole array.
    for (uint32_t i = 0; i < rt.count; i++) rt.slots[rt.used[i]] = RankSlot{};
    rt.count = 0;
}

// Enters (owner, key) unless it is there or the table is past its limit.
static void table_enter(RankTable &rt, uint32_t owner, uint32_t key, uint32_t value)
{
    // Probing ends at a match or an empty slot, so the entry limit must stay below the number of
    // slots or a search for an absent key would not end.
    if (rt.count > MOBY_RANK_ENTRIES) return;
    for (uint32_t i = rank_slot(owner, key);; i = (i + 1) & (MOBY_RANK_SLOTS - 1)) {
        RankSlot &s = rt.slots[i];
        // The first match entered for a key stands; later triangles with the same owner and key do
        // not change it.
        if (s.owner == owner && s.key == key) return;
        if (s.owner) continue;
        s = RankSlot{owner, key, value};
        rt.used[rt.count++] = i;
        return;
    }
}

int32_t moby_native_rank_lookup(uint32_t owner, uint32_t key)
{
    const RankTable &rt = s_rank.tables[s_rank.current];
    // Returns the rank plus one, so 0 can mean that there is none. Owner 0 is refused because it
    // marks an empty slot.
    if (!owner || rt.count == 0 || !moby_native_rank_enabled()) return 0;
    for (uint32_t i = rank_slot(owner, key);; i = (i + 1) & (MOBY_RANK_SLOTS - 1)) {
        const RankSlot &s = rt.slots[i];
        if (!s.owner) return 0;
        if (s.owner == owner && s.key == key) return (int32_t)s.value;
    }
}

// ---- Matching ----

// Whether the triangle's three (u, v) pairs go to three different vertices of p with equal
// (u, v).
static bool uv_assignable(const MobyRankPrimTable &t, uint32_t p, const MobyRankTri &tri)
{
    // Checking corners one by one is not enough: a triangle with (0,0), (0,0), (8,0) needs two
    // separate vertices at (0,0), while one such vertex would satisfy both corners.
    const uint32_t n = t.vertices[p];
    for (uint32_t a = 0; a < n; a++) {
        if (t.u[4 * p + a] != tri.u[0] || t.v[4 * p + a] != tri.v[0]) continue;
        for (uint32_t b = 0; b < n; b++) {
            if (b == a || t.u[4 * p + b] != tri.u[1] || t.v[4 * p + b] != tri.v[1]) continue;
            for (uint32_t c = 0; c < n; c++)
                if (c != a && c != b && t.u[4 * p + c] == tri.u[2] && t.v[4 * p + c] == tri.v[2])
                    return true;
        }
    }
    return false;
}

// Scores candidate p for the triangle shifted by (f, g); false when rejected. *all_uv: every
// vertex had a guest vertex in reach with its (u, v).
static bool score(const MobyRankPrimTable &t, uint32_t p, const MobyRankTri &tri, float f, float g,
                  float *out, bool *all_uv)
{
    // Kind and palette must agree before positions are looked at.
    if (t.textured[p] != tri.textured || (tri.textured && t.clut[p] != tri.clut)) return false;
    float sum = 0;
    bool all = true;
    for (int k = 0; k < 3; k++) {
        const float x = tri.x[k] + f, y = tri.y[k] + g;
        float best = INFINITY;
        bool uv = false;
        for (uint32_t j = 0; j < t.vertices[p]; j++) {
            const uint32_t s = 4 * p + j;
            const float dx = fabsf((float)t.x[s] - x), dy = fabsf((float)t.y[s] - y);
            // A corner reaches 2.5 pixels on each axis, after the shift.
            if (dx > 2.5f || dy > 2.5f) continue;
            if (dx + dy < best) best = dx + dy;
            // Any vertex in reach may supply the texture match, not just the nearest one. An
            // untextured triangle needs none, so its candidates all count as full matches.
            if (!tri.textured || (t.u[s] == tri.u[k] && t.v[s] == tri.v[k])) uv = true;
        }
        // One corner with nothing in reach rejects the primitive, however well the others fit.
        if (best == INFINITY) return false;
        sum += best;
        all = all && uv;
    }
    if (tri.textured && !uv_assignable(t, p, tri)) return false;
    *out = sum;
    *all_uv = all;
    return true;
}

struct Group {
    int32_t best;
    // The runner-up's score is kept to tell a clear winner from a near tie.
    float best_score, second_score; // INFINITY: none
};

// Scores 1.0, 0.5, 0.9 in this order leave best 0.5 and second 0.9. An equal score becomes the
// second, so a tie shows as a difference of 0.
static void group_take(Group &gr, uint32_t p, float sc)
{
    if (sc < gr.best_score) {
        gr.second_score = gr.best_score;
        gr.best_score = sc;
        gr.best = (int32_t)p;
    } else if (sc < gr.second_score) {
        gr.second_score = sc;
    }
}

static void match_all(const MobyRankPrimTable &t, float f, float g, RankTable &rt,
                      uint32_t *matched, uint32_t *ambiguous)
{
    for (uint32_t i = 0; i < s_rec.count; i++) {
        const MobyRankTri &tri = s_rec.tris[i];
        uint32_t buckets[16];
        // Searching around the first corner is sufficient, since score rejects a primitive with no
        // vertex near that corner.
        const int nb = cover_buckets(tri.x[0] + f, tri.y[0] + g, 2.5f, buckets);
        // A new stamp per triangle saves clearing seen each time. When it wraps to 0, old stamps
        // could match again, so the array is cleared once.
        if (++s_rank.stamp == 0) {
            memset(s_rank.seen, 0, sizeof s_rank.seen);
            s_rank.stamp = 1;
        }
        Group groups[2] = {{-1, INFINITY, INFINITY}, {-1, INFINITY, INFINITY}};
        for (int b = 0; b < nb; b++)
            for (int32_t s = s_rank.head[buckets[b]]; s >= 0; s = s_rank.next[s]) {
                const uint32_t p = (uint32_t)s >> 2;
                // A primitive can turn up once for each of its vertices; scored twice, it would
                // become its own runner-up and look ambiguous.
                if (s_rank.seen[p] == s_rank.stamp) continue;
                s_rank.seen[p] = s_rank.stamp;
                float sc;
                bool all_uv;
                if (score(t, p, tri, f, g, &sc, &all_uv)) group_take(groups[all_uv ? 0 : 1], p, sc);
            }
        // Candidates with all texture coordinates matched near their corners come first, even if
        // one of the other group has a lower score.
        const Group &gr = groups[0].best >= 0 ? groups[0] : groups[1];
        if (gr.best < 0) continue;
        // Best 0.4 with second 1.0 differs by 0.6 and is dropped as ambiguous. A lone candidate
        // has an infinite second score and passes.
        if (gr.second_score - gr.best_score <= 0.75f) {
            (*ambiguous)++;
            continue;
        }
        table_enter(rt, tri.owner, tri.key, (uint32_t)gr.best + 1);
        (*matched)++;
    }
}

// ---- Ranking ----

void moby_native_rank(void)
{
    if (!moby_native_rank_enabled() || s_rec.count == 0) return;
    // A frame is ranked successfully at most once; attempts that failed do not set ranked_frame.
    if (s_rank.ranked_any && s_rank.ranked_frame == s_rec.frame) return;

    const MobyRankPrimTable *t = nullptr;
    bool from_capture = false;
    uint32_t counter = 0;
    if (walk_fresh()) {
        t = &s_rank.fresh;
    } else {
        counter = s_counter.load();
        // The capture is unusable if none was published, if one is open (odd counter) or if this
        // counter value was already consumed.
        if (!s_cap.published_any || counter == 0 || (counter & 1) || counter == s_rank.consumed)
            return;
        t = &s_cap.slots[s_cap.published];
        if (t->count == 0) {
            // An empty capture is consumed too, so it is not looked at again.
            s_rank.consumed = counter;
            return;
        }
        from_capture = true;
    }

    buckets_build(*t);
    float f = 0, g = 0;
    if (!find_shift(*t, &f, &g)) {
        // The buckets must be emptied on this way out as well, because the next build expects all
        // heads at -1.
        buckets_clear(*t);
        if (from_capture) s_rank.consumed = counter;
        return;
    }
    // Built in the table that is not current, so lookups see the old ranks until the swap.
    RankTable &rt = s_rank.tables[1 - s_rank.current];
    table_clear(rt);
    for (uint32_t k = 0; k < s_rank.prefill; k++) table_enter(rt, 0xFFFFFFFFu, k, 1);
    s_rank.prefill = 0;
    uint32_t matched = 0, ambiguous = 0;
    match_all(*t, f, g, rt, &matched, &ambiguous);
    buckets_clear(*t);
    if (s_rank.midpoint) s_rank.midpoint();

    // A changed counter means a capture was opened or ended during the matching, so the ranks may
    // rest on altered data and are discarded.
    if (from_capture && s_counter.load() != counter) return;
    // Requires a quarter of the triangles or 64 matches: 40 of 200 is refused, 50 of 200 and 64 of
    // 1000 are accepted.
    if (matched * 4 < s_rec.count && matched < 64) return;
    // From here on lookups use the new ranks; the old table becomes the scratch one.
    s_rank.current = 1 - s_rank.current;
    s_rank.ranked_any = true;
    s_rank.ranked_frame = s_rec.frame;
    if (from_capture) s_rank.consumed = counter;
    if (env_switch_on(ENV_MOBY_RANK_DBG))
        fprintf(stderr, "[moby-rank] %s vbl=%u prims=%d snap=%d shift=(%.2f,%.2f) matched=%d ambig=%d\n",
                from_capture ? "table" : "FRESH", t->frame, (int)t->count, (int)s_rec.count, f, g,
                (int)matched, (int)ambiguous);
}

// ---- Tests ----

void moby_native_rank_reset_for_test(void)
{
    memset(&s_cap, 0, sizeof s_cap);
    s_rec.count = 0;
    s_rec.recording = false;
    s_rec.any = false;
    s_rec.frame = 0;
    // Bucket heads and stamps are left alone: every ranking empties the buckets it filled, and old
    // stamps stay below the next one.
    table_clear(s_rank.tables[0]);
    table_clear(s_rank.tables[1]);
    s_rank.current = 0;
    s_rank.ranked_any = false;
    s_rank.ranked_frame = 0;
    s_rank.consumed = 0;
    s_rank.fresh.count = 0;
    s_rank.midpoint = nullptr;
    s_rank.prefill = 0;
    s_counter.store(0);
}

void moby_native_rank_set_midpoint_for_test(void (*fn)(void))
{
    // Lets a test open or end a capture at the point where the counter check has to notice it.
    s_rank.midpoint = fn;
}

void moby_native_rank_prefill_for_test(uint32_t entries)
{
    // Used up by the next ranking that gets as far as filling its table, to bring that table near
    // its limit.
    s_rank.prefill = entries;
}
