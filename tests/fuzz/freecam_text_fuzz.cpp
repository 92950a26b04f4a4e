// freecam_text_fuzz: the cameras' environment texts from the fuzzer's bytes (up to three lines:
// a flight path, a free-camera pose, a camera-lock pose), each through its parser and one flight
// step on a guest image whose game is ready. A path keeps at most 16 waypoints and names of at
// most 31 characters.
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include "core/runtime/memory.h"
#include "core/ui/camlock.h"
#include "core/ui/freecam.h"
#include <cstdint>
#include <cstdlib>
#include <string>

static void no_call(CPUState *, uint32_t) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = [] {
        tindrel_log_parse_levels("freecam:error,camlock:error");
        psx_cpu_reset(psx_cpu_context());
        return true;
    }();
    (void)quiet;
    std::string lines[3];
    int k = 0;
    for (size_t i = 0; i < size && k < 3; i++) {
        const char c = (char)data[i];
        if (c == '\n')
            k++;
        else if (c)
            lines[k] += c;
    }
    CPUState *cpu = psx_cpu_context();
    psx_write32(cpu, 0x80075864u, 0x80100000u); // the camera's state: ready
    const char *vars[3] = {"TINDREL_FREECAM_PATH", "TINDREL_FREECAM_POSE", "TINDREL_CAMLOCK_POSE"};
    for (int i = 0; i < 3; i++)
        unsetenv(vars[i]);
    for (int i = 0; i < 3; i++) {
        if (!lines[i].empty()) setenv(vars[i], lines[i].c_str(), 1);
        env_switches_reread();
        freecam_reset_for_tests();
        camlock_reset_for_tests();
        freecam_set_guest_call_for_tests(no_call);
        freecam_init_from_env(cpu);
        size_t longest = 0;
        if (freecam_path_for_tests(&longest) > 16 || longest > 31) abort();
        const FreecamInput in = {1, -1, 1, 1, -1};
        freecam_set_input(&in);
        freecam_add_mouse(1 << 20, -(1 << 20));
        freecam_update(cpu, 0x80037BD4u);
        if (camlock_active()) camlock_update(4);
        unsetenv(vars[i]);
    }
    env_switches_reread();
    return 0;
}
