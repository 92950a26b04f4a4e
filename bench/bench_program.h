// bench/bench_program.h: what the benches that run the built program share: an X server of
// their own when there is none, a fresh copy of the program and the demo's first boot in it,
// a run of it on a pipe and its threads' CPU time.
// Needs TD_SOURCE_DIR, TD_DIST_DIR and TD_DEMO_DIR defined by the bench's target.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

// Without DISPLAY the bench runs itself again under tests/support/xvfb-exec; returns only when
// there is a display (true) or that failed (false, said on stderr).
inline bool bench_need_display(char **argv, const char *name)
{
    if (getenv("DISPLAY")) return true;
    const std::string exec = std::string(TD_SOURCE_DIR) + "/tests/support/xvfb-exec";
    execl(exec.c_str(), exec.c_str(), argv[0], (char *)nullptr);
    fprintf(stderr, "%s: xvfb-exec: %s\n", name, exec.c_str());
    return false;
}

// A fresh folder <temp>/<stem>-<pid> holding a copy of the built program's dist/ folder, its
// library and cache made by ingesting the demo disc. The program's path, or "" (said on stderr).
inline std::string bench_booted_install(const char *stem, std::string *root_out)
{
    namespace fs = std::filesystem;
    const std::string root = fs::temp_directory_path() / (std::string(stem) + "-" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    fs::copy(TD_DIST_DIR, root + "/dist", fs::copy_options::recursive);
    *root_out = root;
    const std::string program = root + "/dist/tindrel", cue = std::string(TD_DEMO_DIR) + "/demo.cue";
    const std::string boot = "HOME='" + root + "' XDG_DATA_HOME='" + root + "/data' XDG_CONFIG_HOME='" + root +
                             "/config' SDL_AUDIODRIVER=dummy '" + program + "' --headless --frame-limit 1 --ingest '" +
                             cue + "' >/dev/null 2>&1";
    if (system(boot.c_str()) != 0) {
        fprintf(stderr, "%s: the first boot failed\n", stem);
        return "";
    }
    return program;
}

// Starts argv with HOME and the XDG folders under home and no sound device, its standard
// output and error on a pipe whose read end goes to *out_fd. The child's pid, or -1.
inline pid_t bench_spawn(const std::vector<std::string> &argv, const std::string &home, int *out_fd)
{
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 2);
        dup2(fds[1], 1);
        close(fds[0]);
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        setenv("ALSOFT_DRIVERS", "null", 1);
        // The bench reads what the program logs from its output, not only a player's warnings.
        setenv("TINDREL_LOG_TERMINAL", "trace", 1);
        std::vector<char *> a;
        for (const auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        execvp(a[0], a.data());
        _exit(127);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return -1;
    }
    *out_fd = fds[0];
    return pid;
}

// One thread's CPU time in seconds from its /proc task folder, -1 when it is gone: the
// scheduler's run time in nanoseconds (schedstat), else the stat line's user and system time,
// which the kernel counts in whole clock ticks of 10 ms by sampling.
inline double bench_thread_cpu_s(const std::filesystem::path &task)
{
    {
        std::ifstream sched(task / "schedstat");
        unsigned long long ns = 0;
        if (sched >> ns) return (double)ns * 1e-9;
    }
    std::ifstream stat(task / "stat");
    std::string line;
    if (!std::getline(stat, line)) return -1;
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(line.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; i++) {
        if (i == 14) utime = std::stoull(f);
        if (i == 15) stime = std::stoull(f);
    }
    return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}
