// core/native/paths/hero/hero_checks.h: the hero path's seam to its verifications
// (core/native/paths/verify): the table of the verification library's entries, each keeping its
// function's name. The idle table verifies nothing (both switches read as off). Filled once at
// boot (path_checks_install) before the first hero draw; simulation thread.
#pragma once
#include <cstdint>

struct CPUState;

// The entries, as verify/kelto_verify.h and verify/path_player_verify.h declare them; the kelto
// pair reaches the hero path through the verification slots of the game's hero operation table.
struct HeroCheckOps {
    int (*kelto_verify_enabled)(void);
    void (*kelto_verify_frame)(CPUState *cpu, uint32_t begin, uint32_t end);
    int (*player_verify_enabled)(void);
    void (*player_verify_call)(CPUState *cpu, uint32_t begin, uint32_t end, int drawn, int mirror);
};

// The table in force (the idle one until set).
const HeroCheckOps &hero_checks(void);
// A set entry replaces the idle one, a null entry (or a null table) keeps it. Boot.
void hero_checks_set_ops(const HeroCheckOps *ops);
