// tools/rhi-probe: a user's first check of their Vulkan set-up. Brings up a headless
// 640 x 480 device (its own lines go to stderr), prints what the device reports, destroys it.
// Exit 0, or 1 when no device comes up.
#include "core/rhi/rhi_vulkan.h"
#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc > 1) {
        fprintf(stderr, "usage: rhi-probe\n");
        return strcmp(argv[1], "--help") == 0 ? 0 : 2;
    }
    rhi_device *dev = rhi_create_headless("rhi-probe", 640, 480);
    if (!dev) return 1;
    printf("rhi-probe: device='%s' driver=%s software=%d float64=%d max-image=%u present-mode=%s vsync=%d\n",
           rhi_device_name(dev), rhi_driver_version(dev), rhi_is_software_device(dev),
           rhi_has_shader_float64(dev), rhi_max_image_dimension(dev), rhi_present_mode_name(dev),
           rhi_is_vsync(dev));
    fflush(stdout);
    rhi_destroy(dev);
    return 0;
}
