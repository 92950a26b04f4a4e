// refcore/refx.h: RefCore's spine: start-up and shutdown, the RefCore log, the VSync interrupt
// thread "refX_intr" with the LIBETC calls built on it, and the frame bracket with its events
// and debug keys.
#pragma once
#include <atomic>
#include <cstdint>

union SDL_Event;

// Set by the program before RefX_Initialise (simulation thread), read by RefCore.
extern int g_RefX_NullGPU;              // non-zero: no window, no GL objects, no PSX GPU objects
extern int g_RefX_AudioCapture;         // open OpenAL through the loopback device
extern int g_RefX_PresentSizeOverride;  // present FBO = the presented display size
// 1 (the default) while ordering tables are rasterised here; the boot clears it when the native
// scene is the picture. Read by the program's DrawOTag.
extern int g_RefX_OTRasterize;
// 1 while the fast-forward key (Backspace) is held; written by the event handler (the main
// thread under the thread split), read by the simulation thread.
extern std::atomic<int> g_RefX_FastForward;
// -1 until the runtime's first GTE command sets it (1 when TINDREL_RENDER_PROBE is set, else 0).
extern int g_RefX_RenderProbe;

// Counts of the render probe: the first five are kept by the runtime's GTE command, the rest by
// RefCore. RefX_EndScene prints and zeroes them while the probe is 1.
struct RefX_RenderProbeCounts {
    uint32_t rtps, rtpt, mvmva, other, matrix_changes;
    uint32_t add_prim, add_prims, ot_walked;
};
extern RefX_RenderProbeCounts g_RefX_ProbeCounts;

// 1 on success, 0 on failure (logged; everything started is shut down again, except that a
// failure to start SDL runs no shutdown). hidden = 1 creates the window hidden.
int RefX_Initialise(const char *app_name, int width, int height, int fullscreen, int hidden);
// 1 while the VBlank thread "refX_intr" counts (from the start to the shutdown), so that
// VSync(0) returns. Any thread.
int RefX_IsRunning(void);
// A library start (null-GPU) whose picture is needed after all: opens the window, its GL
// context and the PSX GPU objects as a windowed start would have, on the thread that started
// RefCore; 1 on success (or when it has its window already), 0 on failure (logged; RefCore
// stays a library).
int RefX_OpenWindow(int width, int height, int hidden);
// Runs the shutdown sequence once per start (registered with atexit too).
void RefX_Shutdown(void);
void RefX_Sys_Shutdown(void);

// The RefCore log. Callers write their own "[Ref-X] " prefix (and "[%s] - " for errors).
// Levels: 0 plain, 1 info, 2 warning, 3 error, 4 success. Any thread.
void RefX_Log_Initialise(void);
void RefX_Log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void RefX_Log_Info(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void RefX_Log_Warning(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void RefX_Log_Error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void RefX_Log_Success(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void RefX_Log_Write(int level, const char *text);
// Flushes the log file when one is open (once per frame).
void RefX_Log_Flush(void);

// Seconds since *mark on the monotonic clock; with reset non-zero *mark becomes now.
double RefX_Timer_Elapsed(uint64_t *mark, int reset);
int RefX_Sys_GetVBlankCount(void);
void RefX_WaitVBlanks(int n);

// LIBETC.
int VSync(int mode);
void (*VSyncCallback(void (*f)(void)))(void);
void (*ResetCallback(void))(void);
int StopCallback(void);
int SetVideoMode(int mode);
int GetVideoMode(void);

// Frame bracket (simulation thread, the GL context's thread).
int RefX_BeginScene(void);  // 1 when it began a scene; 0 when one is begun or in null-GPU mode
// Ends the begun scene and shows it; with none begun, shows the last scene ended unshown, else
// does nothing.
void RefX_EndScene(void);
// Ends the begun scene without showing it (no blit, hook or swap): the next scene starts with
// its own clear, and the next RefX_EndScene shows this picture when no scene began since.
void RefX_EndSceneUnshown(void);
// Called after the picture reached the window and before the buffer swap.
extern void (*RefX_EndSceneHook)(void);

// Held pictures, for frames whose picture a later one may replace (run-ahead's led frames).
// While holding is on, the display draws of each flush are kept instead of drawn; a flush
// that also draws outside the display is drawn whole and at once, since VRAM sees its
// results. The kept draws are drawn, in their order and with the textures they sampled, as
// soon as anything would see the picture or change what it samples (a present, a screenshot,
// a clear, other draws, a VRAM texture upload, a new scene) and when holding ends. After
// RefX_ReplaceHeldPicture the next flush starts a new picture: the kept draws are dropped
// unseen. Uploads and VRAM copies in a chain happen as it is walked, held or not.
void RefX_HoldPictures(int on);
void RefX_ReplaceHeldPicture(void);
// Pictures (flushes with draws) drawn and dropped unseen since start; the display read-backs
// into VRAM and those of them that read a picture from the GPU (the others repeat the last).
struct RefX_PictureCounts {
    uint32_t drawn, replaced;
    uint32_t readbacks, readbacks_gpu;
};
RefX_PictureCounts RefX_GetPictureCounts(void);

// Events and debug keys. RefX_HandleEvent may run on the thread that pumps SDL events.
void RefX_HandleEvent(const SDL_Event *ev);
void RefX_HandleDebugKey(int scancode, int down);
int RefX_UpdateInput(void);
void RefX_GetWindowSize(int *w, int *h);
void RefX_SetCursorPosition(int x, int y);
// Which pad ports the keyboard drives: 1 port 0, 2 port 1, 3 both (F4 cycles it).
int RefX_GetKeyboardPortMode(void);
// Texture filtering: 0 nearest, 1 bilinear (F3 toggles it).
int RefX_GetFilteringMode(void);
