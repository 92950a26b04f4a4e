// tests/core/platform/fiber_switch_probe.cpp: makes N fiber round trips (argv[1]) and exits,
// for counting system calls under strace.
#include "core/platform/fiber.h"
#include <cstdlib>

static PlatFiber *s_host, *s_game;

static void game(void *)
{
    for (;;) plat_fiber_switch(s_game, s_host);
}

int main(int argc, char **argv)
{
    const long n = argc > 1 ? atol(argv[1]) : 0;
    s_host = plat_fiber_thread();
    s_game = plat_fiber_create(64 * 1024, game, nullptr);
    if (!s_game) return 1;
    for (long i = 0; i < n; i++) plat_fiber_switch(s_host, s_game);
    plat_fiber_delete(s_game);
    return 0;
}
