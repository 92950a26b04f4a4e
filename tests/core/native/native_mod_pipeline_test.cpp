// The mods' pipeline builds on a headless lavapipe device (validation on): every refused shader
// stays refused however many there are, and two passes asking for one slot at once share one
// build.
#include "core/host/base/env_switches.h"
#include "core/native/native_mod_pipeline.h"
#include "tests/core/rhi/rhi_test_support.h"
#include <atomic>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

std::vector<uint32_t> quad_frag_words(void)
{
    for (const auto &row : rhi_shader_table)
        if (!strcmp(row.name, "quad.frag.spv") && row.words)
            return std::vector<uint32_t>(row.words, row.words + row.size_bytes / 4);
    return {};
}

rhi_pipeline_desc quad_desc(void)
{
    rhi_pipeline_desc d = {};
    d.vertex_shader = "quad.vert.spv";
    d.fragment_shader = "quad.frag.spv";
    return d;
}

// Polls until done holds; false after a guard far above any build.
template <typename F> bool eventually(F done)
{
    for (int i = 0; i < 30000; i++) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// The builds given up are let finish before the device goes (their workers sleep out the
// test delay first).
void let_builds_end(void)
{
    native_mod_pipelines_shutdown();
    EXPECT_TRUE(eventually([] { return native_mod_pipelines_running() == 0; }));
}

// Past the 64 refusals the table first held, a refusal took the 64th's place: that shader was
// built again (and outlasted its budget again) at its next use.
TEST(NativeModPipeline, EveryRefusedShaderStaysRefused)
{
    enum { SHADERS = 66 };
    set_switch("TINDREL_MOD_PIPELINE_SECONDS", "1");
    set_switch("TINDREL_MOD_PIPELINE_TEST_DELAY_MS", "1500");
    native_mod_pipelines_shutdown(); // the budget is read again
    const std::vector<uint32_t> base = quad_frag_words();
    ASSERT_FALSE(base.empty());
    // The same program under 66 generator words (the header's third word): 66 digests.
    std::vector<std::vector<uint32_t>> shaders(SHADERS, base);
    for (int i = 0; i < SHADERS; i++) shaders[i][2] = 0x7d000000u + (uint32_t)i;
    const std::string out = with_device(16, 16, [&](rhi_device *dev) {
        const rhi_pipeline_desc d = quad_desc();
        uintptr_t slots[SHADERS] = {};
        EXPECT_TRUE(eventually([&] {
            int refused = 0;
            for (int i = 0; i < SHADERS; i++)
                refused += native_mod_pipeline(dev, &slots[i], &d, shaders[i].data(),
                                               (uint32_t)shaders[i].size(), "many") == NATIVE_MOD_PIPE_REFUSED;
            return refused == SHADERS;
        }));
        for (int i : {0, 63, 64, SHADERS - 1}) {
            SCOPED_TRACE(i);
            uintptr_t again = 0;
            EXPECT_EQ(native_mod_pipeline(dev, &again, &d, shaders[i].data(), (uint32_t)shaders[i].size(), "many"),
                      NATIVE_MOD_PIPE_REFUSED);
            EXPECT_EQ(again, 1u);
        }
        let_builds_end();
    });
    EXPECT_NE(out.find("mod:many: many: shader ?: pipeline build did not finish within 1 s — refused"),
              std::string::npos)
        << out;
    set_switch("TINDREL_MOD_PIPELINE_SECONDS", nullptr);
    set_switch("TINDREL_MOD_PIPELINE_TEST_DELAY_MS", nullptr);
    native_mod_pipelines_shutdown();
}

// Two threads asking for one slot until it is built: one build, one pipeline in the slot (a
// slot read outside the lock, settled meanwhile by the other thread, started a second build
// whose pipeline replaced the first and left it on the device).
TEST(NativeModPipeline, TwoThreadsShareOneSlotsBuild)
{
    const std::vector<uint32_t> words = quad_frag_words();
    ASSERT_FALSE(words.empty());
    with_device(16, 16, [&](rhi_device *dev) {
        const rhi_pipeline_desc d = quad_desc();
        const auto listed = [dev] {
            int n = 0;
            for (rhi_pipeline *p = dev->pipelines; p; p = p->next) n++;
            return n;
        };
        const int before = listed();
        for (int round = 0; round < 50; round++) {
            uintptr_t slot = 0;
            std::atomic<int> go{0};
            auto ask = [&] {
                while (!go.load()) {
                }
                while (native_mod_pipeline(dev, &slot, &d, words.data(), (uint32_t)words.size(), "two") ==
                       NATIVE_MOD_PIPE_BUILDING)
                    std::this_thread::yield();
            };
            std::thread a(ask), b(ask);
            go.store(1);
            a.join();
            b.join();
            ASSERT_GT(slot, 1u);
            EXPECT_TRUE(eventually([] { return native_mod_pipelines_running() == 0; }));
            rhi_destroy_pipeline(dev, (rhi_pipeline *)slot);
            EXPECT_EQ(listed(), before) << "a second build for the slot";
        }
        native_mod_pipelines_shutdown();
    });
}

} // namespace
