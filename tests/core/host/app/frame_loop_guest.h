// tests/core/host/app/frame_loop_guest.h: a test game for the frame loop, whose compiled bodies are
// C++ functions: the game entry draws a two-primitive frame and waits one VBL (or two), forever.
#pragma once
#include "core/host/settings/cli.h"
#include <cstdint>
#include <string>

enum : uint32_t {
    GUEST_GAME = 0x80010000u,    // the game loop
    GUEST_RETURNS = 0x80010200u, // returns at once with v0 = 0x1234
    GUEST_NO_BODY = 0x80010300u, // no compiled body
    GUEST_NO_FRAME = 0x80010400u, // waits VBLs without ever drawing; returns after 20 s
};

// What the game loop does besides drawing and waiting (0 = nothing).
struct GuestPlan {
    uint32_t quit_at_frame;      // requests a quit in the VBL that brings tindrel_frame to it
    uint32_t stall_at_frame;     // then sleeps stall_ns on the pacer clock (a host stall)
    int64_t stall_ns;
    int vsyncs_per_frame;        // VSync(0) calls after each DrawOTag (0: one)
    uint32_t quit_at_vsync;      // GUEST_NO_FRAME: requests a quit after this many VSyncs
    void (*after_vsync)(void);   // GUEST_GAME: called as each frame's VSyncs return
};

// Resets the machine, the counters and the loop's live values, registers the test module, sets
// the boot entry and leaves no display installed. opts gets the defaults of a headless run.
void guest_prepare(HostOptions *opts, uint32_t entry, const GuestPlan &plan);

struct LoopRun {
    int result;
    std::string out, err;
};
// Runs host_frame_loop with stdout and stderr captured.
LoopRun guest_run_loop(const HostOptions *opts);
