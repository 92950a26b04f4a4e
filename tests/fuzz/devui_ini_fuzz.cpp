// devui_ini_fuzz: the fuzzer's bytes as the developer overlay's "tindrel-devui.ini", read by
// ImGui's loader on the overlay's headless context, then one frame of the main window over the
// settings table.
#include "core/host/base/log.h"
#include "core/ui/devui.h"
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = [] {
        tindrel_log_parse_levels("devui:error,knobs:error");
        setenv("TINDREL_DEVUI_OPEN", "1", 1);
        return true;
    }();
    (void)quiet;
    devui_init_headless(800, 600);
    devui_load_ini_headless((const char *)data, size);
    devui_frame_headless(1.0f / 60);
    devui_shutdown();
    return 0;
}
