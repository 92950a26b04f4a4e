// core/host/app/splash.cpp: the splash window on SDL2's 2D renderer with a built-in 5x7 font, its
// three screens, and the task runner.
#include "core/host/app/splash.h"
#include "core/host/base/crash_stack.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include "core/host/app/splash_dialog.h"
#include <SDL.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Draws the start-up screens (progress bar, disc drop, version list) on a fixed canvas and runs a
// long job beside them. Window, renderer and pad live in s_splash: splash_init makes them, the two
// waiting screens return at once without a window and renderer, and the progress path makes them
// on demand. Under tindrel_run_task the job's thread just records its reports under a mutex, and
// the starting thread, which owns the renderer, takes and draws them. A file dialog answers from
// its own thread through atomic flags and a separate buffer.
static const char TAG[] = "splash";
// Drawing coordinates below are canvas units, whatever the window's real size. Both path buffers
// share PATH_BUF, so a dialog path fits uncut when it is copied to dropped.
enum { CANVAS_W = 640, CANVAS_H = 448, PATH_BUF = 4096 };

// Everything is owned by the main thread, except the task fields below the mutex, which the
// task thread writes in splash_progress and at its end, and the dialog fields, which the
// dialog thread writes.
struct SplashState {
    int enabled;
    int width, height;
    SDL_Window *window;
    SDL_Renderer *renderer;
    // SDL sends button and axis events just for controllers that are open, so the screens need
    // this handle although they never read it.
    SDL_GameController *pad;
    // Set once tindrel_run_task fails to open the splash; its loop then stops trying instead of
    // retrying at each report.
    int init_failed;
    // The path the program takes, from a drop or a dialog; main thread only, which is why the
    // dialog has its own buffer.
    char dropped[PATH_BUF];
    // Raised after dialog_path is complete, so a reader that sees 1 may copy the path.
    SDL_atomic_t file_chosen;
    // 1 from just before a dialog starts until its answer or cancel arrives; it keeps a second
    // dialog from opening on top.
    SDL_atomic_t dialog_open;
    // The dialog's answer goes to its own buffer, and only while the drop screen that opened
    // it still waits: 1 waiting, 2 the answer is being written, 0 nobody waits. A disc dropped
    // while the dialog is open ends the wait, and the dialog's later answer is dropped instead
    // of overwriting the path the program already took.
    SDL_atomic_t dialog_awaited;
    char dialog_path[PATH_BUF]; // dialog thread writes while claimed (2); main reads after
    int answer_in_flight;       // main: the screen ended while an answer was being written
    // 1 when the stick has been back near its centre since the last step, so one push moves the
    // selection once.
    int stick_armed;
    // task
    SDL_mutex *lock;
    // The thread that called tindrel_run_task; splash_progress compares against it to tell a
    // report from the job's thread from one it may draw itself.
    SDL_threadID starter;
    int task_active;
    char text[128];
    // The latest report, with text above. A newer one overwrites it, so reports that come faster
    // than the main loop's passes are skipped, not queued.
    int done, total;
    // 1 while a report waits to be drawn; the main loop clears it in the same locked step that
    // copies the report.
    int pending;
    int finished;
    int result;
};
// The initialiser goes by position and its last value, 1, is stick_armed: a field added or moved
// before that one must be matched here. The task fields after it start at zero.
static SplashState s_splash = {0, 0, 0, nullptr, nullptr, nullptr, 0, {0}, {0}, {0}, {0}, {0}, 0, 1};

// The 48 glyphs in the order A-Z, 0-9, . , : - / ( ) ' % ! ? >; seven rows, bit 4 leftmost.
static const unsigned char FONT[48][7] = {
    {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}, // A
    {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}, // B
    {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}, // C
    {0x1E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1E}, // D
    {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}, // E
    {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}, // F
    {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}, // G
    {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}, // H
    {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}, // I
    {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}, // J
    {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}, // K
    {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}, // L
    {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}, // M
    {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}, // N
    {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}, // O
    {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}, // P
    {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}, // Q
    {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}, // R
    {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}, // S
    {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}, // T
    {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}, // U
    {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}, // V
    {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}, // W
    {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}, // X
    {0x11, 0x11, 0x0A, 0x04, 0x04, 0x04, 0x04}, // Y
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}, // Z
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, // 0
    {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}, // 1
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, // 2
    {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}, // 3
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, // 4
    {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}, // 5
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, // 6
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}, // 7
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, // 8
    {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}, // 9
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}, // .
    {0x00, 0x00, 0x00, 0x00, 0x0C, 0x04, 0x08}, // ,
    {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}, // :
    {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}, // -
    {0x01, 0x02, 0x02, 0x04, 0x08, 0x08, 0x10}, // /
    {0x02, 0x04, 0x08, 0x08, 0x08, 0x04, 0x02}, // (
    {0x08, 0x04, 0x02, 0x02, 0x02, 0x04, 0x08}, // )
    {0x04, 0x04, 0x08, 0x00, 0x00, 0x00, 0x00}, // '
    {0x18, 0x19, 0x02, 0x04, 0x08, 0x13, 0x03}, // %
    {0x04, 0x04, 0x04, 0x04, 0x04, 0x00, 0x04}, // !
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x00, 0x04}, // ?
    {0x08, 0x04, 0x02, 0x01, 0x02, 0x04, 0x08}, // >
};
// Must keep the order of the signs in FONT, because the position in this string is the offset from
// glyph 36: '>' is at 11 and so maps to 47, the last row.
static const char FONT_SIGNS[] = ".,:-/()'%!?>";

// Returns the FONT row for a character, or -1 when there is none, as for a space. Lower case
// shares the capitals' glyphs.
static int glyph_index(char c)
{
    if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= '0' && c <= '9') return 26 + (c - '0');
    // strchr also finds the terminator, which would give index 48, one past the table, so a zero
    // character is kept away from it.
    const char *p = c ? strchr(FONT_SIGNS, c) : nullptr;
    return p ? 36 + (int)(p - FONT_SIGNS) : -1;
}

struct Rgb {
    Uint8 r, g, b;
};
static const Rgb COL_BG = {24, 16, 40}, COL_TITLE = {240, 138, 30}, COL_DIM = {150, 130, 190},
                 COL_HEAD = {220, 210, 240}, COL_QUIT = {110, 95, 150}, COL_WHITE = {255, 255, 255},
                 COL_SELECTED = {255, 214, 120}, COL_BAR = {90, 70, 140};

static void set_colour(Rgb c) { SDL_SetRenderDrawColor(s_splash.renderer, c.r, c.g, c.b, 255); }

// A character cell is 6 units wide, 5 of glyph and 1 of gap, and the last gap is not counted.
// Seven characters at scale 4 give 6 * 4 * 7 - 4 = 164, which draw_text starts at (640 - 164) / 2
// = 238.
static int text_width(const char *s, int scale)
{
    int n = (int)strlen(s);
    return n ? 6 * scale * n - scale : 0;
}

static void draw_text_at(const char *s, int x, int y, int scale, Rgb c)
{
    set_colour(c);
    for (int i = 0; s[i]; i++) {
        int g = glyph_index(s[i]);
        // A character without a glyph still takes up its cell, since x is worked out from i; this
        // is how spaces come out.
        if (g < 0) continue;
        for (int row = 0; row < 7; row++)
            for (int col = 0; col < 5; col++) {
                // Bit 4 is the left column: 0x10 >> 0 tests it for col 0, and 0x10 >> 4 tests bit
                // 0 for col 4.
                if (!(FONT[g][row] & (0x10 >> col))) continue;
                SDL_Rect px = {x + 6 * scale * i + col * scale, y + row * scale, scale, scale};
                SDL_RenderFillRect(s_splash.renderer, &px);
            }
    }
}

static void draw_text(const char *s, int y, int scale, Rgb c)
{
    draw_text_at(s, (CANVAS_W - text_width(s, scale)) / 2, y, scale, c);
}

// Clears the whole target first, so a screen is redrawn from scratch and leaves nothing of the one
// before it.
static void draw_header(void)
{
    set_colour(COL_BG);
    SDL_RenderClear(s_splash.renderer);
    draw_text("TINDREL", 80, 4, COL_TITLE);
    draw_text("KELTOVAR PC PORT", 116, 2, COL_DIM);
}

// Saves the drawn screen as "<TINDREL_SPLASH_SHOT>.<name>.bmp" when the variable is set.
static void splash_shot(const char *name)
{
    const char *base = env_switch_text(ENV_SPLASH_SHOT);
    if (!base || !*base) return;
    char path[4200];
    snprintf(path, sizeof path, "%s.%s.bmp", base, name);
    int w = 0, h = 0;
    if (SDL_GetRendererOutputSize(s_splash.renderer, &w, &h) != 0 || w <= 0 || h <= 0) return;
    SDL_Surface *s = SDL_CreateRGBSurfaceWithFormat(0, w, h, 32, SDL_PIXELFORMAT_ARGB8888);
    if (!s) return;
    if (SDL_RenderReadPixels(s_splash.renderer, nullptr, SDL_PIXELFORMAT_ARGB8888, s->pixels,
                             s->pitch) == 0)
        SDL_SaveBMP(s, path);
    SDL_FreeSurface(s);
}

void splash_set_enabled(int on) { s_splash.enabled = on ? 1 : 0; }
int splash_enabled(void) { return s_splash.enabled; }

void splash_set_window_size(int width, int height)
{
    s_splash.width = width;
    s_splash.height = height;
}

// Opens the first controller that can be opened and keeps it; one that fails to open is passed
// over for the next. Called at start and again when a controller is added, where an open pad makes
// it return at once.
static void open_first_pad(void)
{
    if (s_splash.pad) return;
    for (int i = 0; i < SDL_NumJoysticks(); i++) {
        if (!SDL_IsGameController(i)) continue;
        if ((s_splash.pad = SDL_GameControllerOpen(i))) return;
    }
}

static int set_and_not_empty(const char *v) { return v && *v; }

int splash_display_reachable(char *why, size_t size)
{
    // A driver named by the user is taken at its word, without a trial start.
    if (set_and_not_empty(getenv("SDL_VIDEODRIVER"))) return 1;
    // Without DISPLAY, WAYLAND_DISPLAY and XDG_RUNTIME_DIR neither X11 nor Wayland can answer,
    // and SDL's Wayland probe would only print libwayland's complaint about XDG_RUNTIME_DIR:
    // the console's own display (KMS) is the one left to try before SDL's offscreen fallback.
    // The override outranks an SDL_VIDEODRIVER that is set but empty.
    if (!set_and_not_empty(getenv("DISPLAY")) && !set_and_not_empty(getenv("WAYLAND_DISPLAY")) &&
        !set_and_not_empty(getenv("XDG_RUNTIME_DIR")))
        SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, "KMSDRM", SDL_HINT_OVERRIDE);
    // A trial start: SDL picks its driver here as it would for the real window. SDL counts
    // subsystem starts, so the matching quit below ends just this one.
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        snprintf(why, size, "SDL's video: %s", SDL_GetError());
        return 0;
    }
    const char *driver = SDL_GetCurrentVideoDriver();
    // Both drivers start successfully without showing anything, so a successful start alone does
    // not answer the question.
    const int shows = driver && strcmp(driver, "offscreen") != 0 && strcmp(driver, "dummy") != 0;
    if (!shows) snprintf(why, size, "SDL found only its %s video driver", driver ? driver : "(no)");
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return shows;
}

// May be called again at any time: with window and renderer present it returns 0 and changes
// nothing. After splash_release_window the next call makes a new window.
int splash_init(void)
{
    if (s_splash.window && s_splash.renderer) return 0;
    if (SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER) != 0) {
        tindrel_logf(TD_LOG_WARN, TAG, "SDL video init failed: %s", SDL_GetError());
        return -1;
    }
    const int w = s_splash.width < 1 ? 640 : s_splash.width;
    const int h = s_splash.height < 1 ? 448 : s_splash.height;
    if (!s_splash.window) {
        s_splash.window = SDL_CreateWindow("Tindrel", SDL_WINDOWPOS_CENTERED,
                                           SDL_WINDOWPOS_CENTERED, w, h, SDL_WINDOW_RESIZABLE);
        if (!s_splash.window) {
            tindrel_logf(TD_LOG_WARN, TAG, "cannot create the splash window: %s", SDL_GetError());
            return -1;
        }
    }
    s_splash.renderer = SDL_CreateRenderer(s_splash.window, -1, 0);
    if (!s_splash.renderer) {
        tindrel_logf(TD_LOG_WARN, TAG, "cannot create the splash renderer: %s", SDL_GetError());
        // The window goes too, so a failure leaves neither of the two and a later call starts
        // over.
        SDL_DestroyWindow(s_splash.window);
        s_splash.window = nullptr;
        return -1;
    }
    // SDL2's logical size letterboxes the 640 x 448 canvas at any window size.
    SDL_RenderSetLogicalSize(s_splash.renderer, CANVAS_W, CANVAS_H);
    open_first_pad();
    return 0;
}

// The pointers are cleared so that a second call finds nothing to do. Both callers run this before
// they destroy or hand over the window the renderer draws to.
static void close_pad_and_renderer(void)
{
    if (s_splash.pad) SDL_GameControllerClose(s_splash.pad);
    s_splash.pad = nullptr;
    if (s_splash.renderer) SDL_DestroyRenderer(s_splash.renderer);
    s_splash.renderer = nullptr;
}

void splash_close(void)
{
    close_pad_and_renderer();
    if (s_splash.window) SDL_DestroyWindow(s_splash.window);
    s_splash.window = nullptr;
}

SDL_Window *splash_release_window(void)
{
    close_pad_and_renderer();
    SDL_Window *w = s_splash.window;
    // Forgetting the window is what hands it over: a later splash_close no longer destroys it. The
    // result is null when no window was open.
    s_splash.window = nullptr;
    return w;
}

const char *splash_dropped_path(void) { return s_splash.dropped; }

static void draw_progress(const char *text, int done, int total)
{
    if (!s_splash.renderer) return;
    // The wording of the report picks the screen: a text that starts with these 14 characters gets
    // the mod headings and, with a positive total, a count such as "3/12". Changing the reporter's
    // text changes the screen.
    const int mods = strncmp(text, "COMPILING MODS", 14) == 0;
    char msg[160];
    if (mods && total > 0) snprintf(msg, sizeof msg, "%s %d/%d", text, done, total);
    else snprintf(msg, sizeof msg, "%s", text);
    draw_header();
    draw_text(mods ? "PREPARING MODS" : "FIRST-TIME SETUP", 204, 2, COL_HEAD);
    draw_text(msg, 240, 2, COL_WHITE);
    set_colour(COL_BAR);
    SDL_Rect bar = {80, 284, 480, 22};
    SDL_RenderFillRect(s_splash.renderer, &bar);
    // The fill is the 480 x 22 bar less a border of 2 on each side, so 476 is full width; 3 of 12
    // gives 476 * 3 / 12 = 119. A negative done counts as 0, one above total stops at 476, and the
    // long long product cannot overflow. Without a positive total the bar stays empty and no
    // division by zero can occur.
    if (total > 0) {
        long long fill = 476LL * (done < 0 ? 0 : done) / total;
        if (fill > 476) fill = 476;
        set_colour(COL_TITLE);
        SDL_Rect f = {82, 286, (int)fill, 18};
        SDL_RenderFillRect(s_splash.renderer, &f);
    }
    draw_text(mods ? "CHANGED MOD SOURCES ARE COMPILED FOR THIS PC."
                   : "YOUR DISC IS REBUILT FOR THIS PC. THIS HAPPENS ONCE.",
              336, 1, COL_DIM);
    // The pixels are read before the present, because SDL does not keep the back buffer's contents
    // valid after it.
    splash_shot("progress");
    SDL_RenderPresent(s_splash.renderer);
}

// A null path becomes an empty string, and one longer than the buffer is cut.
static void copy_dropped(const char *path)
{
    snprintf(s_splash.dropped, sizeof s_splash.dropped, "%s", path ? path : "");
}

// Runs on the dialog's own thread: only its own buffer and the flags.
static void on_dialog_answer(const char *path)
{
    // Claims the wait by moving it from 1 to 2 in one atomic step. If the screen has already set
    // it to 0 the claim fails and the answer is dropped; a cancelled dialog never claims.
    if (path && *path && SDL_AtomicCAS(&s_splash.dialog_awaited, 1, 2)) {
        snprintf(s_splash.dialog_path, sizeof s_splash.dialog_path, "%s", path);
        // Comes after the copy: the main thread reads dialog_path as soon as it sees this flag.
        SDL_AtomicSet(&s_splash.file_chosen, 1);
    }
    // Cleared on a cancel or a dropped answer too, otherwise browsing would stay blocked.
    SDL_AtomicSet(&s_splash.dialog_open, 0);
}

// The drop screen stops waiting for the dialog; an answer being written right now (claimed)
// lands in the dialog's own buffer, which nobody reads any more.
static const char *leave_drop_screen(const char *result)
{
    // From 1 the wait simply ends. A failed exchange with the state at 2 means the dialog thread
    // has claimed its answer, which the next drop screen must let finish; at 0 no dialog was being
    // waited for.
    if (!SDL_AtomicCAS(&s_splash.dialog_awaited, 1, 0) && SDL_AtomicGet(&s_splash.dialog_awaited) == 2)
        s_splash.answer_in_flight = 1;
    return result;
}

// A later drop screen never takes the answer of a dialog an earlier one stopped waiting for.
static void forget_stale_answer(void)
{
    // The claimed answer has yet to raise file_chosen or has just done so. Clearing the flag
    // without waiting could let it rise later and pass the old path off as the new screen's
    // answer.
    if (s_splash.answer_in_flight) {
        // The claimed answer is a copy of one path away from its flag.
        while (!SDL_AtomicGet(&s_splash.file_chosen)) SDL_Delay(1);
        s_splash.answer_in_flight = 0;
        SDL_AtomicSet(&s_splash.dialog_awaited, 0);
    }
    // Runs without a claimed answer too, so the screen always starts with the flag down.
    SDL_AtomicSet(&s_splash.file_chosen, 0);
}

static void draw_drop_screen(void)
{
    draw_header();
    draw_text("DRAG YOUR KELTOVAR", 204, 2, COL_WHITE);
    draw_text("DISC IMAGE (.CUE / .BIN) HERE", 230, 2, COL_WHITE);
    // Browsing needs a file dialog program; without one the hint is not drawn.
    if (splash_dialog_available()) draw_text("OR PRESS SPACE / (A) TO BROWSE", 276, 1, COL_HEAD);
    draw_text("YOUR OWN DISC IS REQUIRED. NOTHING IS DOWNLOADED.", 312, 1, COL_DIM);
    draw_text("ESC / (B) TO QUIT", 340, 1, COL_QUIT);
    splash_shot("drop");
    SDL_RenderPresent(s_splash.renderer);
}

// Blocks until a path or a quit. A path comes either from a drop event or from the dialog thread's
// flag, and both end up in s_splash.dropped, so the returned pointer stays valid until the next
// path overwrites it.
const char *splash_drop_screen(void)
{
    if (!s_splash.window || !s_splash.renderer) return nullptr;
    SDL_EventState(SDL_DROPFILE, SDL_ENABLE);
    forget_stale_answer();
    draw_drop_screen();
    for (;;) {
        // The dialog thread posts no SDL event, so the flag is polled at the top of each pass; the
        // 100 ms timeout below bounds the delay when no events come.
        if (SDL_AtomicGet(&s_splash.file_chosen)) {
            SDL_AtomicSet(&s_splash.file_chosen, 0);
            copy_dropped(s_splash.dialog_path);
            SDL_AtomicSet(&s_splash.dialog_awaited, 0);
            return s_splash.dropped;
        }
        SDL_Event e;
        if (!SDL_WaitEventTimeout(&e, 100)) {
            // Redrawing on each quiet timeout restores a window that was covered or resized,
            // without handling those events one by one.
            draw_drop_screen();
            continue;
        }
        int browse = 0;
        switch (e.type) {
        case SDL_QUIT: return leave_drop_screen(nullptr);
        case SDL_KEYDOWN:
            if (e.key.keysym.sym == SDLK_ESCAPE) return leave_drop_screen(nullptr);
            browse = e.key.keysym.sym == SDLK_RETURN || e.key.keysym.sym == SDLK_SPACE;
            break;
        case SDL_CONTROLLERBUTTONDOWN:
            if (e.cbutton.button == SDL_CONTROLLER_BUTTON_B) return leave_drop_screen(nullptr);
            browse = e.cbutton.button == SDL_CONTROLLER_BUTTON_A;
            break;
        case SDL_CONTROLLERDEVICEADDED: open_first_pad(); break;
        case SDL_DROPFILE:
            copy_dropped(e.drop.file);
            // SDL hands the receiver of a drop event ownership of the string, so it is freed once
            // copied.
            SDL_free(e.drop.file);
            return leave_drop_screen(s_splash.dropped);
        default: break;
        }
        // While a dialog is open further presses, key repeats included, do nothing. This also
        // holds for a dialog left over from an earlier drop screen.
        if (browse && splash_dialog_available() && !SDL_AtomicGet(&s_splash.dialog_open)) {
            // Both flags are set before the open, because the answer may arrive on the dialog's
            // thread before splash_dialog_open returns; set afterwards, they could overwrite its
            // result.
            SDL_AtomicSet(&s_splash.dialog_open, 1);
            SDL_AtomicSet(&s_splash.dialog_awaited, 1);
            // No dialog started, so both flags are taken back; a dialog_open left at 1 would block
            // browsing from then on.
            if (splash_dialog_open(on_dialog_answer) != 0) {
                SDL_AtomicSet(&s_splash.dialog_awaited, 0);
                SDL_AtomicSet(&s_splash.dialog_open, 0);
            }
        }
    }
}

static void draw_selector(const char *const *labels, int count, int sel)
{
    draw_header();
    draw_text("CHOOSE A VERSION", 184, 2, COL_HEAD);
    // The layout has room for six rows, 26 units apart; further labels are not drawn.
    for (int i = 0; i < count && i < 6; i++) {
        char line[96];
        // The unselected prefix is a space, which draws nothing but keeps its cell, so labels stay
        // in line as the marker moves. A null label becomes an empty row.
        snprintf(line, sizeof line, "%s %s", i == sel ? ">" : " ", labels[i] ? labels[i] : "");
        draw_text_at(line, 120, 224 + 26 * i, 2, i == sel ? COL_SELECTED : COL_DIM);
    }
    draw_text("UP/DOWN OR STICK - ENTER/(A) PLAY - ESC/(B) QUIT", 364, 1, COL_QUIT);
    splash_shot("selector");
    SDL_RenderPresent(s_splash.renderer);
}

// Starts on the first label and blocks until a choice. Only a new selection or a quiet 100 ms
// redraws the list.
int splash_choose_version(const char *const *labels, int count)
{
    if (!s_splash.window || !s_splash.renderer || count <= 0) return -1;
    SDL_EventState(SDL_DROPFILE, SDL_ENABLE);
    int sel = 0;
    draw_selector(labels, count, sel);
    for (;;) {
        SDL_Event e;
        if (!SDL_WaitEventTimeout(&e, 100)) {
            draw_selector(labels, count, sel);
            continue;
        }
        int move = 0;
        switch (e.type) {
        case SDL_QUIT: return -1;
        case SDL_KEYDOWN:
            switch (e.key.keysym.sym) {
            case SDLK_RETURN:
            case SDLK_KP_ENTER: return sel;
            case SDLK_ESCAPE: return -1;
            case SDLK_DOWN: move = 1; break;
            case SDLK_UP: move = -1; break;
            default: break;
            }
            break;
        case SDL_CONTROLLERBUTTONDOWN:
            switch (e.cbutton.button) {
            case SDL_CONTROLLER_BUTTON_A: return sel;
            case SDL_CONTROLLER_BUTTON_B: return -1;
            case SDL_CONTROLLER_BUTTON_DPAD_DOWN: move = 1; break;
            case SDL_CONTROLLER_BUTTON_DPAD_UP: move = -1; break;
            default: break;
            }
            break;
        case SDL_CONTROLLERAXISMOTION:
            if (e.caxis.axis != SDL_CONTROLLER_AXIS_LEFTY) break;
            // Two thresholds keep one push to one step: with the stick armed, 21000 moves down and
            // disarms, 25000 and 10000 then do nothing, and 7000 arms it again. With a single
            // threshold, jitter around it would step repeatedly.
            if (e.caxis.value > -8000 && e.caxis.value < 8000) {
                s_splash.stick_armed = 1;
            } else if (s_splash.stick_armed && (e.caxis.value < -20000 || e.caxis.value > 20000)) {
                move = e.caxis.value < 0 ? -1 : 1;
                s_splash.stick_armed = 0;
            }
            break;
        case SDL_CONTROLLERDEVICEADDED: open_first_pad(); break;
        case SDL_DROPFILE:
            copy_dropped(e.drop.file);
            SDL_free(e.drop.file);
            // The path is left in s_splash.dropped for splash_dropped_path.
            return -2;
        default: break;
        }
        if (move) {
            sel += move;
            // The selection stops at the ends instead of wrapping: with 3 labels, down from 2
            // gives 3 and is set back to 2.
            if (sel > count - 1) sel = count - 1;
            if (sel < 0) sel = 0;
            draw_selector(labels, count, sel);
        }
    }
}

// Pumping the queue keeps the system from treating the window as hung during a long job. The
// events are thrown away, quit requests included, so keys pressed here do not reach the next
// screen.
static void drain_events(void)
{
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
    }
}

void splash_progress(const char *text, int done, int total)
{
    if (!s_splash.enabled) return;
    // On another thread than the starter the report is just stored, since SDL's renderer must stay
    // on the main thread; tindrel_run_task's loop draws it.
    if (s_splash.task_active && SDL_ThreadID() != s_splash.starter) {
        SDL_LockMutex(s_splash.lock);
        snprintf(s_splash.text, sizeof s_splash.text, "%s", text ? text : "");
        s_splash.done = done;
        s_splash.total = total;
        s_splash.pending = 1;
        SDL_UnlockMutex(s_splash.lock);
        return;
    }
    // Reached when the job runs inline or no task is active: the report is drawn before returning,
    // and the first one opens the window.
    if (!s_splash.window && splash_init() != 0) return;
    snprintf(s_splash.text, sizeof s_splash.text, "%s", text ? text : "");
    s_splash.done = done;
    s_splash.total = total;
    drain_events();
    draw_progress(s_splash.text, done, total);
}

// Lives on tindrel_run_task's stack; that function joins the thread before it returns, so the
// pointer stays valid for the whole job.
struct TaskRun {
    TaskJobFn job;
    void *user;
};

static int task_thread(void *arg)
{
    crash_thread_init();
    TaskRun *run = (TaskRun *)arg;
    // Runs without the lock held, so the main loop can keep taking reports while the job works.
    int r = run->job(run->user);
    SDL_LockMutex(s_splash.lock);
    s_splash.result = r;
    s_splash.finished = 1;
    SDL_UnlockMutex(s_splash.lock);
    return 0;
}

// Keeps the progress screen painted while the system holds the main thread in a window move.
static int SDLCALL task_event_watch(void *, SDL_Event *e)
{
    // SDL calls a watch on whichever thread adds the event, so other threads are turned away
    // before they could touch the renderer.
    if (!s_splash.task_active || !s_splash.renderer || SDL_ThreadID() != s_splash.starter) return 0;
    if (e->type != SDL_WINDOWEVENT ||
        (e->window.event != SDL_WINDOWEVENT_EXPOSED && e->window.event != SDL_WINDOWEVENT_MOVED))
        return 0;
    SDL_LockMutex(s_splash.lock);
    char text[128];
    memcpy(text, s_splash.text, sizeof text);
    int done = s_splash.done, total = s_splash.total, pending = s_splash.pending;
    SDL_UnlockMutex(s_splash.lock);
    // Draws just a report the main loop has not taken yet, after the lock is released so the job
    // need not wait for the drawing. The pending mark stays set, so the main loop draws the report
    // again once it runs.
    if (pending) draw_progress(text, done, total);
    return 0;
}

// The calling thread becomes the painter: each pass copies the shared fields under the lock, then
// opens the window, drains events and draws without it.
int tindrel_run_task(TaskJobFn job, void *user)
{
    if (!s_splash.enabled) return job(user);
    if (!s_splash.lock && !(s_splash.lock = SDL_CreateMutex())) return job(user);
    // These are set before the thread starts, because its first report already reads starter and
    // task_active.
    s_splash.starter = SDL_ThreadID();
    s_splash.pending = 0;
    s_splash.finished = 0;
    s_splash.task_active = 1;
    TaskRun run = {job, user};
    SDL_Thread *t = SDL_CreateThread(task_thread, "tindrel-task", &run);
    if (!t) {
        // With the task marked inactive, reports from the inline job take the direct drawing path
        // in splash_progress.
        s_splash.task_active = 0;
        return job(user);
    }
    int watch = 0;
    for (;;) {
        SDL_LockMutex(s_splash.lock);
        int pending = s_splash.pending, finished = s_splash.finished;
        char text[128];
        memcpy(text, s_splash.text, sizeof text);
        int done = s_splash.done, total = s_splash.total;
        s_splash.pending = 0;
        SDL_UnlockMutex(s_splash.lock);
        // The window waits for the first report, so a job that reports nothing never opens one.
        // After a failure the job goes on without a screen.
        if (pending && !s_splash.window && !s_splash.init_failed && splash_init() != 0)
            s_splash.init_failed = 1;
        if (s_splash.window && s_splash.renderer) {
            if (!watch) {
                SDL_AddEventWatch(task_event_watch, nullptr);
                watch = 1;
            }
            drain_events();
            if (pending) draw_progress(text, done, total);
        }
        // Tested after the drawing: the copy that shows finished also holds the job's last report,
        // which is therefore still shown.
        if (finished) break;
        SDL_Delay(16);
    }
    if (watch) SDL_DelEventWatch(task_event_watch, nullptr);
    // The join ends the thread's use of run and makes the unlocked read of result below valid.
    SDL_WaitThread(t, nullptr);
    s_splash.task_active = 0;
    return s_splash.result;
}
