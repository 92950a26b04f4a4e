// core/native/native_window_fit.cpp: the window a fixed aspect sizes, and the window sizes other
// threads ask of the window's own thread.
#include "core/native/native_window_fit.h"
#include "core/host/base/log.h"
#include "core/native/native_settings.h"
#include <SDL.h>
#include <atomic>
#include <cmath>

static const char TAG[] = "native";
enum { SIDE_MAX = 16384 };

// Sizes packed as w << 32 | h, so a reader never sees one request's width with another's
// height; 0 is none.
struct WindowFit {
    std::atomic<uint64_t> want; // asked by any thread, taken by the window's
    std::atomic<uint64_t> fit;  // the size the program chose; 0 while the player's size holds
    std::atomic<int> follow;    // the next set-up adopts the window as the program's
};
static WindowFit s_fit;

static uint64_t pack(int32_t w, int32_t h) { return (uint64_t)(uint32_t)w << 32 | (uint32_t)h; }
static int32_t width_of(uint64_t s) { return (int32_t)(s >> 32); }
static int32_t height_of(uint64_t s) { return (int32_t)(uint32_t)s; }

void native_window_fit_start(int tracking, int32_t w, int32_t h)
{
    s_fit.want.store(0);
    s_fit.follow.store(0);
    s_fit.fit.store(tracking && w > 0 && h > 0 ? pack(w, h) : 0);
}

void native_window_fit_request(int32_t w, int32_t h)
{
    if (w <= 0 || h <= 0 || w > SIDE_MAX || h > SIDE_MAX) return;
    s_fit.fit.store(pack(w, h));
    s_fit.want.store(pack(w, h));
}

void native_window_fit_follow(void)
{
    s_fit.follow.store(1);
}

void native_window_fit_apply(void)
{
    const uint64_t want = s_fit.want.exchange(0);
    if (!want) return;
    SDL_Window *win = native_window();
    if (!win || native_is_fullscreen()) return;
    int w = 0, h = 0;
    SDL_GetWindowSize(win, &w, &h);
    if (w == width_of(want) && h == height_of(want)) return;
    SDL_SetWindowSize(win, width_of(want), height_of(want));
    tindrel_logf(TD_LOG_INFO, TAG, "window %dx%d -> %dx%d (the widened picture's shape)", w, h,
                 width_of(want), height_of(want));
}

void native_window_fit_note_window(int32_t w, int32_t h)
{
    uint64_t fit = s_fit.fit.load();
    if (!fit || fit == pack(w, h) || s_fit.want.load()) return;
    // A size the program did not ask for: the player's (or the window manager's).
    s_fit.fit.compare_exchange_strong(fit, 0);
    tindrel_logf(TD_LOG_DEBUG, TAG, "window %dx%d is the player's: the aspect no longer sizes it", w, h);
}

int32_t native_window_fit_width(float aspect, int32_t out_w, int32_t out_h, int32_t win_h)
{
    const double b = fmax(1.0, aspect / (4.0 / 3.0));
    // 15/14 in single precision, as the start-up size has it.
    const double e = out_w > 0 && out_h > 0 ? out_w * b / out_h : (4.0 / 3.0) * b * 1.0714285;
    const double w = std::round(win_h * e);
    return w < 1 ? 1 : w > (double)SIDE_MAX ? (int32_t)SIDE_MAX : (int32_t)w;
}

void native_window_fit_output(float aspect, int32_t out_w, int32_t out_h, int32_t win_w,
                              int32_t win_h)
{
    if (!(aspect > 0) || out_w <= 0 || out_h <= 0 || win_w <= 0 || win_h <= 0) return;
    if (s_fit.follow.exchange(0)) s_fit.fit.store(pack(win_w, win_h));
    // Until the window has the size chosen last, nothing more is asked.
    if (s_fit.fit.load() != pack(win_w, win_h)) return;
    const int32_t w = native_window_fit_width(aspect, out_w, out_h, win_h);
    if (w != win_w) native_window_fit_request(w, win_h);
}
