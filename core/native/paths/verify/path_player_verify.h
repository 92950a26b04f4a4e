// core/native/paths/verify/path_player_verify.h: the hero mesh checked against the game's own draw.
// With TINDREL_PLAYER_VERIFY on, each hero draw call's native triangles are matched with the
// polygon packets the game wrote, the native vertices with the game's screen words in the
// scratchpad, and the plane distances with the game's own; one line each to stderr. Simulation
// thread.
#pragma once
#include <cstdint>

struct CPUState;

// TINDREL_PLAYER_VERIFY, read once.
int player_verify_enabled(void);
// After the hook's native leg: rebuilds the mesh and prints the lines for the primitives in
// [begin, end) when the call is to be verified (the mirror flag under TINDREL_PLAYER_VERIFY_MIRROR,
// else the draw flag) and the range is not empty.
void player_verify_call(CPUState *cpu, uint32_t begin, uint32_t end, int drawn, int mirror);
