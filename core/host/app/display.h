// core/host/app/display.h: the seam between the frame loop and whatever shows the game: a
// table of the display's calls that the program installs at boot. The reference renderer's
// window is the display of this program (host_refcore_display); an idle display stands in
// while none is installed, so the loop runs without a window (tests, tools).
#pragma once
#include <cstdint>

struct OpsIdleList;
struct HostOptions;
union SDL_Event;

// What the frame loop hands the display after each pass that ran a VBL.
struct DisplayFrame {
    uint32_t frame;     // the frame counter after the VBL
    uint32_t prims;     // primitives the game drew for this frame (0 when not submitted)
    uint8_t submitted;  // 1 when the game submitted a frame during the VBL
    uint8_t moved;      // 1 when the VBL advanced the frame counter
};

// Every entry is required (the idle display fills each with a no-op).
struct DisplayOps {
    const char *name;
    // Boot, before the disc opens: the window and what the display arms. 0, or the exit code
    // (logged). Boot thread.
    int (*start)(const HostOptions *opts);
    // The input step of a pass that runs a VBL, before the game runs: events (without the
    // thread split) and the pads. Loop thread.
    void (*input)(uint32_t frame);
    // One event pumped on the main thread while the loop runs on its own thread.
    void (*event)(const SDL_Event *ev);
    // After each pass that ran a VBL. Loop thread.
    void (*present)(const DisplayFrame *frame);
    // Ends the display (harmless when never started). The thread that holds the display. The
    // program's run leaves its display to the process exit.
    void (*shutdown)(void);
    // The display's refresh rate in Hz; 0 when unknown. Loop thread.
    int (*refresh_hz)(void);
    // A frame the game submitted that is not shown now (a rewind's replayed frames): the
    // display closes its picture, so the next frame starts a picture of its own, and presents
    // nothing; a present with no newer picture shows it. Loop thread.
    void (*unshown)(const DisplayFrame *frame);
    // Toggles borderless desktop fullscreen of the window that shows the game (logged). The
    // thread that owns the window: the main thread under the thread split, else the loop's.
    void (*toggle_fullscreen)(void);
    // Makes the window changes other threads asked for (a size the aspect chose). The thread
    // that owns the window, once a pass: the main thread under the thread split, else the loop's.
    void (*apply_window_requests)(void);
};

// Installs ops (nullptr: the idle display). Boot, before the loop starts.
void display_set_ops(const DisplayOps *ops);
// Its entries still idle (core/host/base/ops_idle.h), read after boot by the program's listing.
void display_idle_entries(OpsIdleList *out);
// The installed display; never nullptr.
const DisplayOps *display_ops(void);
// 1 when a display other than the idle one is installed.
int display_installed(void);
