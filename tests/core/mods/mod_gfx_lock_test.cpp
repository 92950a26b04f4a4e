// tests/core/mods/mod_gfx_lock_test.cpp: the mod graphics lock between a renderer's frame and
// the mods' changes on another thread: a change waits for the frame's hold to end, a change
// reached on the frame's own thread goes through, retired pipelines reach the renderer only at
// a frame after the change.
#include "core/mods/mod_postfx.h"
#include "tests/core/mods/mod_gfx_test_util.h"
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace {

class ModGfxLockTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        g.begin();
        m = g.mod("locker", 0);
        frag = GfxMods::shader(m, "shaders/l.frag", solid_frag(1, 1, 1));
        ASSERT_GE(frag, 0);
    }
    void TearDown() override { g.end(); }
    GfxMods g;
    ModRecord *m = nullptr;
    int32_t frag = -1;
};

// Gives the other thread every chance to run into the lock (the result never depends on it).
void let_run(const std::atomic<int> &reached)
{
    while (!reached.load()) std::this_thread::yield();
    for (int i = 0; i < 2000; i++) std::this_thread::yield();
}

TEST_F(ModGfxLockTest, AChangeFromAnotherThreadWaitsForTheFrame)
{
    std::atomic<int> reached{0}, done{0};
    int32_t pass = -2;
    mod_gfx_lock_frame();
    std::thread sim([&] {
        reached = 1;
        pass = postfx_register(m, frag, MOD_POSTFX_SCENE, 0);
        done = 1;
    });
    let_run(reached);
    EXPECT_EQ(done.load(), 0) << "registered while the frame held the lock";
    PostFxDraw out[4];
    EXPECT_EQ(postfx_collect_passes(MOD_POSTFX_SCENE, out, 4), 0);
    mod_gfx_unlock_frame();
    sim.join();
    EXPECT_EQ(done.load(), 1);
    EXPECT_GE(pass, 0);
}

TEST_F(ModGfxLockTest, AChangeOnTheFrameThreadNeedsNoSecondLock)
{
    const int32_t pass = postfx_register(m, frag, MOD_POSTFX_COMPOSITE, 0);
    ASSERT_GE(pass, 0);
    mod_gfx_lock_frame();
    EXPECT_EQ(mod_gfx_lock(), 0);
    EXPECT_EQ(postfx_set_enabled(m, pass, 1), 0);
    const char p = 'x';
    EXPECT_EQ(postfx_set_params(m, pass, &p, 1), 0);
    PostFxDraw out[4];
    EXPECT_EQ(postfx_collect_passes(MOD_POSTFX_COMPOSITE, out, 4), 1);
    mod_gfx_unlock_frame();
    const int taken = mod_gfx_lock();
    EXPECT_EQ(taken, 1) << "outside the frame the lock is taken";
    mod_gfx_unlock(taken);
    // Another thread is never the frame's holder.
    mod_gfx_lock_frame();
    int other = -1;
    std::thread t([&] {
        other = mod_gfx_lock();
        mod_gfx_unlock(other);
    });
    mod_gfx_unlock_frame();
    t.join();
    EXPECT_EQ(other, 1);
}

TEST_F(ModGfxLockTest, RetiredPipelinesAreHandedOutBetweenFrames)
{
    const int32_t pass = postfx_register(m, frag, MOD_POSTFX_SCENE, 0);
    ASSERT_GE(pass, 0);
    postfx_set_enabled(m, pass, 1);
    PostFxDraw out[4];
    mod_gfx_lock_frame();
    ASSERT_EQ(postfx_collect_passes(MOD_POSTFX_SCENE, out, 4), 1);
    *out[0].pipeline_slot = 0x5000; // the renderer built the pass's pipeline in this frame
    std::atomic<int> reached{0};
    std::thread sim([&] {
        reached = 1;
        postfx_remove_mod("locker");
    });
    let_run(reached);
    uintptr_t got[4] = {};
    EXPECT_EQ(mod_gfx_take_retired(got, 4), 0) << "retired inside the frame that may still draw it";
    mod_gfx_unlock_frame();
    sim.join();
    mod_gfx_lock_frame();
    ASSERT_EQ(mod_gfx_take_retired(got, 4), 1);
    EXPECT_EQ(got[0], 0x5000u);
    EXPECT_EQ(postfx_collect_passes(MOD_POSTFX_SCENE, out, 4), 0);
    mod_gfx_unlock_frame();
    // Oldest first, and never more than asked.
    for (uintptr_t h : {0, 1, 2, 3, 4}) mod_gfx_retire(h);
    ASSERT_EQ(mod_gfx_take_retired(got, 2), 2);
    EXPECT_EQ(got[0], 2u);
    EXPECT_EQ(got[1], 3u);
    ASSERT_EQ(mod_gfx_take_retired(got, 4), 1);
    EXPECT_EQ(got[0], 4u);
}

} // namespace
