// The developer overlay across its threads: the pumping thread queues events and the loop's
// thread shows, hides and asks the capture flags while the recording thread draws frames of a
// headless context; every queued event is drained or dropped, none is kept past a frame.
#include "core/ui/devui.h"
#include "tests/support/test_env.h"
#include <SDL_events.h>
#include <string>
#include <gtest/gtest.h>
#include <thread>

TEST(DevuiThreads, QueueToggleAndFramesOnTheirOwnThreads)
{
    ASSERT_EQ(devui_init_headless(640, 480), 1);
    const std::string log = test_capture_stderr([&] {
        std::thread pump([&] {
            SDL_Event ev = {};
            ev.type = SDL_MOUSEMOTION;
            for (int i = 0; i < 20000; i++) {
                ev.motion.x = i % 640;
                devui_queue_event(&ev);
            }
        });
        std::thread loop([&] {
            for (int i = 0; i < 2000; i++) {
                if (i % 100 == 0) devui_toggle();
                (void)devui_is_open();
                (void)devui_wants_keyboard();
                (void)devui_wants_text_input();
                (void)devui_wants_mouse();
                if (i % 333 == 0) devui_close();
            }
        });
        for (int frame = 0; frame < 300; frame++)
            devui_frame_headless(1.0f / 60);
        pump.join();
        loop.join();
    });
    devui_frame_headless(1.0f / 60);
    EXPECT_EQ(devui_queued_events(), 0) << log;
    devui_shutdown();
    EXPECT_EQ(devui_ready(), 0);
    EXPECT_EQ(devui_is_open(), 0);
}
