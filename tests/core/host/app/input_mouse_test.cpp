// tests/core/host/app/input_mouse_test.cpp: the mouse layer: motion remainders, the wheel,
// buttons, the mouse switch, capture owners and relative mode, the injection script's steps
// and bad lines, scripted keys under the input lock, the double-click rule, the script's
// clamped whole numbers, and a snapshot that never pairs a position with another size.
#include "core/host/app/input.h"
#include "core/host/app/input_mouse.h"
#include "core/host/app/overlay.h"
#include "core/host/app/session.h"
#include "core/host/settings/keymap.h"
#include "tests/support/test_env.h"
#include <SDL.h>
#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {

// Drives the mouse layer without a physical device and checks the totals, snapshots and requests
// it leaves behind. Hand-built SDL events go straight into input_mouse_event or host_event_filter,
// while scripted steps are loaded from a file and released by pump(), which also drains the SDL
// queue through the filter. The globals here play the menu and the overlay, and the code under
// test sees them through the OverlayOps table the fixture installs. The layers keep process-wide
// state, so the fixture resets them around each test, and steps within a test build on earlier
// ones.
int s_menu_open, s_devui_open, s_devui_closes;
int menu_open(void) { return s_menu_open; }
int devui_open(void) { return s_devui_open; }
// Clears the open flag as a real close would, so the next Escape finds the overlay gone; the
// counter shows how often the close was asked for.
void devui_close(void)
{
    s_devui_closes++;
    s_devui_open = 0;
}
OverlayOps s_overlay;

class Mouse : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must precede SDL_Init, which picks the video driver; the dummy one lets the tests run
        // without a display.
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS), 0) << SDL_GetError();
        input_mouse_reset();
        input_reset();
        host_session_reset();
        keymap_load_defaults();
        s_menu_open = s_devui_open = s_devui_closes = 0;
        // Starting from the idle table keeps every entry the tests do not replace at its idle
        // behaviour. The table has static storage, so the installed pointer outlives the test
        // body.
        s_overlay = *overlay_idle_ops();
        s_overlay.menu_is_open = menu_open;
        s_overlay.devui_is_open = devui_open;
        s_overlay.devui_close = devui_close;
        overlay_set_ops(&s_overlay);
    }
    void TearDown() override
    {
        // Relative mode and the window belong to SDL's video subsystem, so both are given up
        // before SDL_Quit.
        if (SDL_GetRelativeMouseMode()) SDL_SetRelativeMouseMode(SDL_FALSE);
        if (window_) SDL_DestroyWindow(window_);
        overlay_set_ops(nullptr);
        input_mouse_reset();
        input_reset();
        SDL_Quit();
    }
    // Loads a script (the layer made ready without one), one step per line.
    void script(const std::string &text)
    {
        const std::string path = test_make_dir("mouse-script") + "/script.txt";
        test_write_file(path, text);
        // window_ is null unless the test created a window before calling script().
        input_mouse_init(window_);
        // The loader reports accepted and rejected lines on stderr; log_ keeps that text for the
        // tests to search.
        log_ = test_capture_stderr([&] { input_mouse_inject_load(path.c_str()); });
        path_ = path;
    }
    // One pump iteration and the events it pushed through the window event filter.
    void pump()
    {
        input_mouse_pump();
        // Polls until the queue is empty, so events a test pushed itself are filtered in the same
        // iteration as the scripted ones.
        SDL_Event ev;
        while (SDL_PollEvent(&ev)) host_event_filter(&ev);
    }
    SDL_Event wheel(float amount, int flipped)
    {
        SDL_Event e;
        SDL_zero(e);
        e.type = SDL_MOUSEWHEEL;
        // Only the precise amount is set; the integer y stays 0 from SDL_zero, so the expected
        // totals must come from preciseY.
        e.wheel.preciseY = amount;
        e.wheel.direction = flipped ? SDL_MOUSEWHEEL_FLIPPED : SDL_MOUSEWHEEL_NORMAL;
        return e;
    }
    // clicks is SDL's count of consecutive clicks: 2 makes the press a double click.
    SDL_Event button(int b, int down, int clicks = 1)
    {
        SDL_Event e;
        SDL_zero(e);
        e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
        e.button.button = (Uint8)b;
        e.button.clicks = (Uint8)clicks;
        return e;
    }
    SDL_Window *window_ = nullptr;
    std::string log_, path_;
};

TEST_F(Mouse, ScriptedMotionCarriesItsRemainders)
{
    script("1 rel 0.4 -0.6\n2 rel 0.4 -0.6\n3 rel 0.4 0\n");
    // Expected values are running totals cut toward zero. In x, 0.4 and 0.8 give 0, then 1.2 gives
    // 1; in y, -0.6 gives 0, then -1.2 gives -1, and the third step adds nothing.
    const int64_t x[3] = {0, 0, 1}, y[3] = {0, -1, -1};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        pump();
        EXPECT_EQ(input_mouse_motion(0), x[i]);
        EXPECT_EQ(input_mouse_motion(1), y[i]);
    }
    EXPECT_EQ(input_mouse_motion(2), 0) << "only axes 0 and 1";
}

TEST_F(Mouse, WheelAndButtons)
{
    input_mouse_init(nullptr);
    // One wheel notch is 256 counts and the totals run on from row to row, so the order matters:
    // 256, then back to 0 by the flipped notch, then 0.001 * 256 = 0.256, too little for a count,
    // then -0.5 * 256 = -128.
    const struct {
        float amount;
        int flipped;
        int64_t total;
    } wheels[] = {{1.0f, 0, 256}, {1.0f, 1, 0}, {0.001f, 0, 0}, {-0.5f, 0, -128}};
    for (const auto &w : wheels) {
        SCOPED_TRACE(w.amount);
        const SDL_Event e = wheel(w.amount, w.flipped);
        input_mouse_event(&e);
        EXPECT_EQ(input_mouse_wheel(), w.total);
    }
    // Button 1 is bit 0 of the held mask. Two press and release rounds show that the mask follows
    // the state while the click count adds up presses.
    for (int round = 0; round < 2; round++) {
        SDL_Event e = button(1, 1);
        input_mouse_event(&e);
        InputMouse m;
        input_mouse_copy_part(&m);
        EXPECT_EQ(m.buttons, 1u) << "held";
        e = button(1, 0);
        input_mouse_event(&e);
    }
    const SDL_Event six = button(6, 1);
    input_mouse_event(&six);
    InputMouse m;
    input_mouse_copy_part(&m);
    EXPECT_EQ(m.buttons, 0u);
    // Click counters are indexed by button number minus one, so button 1 is read at 0 and button 6
    // would be at 5.
    EXPECT_EQ(input_mouse_clicks(0), 2u);
    EXPECT_EQ(input_mouse_clicks(5), 0u) << "button 6 is ignored";
}

// A script's huge or exact-bound floats become the nearest whole count, never a wrapped one.
TEST_F(Mouse, ScriptFloatsAreClampedToWholeCounts)
{
    // 2147483648 is one above INT32_MAX, and 2147483520 is the largest float below it, so that row
    // must pass unchanged. For the wheel, 8388608 * 256 is exactly 2^31 and is clamped. Infinity,
    // like NaN, leaves the total at 0 rather than at a bound.
    const struct {
        const char *step;
        int64_t x, y, wheel;
    } cases[] = {
        {"1 rel 2147483648 -2147483648\n", INT32_MAX, INT32_MIN, 0},
        {"1 rel 1e30 -1e30\n", INT32_MAX, INT32_MIN, 0},
        {"1 rel 2147483520 -2147483520\n", 2147483520, -2147483520, 0},
        {"1 wheel 8388608\n", 0, 0, INT32_MAX},
        {"1 wheel -1e30\n", 0, 0, INT32_MIN},
        {"1 rel nan inf\n1 wheel nan\n", 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.step);
        // Totals accumulate, so without this reset each case would start from the previous one's
        // counts.
        input_mouse_reset();
        script(c.step);
        pump();
        EXPECT_EQ(input_mouse_motion(0), c.x);
        EXPECT_EQ(input_mouse_motion(1), c.y);
        EXPECT_EQ(input_mouse_wheel(), c.wheel);
    }
}

// The pumping thread resizes the window and moves the pointer to its centre, again and again
// (a motion reads the window's size as it lands); every snapshot a reader takes meanwhile
// shows a centre of the size it shows.
TEST_F(Mouse, SnapshotPairsThePositionWithItsWindowSize)
{
    window_ = SDL_CreateWindow("mouse test", 0, 0, 64, 48, SDL_WINDOW_HIDDEN);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
    input_mouse_init(window_);
    const uint32_t id = SDL_GetWindowID(window_);
    std::atomic<int> done{0};
    std::thread pumping([&] {
        for (int i = 0; i < 20000; i++) {
            // The sizes are even, so halving is exact and doubling a position gives back its size.
            // A mixed snapshot such as x = 160 with width 640 doubles to 320 and counts as torn.
            const int w = i % 2 ? 640 : 320, h = i % 2 ? 480 : 200;
            SDL_SetWindowSize(window_, w, h);
            SDL_Event e;
            SDL_zero(e);
            e.type = SDL_MOUSEMOTION;
            e.motion.windowID = id;
            e.motion.x = w / 2;
            e.motion.y = h / 2;
            input_mouse_event(&e);
            // Resizing queues window events that nothing polls here; flushing now and then keeps
            // the queue from filling up.
            if (i % 256 == 0) SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
        }
        done.store(1);
    });
    int torn = 0, reads = 0;
    // The second condition guarantees at least one snapshot even if the pumping thread finishes
    // before this loop starts.
    while (!done.load() || reads == 0) {
        InputMouse m;
        input_mouse_copy_part(&m);
        reads++;
        if (m.x == 0.0f && m.y == 0.0f) continue;  // before the first motion
        torn += m.x * 2 != m.width || m.y * 2 != m.height;
    }
    // Joining first makes the last read below see the final motion: i = 19999 is odd, so the size
    // is 640 by 480 and x is 320.
    pumping.join();
    EXPECT_EQ(torn, 0) << "of " << reads << " snapshots";
    InputMouse last;
    input_mouse_copy_part(&last);
    EXPECT_EQ(last.width, 640.0f);
    EXPECT_EQ(last.x, 320.0f);
}

TEST_F(Mouse, WithTheMouseOffOnlyTheScriptCounts)
{
    // Switched off before script() initialises the layer, so the test also relies on the switch
    // surviving input_mouse_init.
    input_mouse_set_enabled(0);
    script("1 rel 2 3\n");
    SDL_Event real;
    SDL_zero(real);
    real.type = SDL_MOUSEMOTION;
    real.motion.xrel = 5;
    real.motion.yrel = 5;
    input_mouse_event(&real);
    EXPECT_EQ(input_mouse_motion(0), 0);
    pump();
    EXPECT_EQ(input_mouse_motion(0), 2);
    EXPECT_EQ(input_mouse_motion(1), 3);
    input_mouse_request_capture(1, 1);
    input_mouse_apply_capture();
    EXPECT_EQ(input_mouse_capture_applied(), 0) << "capture never applies with the mouse off";
}

TEST_F(Mouse, CaptureOwnersAndTheMenu)
{
    window_ = SDL_CreateWindow("mouse test", 0, 0, 64, 48, SDL_WINDOW_HIDDEN);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
    input_mouse_init(window_);
    // Each owner's request is kept separately: when 3 withdraws, 70 still holds the capture.
    input_mouse_request_capture(3, 1);
    input_mouse_request_capture(70, 1); // a second word of owner bits
    input_mouse_request_capture(3, 0);
    EXPECT_EQ(input_mouse_capture_requested(), 1) << "one owner still asks";
    input_mouse_request_capture(9, 0); // never set
    // A negative owner must leave no trace; otherwise the request would still stand after 70
    // withdraws.
    input_mouse_request_capture(-1, 1);
    input_mouse_request_capture(70, 0);
    EXPECT_EQ(input_mouse_capture_requested(), 0);

    input_mouse_request_capture(1, 1);
    // A request only records the wish; relative mode changes when input_mouse_apply_capture runs.
    test_capture_stderr([] { input_mouse_apply_capture(); });
    EXPECT_EQ(input_mouse_capture_applied(), 1);
    s_menu_open = 1;
    // The menu suspends the capture but leaves owner 1's request in place, which is why closing
    // the menu needs no new request.
    input_mouse_apply_capture();
    EXPECT_EQ(input_mouse_capture_applied(), 0) << "an open menu drops relative mode";
    EXPECT_EQ(input_mouse_ui_owner(), 1);
    s_menu_open = 0;
    test_capture_stderr([] { input_mouse_apply_capture(); });
    EXPECT_EQ(input_mouse_capture_applied(), 1) << "restored while an owner still asks";
}

TEST_F(Mouse, StepsRunInFileOrderWhenDue)
{
    // A bare number is a pump iteration and an "ms" suffix a time. Steps never overtake each
    // other, so the one for iteration 2 waits behind the one for iteration 3.
    script("0ms down left\n3 up left\n2 down right\n600000ms up right\n");
    EXPECT_NE(log_.find("TINDREL_MOUSE_INJECT: 4 lines from " + path_), std::string::npos) << log_;
    pump();
    EXPECT_EQ(input_mouse_clicks(0), 1u) << "a 0ms step runs at the first iteration";
    pump();
    EXPECT_EQ(input_mouse_clicks(2), 0u) << "behind the step of iteration 3";
    pump();
    InputMouse m;
    input_mouse_copy_part(&m);
    // The right button is SDL's button 3, hence bit 2 and the value 4; the left button's bit 0 is
    // gone.
    EXPECT_EQ(m.buttons, 4u) << "the third iteration: left up, then right down";
    for (int i = 0; i < 20; i++) pump();
    input_mouse_copy_part(&m);
    EXPECT_EQ(m.buttons, 4u) << "the 600000ms step is not due";
    EXPECT_EQ(input_mouse_pump_count(), 23u);
    // The step at 600000ms is still waiting, so the script counts as active.
    EXPECT_EQ(input_mouse_inject_active(), 1);
}

TEST_F(Mouse, BadLinesAreSkippedWithTheirMessage)
{
    script("# comment only\n"
           "1 rel 3 0\n"
           "300ms down\n"
           "12x rel 1 1\n"
           "5 jump 1\n"
           "5 down thumb\n"
           "5 keydown NoSuchKey\n"
           "lonely\n"
           "7 shot # a screenshot\n"
           "8 menu 1\n");
    // The accepted lines are rel, shot and menu. Message numbers count every line of the file,
    // including the leading comment.
    EXPECT_NE(log_.find("TINDREL_MOUSE_INJECT: 3 lines from"), std::string::npos) << log_;
    EXPECT_NE(log_.find(":3: bad line: 300ms down"), std::string::npos) << log_;
    EXPECT_NE(log_.find(":4: bad time '12x'"), std::string::npos) << log_;
    EXPECT_NE(log_.find(":5: bad line: 5 jump 1"), std::string::npos) << log_;
    EXPECT_NE(log_.find(":6: bad line"), std::string::npos) << log_;
    EXPECT_NE(log_.find(":7: bad line"), std::string::npos) << log_;
    EXPECT_EQ(log_.find(":8:"), std::string::npos) << "one field is skipped silently";
    // Eight iterations reach the steps due at 7 and 8.
    for (int i = 0; i < 8; i++) pump();
    EXPECT_EQ(input_mouse_take_shot_request(), 1);
    // Taking a request clears it, so the second call finds nothing; the menu request behaves the
    // same way.
    EXPECT_EQ(input_mouse_take_shot_request(), 0);
    int open = 0;
    EXPECT_EQ(input_mouse_take_menu_request(&open), 1);
    EXPECT_EQ(open, 1);
    EXPECT_EQ(input_mouse_take_menu_request(&open), 0);

    const std::string log = test_capture_stderr([] { input_mouse_inject_load("/no/such/script"); });
    EXPECT_NE(log.find("TINDREL_MOUSE_INJECT: cannot open /no/such/script"), std::string::npos);
}

// The input lock drops real device events; the script's mouse and key events pass it, and
// its keys reach the key map's snapshot.
TEST_F(Mouse, ScriptedEventsPassTheInputLock)
{
    test_capture_stderr([] { input_set_lock(1); });
    script("1 keydown F7\n1 rel 4 0\n2 keyup F7\n");
    SDL_Event real;
    SDL_zero(real);
    real.type = SDL_KEYDOWN;
    real.key.keysym.scancode = SDL_SCANCODE_F7;
    // Queued before pump(), so the real F7 goes through the same filter as the scripted one and
    // only its origin differs.
    SDL_PushEvent(&real);
    pump();
    EXPECT_EQ(input_lock_dropped(), 1u) << "only the real key is dropped";
    EXPECT_EQ(input_mouse_motion(0), 4);
    // Run before each copy so that the snapshot reflects the keys just pumped.
    input_gamepads_update();
    InputSnapshot s;
    input_snapshot_copy(&s);
    EXPECT_EQ(s.keys[SDL_SCANCODE_F7], 1) << "a scripted key survives the lock";
    pump();
    input_gamepads_update();
    input_snapshot_copy(&s);
    EXPECT_EQ(s.keys[SDL_SCANCODE_F7], 0);
}

TEST_F(Mouse, DoubleClickTogglesFullscreenOnlyWhenNothingElseWantsIt)
{
    input_mouse_init(nullptr);
    const struct {
        const char *what;
        int menu, capture, clicks, toggles;
    } cases[] = {
        {"a double click", 0, 0, 2, 1},
        {"a single click", 0, 0, 1, 0},
        {"the menu open", 1, 0, 2, 0},
        {"capture requested", 0, 1, 2, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        s_menu_open = c.menu;
        input_mouse_request_capture(4, c.capture);
        // Discards any toggle left pending, so the count read after the click belongs to this case
        // alone.
        host_fullscreen_toggle_take();
        const SDL_Event e = button(1, 1, c.clicks);
        EXPECT_EQ(host_event_filter(&e), 1) << "the click goes on";
        EXPECT_EQ(host_fullscreen_toggle_take(), c.toggles);
    }
    // Three rows send a double click, but only the one that toggled is counted.
    EXPECT_EQ(input_mouse_double_clicks(), 1u);
    // An action bound to the left button keeps the double click for itself.
    s_menu_open = 0;
    // With the menu closed and the capture withdrawn, the binding below is the only reason left to
    // refuse the toggle.
    input_mouse_request_capture(4, 0);
    const char *left[] = {"mouse:left"};
    ASSERT_EQ(keymap_apply_config("host", "teleport", left, 1, 1, nullptr, "test"), 0);
    EXPECT_EQ(input_mouse_double_click_fullscreen_allowed(), 0);
    keymap_load_defaults();
}

// Escape closes the overlay, else the menu, before it may quit; it never reaches the game.
TEST_F(Mouse, EscapeClosesTheOverlayOrTheMenuBeforeItQuits)
{
    input_mouse_init(nullptr);
    SDL_Event esc;
    SDL_zero(esc);
    esc.type = SDL_KEYDOWN;
    esc.key.keysym.scancode = SDL_SCANCODE_ESCAPE;
    s_devui_open = 1;
    s_menu_open = 1;
    EXPECT_EQ(host_event_filter(&esc), 0);
    EXPECT_EQ(s_devui_closes, 1);
    EXPECT_EQ(host_quit_requested(), 0) << "Escape is bound to quit, yet the overlay goes first";
    // Preset to 1 so that the 0 expected later must have been written by the successful take.
    int open = 1;
    EXPECT_EQ(input_mouse_take_menu_request(&open), 0) << "the menu stays for the next Escape";
    // The filter only files a request to close the menu; s_menu_open stays 1 until the test clears
    // it, after which the third Escape reaches the quit binding.
    EXPECT_EQ(host_event_filter(&esc), 0);
    EXPECT_EQ(input_mouse_take_menu_request(&open), 1);
    EXPECT_EQ(open, 0) << "the menu is asked to close";
    EXPECT_EQ(host_quit_requested(), 0);
    s_menu_open = 0;
    EXPECT_EQ(host_event_filter(&esc), 0);
    EXPECT_EQ(host_quit_requested(), 1);
    // TearDown does not reset the session, so the quit request is cleared here.
    host_session_reset();
}

} // namespace
