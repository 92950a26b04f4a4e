// Splash window under Xvfb: the progress screen while a job runs on the task thread, and the
// runner's inline mode. The drawn screens are saved as BMP files for people to look at.
#include "core/host/app/splash.h"
#include "core/host/base/env_switches.h"
#include "tests/support/test_env.h"
#include <SDL.h>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace fs = std::filesystem;

namespace {

std::atomic<int> g_job_ran;

int reporting_job(void *user)
{
    g_job_ran = SDL_ThreadID() != *(SDL_threadID *)user ? 2 : 1;
    for (int i = 0; i <= 4; i++) {
        splash_progress("BUILDING YOUR GAME MODULE", i, 4);
        SDL_Delay(40);
    }
    return 7;
}

int silent_job(void *user)
{
    g_job_ran = SDL_ThreadID() != *(SDL_threadID *)user ? 2 : 1;
    return 5;
}

// Reads the saved BMP and returns the pixel at canvas position (x, y) (window = canvas size).
Uint32 pixel_at(const std::string &bmp, int x, int y)
{
    SDL_Surface *s = SDL_LoadBMP(bmp.c_str());
    if (!s) return 0;
    SDL_Surface *c = SDL_ConvertSurfaceFormat(s, SDL_PIXELFORMAT_RGB888, 0);
    SDL_FreeSurface(s);
    Uint32 p = ((Uint32 *)c->pixels)[y * (c->pitch / 4) + x] & 0xFFFFFF;
    SDL_FreeSurface(c);
    return p;
}

} // namespace

TEST(TaskRunner, InlineWhenScreensOff)
{
    splash_set_enabled(0);
    SDL_threadID me = SDL_ThreadID();
    g_job_ran = 0;
    EXPECT_EQ(tindrel_run_task(silent_job, &me), 5);
    EXPECT_EQ(g_job_ran, 1);
}

TEST(TaskRunner, SilentJobOpensNoWindow)
{
    splash_set_enabled(1);
    SDL_threadID me = SDL_ThreadID();
    g_job_ran = 0;
    EXPECT_EQ(tindrel_run_task(silent_job, &me), 5);
    EXPECT_EQ(g_job_ran, 2);
    EXPECT_EQ(splash_release_window(), nullptr);
}

TEST(Splash, ProgressScreenDrawnWhileJobRuns)
{
    const std::string shots = test_binary_dir() + "/test-pictures";
    fs::create_directories(shots);
    const std::string base = shots + "/splash";
    setenv("TINDREL_SPLASH_SHOT", base.c_str(), 1);
    env_switches_reread();
    splash_set_enabled(1);
    splash_set_window_size(640, 448);
    SDL_threadID me = SDL_ThreadID();
    g_job_ran = 0;
    EXPECT_EQ(tindrel_run_task(reporting_job, &me), 7);
    EXPECT_EQ(g_job_ran, 2);
    const std::string bmp = base + ".progress.bmp";
    ASSERT_TRUE(fs::exists(bmp)) << "the progress screen was not drawn";
    // Background, the title's orange and the full bar (4 of 4) at known canvas places.
    EXPECT_EQ(pixel_at(bmp, 5, 5), 0x181028u);
    EXPECT_EQ(pixel_at(bmp, 500, 295), 0xF08A1Eu);
    std::printf("splash progress screen saved: %s\n", bmp.c_str());
    splash_close();
    unsetenv("TINDREL_SPLASH_SHOT");
    env_switches_reread();
}

// A disc dropped while the browse dialog is open is the one the program takes: the dialog's
// later answer never overwrites it (nor reaches a later drop screen).
TEST(Splash, DropWhileTheDialogIsOpenKeepsTheDrop)
{
    const std::string dir = test_make_dir("dialog");
    const std::string go = dir + "/go", done = dir + "/done";
    const std::string zenity = dir + "/zenity";
    test_write_file(zenity, "#!/bin/sh\nwhile [ ! -e '" + go + "' ]; do sleep 0.01; done\n"
                            "echo /from/the/dialog.bin\ntouch '" + done + "'\n");
    fs::permissions(zenity, fs::perms::owner_all);
    const std::string old_path = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (dir + ":" + old_path).c_str(), 1);
    splash_set_enabled(1);
    ASSERT_EQ(splash_init(), 0);
    SDL_Event key = {};
    key.type = SDL_KEYDOWN;
    key.key.keysym.sym = SDLK_SPACE;
    ASSERT_EQ(SDL_PushEvent(&key), 1);
    SDL_Event drop = {};
    drop.type = SDL_DROPFILE;
    drop.drop.file = SDL_strdup("/dropped/disc.cue");
    ASSERT_EQ(SDL_PushEvent(&drop), 1);
    const char *taken = splash_drop_screen();
    ASSERT_NE(taken, nullptr);
    EXPECT_STREQ(taken, "/dropped/disc.cue");

    test_write_file(go, "");
    for (int i = 0; i < 500 && !fs::exists(done); i++) SDL_Delay(10);
    ASSERT_TRUE(fs::exists(done)) << "the stand-in dialog did not answer";
    SDL_Delay(200); // lets the dialog's thread hand its answer over
    EXPECT_STREQ(taken, "/dropped/disc.cue");

    // A later screen waits for its own input: a quit, not the old dialog's path.
    SDL_Event quit = {};
    quit.type = SDL_QUIT;
    ASSERT_EQ(SDL_PushEvent(&quit), 1);
    EXPECT_EQ(splash_drop_screen(), nullptr);
    splash_close();
    setenv("PATH", old_path.c_str(), 1);
}
