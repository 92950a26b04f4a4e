// A child for the crash handler tests: installs the handler, then faults the way argv[1] says
// ("section": an abort inside a mod's UI section).
#include "core/host/app/crash.h"
#include "core/host/base/crash_stack.h"
#include "core/host/base/log.h"
#include "core/mods/mod_loader.h"
#include "core/mods/mod_manifest.h"
#include "core/mods/sdk_symbols.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

CPUState g_cpu;

void write_invalid_address(void)
{
    volatile uintptr_t bad = 16;
    *(volatile uint32_t *)bad = 0;
}

// The hardware's division fault, not the sanitizer's report of it.
__attribute__((no_sanitize("undefined"))) int divide(int a, int b)
{
    volatile int x = a, y = b;
    return x / y;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
int recurse(int depth)
{
    volatile char frame[512];
    frame[depth & 511] = (char)depth;
    return recurse(depth + 1) + frame[0];
}
#pragma GCC diagnostic pop

const SdkSymbol SYMBOLS[] = {
    {"DrawHero", 0x80023AC4u, 0},
    {"HeroLegacyName", 0x80023AC4u, 1},
    {"GameMain", 0x80010000u, 0},
};

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) return 64;
    const char *mode = argv[1];
    if (argc >= 3) tindrel_log_open_file(argv[2]);
    crash_install();
    g_cpu.pc = 0x80023AD0u;
    g_cpu.gpr[31] = 0x80010010u;
    g_cpu.gpr[29] = 0x801FFF00u;
    g_cpu.gpr[28] = 0x80080000u;
    g_cpu.gpr[2] = 2;
    g_cpu.gpr[3] = 3;
    g_cpu.gpr[4] = 4;
    g_cpu.gpr[5] = 5;
    if (strcmp(mode, "no-cpu") != 0) crash_set_cpu(&g_cpu);
    if (strcmp(mode, "symbol") == 0) sdk_symbols_install(SYMBOLS, 3);
    fflush(stderr);
    if (strcmp(mode, "worker") == 0) {
        std::thread t([] {
            crash_thread_init();
            write_invalid_address();
        });
        t.join();
    } else if (strcmp(mode, "div0") == 0) {
        printf("%d\n", divide(1, 0));
    } else if (strcmp(mode, "abort") == 0) {
        abort();
    } else if (strcmp(mode, "section") == 0) {
        // A mod's UI section that trips an assertion; its marker goes to $TD_PROBE_MARKER.
        static ModRecord rec;
        snprintf(rec.id, sizeof rec.id, "ui-mod");
        snprintf(rec.crash_marker, sizeof rec.crash_marker, "%s", getenv("TD_PROBE_MARKER"));
        snprintf(rec.crash_marker_text, sizeof rec.crash_marker_text, "123 456\nui-section\n");
        mod_section_enter(&rec);
        abort();
    } else if (strcmp(mode, "recurse") == 0) {
        printf("%d\n", recurse(0));
    } else {
        write_invalid_address();
    }
    return 0;
}
