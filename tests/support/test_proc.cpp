// tests/support/test_proc.cpp: the program as a watched process of its own (see test_proc.h).
#include "tests/support/test_proc.h"
#include "tests/support/test_env.h"
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

// Spawns a program with its output going to two files and later collects its exit. test_proc_start
// returns a TestProc whose file paths test_proc_output can read while the process still runs.
// test_proc_wait_exit reaps the process, so it is meant for one call per start: a second one would
// find no child to wait for.
extern char **environ;

TestProc test_proc_start(const std::string &program, const std::vector<std::string> &args,
                         const std::string &home, const std::vector<std::string> &env)
{
    const std::string dir = test_make_dir("run");
    TestProc p;
    p.out = dir + "/stdout.txt";
    p.err = dir + "/stderr.txt";
    std::vector<std::string> a = {program};
    a.insert(a.end(), args.begin(), args.end());
    std::vector<std::string> e = {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/xdg/config",
                                  "XDG_DATA_HOME=" + home + "/xdg/data",
                                  "XDG_CACHE_HOME=" + home + "/xdg/cache"};
    e.insert(e.end(), env.begin(), env.end());
    // The tests read what the program logs from its output, as test_home's runs do.
    bool level_named = false;
    for (const auto &kv : env)
        level_named = level_named || kv.rfind("TINDREL_LOG_TERMINAL=", 0) == 0;
    if (!level_named) e.push_back("TINDREL_LOG_TERMINAL=trace");
    // These arrays point into the strings of a and e, so both lists must be complete by here; a
    // later push_back could move the strings.
    std::vector<char *> av, ev;
    for (auto &s : a)
        av.push_back(s.data());
    for (auto &s : e)
        ev.push_back(s.data());
    av.push_back(nullptr);
    ev.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, p.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, p.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The actions run in this order in the child: the output files are opened from the old working
    // folder, and a relative program path is looked up from home.
    posix_spawn_file_actions_addchdir_np(&fa, home.c_str());
    EXPECT_EQ(posix_spawn(&p.pid, program.c_str(), &fa, nullptr, av.data(), ev.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    return p;
}

std::vector<std::string> test_proc_inherited_env(void)
{
    std::vector<std::string> out;
    for (char **v = environ; *v; v++) {
        const std::string kv = *v;
        if (kv.rfind("HOME=", 0) != 0 && kv.rfind("XDG_", 0) != 0) out.push_back(kv);
    }
    return out;
}

std::string test_proc_output(const TestProc &p)
{
    return test_read_file(p.out) + test_read_file(p.err);
}

int test_proc_wait_exit(TestProc &p)
{
    // WNOHANG makes waitpid return 0 while the child runs, which keeps the poll going. After the
    // guard the blocking waitpid reaps the killed child, so no zombie stays behind.
    int status = 0;
    if (!test_proc_wait_until([&] { return waitpid(p.pid, &status, WNOHANG) == p.pid; })) {
        kill(p.pid, SIGKILL);
        waitpid(p.pid, &status, 0);
        return -1;
    }
    // A process ended by SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
