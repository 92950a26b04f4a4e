// psxtrace_verify_bench: the demo captured once as a reference trace (400 frames, anchored at
// gfx_end), then, alternately, the verify run against that capture and the same run (same
// frames, unpaced, headless) without a trace; prints the best wall time of each and their
// ratio (goal: at most 1.1x).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string s_root;

// Runs argv quietly in the bench's folder; the wall time in seconds, or -1 when it failed.
double run(const std::vector<std::string> &argv, const std::vector<std::string> &env,
           std::string *out = nullptr)
{
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const auto t0 = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        if (chdir(s_root.c_str()) != 0) _exit(127);
        setenv("HOME", s_root.c_str(), 1);
        setenv("XDG_DATA_HOME", (s_root + "/data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (s_root + "/config").c_str(), 1);
        setenv("TINDREL_PSYQ_STUB_CONTINUE", "1", 1);
        // The bench reads what the program logs from its output, not only a player's warnings.
        setenv("TINDREL_LOG_TERMINAL", "trace", 1);
        for (const auto &e : env) putenv(const_cast<char *>(e.c_str()));
        std::vector<char *> a;
        for (const auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        execv(a[0], a.data());
        _exit(127);
    }
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        if (out) out->append(buf, (size_t)n);
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? s : -1;
}

std::string symbol(const char *name)
{
    std::string out;
    run({"/usr/bin/mipsel-linux-gnu-nm", std::string(TD_DEMO_DIR) + "/demo.elf"}, {}, &out);
    const std::string key = std::string(" T ") + name + "\n";
    const size_t at = out.find(key);
    if (at == std::string::npos || at < 8) return "";
    return "0x" + out.substr(at - 8, 8);
}

} // namespace

int main()
{
    s_root = (fs::temp_directory_path() / "psxtrace_verify_bench").string();
    fs::remove_all(s_root);
    fs::create_directories(s_root + "/mods");
    fs::copy(TD_DIST_DIR, s_root + "/dist", fs::copy_options::recursive);
    const std::string prog = s_root + "/dist/tindrel", cue = std::string(TD_DEMO_DIR) + "/demo.cue";
    const std::vector<std::string> common = {prog, cue, "--headless", "--mods-dir", s_root + "/mods"};
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> a = common;
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    };
    const std::string anchor = symbol("gfx_end");
    if (anchor.empty() || run(with({"--frame-limit", "1", "--ingest", cue}), {}) < 0 ||
        run(with({"--frame-limit", "400", "--psxtrace-anchor-pc", anchor}),
            {"TINDREL_PSXTRACE_CAPTURE=" + s_root + "/t.trace"}) < 0) {
        fprintf(stderr, "psxtrace_verify_bench: the demo could not be captured\n");
        return 1;
    }
    // The verify run ends one frame past the capture's last record.
    double best_plain = 1e9, best_verify = 1e9;
    for (int i = 0; i < 5; i++) {
        const double p = run(with({"--frame-limit", "401"}), {});
        const double v = run(with({"--psxtrace-verify", s_root + "/t.trace"}), {});
        if (p < 0 || v < 0) {
            fprintf(stderr, "psxtrace_verify_bench: a run failed\n");
            return 1;
        }
        if (p < best_plain) best_plain = p;
        if (v < best_verify) best_verify = v;
    }
    printf("demo, 401 frames unpaced: without a trace %.3f s (reference), verify against its own "
           "capture %.3f s: %.3fx (goal at most 1.1x)\n",
           best_plain, best_verify, best_verify / best_plain);
    fs::remove_all(s_root);
    return 0;
}
