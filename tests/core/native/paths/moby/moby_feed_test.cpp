// The moby emitter and feed: drops, categories, depths, sort keys, rank slots, tags, the
// triangle dump, and the per-thread sinks of four building threads.
#include "core/host/base/env_switches.h"
#include "core/native/native_scene.h"
#include "core/native/native_state.h"
#include "core/native/paths/moby/moby_feed.h"
#include "core/runtime/vbl.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// clear() unsets these before and after each MobyFeed test, so a switch newly set by such a test
// belongs in this list.
const char *const SWITCHES[] = {"TINDREL_MOBY_TRIDBG", "TINDREL_MOBY_OTBIAS"};

// Starting from zeros leaves clamped at 0, so a vertex is under the size limit only when a test
// sets that field itself.
MobyProjVertex pv(float sx, float sy, float depth, float w = 500.0f)
{
    MobyProjVertex v = {};
    v.sx = sx;
    v.sy = sy;
    v.depth = depth;
    v.w = w;
    return v;
}

// The colours, texture coordinates and page numbers are the same for all triangles, and the tag
// and dump tests spell them out in their expected values, so a change here has to be made there
// too.
void emit(const MobyProjVertex &a, const MobyProjVertex &b, const MobyProjVertex &c,
          int32_t blend = 0)
{
    moby_native_emit_tri(&a, &b, &c, 0x102030, 0x405060, 0x708090, 1, 2, 3, 4, 5, 6, 1, 640, 256,
                         0, 480, 8, blend);
}

// Fills the calling thread's face context, which later emits read, so it has to run before emit().
// The context is cleared first, so a depth offset set for an earlier object doesn't carry over.
void object(uint32_t moby, uint16_t klass, uint8_t route = 0, uint8_t front = 0)
{
    MobyFaceContext *f = moby_native_face_context();
    *f = {};
    f->moby = moby;
    f->klass = klass;
    f->route = route;
    f->front = front;
    f->key = 0x00100401u;
}

// The answer rank_lookup() gives for any object; 0 means the object is not ranked.
int32_t g_ranked_value = 0;
int ranking_on(void)
{
    return 1;
}
void rank_begin(uint32_t) {}
void rank_note(uint32_t, uint32_t, const float *, const float *, const int32_t *, const int32_t *,
               int32_t, int32_t, int32_t)
{
}
void rank_step(void) {}
int32_t rank_lookup(uint32_t, uint32_t)
{
    return g_ranked_value;
}
// Ranking is reported as on and the callbacks other than the lookup do nothing, so the slots and
// ranks the feed hands out depend on g_ranked_value alone.
const MobyRankOps RANK = {ranking_on, rank_begin, rank_note, rank_step, rank_step, rank_lookup};

class MobyFeed : public ::testing::Test {
  protected:
    void SetUp() override
    {
        gf_reset();
        clear();
        moby_native_feed_reset_for_test();
        // Tests start 1,000 frames apart (1000, 2000 and so on), so the frames feed() steps
        // through don't meet those of the test before.
        static uint32_t next = 1000;
        tindrel_frame = next;
        next += 1000;
    }
    void TearDown() override
    {
        clear();
        moby_native_feed_reset_for_test();
        // Undoes occlusion(): g_native is global, and the pointers set there must not outlive the
        // test.
        g_native.active = 0;
        g_native.pipe_terrain_key = nullptr;
        g_native.key_vb = nullptr;
    }
    static void clear()
    {
        for (const char *s : SWITCHES)
            unsetenv(s);
        env_switches_reread();
    }
    // Both pointers are g_native's own address under another type. They are good for a null check,
    // but nothing may use them as a pipeline or a buffer.
    static void occlusion(bool on)
    {
        g_native.active = on;
        g_native.pipe_terrain_key = on ? reinterpret_cast<rhi_pipeline *>(&g_native) : nullptr;
        g_native.key_vb = on ? reinterpret_cast<rhi_buffer *>(&g_native) : nullptr;
    }
    // Steps the frame and throws away what the feed prints. The dump test calls moby_native_feed()
    // itself because it needs both the exact frame and the text.
    static std::vector<SceneTri> feed()
    {
        tindrel_frame++; // a new scene frame each feed
        test_capture_stderr([] { moby_native_feed(); });
        return gf_scene_tris();
    }
};

TEST_F(MobyFeed, CategoriesDepthsAndTags)
{
    // A route of 2 or 1 gives category 6 or 2; with route 0, the front flag chooses between 13 and
    // 1.
    const struct {
        uint8_t route, front;
        int32_t category;
    } cases[] = {{2, 0, 6}, {1, 0, 2}, {0, 1, 13}, {0, 0, 1}};
    for (const auto &c : cases) {
        object(0x80100000u, 77, c.route, c.front);
        emit(pv(0, 0, 0.5f), pv(10, 0, 4096.0f, 4096.0f), pv(0, 10, 100.0f, 300.0f));
    }
    const std::vector<SceneTri> tris = feed();
    ASSERT_EQ(tris.size(), 4u);
    for (size_t i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(tris[i].category, cases[i].category);
        // 0x4D is class 77, set under the 0x10000000 bit.
        EXPECT_EQ(tris[i].tag, 0x1000004Du);
        EXPECT_EQ(tris[i].mark, 0u);
    }
    const SceneTri &t = tris[0];
    uint32_t zbits;
    memcpy(&zbits, &t.v[0].z, 4);
    // These bits are the float nearest 1 / 4097. That fits depth / (depth + 4096) with the 0.5
    // raised to 1, and the same formula gives 4096 / 8192 = 0.5 for the next vertex.
    EXPECT_EQ(zbits, 0x397FF001u) << "depth below 1";
    EXPECT_EQ(t.v[1].z, 0.5f);
    EXPECT_EQ(t.v[1].w, 0.0f) << "w equal to the depth";
    EXPECT_EQ(t.v[2].w, 300.0f);
    EXPECT_EQ(t.v[0].rgba, 0xFF102030u);
    EXPECT_EQ(t.v[2].u, 5.0f);
    EXPECT_EQ(t.v[2].v, 6.0f);
    EXPECT_EQ(t.textured, 1);
    EXPECT_EQ(t.tpage_x, 640);
    EXPECT_EQ(t.clut_y, 480);
    EXPECT_EQ(t.bpp, 8);
}

TEST_F(MobyFeed, DropsAndTheClampedSizeLimit)
{
    object(0x80100000u, 1);
    // A vertex at depth 0 drops the whole triangle, and the drop is not counted in too_large,
    // which ends at 1.
    emit(pv(0, 0, 0.0f), pv(10, 0, 5), pv(0, 10, 5));
    MobyProjVertex a = pv(0, 0, 5), b = pv(1024, 0, 5), c = pv(0, 10, 5);
    emit(a, b, c); // unclamped: kept
    a.clamped = 1;
    emit(a, b, c); // clamped and 1,024 wide: dropped
    MobyProjVertex d = pv(1023, 0, 5);
    emit(a, d, c); // clamped, 1,023 wide: kept, limited
    EXPECT_EQ(moby_native_main_sink()->count, 2);
    EXPECT_EQ(moby_native_emit_census()->too_large, 1u);
    EXPECT_EQ(moby_native_emit_census()->emitted, 2u);
    // The sink's arrays hold kept triangles, so index 0 is the second emit and index 1 the fourth.
    EXPECT_EQ(moby_native_main_sink()->limited[0], 0);
    EXPECT_EQ(moby_native_main_sink()->limited[1], 1);
    EXPECT_EQ(feed().size(), 2u);
}

TEST_F(MobyFeed, SortKeysAndTheClassFlag)
{
    // The key is the mean w plus a half, less 128 for each step of depth offset: (300 + 400 + 500)
    // / 3 + 0.5 - 2 x 128 = 144.5. It is computed for opaque triangles while occlusion and the
    // bias are both on; classes 250 and 332 also raise the flag, class 12 does not.
    const struct {
        const char *what;
        const char *otbias;
        bool occl;
        uint16_t klass;
        int32_t blend;
        float koff;
        int32_t flag;
        float rank;
    } cases[] = {
        {"blend 1 keeps both 0", nullptr, true, 250, 1, 0.0f, 0, 0.0f},
        {"class 250, bias on, occlusion", nullptr, true, 250, 0, 400.5f - 2 * 128.0f, 1, -1.0f},
        {"class 250, no occlusion", nullptr, false, 250, 0, 0.0f, 0, -1.0f},
        {"class 250, bias off", "0", true, 250, 0, 0.0f, 0, -1.0f},
        {"class 332", nullptr, true, 332, 0, 400.5f - 2 * 128.0f, 1, -1.0f},
        {"class 12", nullptr, true, 12, 0, 400.5f - 2 * 128.0f, 0, -1.0f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        clear();
        if (c.otbias) setenv("TINDREL_MOBY_OTBIAS", c.otbias, 1);
        env_switches_reread();
        // Empties the sink, so the feed below returns this case's single triangle.
        moby_native_feed_reset_for_test();
        occlusion(c.occl);
        object(0x80100000u, c.klass);
        // Has to follow object(), which clears the whole context.
        moby_native_face_context()->depth_offset = 2;
        emit(pv(0, 0, 5, 300), pv(10, 0, 5, 400), pv(0, 10, 5, 500), c.blend);
        const std::vector<SceneTri> tris = feed();
        ASSERT_EQ(tris.size(), 1u);
        EXPECT_EQ(tris[0].koff, c.koff);
        EXPECT_EQ(tris[0].actor_key, c.flag);
        EXPECT_EQ(tris[0].rank, c.rank);
        EXPECT_EQ(tris[0].mord, 0u);
    }
    // A near object sits at the floor key.
    clear();
    moby_native_feed_reset_for_test();
    occlusion(true);
    object(0x80100000u, 3);
    emit(pv(0, 0, 5, 0.5f), pv(10, 0, 5, 0.5f), pv(0, 10, 5, 0.5f));
    // The mean w of 0.5 is raised to 1 before the half is added.
    EXPECT_EQ(feed()[0].koff, 1.5f);
}

// Slots run from 1 to 255, and 0 means none: object 254 gets slot 255, while object 255 gets slot
// 0 and loses its rank as well. Emitting twice per object shows that a repeat shares the slot
// instead of using up another.
TEST_F(MobyFeed, TheFirst255RankedObjectsGetSlots)
{
    moby_native_rank_set_ops(&RANK);
    g_ranked_value = 3;
    for (uint32_t i = 0; i < 300; i++) {
        object(0x80100000u + 88u * i, 5);
        emit(pv(0, 0, 5), pv(10, 0, 5), pv(0, 10, 5));
        emit(pv(0, 0, 5), pv(10, 0, 5), pv(0, 10, 5)); // the same object again
    }
    const std::vector<SceneTri> tris = feed();
    ASSERT_EQ(tris.size(), 600u);
    for (uint32_t i = 0; i < 300; i++) {
        SCOPED_TRACE(i);
        const uint32_t want = i < 255 ? i + 1 : 0;
        EXPECT_EQ(tris[2 * i].mord, want);
        EXPECT_EQ(tris[2 * i + 1].mord, want);
        EXPECT_EQ(tris[2 * i].rank, i < 255 ? 3.0f : -1.0f);
    }
    // A lookup of 0 ranks nothing.
    g_ranked_value = 0;
    // Without this, feed()[0] would be the first of the 600 earlier triangles.
    moby_native_main_sink()->count = 0;
    object(0x80100000u, 5);
    emit(pv(0, 0, 5), pv(10, 0, 5), pv(0, 10, 5));
    EXPECT_EQ(feed()[0].mord, 0u);
}

TEST_F(MobyFeed, TheTriangleDump)
{
    tindrel_frame = 40;
    object(0x80100000u, 5);
    emit(pv(10, 10, 5), pv(20, 10, 5), pv(10, 20, 5));
    emit(pv(200, 200, 5), pv(210, 200, 5), pv(200, 210, 5)); // outside the box
    setenv("TINDREL_MOBY_TRIDBG", "0,0,50,50,40", 1);
    env_switches_reread();
    std::string err = test_capture_stderr([] { moby_native_feed(); });
    EXPECT_EQ(err.find("[mtri]"), std::string::npos) << "five numbers: off";

    // The sink is emptied and filled again, which is why the message below counts 2 triangles and
    // not 4. That count takes in the triangle outside the box; the box limits the [mtri] lines.
    moby_native_feed_reset_for_test();
    object(0x80100000u, 5);
    emit(pv(10, 10, 5), pv(20, 10, 5), pv(10, 20, 5));
    emit(pv(200, 200, 5), pv(210, 200, 5), pv(200, 210, 5));
    setenv("TINDREL_MOBY_TRIDBG", "0,0,50,50,40,41", 1);
    env_switches_reread();
    err = test_capture_stderr([] { moby_native_feed(); });
    EXPECT_NE(err.find("[moby-native] feeding panel 0: 2 moby tris from gamestate (3a.2b "
                       "independent face-stream walk) frame 40\n"),
              std::string::npos);
    // After the flags, each vertex prints its screen x and y, depth, w, texture u and v, and
    // colour, as given by pv() and emit().
    const std::string line = "[mtri] vbl=40 m=80100000 k=00100401 tex=1 tp=640,256 cl=0,480 bl=0 "
                             "fr=0 ui=0 dofs=0 mg=0 rk=0 v0=10.00,10.00,5.0,500.0,1,2,102030 "
                             "v1=20.00,10.00,5.0,500.0,3,4,405060 "
                             "v2=10.00,20.00,5.0,500.0,5,6,708090\n";
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(err.find("v0=200"), std::string::npos);
}

TEST(MobyFeedThreads, EachThreadWritesItsOwnSink)
{
    moby_native_feed_reset_for_test();
    enum { THREADS = 4, TRIS = 100 };
    // The sink points into the arrays beside it, so an Own must not move once its sink is set up.
    struct Own {
        MobyFeedTri tris[TRIS];
        uint32_t key[TRIS], moby[TRIS];
        uint16_t klass[TRIS];
        uint8_t route[TRIS], front[TRIS], limited[TRIS], special[TRIS];
        int8_t dofs[TRIS];
        MobyTriSink sink;
        uint32_t emitted;
    };
    // Sized in full before any thread starts: growing it later would move the elements under the
    // sinks and the threads' references.
    std::vector<Own> own(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        Own &o = own[t];
        o.sink = {o.tris, o.key, o.moby, o.klass, o.route, o.front, o.limited, o.dofs, o.special,
                  0, TRIS};
        // o is captured by reference so the results outlive the thread, and t by value because the
        // loop goes on changing it.
        threads.emplace_back([&o, t] {
            moby_native_sink_bind(&o.sink);
            moby_native_face_context()->moby = 0x80100000u + (uint32_t)t;
            for (int i = 0; i < TRIS + 20; i++)
                emit(pv(0, 0, 5), pv(10, 0, 5), pv(0, 10, 5));
            // The census belongs to the thread, so it is copied out before the thread ends. Of the
            // 120 emits, the 20 that found the sink full are not in it.
            o.emitted = moby_native_emit_census()->emitted;
        });
    }
    for (std::thread &th : threads)
        th.join();
    for (int t = 0; t < THREADS; t++) {
        SCOPED_TRACE(t);
        EXPECT_EQ(own[t].sink.count, TRIS) << "full sinks drop";
        EXPECT_EQ(own[t].emitted, (uint32_t)TRIS);
        EXPECT_EQ(own[t].moby[TRIS - 1], 0x80100000u + (uint32_t)t);
    }
    // The main thread emitted nothing, so a count here would mean a worker had written to the
    // wrong sink.
    EXPECT_EQ(moby_native_main_sink()->count, 0);
    EXPECT_EQ(moby_native_emit_census()->emitted, 0u);
}

} // namespace
