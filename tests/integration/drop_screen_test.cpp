// Start-up without any game: headless it ends with "no game found" (3); with a window it shows
// the drag-a-disc screen, and closing the window ends the program with 0. The drawn screen is
// saved for people to look at.
#include "tests/support/test_env.h"
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;
namespace fs = std::filesystem;

TEST(DropScreen, HeadlessWithoutAGameExits3)
{
    const std::string home = test_make_dir("nogame");
    RunResult r = run_program(home, {"--headless"});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_NE(r.output.find("tindrel: no game found — pass --disc PATH (or --exe-path), or install a "
                            "disc into the library with --ingest PATH\n"),
              std::string::npos)
        << r.output;
}

TEST(DropScreen, WindowShowsTheDropScreenAndClosingItExits0)
{
    const std::string home = test_make_dir("drop");
    const std::string program = test_install_program(home);
    const std::string shots = test_binary_dir() + "/test-pictures";
    fs::create_directories(shots);
    const std::string base = shots + "/startup";
    fs::remove(base + ".drop.bmp");
    const std::string shot_env = "TINDREL_SPLASH_SHOT=" + base;
    const std::string home_env = "HOME=" + home, data_env = "XDG_DATA_HOME=" + home + "/xdg/data",
                      config_env = "XDG_CONFIG_HOME=" + home + "/xdg/config";
    std::vector<char *> env;
    for (char **e = environ; *e; e++) env.push_back(*e);
    for (const std::string *s : {&shot_env, &home_env, &data_env, &config_env})
        env.push_back(const_cast<char *>(s->c_str()));
    env.push_back(nullptr);
    const char *argv[] = {program.c_str(), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, (char **)argv, env.data()), 0);
    // The screen is drawn once at once and again on every 100 ms wake-up.
    bool drawn = false;
    for (int i = 0; i < 300 && !drawn; i++) {
        drawn = fs::exists(base + ".drop.bmp") && fs::file_size(base + ".drop.bmp") > 0;
        if (!drawn) usleep(50000);
    }
    EXPECT_TRUE(drawn) << "the drag-a-disc screen was not drawn";
    // Closing the window: SDL turns the termination signal into its quit event.
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    printf("drag-a-disc screen saved: %s.drop.bmp\n", base.c_str());
}
