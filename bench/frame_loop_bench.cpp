// bench/frame_loop_bench.cpp: the host's overhead per VBL (fiber switch, pacing bookkeeping,
// the VBL tick and DrawOTag's walk) over 100,000 unpaced VBLs of a test game that submits a
// two-primitive frame and calls VSync, against the 5 us goal, without and with the pace log
// open (its records written to a file in /tmp); a bare fiber round trip of the same run is shown
// beside them, and the key map's update (the built-in bindings over the input layer's readers, as
// the program runs them) alone: its share of the VBL while no input moves (goal: the whole VBL
// at most 500 ns), and its cost on a VBL after an input event.
#include "core/host/settings/cli.h"
#include "core/host/base/fiber.h"
#include "core/host/app/frame_loop.h"
#include "core/host/app/input.h"
#include "core/host/base/log.h"
#include "core/host/settings/keymap.h"
#include "core/runtime/dispatch.h"
#include "core/runtime/memory.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_runtime.h"
#include <algorithm>
#include <chrono>
#include <cstdio>

static const uint32_t ENTRY = 0x80010000u, OT = 0x80030000u;
static const int VBLS = 100000, ROUNDS = 5;

static int dispatch(CPUState *cpu, uint32_t addr)
{
    if (addr != ENTRY) return 0;
    psx_write32(cpu, OT, 0x00FFFFFFu);
    psx_write32(cpu, OT + 4, (4u << 24) | ((OT + 24) & 0xFFFFFFu));
    psx_write32(cpu, OT + 8, 0x20u << 24);
    psx_write32(cpu, OT + 24, (3u << 24) | (OT & 0xFFFFFFu));
    psx_write32(cpu, OT + 28, 0x60u << 24);
    for (;;) {
        cpu->gpr[4] = OT + 4;
        psyq_DrawOTag(cpu);
        cpu->gpr[4] = 0;
        psyq_VSync(cpu);
    }
}
static const RecompModuleDescriptor MODULE = {TINDREL_RECOMP_ABI_VERSION, "bench", "", dispatch};

static double seconds_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

static CoFiber s_host;
static void bounce(void)
{
    for (;;) co_switch(s_host);
}

int main()
{
    tindrel_log_configure(TD_LOG_PLAIN, "*:warn"); // the progress lines are not the loop's cost
    tindrel_recomp_register(&MODULE);
    keymap_load_defaults();
    input_install_name_providers();
    double best_vbl_ns = 1e18, best_logged_ns = 1e18;
    char log_path[] = "/tmp/frame_loop_bench_pace.tdpl";
    for (int round = 0; round < 2 * ROUNDS; round++) {
        const bool logged = round % 2 == 1;
        HostOptions o;
        cli_options_init(&o);
        o.headless = 1;
        o.frame_limit = VBLS;
        if (logged) o.pace_log = log_path;
        psx_cpu_reset(psx_cpu_context());
        psx_vbl_reset();
        host_frame_loop_reset();
        host_set_boot_entry(ENTRY, 0, 0);
        const auto t = std::chrono::steady_clock::now();
        host_frame_loop(&o);
        const double ns = seconds_since(t) * 1e9 / VBLS;
        double *best = logged ? &best_logged_ns : &best_vbl_ns;
        if (ns < *best) *best = ns;
    }
    remove(log_path);
    s_host = co_active();
    CoFiber f = co_create(1 << 20, bounce);
    const auto t = std::chrono::steady_clock::now();
    for (int i = 0; i < VBLS; i++) co_switch(f);
    const double switch_ns = seconds_since(t) * 1e9 / VBLS;
    co_delete(f);
    // An input event: a bound key (F7, pause) goes down or up in the snapshot the pump (the
    // pumping thread's work, not timed) publishes before each update.
    enum { EVENT_VBLS = VBLS / 10, SCANCODE_F7 = 64 };
    double keymap_ns = 1e18, keymap_event_ns = 1e18;
    for (int round = 0; round < ROUNDS; round++) {
        const auto k = std::chrono::steady_clock::now();
        for (int i = 0; i < VBLS; i++) keymap_update_frame();
        keymap_ns = std::min(keymap_ns, seconds_since(k) * 1e9 / VBLS);
        double event_s = 0;
        for (int i = 0; i < EVENT_VBLS; i++) {
            input_inject_key(SCANCODE_F7, i & 1, 0);
            input_gamepads_update();
            const auto e = std::chrono::steady_clock::now();
            keymap_update_frame();
            event_s += seconds_since(e);
        }
        keymap_event_ns = std::min(keymap_event_ns, event_s * 1e9 / (double)EVENT_VBLS);
    }
    input_inject_key(SCANCODE_F7, 0, 0);
    printf("host overhead per VBL: %.1f ns (best of %d x %d VBLs); goal 5000 ns: ratio %.3f "
           "(goal <= 1.0); bare fiber round trip %.1f ns\n",
           best_vbl_ns, ROUNDS, VBLS, best_vbl_ns / 5000.0, switch_ns);
    printf("with the pace log open: %.1f ns per VBL; goal 5000 ns: ratio %.3f (goal < 1.0)\n",
           best_logged_ns, best_logged_ns / 5000.0);
    printf("key map update: %.1f ns a VBL = %.1f%% of the host's VBL (%.1f ns; goal <= 500 ns: "
           "ratio %.3f); after an input event %.1f ns\n",
           keymap_ns, keymap_ns / best_vbl_ns * 100, best_vbl_ns, best_vbl_ns / 500.0,
           keymap_event_ns);
    return 0;
}
