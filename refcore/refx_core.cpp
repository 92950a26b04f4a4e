// refcore/refx_core.cpp: RefCore start-up and shutdown, the RefCore log and the VSync interrupt
// thread "refX_intr" with the LIBETC calls that wait on its count.
#include "refcore/refx.h"
#include "refcore/refx_imports.h"
#include "refcore/refx_internal.h"
#include "refcore/refx_spu.h"
#include "refcore/refx_xa.h"
#include <SDL.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int g_RefX_NullGPU;
int g_RefX_AudioCapture;
int g_RefX_PresentSizeOverride;
int g_RefX_OTRasterize = 1;
std::atomic<int> g_RefX_FastForward;
int g_RefX_RenderProbe = -1;
RefX_RenderProbeCounts g_RefX_ProbeCounts;

enum { REFX_VERSION_MAJOR = 2, REFX_VERSION_MINOR = 8 };

// Core state. The interrupt thread writes the VBlank counter (atomically; it only moves forward)
// and runs the VSync callback under the interrupt mutex; everything else is the simulation
// thread's.
struct RefXCore {
    const char *app_name;
    char title[256];
    int initialised;
    int atexit_registered;
    SDL_Thread *intr_thread;
    SDL_mutex *intr_mutex;
    SDL_atomic_t quit;
    SDL_atomic_t vblank_count;
    int last_wait_mark;
    void (*vsync_callback)(void);
    SDL_atomic_t video_mode; // -1 at start: 50 Hz; 0 = NTSC 60 Hz
    SDL_atomic_t running;    // 1 while "refX_intr" counts VBlanks (read by any thread)
};
static RefXCore s_core = {nullptr, {0}, 0, 0, nullptr, nullptr, {0}, {0}, 0, nullptr, {-1}, {0}};

// The log. The lock is created on the first write; the line buffer and the file are used
// under it.
struct RefXLog {
    FILE *file;
    SDL_SpinLock lock;
    char line[4096];
    int colour; // -1 unknown, 0 plain, 1 ANSI colours (standard output is a terminal)
};
static RefXLog s_log = {nullptr, 0, {0}, -1};

static const char *level_colour(int level)
{
    switch (level) {
    case 0: return "\033[37m"; // grey
    case 1: return "\033[96m"; // bright cyan
    case 2: return "\033[93m"; // bright yellow
    case 3: return "\033[91m"; // bright red
    case 4: return "\033[92m"; // bright green
    default: return "\033[97m"; // bright white
    }
}

static void log_write_locked(int level, const char *text)
{
    if (s_log.colour < 0) s_log.colour = plat_isatty(1);
    if (s_log.colour)
        fprintf(stdout, "%s%s\033[0m", level_colour(level), text);
    else
        fputs(text, stdout);
    fflush(stdout);
}

void RefX_Log_Write(int level, const char *text)
{
    SDL_AtomicLock(&s_log.lock);
    log_write_locked(level, text);
    SDL_AtomicUnlock(&s_log.lock);
}

static void log_level_v(int level, const char *fmt, va_list ap)
{
    SDL_AtomicLock(&s_log.lock);
    vsnprintf(s_log.line, sizeof s_log.line, fmt, ap); // longer messages are cut at 4095
    log_write_locked(level, s_log.line);
    if (s_log.file) fputs(s_log.line, s_log.file);
    SDL_AtomicUnlock(&s_log.lock);
}

#define REFX_LOG_LEVEL_FN(name, level)                                                    \
    void name(const char *fmt, ...)                                                       \
    {                                                                                     \
        va_list ap;                                                                       \
        va_start(ap, fmt);                                                                \
        log_level_v(level, fmt, ap);                                                      \
        va_end(ap);                                                                       \
    }
REFX_LOG_LEVEL_FN(RefX_Log, 0)
REFX_LOG_LEVEL_FN(RefX_Log_Info, 1)
REFX_LOG_LEVEL_FN(RefX_Log_Warning, 2)
REFX_LOG_LEVEL_FN(RefX_Log_Error, 3)
REFX_LOG_LEVEL_FN(RefX_Log_Success, 4)
#undef REFX_LOG_LEVEL_FN

void RefX_Log_Initialise(void)
{
    if (s_log.file || !getenv("TINDREL_REFX_LOG")) return;
    char path[128];
    snprintf(path, sizeof path, "%s.log", s_core.app_name ? s_core.app_name : "refx");
    FILE *f = fopen(path, "wb");
    if (!f) {
        RefX_Log_Error("[Ref-X] [%s] - Error - cannot create log file '%s'\n",
                       "RefX_Log_Initialise", path);
        return;
    }
    SDL_AtomicLock(&s_log.lock);
    s_log.file = f;
    SDL_AtomicUnlock(&s_log.lock);
}

void RefX_Log_Flush(void)
{
    SDL_AtomicLock(&s_log.lock);
    if (s_log.file) fflush(s_log.file);
    SDL_AtomicUnlock(&s_log.lock);
}

static void log_close(void)
{
    RefX_Log_Warning("---- LOG CLOSED ----\n");
    SDL_AtomicLock(&s_log.lock);
    FILE *f = s_log.file;
    s_log.file = nullptr;
    SDL_AtomicUnlock(&s_log.lock);
    if (f) fclose(f);
}

double RefX_Timer_Elapsed(uint64_t *mark, int reset)
{
    const uint64_t now = (uint64_t)plat_now_ns();
    const double s = (double)(int64_t)(now - *mark) / 1e9;
    if (reset) *mark = now;
    return s;
}

static int64_t vblank_period_ns(void)
{
    return SDL_AtomicGet(&s_core.video_mode) != 0 ? 20000000 : 16666667;
}

// Counts one VBlank per period. It sleeps to the next tick instead of polling; the mark is
// taken when a tick is counted, so ticks are never closer than one period and lateness is
// not made up.
static int SDLCALL intr_thread_main(void *)
{
    // Without its alternate stack a fault here would go unreported; the thread runs on.
    plat_crash_thread_init();
    uint64_t mark = (uint64_t)plat_now_ns();
    while (!SDL_AtomicGet(&s_core.quit)) {
        const int64_t period_ns = vblank_period_ns();
        plat_sleep_until_ns((int64_t)mark + period_ns + 1);
        if (SDL_AtomicGet(&s_core.quit)) break;
        if (RefX_Timer_Elapsed(&mark, 0) > (double)period_ns / 1e9) {
            SDL_LockMutex(s_core.intr_mutex);
            if (s_core.vsync_callback) s_core.vsync_callback();
            SDL_UnlockMutex(s_core.intr_mutex);
            SDL_AtomicAdd(&s_core.vblank_count, 1);
            mark = (uint64_t)plat_now_ns();
        }
    }
    return 0;
}

static int sys_initialise_core(void)
{
    SDL_AtomicSet(&s_core.quit, 0);
    s_core.intr_mutex = SDL_CreateMutex();
    if (!s_core.intr_mutex) {
        RefX_Log_Error("[Ref-X] [%s] - SDL_CreateMutex failed: %s\n", "RefX_Sys_InitialiseCore",
                       SDL_GetError());
        return 0;
    }
    s_core.intr_thread = SDL_CreateThread(intr_thread_main, "refX_intr", nullptr);
    if (!s_core.intr_thread) {
        RefX_Log_Error("[Ref-X] [%s] - SDL_CreateThread failed: %s\n", "RefX_Sys_InitialiseCore",
                       SDL_GetError());
        return 0;
    }
    SDL_AtomicSet(&s_core.running, 1);
    return 1;
}

int RefX_IsInitialised(void) { return s_core.initialised; }

int RefX_IsRunning(void) { return SDL_AtomicGet(&s_core.running); }

// A failed start-up shuts down again; that quits SDL, which clears the error text the caller
// reports, so it is kept across the shutdown.
static int fail_initialise(void)
{
    char err[512];
    snprintf(err, sizeof err, "%s", SDL_GetError());
    RefX_Sys_Shutdown();
    SDL_SetError("%s", err);
    return 0;
}

int RefX_Initialise(const char *app_name, int width, int height, int fullscreen, int hidden)
{
    s_core.app_name = app_name;
    RefX_Log_Initialise();
    snprintf(s_core.title, sizeof s_core.title, "%s", app_name ? app_name : "");
    RefX_Log_Info("[Ref-X] Initialising Ref-X %d.%d\n", REFX_VERSION_MAJOR, REFX_VERSION_MINOR);
    RefX_Log_Info("[Ref-X] Build date: %s:%s\n", __DATE__, __TIME__);

    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        RefX_Log_Error("[Ref-X] [%s] - Failed to initialise SDL\n", "RefX_Initialise");
        return 0;
    }
    s_core.initialised = 1;

    if (g_RefX_NullGPU) {
        RefX_Log_Info("[Ref-X] Ref-X null-GPU mode: window/GL/PSX-GPU init skipped\n");
    } else if (!GR_InitialiseRender(s_core.title, width, height, fullscreen, hidden)) {
        RefX_Log_Error("[Ref-X] [%s] - Failed to Intialise Window\n", "RefX_Initialise");
        return fail_initialise();
    }
    if (!sys_initialise_core()) {
        RefX_Log_Error("[Ref-X] [%s] - Failed to Intialise Ref-X Core.\n", "RefX_Initialise");
        return fail_initialise();
    }
    if (!g_RefX_NullGPU && !GR_InitialisePSX()) {
        RefX_Log_Error("[Ref-X] [%s] - Failed to Intialise PSX.\n", "RefX_Initialise");
        return fail_initialise();
    }
    RefX_Pad_FillDefaultMaps();
    RefX_Pad_InitSystem();
    if (!s_core.atexit_registered) {
        atexit(RefX_Shutdown);
        s_core.atexit_registered = 1;
    }
    if (!g_RefX_NullGPU) SDL_ShowCursor(SDL_DISABLE);
    return 1;
}

int RefX_OpenWindow(int width, int height, int hidden)
{
    if (!g_RefX_NullGPU) return 1;
    if (!s_core.initialised) return 0;
    if (!GR_InitialiseRender(s_core.title, width, height, 0, hidden)) {
        RefX_Log_Error("[Ref-X] [%s] - Failed to Intialise Window\n", "RefX_OpenWindow");
        GR_DestroyWindow();
        return 0;
    }
    g_RefX_NullGPU = 0;
    if (!GR_InitialisePSX()) {
        RefX_Log_Error("[Ref-X] [%s] - Failed to Intialise PSX.\n", "RefX_OpenWindow");
        GR_Shutdown();
        GR_DestroyWindow();
        g_RefX_NullGPU = 1;
        return 0;
    }
    SDL_ShowCursor(SDL_DISABLE);
    return 1;
}

void RefX_Shutdown(void)
{
    if (s_core.initialised) RefX_Sys_Shutdown();
}

void RefX_Sys_Shutdown(void)
{
    s_core.initialised = 0;
    SDL_AtomicSet(&s_core.running, 0);
    if (s_core.intr_thread) {
        SDL_AtomicSet(&s_core.quit, 1);
        SDL_WaitThread(s_core.intr_thread, nullptr);
        s_core.intr_thread = nullptr;
    }
    if (s_core.intr_mutex) {
        SDL_DestroyMutex(s_core.intr_mutex);
        s_core.intr_mutex = nullptr;
    }
    if (!g_RefX_NullGPU) GR_Shutdown();
    GR_DestroyWindow();
    RefX_Pad_Shutdown();
    // Before SDL quits: the live monitor is an SDL audio device. The XA stream's names belong
    // to the sound context, so it goes first.
    RefX_XA_Shutdown();
    RefX_SPUAL_ShutdownSound();
    SDL_Quit();
    log_close();
}

int RefX_Sys_GetVBlankCount(void)
{
    if (g_RefX_FastForward) return SDL_AtomicAdd(&s_core.vblank_count, 1) + 1;
    return SDL_AtomicGet(&s_core.vblank_count);
}

void RefX_WaitVBlanks(int n)
{
    if (g_RefX_FastForward) return;
    while (SDL_AtomicGet(&s_core.vblank_count) - s_core.last_wait_mark < n) {
        if (g_RefX_FastForward) break;
        __builtin_ia32_pause();
    }
    s_core.last_wait_mark = SDL_AtomicGet(&s_core.vblank_count);
}

int VSync(int mode)
{
    if (mode == 0) RefX_WaitVBlanks(1);
    return RefX_Sys_GetVBlankCount();
}

void (*VSyncCallback(void (*f)(void)))(void)
{
    if (s_core.intr_mutex) SDL_LockMutex(s_core.intr_mutex);
    void (*prev)(void) = s_core.vsync_callback;
    s_core.vsync_callback = f;
    if (s_core.intr_mutex) SDL_UnlockMutex(s_core.intr_mutex);
    return prev;
}

void (*ResetCallback(void))(void) { return VSyncCallback(nullptr); }

int StopCallback(void) { return 0; }

int SetVideoMode(int mode)
{
    const int prev = SDL_AtomicGet(&s_core.video_mode);
    SDL_AtomicSet(&s_core.video_mode, mode);
    return prev;
}

int GetVideoMode(void) { return SDL_AtomicGet(&s_core.video_mode); }
