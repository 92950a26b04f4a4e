// core/host/app/refcore_host.cpp: the reference renderer as the program's display.
#include "core/host/app/refcore_host.h"
#include "core/host/app/input.h"
#include "core/host/app/input_mouse.h"
#include "core/host/app/input_rumble.h"
#include "core/host/app/input_vpad.h"
#include "core/host/app/run_dumps.h"
#include "core/host/app/pad_bindings.h"
#include "core/host/app/screenshot_capture.h"
#include "core/host/app/window_icon.h"
#include "core/host/app/session.h"
#include "core/host/base/log.h"
#include "core/host/settings/cli.h"
#include "core/runtime/vbl.h"
#include "core/ui/devui.h"
#include "core/ui/fps_overlay.h"
#include "refcore/refx.h"
#include "refcore/refx_pad.h"
#include <SDL.h>
#include <cstdlib>

static const char TAG[] = "boot";
enum { BASE_W = 640, BASE_H = 448 };

struct RefHost {            // simulation thread
    SDL_Window *window;
    int started;
    int split;              // events are pumped by the main thread
    uint32_t ticks;
};
static RefHost s_ref;

static int set_and_not_empty(const char *v) { return v && *v; }

int host_refcore_null_gpu(const HostOptions *o)
{
    return o->renderer == 1 && !o->headless && o->screenshot_frame_count <= 0 &&
           o->screenshot_presents_start < 0;
}

int host_refcore_open(const HostOptions *o, int w, int h, int hidden)
{
    // A headless run shows nothing: without a display server it renders on SDL's offscreen
    // driver instead of failing.
    if (o->headless && !getenv("SDL_VIDEODRIVER") && !set_and_not_empty(getenv("DISPLAY")) &&
        !set_and_not_empty(getenv("WAYLAND_DISPLAY")))
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "offscreen");
    if (!RefX_Initialise(o->window_title ? o->window_title : "Tindrel", w, h, 0, hidden)) {
        tindrel_logf(TD_LOG_ERROR, TAG,
                     "RefCore init failed (SDL: %s). No display is reachable; even --headless "
                     "needs one, because RefCore rasterizes for the oracle. Over ssh, export "
                     "XDG_RUNTIME_DIR and WAYLAND_DISPLAY (or DISPLAY) from the login session.",
                     SDL_GetError());
        return 1;
    }
    return 0;
}

static void set_window_icon(SDL_Window *win)
{
    SDL_Surface *icon = SDL_CreateRGBSurfaceWithFormatFrom(
        const_cast<uint8_t *>(host_window_icon), HOST_ICON_SIZE, HOST_ICON_SIZE, 32,
        HOST_ICON_SIZE * 4, SDL_PIXELFORMAT_RGBA32);
    if (!icon) return;
    SDL_SetWindowIcon(win, icon);
    SDL_FreeSurface(icon);
}

int host_refcore_begin(const HostOptions *o, int w, int h)
{
    // Where the native window is the display and no reference picture is asked for, RefCore
    // runs as a library: its VRAM image, SPU, CD and pads without a window or GL. Otherwise
    // its window opens hidden; it is shown only when it becomes the display.
    g_RefX_NullGPU = host_refcore_null_gpu(o);
    tindrel_logf(TD_LOG_INFO, TAG, "RefX_Initialise: %s (headless=%d)",
                 g_RefX_NullGPU ? "null-GPU (library-only: no window/GL)" : "opening window",
                 o->headless);
    if (devui_open_at_boot(o) && (o->headless || o->renderer != 1))
        tindrel_logf(TD_LOG_WARN, "devui", "--devui-open is inert in this run: the dev config "
                     "overlay exists only in a windowed native-vk session");
    if (host_refcore_open(o, w, h, 1)) return 1;
    host_apply_pad_bindings();
    input_load_mapping_dbs(o->controller_db);
    SDL_Window *win = g_RefX_NullGPU ? nullptr : SDL_GL_GetCurrentWindow();
    s_ref.window = win;
    if (win) set_window_icon(win);
    RefX_EndSceneHook = fps_overlay_draw;
    if (o->record && *o->record)
        tindrel_logf(TD_LOG_WARN, "record",
                     "--record %s ignored: this build has no video encoder (libav* not available for this target)",
                     o->record);
    if (o->headless && win)
        tindrel_logf(TD_LOG_INFO, TAG, "headless: RefCore window created hidden (driver=%s)",
                     SDL_GetCurrentVideoDriver() ? SDL_GetCurrentVideoDriver() : "?");
    return 0;
}

// RefCore started as a library for a native window that then did not come up: its picture is
// the only one left, so it opens the window a windowed start would have had (hidden until
// shown). Without it the run would play with nothing on screen.
void host_refcore_take_display(const HostOptions *o, int w, int h)
{
    if (!g_RefX_NullGPU || o->headless) return;
    if (!RefX_OpenWindow(w, h, 1)) return;
    tindrel_logf(TD_LOG_INFO, TAG, "RefX_Initialise: %s (headless=%d)", "opening window",
                 o->headless);
    s_ref.window = SDL_GL_GetCurrentWindow();
    if (s_ref.window) set_window_icon(s_ref.window);
}

void host_refcore_show_window(const HostOptions *o)
{
    SDL_Window *win = s_ref.window;
    if (o->headless || !win) return;
    SDL_ShowWindow(win);
    tindrel_logf(TD_LOG_WARN, TAG,
                 "native display unavailable — showing RefCore's own GL window instead");
}

// When the native scene is the picture and no reference screenshot asks for RefCore's,
// nobody sees RefCore's picture: drawing it would be a second rasterisation for nothing.
// Without a window RefCore has nothing to draw into.
int host_refcore_rasterises(const HostOptions *o, int native_up)
{
    if (g_RefX_NullGPU) return 0;
    const int wants_reference = (o->screenshot_frame_count > 0 && !o->screenshot_native_only) ||
                                o->screenshot_presents_start >= 0;
    return !(native_up && o->renderer == 1) || wants_reference;
}

void host_refcore_finish(const HostOptions *o, int native_up)
{
    if (g_RefX_NullGPU && !native_up)
        tindrel_logf(TD_LOG_WARN, TAG, "native renderer unavailable but RefCore is in null-GPU "
                     "mode — no display path this run");
    g_RefX_OTRasterize = host_refcore_rasterises(o, native_up);
    tindrel_logf(TD_LOG_INFO, TAG, "RefCore OT rasterization: %s (renderer=%d native=%d)",
                 g_RefX_OTRasterize ? "ON" : "OFF (the native scene is the picture)", o->renderer,
                 native_up);
    for (int k = input_vpad_attach() - 1; k >= 0; k--)
        input_rumble_register_virtual(input_vpad_id(k));
    // A pad attached here is announced to RefCore at once; SDL's own event follows later and
    // changes nothing.
    for (int i = 0; i < SDL_NumJoysticks(); i++) RefX_Pad_DeviceAdded(i);
    screenshot_targets_init(o);
    s_ref.split = host_thread_split(o);
    s_ref.ticks = 0;
    s_ref.started = 1;
}

int host_refcore_start(const HostOptions *o)
{
    const int w = o->window_w > 0 ? o->window_w : BASE_W;
    const int h = o->window_h > 0 ? o->window_h : BASE_H;
    if (host_refcore_begin(o, w, h)) return 1;
    host_refcore_take_display(o, w, h);
    host_refcore_show_window(o);
    host_refcore_finish(o, 0);
    return 0;
}

int host_refcore_started(void) { return s_ref.started; }
SDL_Window *host_refcore_window(void) { return s_ref.window; }

// Hot-plug and RefCore's keys, after the quit filter.
static void handle_event(const SDL_Event *ev)
{
    if (host_event_filter(ev) && s_ref.started) RefX_HandleEvent(ev);
}

// The VBL's input: without the thread split the events are drained through the filter into
// RefCore and the input layer samples here; then the sample is latched into RefCore's pad
// override, which RefX_Pad_Update puts into the game's buffers. On the legacy input path
// RefCore drains and decodes by itself.
static void input(uint32_t frame)
{
    if (!s_ref.started) return;
    if (input_legacy_enabled()) {
        input_vpad_drive(frame);
        RefX_UpdateInput();
        return;
    }
    if (!s_ref.split) {
        // The virtual pads and the synthetic source follow the frame about to run, so a
        // frame's input does not depend on what the pass before it ran (a rewind, a pause).
        input_set_frame(frame);
        input_gamepads_update();
        input_mouse_pump();
        SDL_Event ev;
        while (SDL_PollEvent(&ev)) handle_event(&ev);
        input_rumble_update();
        input_gamepads_update();
        input_update((input_snapshot_modifiers() & INPUT_ALT_MODIFIERS) != 0);
    }
    input_sample_latch(0, frame);
    RefX_Pad_Update();
    input_parity_check(frame);
}

// A submitted frame is a canonical present: the tick counter, the frame-keyed screenshots,
// and the end of RefCore's scene (the picture reaches the window).
static void present(const DisplayFrame *f)
{
    if (!s_ref.started || !f->submitted) return;
    s_ref.ticks++;
    screenshot_canonical_present(f->frame, s_ref.ticks);
    run_dumps_canonical_present(f->frame, s_ref.ticks);
    RefX_EndScene();
}

// A replayed frame's picture is closed unseen: RefCore clears the drawing area when its next
// picture begins, so frames do not draw over each other; the next present shows the last.
static void unshown(const DisplayFrame *f)
{
    if (s_ref.started && f->submitted) RefX_EndSceneUnshown();
}

static void shutdown(void)
{
    if (!s_ref.started) return;
    const RefX_PictureCounts c = RefX_GetPictureCounts();
    tindrel_logf(TD_LOG_INFO, TAG,
                 "pictures: %u drawn, %u replaced unseen; display read-backs: %u (%u from the GPU)",
                 c.drawn, c.replaced, c.readbacks, c.readbacks_gpu);
    s_ref.started = 0;
    s_ref.window = nullptr;
    RefX_Shutdown();
}

static int refresh_hz(void)
{
    SDL_DisplayMode mode;
    if (SDL_WasInit(SDL_INIT_VIDEO) && SDL_GetCurrentDisplayMode(0, &mode) == 0 &&
        mode.refresh_rate > 0)
        return mode.refresh_rate;
    return 0;
}

uint32_t host_refcore_ticks(void) { return s_ref.ticks; }

void host_refcore_toggle_fullscreen(void)
{
    SDL_Window *win = s_ref.window;
    if (!win || !(SDL_GetWindowFlags(win) & SDL_WINDOW_SHOWN)) {
        tindrel_logf(TD_LOG_INFO, "native", "fullscreen toggle: no window shows the game");
        return;
    }
    const int to_full = !(SDL_GetWindowFlags(win) & SDL_WINDOW_FULLSCREEN);
    // SDL2: borderless desktop fullscreen is its own flag. RefCore's present FBO follows the
    // window's size event like any resize.
    if (SDL_SetWindowFullscreen(win, to_full ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0) != 0) {
        tindrel_logf(TD_LOG_WARN, TAG, "RefCore window fullscreen toggle failed: %s", SDL_GetError());
        return;
    }
    tindrel_logf(TD_LOG_INFO, TAG, "RefCore window fullscreen %s",
                 to_full ? "on (borderless desktop)" : "off");
}

// RefCore's window keeps its size: nothing asks it of another thread.
static void window_requests(void) {}

const DisplayOps host_refcore_display = {"refcore", host_refcore_start, input,
                                         handle_event, present, shutdown,
                                         refresh_hz, unshown, host_refcore_toggle_fullscreen,
                                         window_requests};
