// The capture ring between two threads: the simulation thread ticks (rendering through the
// loopback device, feeding the live monitor that SDL's audio thread plays) while another thread
// drains the ring and reads its totals. Every frame is either read, in order, or counted
// dropped.
#include "refcore/refx.h"
#include "refcore/refx_spu.h"
#include "refcore/refx_spu_internal.h"
#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include <vector>

namespace {

LPALCRENDERSAMPLESSOFT g_real_render;
uint32_t g_sequence; // the ticking thread's

void ALC_APIENTRY numbered_render(ALCdevice *d, ALCvoid *buf, ALCsizei frames)
{
    g_real_render(d, buf, frames);
    int16_t *p = (int16_t *)buf;
    for (int i = 0; i < frames; i++, g_sequence++) {
        p[i * 2] = (int16_t)(g_sequence & 0x7FFF);
        p[i * 2 + 1] = (int16_t)(g_sequence >> 15);
    }
}

TEST(SpuCaptureThreads, DrainWhileTicking)
{
    g_RefX_AudioCapture = 1;
    ASSERT_EQ(RefX_SPUAL_InitSound(), 1);
    ASSERT_EQ(RefX_SPUAL_IsCapturing(), 1);
    g_real_render = g_RefX_SPU.render_samples;
    g_RefX_SPU.render_samples = numbered_render;
    const int vbls = 600;
    std::atomic<int> done{0};
    uint64_t read = 0, gaps = 0;
    int order_errors = 0;
    std::thread reader([&] {
        std::vector<int16_t> buf(4096 * 2);
        uint32_t expect = 0;
        for (;;) {
            const int finished = done.load();
            const int n = RefX_SPUAL_ReadCapture(buf.data(), 4096);
            for (int i = 0; i < n; i++) {
                const uint32_t seq = (uint32_t)buf[i * 2] | (uint32_t)buf[i * 2 + 1] << 15;
                if (seq < expect) order_errors++;
                gaps += seq - expect;
                expect = seq + 1;
            }
            read += (uint64_t)n;
            uint64_t rendered = 0, dropped = 0;
            RefX_SPUAL_GetCaptureStats(&rendered, &dropped);
            if (finished && n == 0) break;
            std::this_thread::yield();
        }
    });
    for (int v = 0; v < vbls; v++) RefX_SPU_Tick(735);
    done.store(1);
    reader.join();
    uint64_t rendered = 0, dropped = 0;
    RefX_SPUAL_GetCaptureStats(&rendered, &dropped);
    EXPECT_EQ(rendered, 735u * vbls);
    EXPECT_EQ(order_errors, 0);
    EXPECT_EQ(read + dropped, rendered);
    EXPECT_EQ(gaps, dropped) << "frames missing from what was read are the dropped ones";
    g_RefX_SPU.render_samples = g_real_render;
    RefX_SPUAL_ShutdownSound();
}

} // namespace
