// tests/core/native/native_test_rig.cpp: see native_test_rig.h.
#include "tests/core/native/native_test_rig.h"
#include "core/native/native_settings.h"
#include "core/native/native_state.h"
#include "tests/support/test_env.h"
#include <cstdint>
#include <gtest/gtest.h>
#include <string>

void native_rig_bring_up(void)
{
    const std::string out = test_capture_stderr([] {
        NativeOptions opts = {};
        opts.renderer = 1;
        opts.headless = 1;
        opts.wants_captures = 1;
        opts.raster_quantize = -1;
        native_bring_up(&opts, 640, 448);
    });
    ASSERT_TRUE(g_native.active) << out;
}

void native_rig_shut_down(void)
{
    const std::string out = test_capture_stderr([] { native_shutdown(); });
    EXPECT_EQ(out.find("[rhi/vk] validation:"), std::string::npos) << out;
}

void native_rig_note_layout(void)
{
    static const int32_t LAYOUT[8] = {0, 0, 512, 240, 0, 8, 512, 224};
    native_note_display_env(LAYOUT[0], LAYOUT[1], LAYOUT[2], LAYOUT[3]);
    native_note_draw_env(LAYOUT[4], LAYOUT[5], LAYOUT[6], LAYOUT[7]);
}
