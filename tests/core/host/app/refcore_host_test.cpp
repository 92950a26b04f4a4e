// Whether RefCore runs without a window (null-GPU) and whether it rasterises the ordering
// tables: only when it has a window and its picture is shown or a reference screenshot asks
// for it.
#include "core/host/app/refcore_host.h"
#include "core/host/settings/cli.h"
#include "refcore/refx.h"
#include <gtest/gtest.h>

namespace {

TEST(RefcoreHost, WindowAndRasterisationFollowWhatAsksForItsPicture)
{
    const struct {
        const char *name;
        int renderer, headless, native_up, shots, native_only, presents_start;
        int null_gpu, rasterises;
    } cases[] = {
        {"the native scene is the picture", 1, 0, 1, 0, 0, -1, 1, 0},
        {"headless, the native scene is the picture", 1, 1, 1, 0, 0, -1, 0, 0},
        {"native-only screenshots", 1, 0, 1, 2, 1, -1, 0, 0},
        {"reference screenshots", 1, 0, 1, 2, 0, -1, 0, 1},
        {"present screenshots", 1, 0, 1, 0, 0, 0, 0, 1},
        {"present screenshots, native-only", 1, 0, 1, 0, 1, 30, 0, 1},
        {"no native display, null-GPU", 1, 0, 0, 0, 0, -1, 1, 0},
        {"no native display, headless", 1, 1, 0, 0, 0, -1, 0, 1},
        {"no native display, reference screenshots", 1, 0, 0, 1, 0, -1, 0, 1},
        {"--renderer refcore", 0, 0, 1, 0, 0, -1, 0, 1},
        {"--renderer refcore without a native display", 0, 0, 0, 0, 0, -1, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HostOptions o;
        cli_options_init(&o);
        cli_set_renderer(&o, c.renderer);
        o.screenshot_frame_count = c.shots;
        for (int i = 0; i < c.shots; i++) o.screenshot_frames[i] = 100 + i;
        o.screenshot_native_only = (uint8_t)c.native_only;
        o.screenshot_presents_start = c.presents_start;
        o.headless = (uint8_t)c.headless;
        EXPECT_EQ(host_refcore_null_gpu(&o), c.null_gpu);
        // As the boot starts it: a library while nothing asks for its window.
        g_RefX_NullGPU = host_refcore_null_gpu(&o);
        EXPECT_EQ(host_refcore_rasterises(&o, c.native_up), c.rasterises);
        // A library that opened its window after all, the native display being down, draws
        // the picture it now shows.
        g_RefX_NullGPU = 0;
        if (c.null_gpu && !c.native_up) {
            EXPECT_EQ(host_refcore_rasterises(&o, c.native_up), 1);
        }
        cli_options_release(&o);
    }
}

} // namespace
