// The scene ring without a device: slot order and sequence numbers, a full ring, picks and
// supersession, the release two RHI frames after a present, the slot information, the pending
// scene id, slot growth, the exit report and one publisher against one picker.
#include "core/native/native_scene.h"
#include "core/native/native_scene_ring.h"
#include "core/native/native_settings.h"
#include "core/runtime/vbl.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <atomic>
#include <cstring>
#include <thread>

namespace {

// Rebuilds the scene alone, so a case can change what the next publish takes without touching
// slots already in the ring. All the triangles are the same opaque grey corner: (0,0), (10,0),
// (0,10).
void fresh_scene(int32_t frame, int tris)
{
    native_scene_reset_for_tests();
    native_scene_begin_frame(frame);
    SceneTri t;
    memset(&t, 0, sizeof t);
    for (int i = 0; i < 3; i++) t.v[i].rgba = 0xFF808080u;
    t.v[1].x = 10;
    t.v[2].y = 10;
    for (int i = 0; i < tris; i++) native_scene_add_tri(&t, SCENE_CAT_WORLD, 0);
}

// The ring and the scene are separate state, so both are reset here. Frame 7 matters: a publish
// without a marked id is stamped with the scene frame, and the first case looks for 7 in the ring.
void fresh(void)
{
    native_scene_ring_reset_for_tests();
    fresh_scene(7, 3);
}

// Returns a snapshot by value, so expectations made on one result all see the same moment.
SceneRingCounters counters(void)
{
    SceneRingCounters c;
    native_scene_ring_counters(&c);
    return c;
}

// The stamp of a slot as the passes see it while it is presented.
uint32_t presented_stamp(int slot)
{
    // Selecting succeeds with 1 only while the slot is picked and not yet finished, so callers
    // must pick first. The selection is undone before returning, and a missing slot reads as stamp
    // 0.
    EXPECT_EQ(native_scene_ring_select(slot), 1);
    const NativePresentedSlot *p = native_ring_presented_slot();
    const uint32_t stamp = p ? p->stamp : 0;
    native_scene_ring_select(-1);
    return stamp;
}

TEST(SceneRing, EdgeCases)
{
    // The function pointer takes lambdas without captures only, so a case can share nothing with
    // the others except the global ring and scene.
    struct Case {
        const char *what;
        void (*run)(void);
    };
    static const Case cases[] = {
        {"the first publish takes slot 0 and sequence 1",
         [] {
             // The id is the top bit plus the sequence number the next publish will get, here 1.
             // That publish uses the mark up, which is why the second one carries frame 7.
             native_mark_scene_id();
             EXPECT_EQ(native_scene_id(), 0x80000001u);
             EXPECT_EQ(native_scene_ring_publish(1000, 0, 0.0, 0), 0);
             EXPECT_EQ(native_scene_ring_publish(2000, 0, 0.0, 0), 1);
             ASSERT_EQ(native_scene_ring_pick(1000), 0);
             EXPECT_EQ(presented_stamp(0), 0x80000001u);
             EXPECT_EQ(native_scene_ring_holds(0x80000001u), 1);
             EXPECT_EQ(native_scene_ring_holds(7), 1) << "unmarked: the scene frame";
             // Of 48 slots, slot 0 is picked and slot 1 still published: 48 - 2 = 46.
             EXPECT_EQ(native_scene_ring_free(), 46);
         }},
        {"48 published, the 49th refused and counted",
         [] {
             // With no pick in between nothing is freed, so the slots fill in order 0..47 with
             // times 1000..48000.
             for (int i = 0; i < SCENE_RING_SLOTS; i++)
                 ASSERT_EQ(native_scene_ring_publish(1000 * (i + 1), 0, 0.0, 0), i);
             EXPECT_EQ(native_scene_ring_free(), 0);
             // Marked just before the refused publish, so that the refusal has a pending id to
             // clear.
             native_mark_scene_id();
             EXPECT_EQ(native_scene_ring_publish(99999, 0, 0.0, 0), -1);
             EXPECT_EQ(native_scene_id(), tindrel_frame) << "a refusal clears the pending id";
             const SceneRingCounters c = counters();
             EXPECT_EQ(c.published, 48u);
             EXPECT_EQ(c.refused, 1u);
             EXPECT_EQ(native_scene_ring_published(), 48);
             EXPECT_EQ(native_scene_ring_oldest(), 1000);
         }},
        {"equal distance takes the lower slot; older supersede, newer stay",
         [] {
             native_scene_ring_publish(1000, 0, 0.0, 0); // slot 0, seq 1
             native_scene_ring_publish(3000, 0, 0.0, 0); // slot 1, seq 2
             native_scene_ring_publish(5000, 0, 0.0, 0); // slot 2, seq 3
             // Time and sequence disagree on purpose of the case: slot 3 has an earlier time than
             // slot 2 but a later sequence number, and supersession goes by the sequence.
             native_scene_ring_publish(4000, 0, 0.0, 0); // slot 3, seq 4
             EXPECT_EQ(native_scene_ring_pick(2000), 0) << "1000 and 3000 tie: slot 0";
             EXPECT_EQ(native_scene_ring_published(), 3) << "nothing older than seq 1";
             // Slot 1 is 1500 away, slots 2 and 3 are 500 away each. Slot 2 has sequence 3, so
             // sequence 2 is superseded and sequence 4 is left published.
             EXPECT_EQ(native_scene_ring_pick(4500), 2) << "5000 and 4000 tie: slot 2";
             EXPECT_EQ(counters().superseded, 1u) << "slot 1 (seq 2) superseded";
             EXPECT_EQ(native_scene_ring_published(), 1) << "slot 3 (seq 4) is newer and stays";
             EXPECT_EQ(native_scene_ring_oldest(), 4000);
             // A pick has no distance limit: the last published slot is 4000 away and is still
             // taken. After that nothing is published and the result is -1.
             EXPECT_EQ(native_scene_ring_pick(0), 3);
             EXPECT_EQ(native_scene_ring_pick(0), -1);
         }},
        {"a slot presented at frame n is free at the first release with n + 2",
         [] {
             ASSERT_EQ(native_scene_ring_publish(1000, 0, 0.0, 0), 0);
             ASSERT_EQ(native_scene_ring_pick(1000), 0);
             native_scene_ring_finish(0, 1, 10);
             EXPECT_EQ(counters().presented, 1u);
             // Frame 0 comes before the present, 10 is its own frame and 11 the one after; all
             // three must leave the slot in use.
             for (uint64_t f : {0ull, 10ull, 11ull}) {
                 native_scene_ring_release(f);
                 EXPECT_EQ(native_scene_ring_used(), 1) << "released at " << f;
             }
             native_scene_ring_release(12);
             EXPECT_EQ(native_scene_ring_used(), 0);
         }},
        {"a render that showed nothing frees its slot uncounted",
         [] {
             ASSERT_EQ(native_scene_ring_publish(1000, 0, 0.0, 0), 0);
             ASSERT_EQ(native_scene_ring_pick(1000), 0);
             // The second argument 0 says nothing was shown, so the slot needs no wait for a later
             // release.
             native_scene_ring_finish(0, 0, 10);
             EXPECT_EQ(native_scene_ring_used(), 0);
             EXPECT_EQ(counters().presented, 0u);
         }},
        {"slot info outside 0..47 leaves its outputs alone; inside it reports the slot",
         [] {
             ASSERT_EQ(native_scene_ring_publish(1234, 1, 0.25, 1), 0);
             // The outputs start at -5, which differs from each published value, so a write by
             // either out-of-range call would show.
             int64_t t = -5;
             double a = -5;
             int i = -5, v = -5;
             native_scene_ring_slot_info(48, &t, &a, &i, &v);
             native_scene_ring_slot_info(-1, &t, &a, &i, &v);
             EXPECT_EQ(t, -5);
             EXPECT_EQ(a, -5);
             EXPECT_EQ(i, -5);
             EXPECT_EQ(v, -5);
             native_scene_ring_slot_info(0, &t, &a, &i, &v);
             EXPECT_EQ(t, 1234);
             EXPECT_EQ(a, 0.25);
             EXPECT_EQ(i, 1);
             EXPECT_EQ(v, 1);
             // Each output pointer is optional; the call only has to return.
             native_scene_ring_slot_info(0, nullptr, nullptr, nullptr, nullptr);
         }},
        {"the scene id is the marked id until the publish, else the frame counter",
         [] {
             tindrel_frame = 321;
             EXPECT_EQ(native_scene_id(), 321u);
             native_mark_scene_id();
             EXPECT_EQ(native_scene_id(), 0x80000001u);
             native_scene_ring_publish(1, 0, 0.0, 0);
             EXPECT_EQ(native_scene_id(), 321u);
             native_mark_scene_id();
             EXPECT_EQ(native_scene_id(), 0x80000002u) << "the next sequence number";
             // Clearing drops the mark without a publish, so the id falls back to the frame
             // counter.
             native_scene_id_clear();
             EXPECT_EQ(native_scene_id(), 321u);
         }},
        {"a 5,000-triangle scene grows its slot to 8192 and keeps it",
         [] {
             fresh_scene(8, 5000);
             ASSERT_EQ(native_scene_ring_publish(1, 0, 0.0, 0), 0);
             EXPECT_EQ(native_scene_ring_capacity(0), 8192u);
             ASSERT_EQ(native_scene_ring_select(0), 0) << "published, not picked";
             ASSERT_EQ(native_scene_ring_pick(1), 0);
             ASSERT_EQ(native_scene_ring_select(0), 1);
             EXPECT_EQ(native_ring_presented_slot()->count, 5000);
             native_scene_ring_select(-1);
             // Finishing without a show frees slot 0 at once, so the loop below can fill all 48
             // slots and reuse the grown one for a scene of 10 triangles.
             native_scene_ring_finish(0, 0, 0);
             fresh_scene(9, 10);
             for (int i = 0; i < SCENE_RING_SLOTS; i++) native_scene_ring_publish(i, 0, 0.0, 0);
             EXPECT_EQ(native_scene_ring_capacity(0), 8192u) << "never shrinks";
             EXPECT_EQ(native_scene_ring_capacity(1), 4096u);
         }},
        {"dropping the published slots counts them superseded",
         [] {
             for (int i = 0; i < 5; i++) native_scene_ring_publish(i, 0, 0.0, 0);
             ASSERT_EQ(native_scene_ring_pick(4), 4);
             native_scene_ring_drop_published();
             EXPECT_EQ(native_scene_ring_published(), 0);
             EXPECT_EQ(native_scene_ring_used(), 1) << "the presenting slot stays";
             EXPECT_EQ(counters().superseded, 4u);
         }},
    };
    // Each case starts from an empty ring and sequence 1. A failed ASSERT leaves only the lambda
    // it is in, so the later cases still run.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        c.run();
    }
    native_scene_ring_reset_for_tests();
}

TEST(SceneRing, ReportLine)
{
    fresh();
    EXPECT_EQ(test_capture_stderr([] { native_scene_ring_report(); }), "")
        << "nothing published, nothing said";
    // 50 publishes into 48 slots leave 2 refused. Picking slot 47, the newest, supersedes the 47
    // older ones, and 1 + 47 gives the 48 published.
    for (int i = 0; i < SCENE_RING_SLOTS + 2; i++) native_scene_ring_publish(i, 0, 0.0, 0);
    ASSERT_EQ(native_scene_ring_pick(47), 47);
    native_scene_ring_finish(47, 1, 1);
    const std::string out = test_capture_stderr([] { native_scene_ring_report(); });
    EXPECT_NE(out.find("scene-ring"), std::string::npos) << out;
    EXPECT_NE(out.find("48 scene(s) published, 1 presented, 47 superseded unpresented, 2 refused "
                       "(ring full)"),
              std::string::npos)
        << out;
    native_scene_ring_reset_for_tests();
}

TEST(SceneRingThreads, PublisherAndPickerKeepTheCountersAddingUp)
{
    fresh();
    const int SCENES = 10000;
    std::atomic<int> done{0};
    // A plain integer is enough: only the picker writes it, and the main thread reads it after the
    // join.
    uint32_t unshown = 0; // renders that showed nothing (the picker's own)
    std::thread picker([&] {
        uint64_t frame = 0;
        int64_t now = 0;
        // The order of the two tests matters. The flag is set after the last publish, so once it
        // reads true the published count can no longer rise and zero means drained.
        while (!done.load() || native_scene_ring_published() > 0) {
            const int slot = native_scene_ring_pick(now);
            // The clock gains 1500 for each attempt, idle ones included, against 1000 for each
            // scene, so the picker can run ahead of or behind the publisher.
            now += 1500;
            // Frames advance only with a picked slot, so the latest presented slots can still be
            // held when the loop ends.
            native_scene_ring_release(frame);
            if (slot < 0) {
                std::this_thread::yield();
                continue;
            }
            frame++;
            const int shown = (frame % 7) != 0;
            unshown += !shown;
            native_scene_ring_finish(slot, shown, frame);
        }
    });
    int refused = 0;
    for (int i = 0; i < SCENES; i++) {
        native_mark_scene_id();
        if (native_scene_ring_publish((int64_t)i * 1000, i & 1, 0.5, 1) < 0) refused++;
    }
    done.store(1);
    picker.join();
    // A frame far beyond the picker's last one frees whatever still waited for its two frames.
    native_scene_ring_release(UINT64_MAX - 2);
    EXPECT_EQ(native_scene_ring_used(), 0);
    const SceneRingCounters c = counters();
    EXPECT_EQ(c.published + c.refused, (uint32_t)SCENES);
    EXPECT_EQ(c.refused, (uint32_t)refused);
    // Each accepted scene must end in exactly one of three ways: presented, superseded or picked
    // but not shown.
    EXPECT_EQ(c.presented + c.superseded + unshown, c.published);
    // The sums would also hold if nothing had been presented, so this is checked separately.
    EXPECT_GT(c.presented, 0u);
    native_scene_ring_reset_for_tests();
}

} // namespace
