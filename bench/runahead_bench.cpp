// runahead_bench: the CPU time (user + system, the program and its driver threads) of headless
// runs of the demo disc for 3,000 VBLs with --runahead 0 to 3, each lead's median over the
// rounds printed as a ratio against the median without run-ahead, measured in the same run;
// beside it the exit report's pictures drawn (the ordering tables rasterised) and replaced
// unseen, and the display read-backs with those that read a picture from the GPU.
//   runahead_bench [ROUNDS [FOLDER]]   ROUNDS runs per lead (default 5); the runs' files go to
//                                      FOLDER (default $TMPDIR or /tmp)
#include "core/host/base/run_command.h"
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

const int VBLS = 3000, LEADS = 4;
const double GOAL_LEAD_1 = 1.1;
enum { OUTPUT_BYTES = 1 << 22 };

std::string s_program, s_mods, s_cue;

double children_cpu_s(void)
{
    struct rusage u = {};
    getrusage(RUSAGE_CHILDREN, &u);
    return (double)u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + (double)u.ru_stime.tv_sec +
           u.ru_stime.tv_usec / 1e6;
}

struct Run {
    double cpu_s;
    unsigned drawn, replaced, readbacks, gpu_readbacks;
};

bool run(const std::vector<std::string> &args, Run *out)
{
    std::vector<const char *> argv = {s_program.c_str(), "--headless", "--mods-dir",
                                      s_mods.c_str()};
    for (const std::string &a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    std::vector<char> output(OUTPUT_BYTES);
    const double before = children_cpu_s();
    const int rc = win32_run_command_capture(argv.data(), output.data(), output.size());
    out->cpu_s = children_cpu_s() - before;
    const std::string text(output.data());
    if (rc != 0) {
        fprintf(stderr, "runahead_bench: the run exited %d:\n%s\n", rc, text.c_str());
        return false;
    }
    std::smatch m;
    if (!std::regex_search(text, m,
                           std::regex(R"(pictures: (\d+) drawn, (\d+) replaced unseen; display )"
                                      R"(read-backs: (\d+) \((\d+) from the GPU\))"))) {
        fprintf(stderr, "runahead_bench: no picture counts in the exit report:\n%s\n",
                text.c_str());
        return false;
    }
    out->drawn = (unsigned)std::stoul(m[1]);
    out->replaced = (unsigned)std::stoul(m[2]);
    out->readbacks = (unsigned)std::stoul(m[3]);
    out->gpu_readbacks = (unsigned)std::stoul(m[4]);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    const int rounds = argc > 1 ? atoi(argv[1]) : 5;
    if (rounds < 1) {
        fprintf(stderr, "runahead_bench: ROUNDS must be at least 1\n");
        return 1;
    }
    const char *tmp = getenv("TMPDIR");
    const std::string root =
        std::string(argc > 2 ? argv[2] : tmp && *tmp ? tmp : "/tmp") + "/tindrel-runahead-bench";
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directories(root + "/home");
    fs::create_directories(root + "/mods");
    fs::copy(TD_DIST_DIR, root + "/dist", fs::copy_options::recursive);
    s_program = root + "/dist/tindrel";
    s_mods = root + "/mods";
    s_cue = std::string(TD_DEMO_DIR) + "/demo.cue";
    const std::string home = root + "/home";
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("ALSOFT_DRIVERS", "null", 1);
    Run r;
    if (!run({"--frame-limit", "1", "--ingest", s_cue}, &r)) return 1;

    // The leads take turns, so a busy stretch of the machine weighs on all of them alike.
    std::vector<double> cpu[LEADS];
    Run last[LEADS] = {};
    const std::string limit = std::to_string(VBLS);
    for (int round = 0; round < rounds; round++)
        for (int lead = 0; lead < LEADS; lead++) {
            if (!run({"--frame-limit", limit, "--runahead", std::to_string(lead)}, &last[lead]))
                return 1;
            cpu[lead].push_back(last[lead].cpu_s);
        }
    double median[LEADS];
    for (int lead = 0; lead < LEADS; lead++) {
        std::vector<double> &v = cpu[lead];
        std::sort(v.begin(), v.end());
        median[lead] = v[v.size() / 2];
    }
    printf("headless demo runs of %d VBLs, CPU time (the median of %d) against the run without "
           "run-ahead (%.2f s):\n",
           VBLS, rounds, median[0]);
    for (int lead = 0; lead < LEADS; lead++) {
        const Run &l = last[lead];
        printf("  --runahead %d: %6.2f s  %.3fx%s; pictures %u drawn, %u replaced unseen; "
               "display read-backs %u (%u from the GPU)\n",
               lead, median[lead], median[lead] / median[0],
               lead == 1 ? (median[1] / median[0] <= GOAL_LEAD_1 ? " (goal <= 1.1: met)"
                                                                 : " (goal <= 1.1: NOT met)")
                         : "",
               l.drawn, l.replaced, l.readbacks, l.gpu_readbacks);
    }
    fs::remove_all(root, ec);
    return 0;
}
