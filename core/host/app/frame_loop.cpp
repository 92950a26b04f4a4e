// core/host/app/frame_loop.cpp: the frame loop: set-up, one pass per VBL opportunity, the rational
// VBL schedule with its slip rule, the sleeps, the exit reasons and the exit report; and the
// game fiber's entry.
#include "core/host/app/frame_loop.h"
#include "core/disc/disc_cache.h"
#include "core/host/settings/cli.h"
#include "core/host/base/fiber.h"
#include "core/host/app/game_host.h"
#include "core/host/base/log.h"
#include "core/host/base/pacer.h"
#include "core/host/app/refcore_host.h"
#include "core/runtime/dispatch.h"
#include "core/runtime/memory.h"
#include "core/runtime/vbl.h"
#include <SDL.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>

static const char TAG_BOOT[] = "boot";
static const char TAG_PACER[] = "pacer";

// 1e9 x 37,609 / 2,250,000 ns: the console's NTSC VBL (2,250,000/37,609 Hz).
static const HostPeriod NTSC_VBL = {16715111, 1, 9};
// Presents per tick of the offline capture clock are counted against the tick rate in Hz.
static const double TICK_HZ = 29.91305272674094;

std::atomic<int> host_heartbeat;

struct LiveValues {                 // written from any thread, read once per pass
    std::atomic<int> quit, fullscreen;
    std::atomic<int> render_fps, render_changed;
    std::atomic<double> tick_scale;
    std::atomic<int> scale_changed;
    std::atomic<int> sfx, music, vibration, mute;
};
static LiveValues s_live = {{0}, {0}, {0}, {0}, {1.0}, {0}, {-1}, {-1}, {-1}, {0}};

struct BootEntry {                  // written by the boot, read by the game fiber
    uint32_t entry, gp;
    int has_gp;
    int dispatch_ok, returned;      // written by the game fiber
};
static BootEntry s_boot;

struct EnvOnce {
    int force_pacing;               // -1 unread
};
static EnvOnce s_env = {-1};

// ---- periods and deadlines ----

static double clamp_scale(double s)
{
    if (!(s >= HOST_TICK_SCALE_MIN)) return HOST_TICK_SCALE_MIN; // also NaN
    return s > HOST_TICK_SCALE_MAX ? HOST_TICK_SCALE_MAX : s;
}

HostPeriod host_vbl_period(double tick_scale)
{
    if (tick_scale == 1.0) return NTSC_VBL;
    const double s = clamp_scale(tick_scale);
    const double exact = (double)(NTSC_VBL.whole * 9 + 1) / 9.0 / s;
    return {(int64_t)llround(exact), 0, 1};
}

HostPeriod host_tick_period(HostPeriod vbl)
{
    const int64_t twice = 2 * vbl.num;
    return {2 * vbl.whole + twice / vbl.den, twice % vbl.den, vbl.den};
}

HostPeriod host_render_period(int fps, double tick_scale, HostPeriod vbl)
{
    if (fps <= 0) return vbl;
    if (fps > HOST_RENDER_FPS_MAX) fps = HOST_RENDER_FPS_MAX;
    const double s = clamp_scale(tick_scale);
    return {(int64_t)((double)(1000000000LL / fps) / s), 0, 1};
}

int64_t host_period_rounded(HostPeriod p) { return p.whole + (2 * p.num >= p.den ? 1 : 0); }

void host_deadline_advance(HostDeadline *d, HostPeriod p, int64_t k)
{
    d->ns += p.whole * k;
    d->rem += p.num * k;
    if (d->rem >= p.den) {
        d->ns += d->rem / p.den;
        d->rem %= p.den;
    }
}

int64_t host_deadline_drop_slip(HostDeadline *d, HostPeriod p, int64_t now_ns,
                                int64_t threshold_ns)
{
    const int64_t lag = now_ns - d->ns;
    if (lag <= threshold_ns) return 0;
    const int64_t k = lag / host_period_rounded(p);
    host_deadline_advance(d, p, k);
    return k;
}

// ---- live values ----

void host_request_quit(void) { s_live.quit.store(1, std::memory_order_relaxed); }
int host_quit_requested(void) { return s_live.quit.load(std::memory_order_relaxed); }
void host_request_fullscreen_toggle(void) { s_live.fullscreen.store(1); }
int host_fullscreen_toggle_take(void) { return s_live.fullscreen.exchange(0); }

void host_set_render_fps(int fps)
{
    if (fps < 0) fps = 0;
    if (fps > HOST_RENDER_FPS_MAX) fps = HOST_RENDER_FPS_MAX;
    if (s_live.render_fps.exchange(fps) != fps) s_live.render_changed.store(1);
}
int host_render_fps(void) { return s_live.render_fps.load(); }

double host_set_tick_scale(double s)
{
    s = clamp_scale(s);
    if (s_live.tick_scale.exchange(s) != s) s_live.scale_changed.store(1);
    return s;
}
double host_tick_scale(void) { return s_live.tick_scale.load(); }

static int clamp_level(int v) { return v < -1 ? -1 : v > 10 ? 10 : v; }
void host_set_sfx_level(int level) { s_live.sfx.store(clamp_level(level)); }
void host_set_music_level(int level) { s_live.music.store(clamp_level(level)); }
// The rumble code that takes the level is not in this program yet.
void host_set_vibration(int level) { s_live.vibration.store(clamp_level(level)); }
int host_sfx_level(void) { return s_live.sfx.load(); }
int host_music_level(void) { return s_live.music.load(); }
int host_vibration(void) { return s_live.vibration.load(); }
void host_set_mute(int on) { s_live.mute.store(on ? 1 : 0); }
int host_mute(void) { return s_live.mute.load(); }

bool host_recording_active(void) { return false; }
void host_record_video_frame(void) {}
int host_recording_available(void) { return 0; }

static int env_on(const char *name)
{
    const char *e = getenv(name);
    return e && *e && strcmp(e, "0") != 0;
}

int host_force_pacing(void)
{
    if (s_env.force_pacing < 0) {
        s_env.force_pacing = env_on("TINDREL_FORCE_PACING");
        const char *e = getenv("TINDREL_FORCE_PACING");
        tindrel_logf(TD_LOG_INFO, TAG_PACER, "TINDREL_FORCE_PACING=%d (env=%s)",
                     s_env.force_pacing, e ? e : "<unset>");
    }
    return s_env.force_pacing;
}

void host_frame_loop_reset(void)
{
    s_live.quit.store(0);
    s_live.fullscreen.store(0);
    s_live.render_fps.store(0);
    s_live.render_changed.store(0);
    s_live.tick_scale.store(1.0);
    s_live.scale_changed.store(0);
    s_boot = BootEntry{};
    s_env.force_pacing = -1;
    host_heartbeat.store(0);
}

// ---- the game fiber ----

void host_set_boot_entry(uint32_t entry, int has_gp, uint32_t gp)
{
    s_boot.entry = entry;
    s_boot.has_gp = has_gp;
    s_boot.gp = gp;
}

int host_game_returned(void) { return s_boot.returned; }

void host_game_fiber(void)
{
    CPUState *cpu = psx_cpu_context();
    if (s_boot.has_gp) {
        tindrel_logf(TD_LOG_INFO, TAG_BOOT,
                     "game fiber: overriding cpu.gp 0x%08X -> 0x%08X (skipping PSYQ _96_init)",
                     cpu->gpr[28], s_boot.gp);
        cpu->gpr[28] = s_boot.gp;
    }
    tindrel_logf(TD_LOG_INFO, TAG_BOOT, "game fiber: dispatching 0x%08X", s_boot.entry);
    s_boot.dispatch_ok = psx_recomp_module()->dispatch_fn(cpu, s_boot.entry) ? 1 : 0;
    if (s_boot.dispatch_ok)
        tindrel_logf(TD_LOG_INFO, TAG_BOOT, "game fiber: dispatched function returned (v0=0x%08X)",
                     cpu->gpr[2]);
    else
        tindrel_logf(TD_LOG_ERROR, TAG_BOOT, "game fiber: no compiled body at 0x%08X",
                     s_boot.entry);
    s_boot.returned = 1;
    for (;;) co_switch_to_host();
}

// ---- the loop ----

struct Schedule {           // the loop thread's own
    HostPeriod vbl, tick, render;
    int render_fps;
    double tick_scale;
    int64_t slip_threshold_ns;
    HostDeadline sim, render_dl;
    uint64_t sim_slip_events, sim_slip_periods, render_slip_events, render_slip_periods;
};

static double period_hz(HostPeriod p)
{
    return (double)p.den * 1e9 / (double)(p.whole * p.den + p.num);
}

static double period_ms(HostPeriod p) { return ((double)p.whole + (double)p.num / p.den) / 1e6; }

static void set_periods(Schedule *s)
{
    s->vbl = host_vbl_period(s->tick_scale);
    s->tick = host_tick_period(s->vbl);
    s->slip_threshold_ns = 4 * host_period_rounded(s->vbl);
}

// The offline capture clock: presents at X fps as a whole number of presents per tick, on
// virtual time.
static void offline_capture_clock(Schedule *s, double fps)
{
    const int n = (int)(fps / TICK_HZ + 0.5);
    if (n < 1) return;
    if (n == 1) {
        s->render_fps = 0;
        s->render = s->vbl;
    } else {
        s->render_fps = (int)(fps + 0.5);
        const int64_t den = s->tick.den * n;
        const int64_t total = s->tick.whole * s->tick.den + s->tick.num;
        int64_t num = total % den, d = den;
        const int64_t g = std::gcd(num, d);
        if (g > 1) {
            num /= g;
            d /= g;
        }
        s->render = {total / den, num, d};
    }
    s_live.render_fps.store(s->render_fps);
    pacer_set_virtual(1000000000);
    tindrel_logf(TD_LOG_INFO, TAG_PACER,
                 "--record-cfr %.5f: offline capture clock, %d present(s) per tick (%.4f ms), sim "
                 "%.4f ms",
                 fps, n, period_ms(s->render), period_ms(s->tick));
}

static bool in_unlock_range(const HostOptions *o, uint32_t frame)
{
    for (int i = 0; i < o->unlock_range_count; i++)
        if ((int64_t)frame >= o->unlock_ranges[i].first &&
            (int64_t)frame <= o->unlock_ranges[i].last)
            return true;
    return false;
}

static bool pass_unpaced(const HostOptions *o)
{
    return (o->headless && !env_on("TINDREL_FORCE_PACING")) || kelto_skip_fast_forward() ||
           in_unlock_range(o, tindrel_frame);
}

static const char *exit_reason(const HostOptions *o, uint64_t elapsed_ms)
{
    if (host_quit_requested()) return "user-quit";
    if (s_boot.returned) return "game-returned";
    if (o->frame_limit >= 1 && tindrel_frame >= (uint32_t)o->frame_limit) return "frame-limit";
    if (o->max_runtime_seconds >= 1 && elapsed_ms > (uint64_t)o->max_runtime_seconds * 1000)
        return "max-runtime-seconds";
    return nullptr;
}

static int display_refresh_hz(bool headless)
{
    SDL_DisplayMode mode;
    if (!headless && SDL_WasInit(SDL_INIT_VIDEO) && SDL_GetCurrentDisplayMode(0, &mode) == 0 &&
        mode.refresh_rate > 0)
        return mode.refresh_rate;
    return 60;
}

static void deadlines_to_now(Schedule *s, int64_t now)
{
    s->sim = {now, 0};
    s->render_dl = {now, 0};
}

static void note_sim_slip(Schedule *s, int64_t now)
{
    const int64_t lag = now - s->sim.ns;
    const int64_t k = host_deadline_drop_slip(&s->sim, s->vbl, now, s->slip_threshold_ns);
    if (!k) return;
    s->sim_slip_events++;
    s->sim_slip_periods += (uint64_t)k;
    tindrel_logf(TD_LOG_WARN, TAG_PACER,
                 "sim slip: host stalled %.1f ms (dropped %lld VBL period(s) of wall time)",
                 (double)lag / 1e6, (long long)k);
}

static void pace_step(Schedule *s, bool unpaced, bool vbl_ran_and_moved)
{
    const int64_t now = pacer_now_ns();
    if (unpaced || host_quit_requested()) {
        deadlines_to_now(s, now);
        return;
    }
    if (vbl_ran_and_moved) {
        host_deadline_advance(&s->sim, s->vbl, 1);
        note_sim_slip(s, now);
    }
    if (s->render_fps >= 1) {
        host_deadline_advance(&s->render_dl, s->render, 1);
        const int64_t lag = now - s->render_dl.ns;
        if (lag > s->slip_threshold_ns) {
            const int64_t k = lag / host_period_rounded(s->render);
            host_deadline_advance(&s->render_dl, s->render, k);
            s->render_slip_events++;
            s->render_slip_periods += (uint64_t)k;
        }
        pacer_sleep_until(s->render_dl.ns < s->sim.ns ? s->render_dl.ns : s->sim.ns);
    } else {
        pacer_sleep_until(s->sim.ns);
    }
}

static void exit_report(const Schedule *s, const char *reason, uint64_t elapsed_ms, int result)
{
    tindrel_logf(TD_LOG_INFO, "exit", "reason=%s frames=%u elapsed_ms=%llu dispatch_ok=%d", reason,
                 tindrel_frame, (unsigned long long)elapsed_ms, s_boot.dispatch_ok);
    if (s->sim_slip_events || s->render_slip_events)
        tindrel_logf(TD_LOG_INFO, TAG_PACER,
                     "slip totals: sim %llu event(s) / %llu period(s) discarded; render %llu "
                     "event(s) / %llu period(s)",
                     (unsigned long long)s->sim_slip_events,
                     (unsigned long long)s->sim_slip_periods,
                     (unsigned long long)s->render_slip_events,
                     (unsigned long long)s->render_slip_periods);
    pacer_clock_shutdown();
    if (disc_cache_active()) {
        uint64_t misses = 0;
        int64_t wait_ns = 0, fill_ns = 0;
        size_t bytes = 0;
        disc_cache_stats(&misses, &wait_ns, &bytes, &fill_ns);
        tindrel_logf(TD_LOG_INFO, "cd", "disc cache: %zu MB, loaded in %.2f s, %llu miss(es), %.2f ms blocked",
                     bytes >> 20, (double)fill_ns / 1e9, (unsigned long long)misses,
                     (double)wait_ns / 1e6);
        disc_cache_stop();
    }
    printf("tindrel-exit: reason=%s frames=%u ms=%u code=%d\n", reason, tindrel_frame,
           (unsigned)elapsed_ms, result);
    fflush(stdout);
}

int host_frame_loop(const HostOptions *o)
{
    CPUState *cpu = psx_cpu_context();
    const bool headless = o->headless != 0;
    kelto_loop_start(cpu);

    CoFiber host = co_active();
    CoFiber game = co_create(CO_GAME_STACK_BYTES, host_game_fiber);
    if (!game) {
        tindrel_logf(TD_LOG_ERROR, TAG_BOOT, "co_create failed (out of memory?)");
        return 1;
    }
    co_set_host_fiber(host);
    co_set_game_fiber(game);
    tindrel_logf(TD_LOG_INFO, TAG_BOOT, "fibers ready: host=%p game=%p", (void *)host,
                 (void *)game);
    const uint64_t start_ms = SDL_GetTicks64();

    Schedule s = {};
    int fps = o->render_fps;
    if (fps < 0) {
        fps = headless ? 0 : display_refresh_hz(headless);
        if (!headless)
            tindrel_logf(TD_LOG_INFO, TAG_PACER,
                         "--render-fps unset: defaulting to display refresh %d Hz", fps);
    }
    if (fps > HOST_RENDER_FPS_MAX) fps = HOST_RENDER_FPS_MAX;
    s.render_fps = fps;
    s.tick_scale = o->tick_scale > 0 ? clamp_scale(o->tick_scale) : 1.0;
    set_periods(&s);
    s.render = host_render_period(s.render_fps, s.tick_scale, s.vbl);
    s_live.render_fps.store(s.render_fps);
    s_live.tick_scale.store(s.tick_scale);
    s_live.render_changed.store(0);
    s_live.scale_changed.store(0);
    if (o->record_cfr > 0) offline_capture_clock(&s, o->record_cfr);
    bool unpaced = headless && !host_force_pacing();
    s.sim = {pacer_now_ns(), 0};
    if (s.render_fps == 0)
        tindrel_logf(TD_LOG_INFO, TAG_PACER,
                     "legacy pacer: sim=%.6f ms NTSC (%.6f Hz VBL, --render-fps=0, "
                     "--tick-scale=%.3f)",
                     period_ms(s.vbl), period_hz(s.vbl), s.tick_scale);
    else
        tindrel_logf(TD_LOG_INFO, TAG_PACER,
                     "wall-clock dual-pacer: sim=%.6f ms (%.6f Hz) render=%.6f ms "
                     "(render-fps=%d, --tick-scale=%.3f)",
                     period_ms(s.vbl), period_hz(s.vbl), period_ms(s.render), s.render_fps,
                     s.tick_scale);
    s.render_dl = s.sim;

    uint32_t prims_last = 0;
    const char *reason = nullptr;
    uint64_t elapsed_ms = 0;
    while (!reason) {
        host_heartbeat.fetch_add(1, std::memory_order_relaxed);
        unpaced = pass_unpaced(o);

        if (s_live.scale_changed.exchange(0)) {
            s.tick_scale = s_live.tick_scale.load();
            set_periods(&s);
            s_live.render_changed.store(1);
            tindrel_logf(TD_LOG_INFO, TAG_PACER, "tick-scale -> %.3f (sim %.6f ms, %.6f Hz)",
                         s.tick_scale, period_ms(s.vbl), period_hz(s.vbl));
        }
        if (s_live.render_changed.exchange(0)) {
            s.render_fps = s_live.render_fps.load();
            s.render = host_render_period(s.render_fps, s.tick_scale, s.vbl);
            deadlines_to_now(&s, pacer_now_ns());
            tindrel_logf(TD_LOG_INFO, TAG_PACER, "render-fps -> %d (%.4f ms/present)",
                         s.render_fps, period_ms(s.render));
        }

        const bool vbl_due = unpaced || s.render_fps == 0 || s.sim.ns <= pacer_now_ns();
        bool moved = false;
        if (vbl_due) {
            const uint32_t frame_before = tindrel_frame;
            host_refcore_input(frame_before);
            kelto_game_tick(cpu, frame_before);
            co_switch(game);
            moved = tindrel_frame != frame_before;
            if (psx_frame_submitted_take()) {
                prims_last = psx_prim_count_take();
                host_refcore_canonical_present(tindrel_frame);
            }
            if (moved) kelto_frame_advanced_hook();
        }

        elapsed_ms = SDL_GetTicks64() - start_ms;
        reason = exit_reason(o, elapsed_ms);
        if (vbl_due && (tindrel_frame & 63u) == 1u) {
            tindrel_logf(TD_LOG_INFO, "loop", "frame=%u prims_last=%u elapsed_ms=%llu",
                         tindrel_frame, prims_last, (unsigned long long)elapsed_ms);
            prims_last = 0;
        }
        pace_step(&s, pass_unpaced(o), vbl_due && moved);
    }

    // Measured after the last pass's sleep, so frames / ms is the rate the loop kept.
    elapsed_ms = SDL_GetTicks64() - start_ms;
    // A boot entry without a compiled body never ran: that is a failed boot, not a game end.
    const int result = (s_boot.returned && !s_boot.dispatch_ok) ? 1 : 0;
    exit_report(&s, reason, elapsed_ms, result);
    co_set_game_fiber(nullptr);
    co_set_host_fiber(nullptr);
    co_delete(game);
    return result;
}
