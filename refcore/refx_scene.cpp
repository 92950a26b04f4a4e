// refcore/refx_scene.cpp: the frame bracket of the reference renderer (begin, end, present,
// end-of-scene hook, swap), SDL events and RefCore's debug keys.
#include "refcore/refx.h"
#include "refcore/refx_imports.h"
#include "refcore/refx_internal.h"
#include <SDL.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>

void (*RefX_EndSceneHook)(void);

// begun: the simulation thread. The debug-key flags are written by the event handler, which
// runs on the main thread under the thread split, and read by the simulation thread: atomics.
struct RefXScene {
    int begun;
    int unshown;             // the last scene ended unshown and is the one to show next
    std::atomic<int> alt_held;
    std::atomic<int> filtering;
    std::atomic<int> keyboard_port_mode; // 1 port 0, 2 port 1, 3 both
};
static RefXScene s_scene = {0, 0, 0, 0, 1};

int RefX_SceneBegun(void) { return s_scene.begun; }
int RefX_GetKeyboardPortMode(void) { return s_scene.keyboard_port_mode; }
int RefX_GetFilteringMode(void) { return s_scene.filtering; }

int RefX_BeginScene(void)
{
    if (g_RefX_NullGPU || s_scene.begun) return 0;
    GR_SetSwapInterval(0);
    GR_PreparePresentFBO();
    const DRAWENV *env = RefX_CurrentDrawEnv();
    if (env->isbg)
        GR_Clear(env->clip.x, env->clip.y, env->clip.w, env->clip.h, env->r0, env->g0, env->b0);
    s_scene.begun = 1;
    RefX_Log_Flush();
    return 1;
}

// Closes the begun scene: its picture stays in the display area.
static void close_scene(void)
{
    s_scene.begun = 0;
    PGXP_ClearCache();
    GR_MarkDisplayReadbackPending();
    GR_UnbindVertexArray();
}

void RefX_EndScene(void)
{
    if (!s_scene.begun && !s_scene.unshown) return;
    if (s_scene.begun) close_scene();
    s_scene.unshown = 0;
    const RECT &d = RefX_PresentedDispEnv()->disp;
    GR_BlitDisplayArea(d.x, d.y, d.w, d.h);
    GR_PresentToWindow();
    if (RefX_EndSceneHook) RefX_EndSceneHook();
    GR_SwapWindow();
    if (g_RefX_RenderProbe == 1) {
        RefX_RenderProbeCounts &c = g_RefX_ProbeCounts;
        printf("[render-probe] f%u SUMMARY rtps=%u rtpt=%u mvmva=%u other=%u matrix-changes=%u "
               "addPrim_fn=%u addPrims_fn=%u ot_walked=%u (verts=%u, "
               "prims_per_matrix_batch=%.1f)\n",
               tindrel_frame, c.rtps, c.rtpt, c.mvmva, c.other, c.matrix_changes, c.add_prim,
               c.add_prims, c.ot_walked, c.rtps + 3 * c.rtpt,
               c.matrix_changes ? (double)c.add_prim / c.matrix_changes : 0.0);
        fflush(stdout);
        c = RefX_RenderProbeCounts{};
    }
}

void RefX_EndSceneUnshown(void)
{
    if (!s_scene.begun) return;
    close_scene();
    s_scene.unshown = 1;
}

void RefX_HandleDebugKey(int scancode, int down)
{
    if (scancode == SDL_SCANCODE_BACKSPACE) {
        g_RefX_FastForward = down ? 1 : 0;
        return;
    }
    if (down) return;
    if (scancode == SDL_SCANCODE_F3) {
        const int filtering = !s_scene.filtering.load();
        s_scene.filtering.store(filtering);
        RefX_Log_Warning("[Ref-X] filtering mode: %d\n", filtering);
    } else if (scancode == SDL_SCANCODE_F4) {
        const int mode = s_scene.keyboard_port_mode.load() % 3 + 1;
        s_scene.keyboard_port_mode.store(mode);
        RefX_Log_Warning("[Ref-X] Active keyboard controller: %d\n", mode);
    }
}

void RefX_HandleEvent(const SDL_Event *ev)
{
    if (!ev) return;
    switch (ev->type) {
    case SDL_QUIT: exit(0);
    case SDL_WINDOWEVENT:
        if (ev->window.event == SDL_WINDOWEVENT_CLOSE) exit(0);
        // Only the size is kept here: under the thread split this runs on the main thread
        // while the GL context is current on the simulation thread, so no GL call (the swap
        // interval is set again at every scene's start, on the context's thread).
        if (ev->window.event == SDL_WINDOWEVENT_RESIZED)
            GR_SetWindowSize(ev->window.data1, ev->window.data2);
        break;
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
        SDL_Scancode sc = ev->key.keysym.scancode;
        if (sc == SDL_SCANCODE_LALT || sc == SDL_SCANCODE_RALT)
            s_scene.alt_held.store(ev->type == SDL_KEYDOWN);
        if (sc == SDL_SCANCODE_RETURN) break;
        if (sc == SDL_SCANCODE_RSHIFT) sc = SDL_SCANCODE_LSHIFT;
        else if (sc == SDL_SCANCODE_RCTRL) sc = SDL_SCANCODE_LCTRL;
        else if (sc == SDL_SCANCODE_RALT) sc = SDL_SCANCODE_LALT;
        RefX_HandleDebugKey(sc, ev->type != SDL_KEYUP);
        break;
    }
    case SDL_CONTROLLERDEVICEADDED: RefX_Pad_DeviceAdded(ev->cdevice.which); break;
    case SDL_CONTROLLERDEVICEREMOVED: RefX_Pad_DeviceRemoved(ev->cdevice.which); break;
    default: break;
    }
}

int RefX_UpdateInput(void)
{
    SDL_Event ev;
    while (SDL_PollEvent(&ev)) RefX_HandleEvent(&ev);
    if (s_scene.alt_held) return 1;
    return RefX_Pad_Update();
}

void RefX_GetWindowSize(int *w, int *h)
{
    int ww = 0, wh = 0;
    if (GR_Window()) SDL_GetWindowSize(GR_Window(), &ww, &wh);
    if (w) *w = ww;
    if (h) *h = wh;
}

void RefX_SetCursorPosition(int x, int y)
{
    if (GR_Window()) SDL_WarpMouseInWindow(GR_Window(), x, y);
}
