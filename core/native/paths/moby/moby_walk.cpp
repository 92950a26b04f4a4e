// core/native/paths/moby/moby_walk.cpp: the moby record walk and the merge of the workers' output.
#include "core/native/paths/moby/moby_walk.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/workpool.h"
#include "core/native/game_profile.h"
#include "core/native/paths/game_models.h"
#include "core/native/paths/moby/moby_build.h"
#include "core/native/paths/moby/moby_capture.h"
#include "core/native/paths/moby/moby_drawlist.h"
#include "core/native/paths/moby/moby_faceset.h"
#include "core/native/paths/moby/moby_feed.h"
#include "core/native/paths/moby/moby_tables.h"
#include "recomp/src/psx_cpu.h"
#include <chrono>
#include <cstdlib>
#include <cstring>

// Turns the pass's build records into triangles in the main sink. A first loop on the calling
// thread resolves each record's face set and partner into its walk slot, because that step uses
// the shared face-set cache. The build then runs either serially or across the pool, where workers
// write to private sinks and note in the slots where their triangles lie. The merge follows the
// slots, so the output order does not depend on which worker took which record. Worker buffers,
// cached switches and the census persist between walks.
struct WorkerBuffers {
    MobyTriSink sink;
    MobyBuildStats stats;
    bool ready;
};

static WorkerBuffers s_workers[MOBY_WALK_WORKERS];
static MobyWalkCensus s_census;
static bool s_walked;
static int s_reextract;
// -1 means the switch has not been read yet; the value is then kept for the rest of the run.
static int s_fanout_min = -1;
static int s_debug_present = -1;

// Tests the top bit only, so 0 and other low values count as "no address".
static bool kseg0(uint32_t a)
{
    return (a & 0x80000000u) != 0;
}

static int64_t now_us(void)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

static int fanout_min(void)
{
    if (s_fanout_min < 0) {
        const char *t = env_switch_text(ENV_MOBY_FANOUT_MIN);
        char *end = nullptr;
        const long v = t && *t ? strtol(t, &end, 0) : -1;
        // The whole text must be a non-negative number: "250" gives 250, while "250x", "-5" or an
        // empty text gives the default of 400. Base 0 also admits hexadecimal.
        s_fanout_min = t && *t && end && *end == '\0' && v >= 0 && v < 0x7FFFFFFF ? (int)v : MOBY_WALK_FANOUT_MIN;
    }
    return s_fanout_min;
}

static bool debug_present(void)
{
    // Any one of these texts being present is enough; what it says is not examined.
    if (s_debug_present < 0)
        s_debug_present = env_switch_text(ENV_MOBY_CLASSDBG) || env_switch_text(ENV_MOBY_FADEDBG) ||
                          env_switch_text(ENV_MOBY_CLERP_DBG);
    return s_debug_present != 0;
}

// Also works on a half-allocated set, since free accepts null. The final assignment clears the
// pointers and the ready flag, so a repeated call frees nothing twice.
static void free_buffers(WorkerBuffers &w)
{
    free(w.sink.tris);
    free(w.sink.key);
    free(w.sink.moby);
    free(w.sink.klass);
    free(w.sink.route);
    free(w.sink.front);
    free(w.sink.limited);
    free(w.sink.depth_offset);
    free(w.sink.special);
    w = WorkerBuffers{};
}

static bool ready(WorkerBuffers &w)
{
    if (w.ready) return true;
    // Each worker gets arrays sized like the main sink, because the split of records among workers
    // is not known beforehand.
    const size_t n = MOBY_MAIN_SINK_TRIS;
    w.sink.tris = (MobyFeedTri *)malloc(n * sizeof(MobyFeedTri));
    w.sink.key = (uint32_t *)malloc(n * sizeof(uint32_t));
    w.sink.moby = (uint32_t *)malloc(n * sizeof(uint32_t));
    w.sink.klass = (uint16_t *)malloc(n * sizeof(uint16_t));
    w.sink.route = (uint8_t *)malloc(n);
    w.sink.front = (uint8_t *)malloc(n);
    w.sink.limited = (uint8_t *)malloc(n);
    w.sink.depth_offset = (int8_t *)malloc(n);
    w.sink.special = (uint8_t *)malloc(n);
    // All or nothing: one failed allocation releases the rest, and the caller falls back to a
    // serial build.
    if (!w.sink.tris || !w.sink.key || !w.sink.moby || !w.sink.klass || !w.sink.route ||
        !w.sink.front || !w.sink.limited || !w.sink.depth_offset || !w.sink.special) {
        free_buffers(w);
        return false;
    }
    w.sink.capacity = MOBY_MAIN_SINK_TRIS;
    w.ready = true;
    return true;
}

// The partner face set of an animation switch, or null.
static const MobyFaceSet *partner_of(CPUState *cpu, const MobyBuildRecord &r, const MobyFaceSet *set)
{
    // A crossfade needs an earlier keyframe, a header and a positive LOD margin, so records at or
    // beyond the near-model distance get no partner.
    if (!kseg0(r.prev_keyframe) || r.zsf4 <= 0 || !kseg0(r.header_a)) return nullptr;
    if ((cpu->read32(cpu, r.keyframe_a + 4) & 0xFFFFu) == 0 &&
        (cpu->read32(cpu, r.prev_keyframe + 4) & 0xFFFFu) == 0)
        return nullptr;
    uint32_t header = r.header_a;
    if (kseg0(r.prev_header) && r.prev_header != r.header_a) {
        // When the switch also changed the header, three of its words must agree between old and
        // new; otherwise the two face sets are not treated as a pair.
        for (uint32_t off : {20u, 24u, 32u})
            if (cpu->read32(cpu, r.prev_header + off) != cpu->read32(cpu, r.header_a + off)) return nullptr;
        header = r.prev_header;
    }
    const MobyFaceSet *p = moby_native_face_set(cpu, 0, r.face_list, header, r.prev_keyframe, r.zsf4);
    // The same set would blend with itself, and differing face counts leave faces without a
    // counterpart.
    if (!p || p == set || p->face_count != set->face_count) return nullptr;
    return p;
}

static void add_stats(MobyBuildStats &to, const MobyBuildStats &s)
{
    to.face_sets += s.face_sets;
    to.faces += s.faces;
    to.plain += s.plain;
    to.quad += s.quad;
    to.textured += s.textured;
    to.rejected += s.rejected;
    to.quads_both += s.quads_both;
    to.no_set += s.no_set;
    to.special2 += s.special2;
}

static void merge(int32_t records)
{
    MobyTriSink &out = *moby_native_main_sink();
    const MobyWalkSlot *slots = moby_native_walk_slots();
    for (int32_t i = 0; i < records; i++) {
        const MobyWalkSlot &s = slots[i];
        if (s.count <= 0) continue;
        int32_t n = s.count;
        // Triangles beyond the main sink's room are dropped. With capacity 100 and 90 used, a slot
        // of 25 copies 10, and the next non-empty slot ends the loop.
        if (n > out.capacity - out.count) n = out.capacity - out.count;
        if (n <= 0) break;
        const MobyTriSink &in = s_workers[s.worker].sink;
        // The same range is copied in all the parallel arrays; an array added to the sink must be
        // added here, in the allocation and in the freeing too.
        const int32_t a = s.first, b = out.count;
        memcpy(out.tris + b, in.tris + a, (size_t)n * sizeof(MobyFeedTri));
        memcpy(out.key + b, in.key + a, (size_t)n * sizeof(uint32_t));
        memcpy(out.moby + b, in.moby + a, (size_t)n * sizeof(uint32_t));
        memcpy(out.klass + b, in.klass + a, (size_t)n * sizeof(uint16_t));
        memcpy(out.route + b, in.route + a, (size_t)n);
        memcpy(out.front + b, in.front + a, (size_t)n);
        memcpy(out.limited + b, in.limited + a, (size_t)n);
        memcpy(out.depth_offset + b, in.depth_offset + a, (size_t)n);
        memcpy(out.special + b, in.special + a, (size_t)n);
        out.count += n;
    }
}

int moby_native_walk(CPUState *cpu)
{
    const MobyGameOps &ops = moby_game_ops();
    const GameProfile &gp = game_profile();
    moby_native_env_setup(cpu);
    // Count and statistics restart before any record is built, so each walk replaces the previous
    // one's triangles.
    moby_native_main_sink()->count = 0;
    *moby_native_build_stats() = MobyBuildStats{};
    const char *pass = moby_native_pass_name();
    const int special = pass && pass[0] == 'S' && pass[1] == 'P';
    moby_native_build_set_special_pass(special);
    moby_native_face_set_frame();

    const int32_t count = moby_native_record_count();
    const MobyBuildRecord *recs = moby_native_records();
    MobyWalkSlot *slots = moby_native_walk_slots();
    // The miss counters are compared before and after the loop to learn whether any face set had
    // to be made during this walk.
    const MobyFaceSetStats before = moby_native_face_set_stats();
    uint32_t faces = 0;
    for (int32_t i = 0; i < count; i++) {
        const MobyBuildRecord &r = recs[i];
        // Cleared before the skips below, so a skipped record keeps an empty slot and cannot show
        // the set or triangle range of an earlier walk.
        slots[i] = MobyWalkSlot{};
        // In a special pass, objects on the registered list are left out.
        if (special && moby_native_list_has(moby_native_registered(), r.object)) continue;
        if (r.object && ops.exempt) {
            const int32_t cls = (int32_t)(cpu->read16(cpu, r.object + gp.object_class) & 0xFFFFu);
            if (ops.exempt(cpu, r.object, cls)) continue;
        }
        if (!kseg0(r.face_list) || r.vertex_count <= 0) continue;
        const MobyFaceSet *set = moby_native_face_set(cpu, r.reserved, r.face_list, r.header_a, r.keyframe_a, r.zsf4);
        slots[i].set = set;
        if (!set) continue;
        faces += (uint32_t)set->face_count;
        if (gp.anim_frame_indirect == 0) {
            slots[i].partner = partner_of(cpu, r, set);
            if (slots[i].partner) {
                slots[i].weight = r.crossfade;
                // Counts up across walks, unlike face_total, which is overwritten each time.
                s_census.clerp++;
            }
        }
    }
    s_census.face_total = faces;
    const MobyFaceSetStats after = moby_native_face_set_stats();
    const bool built = after.static_misses != before.static_misses || after.animated_misses != before.animated_misses;

    const int workers = workpool_worker_count();
    // A walk with fresh face sets runs serially, and so does the first walk of the run.
    bool serial = built;
    if (!s_walked) {
        s_walked = true;
        serial = true;
    }
    if (!serial && env_switch_on(ENV_MOBY_WALK_SERIAL)) serial = true;
    if (!serial && moby_native_tier_dbg()) {
        // Counted ahead of the size test, so candidates include walks that are then judged too
        // small to spread.
        s_census.candidates++;
        s_census.candidate_faces += faces;
    }
    // With the default threshold, 399 faces stay serial and 400 may fan out, given more than one
    // worker and more than one record.
    if (!serial && ((int64_t)faces < fanout_min() || workers <= 1 || count <= 1)) serial = true;
    if (!serial && debug_present()) serial = true;

    const int used = workers < MOBY_WALK_WORKERS ? workers : MOBY_WALK_WORKERS;
    if (!serial)
        for (int w = 0; w < used && !serial; w++)
            if (!ready(s_workers[w])) serial = true;

    if (serial) {
        s_census.serial++;
        // Null binds drop the private buffers that an earlier fan-out left attached.
        moby_native_sink_bind(nullptr);
        moby_native_build_bind_worker(0, nullptr, nullptr);
        moby_native_build_faces(cpu, special, 0, count);
        return 0;
    }

    s_census.fanout++;
    for (int w = 0; w < used; w++) {
        // The buffers are reused, so each count must return to 0 before the workers append; slot
        // ranges index from there.
        s_workers[w].sink.count = 0;
        s_workers[w].stats = MobyBuildStats{};
        moby_native_build_bind_worker(w, &s_workers[w].sink, &s_workers[w].stats);
    }
    const bool timed = moby_native_tier_dbg() != 0;
    const int64_t t0 = timed ? now_us() : 0;
    workpool_parallel_for(count, moby_native_build_worker, cpu);
    moby_native_sink_bind(nullptr);
    const int64_t t1 = timed ? now_us() : 0;
    // Runs after the pool has returned, when the slots and private sinks are complete.
    merge(count);
    if (timed) {
        s_census.fan_us += t1 - t0;
        s_census.mrg_us += now_us() - t1;
    }
    for (int w = 1; w < used; w++)
        add_stats(*moby_native_build_stats(), s_workers[w].stats);
    return 0;
}

void moby_native_walk_timed(CPUState *cpu)
{
    // Without the tier switch the clock is not read at all.
    if (!moby_native_tier_dbg()) {
        moby_native_walk(cpu);
        return;
    }
    const int64_t t0 = now_us();
    moby_native_walk(cpu);
    (s_reextract ? s_census.rexwalk_us : s_census.walk_us) += now_us() - t0;
}

void moby_native_walk_set_reextract(int on)
{
    // Selects only which timer receives the elapsed time; the walk itself is the same.
    s_reextract = on;
}

MobyWalkCensus &moby_native_walk_census(void)
{
    return s_census;
}

void moby_native_walk_reset_for_test(void)
{
    for (WorkerBuffers &w : s_workers)
        free_buffers(w);
    s_census = MobyWalkCensus{};
    s_walked = false;
    s_reextract = 0;
    s_fanout_min = -1;
    s_debug_present = -1;
    moby_native_sink_bind(nullptr);
}
