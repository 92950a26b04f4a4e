// first_boot_bench: the demo disc's first-boot module build, timed step by step from the
// program's own progress lines (the ingest before it excluded); then a disc whose boot
// executable is the recompiler benchmark's generated program of 5,000 functions, built pinned
// to 1 CPU and to 8 CPUs with taskset, printing the compile step's speed-up (goal at least 5x);
// then the program of 20,000 functions built on 8 CPUs with the current code generator and with
// the previous one (built from this repository's history, see psxrecomp.cmake), taking turns,
// three rounds: the medians of the whole build and their ratio (goal under 40 s).
#include "bench/bench_program.h"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <algorithm>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Step {
    const char *marker; // the progress line that starts the step
    const char *name;
    double at_s;
};

// Runs argv with stderr on a pipe and stamps the arrival of each marker line.
// *cpu_s: the CPU time of the run and every process it waited for (the compiler's among them).
bool timed_run(const std::vector<std::string> &argv, const std::string &home, std::vector<Step> *steps,
               double *end_s, double *cpu_s)
{
    const auto t0 = Clock::now();
    int out = -1;
    const pid_t pid = bench_spawn(argv, home, &out);
    if (pid < 0) return false;
    std::string pending;
    char buf[4096];
    ssize_t n;
    while ((n = read(out, buf, sizeof buf)) > 0) {
        const double now = std::chrono::duration<double>(Clock::now() - t0).count();
        pending.append(buf, (size_t)n);
        for (auto &s : *steps)
            if (s.at_s < 0 && pending.find(s.marker) != std::string::npos) s.at_s = now;
    }
    close(out);
    int st;
    struct rusage ru {};
    wait4(pid, &st, 0, &ru);
    *cpu_s = (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + 1e-6 * (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
    *end_s = std::chrono::duration<double>(Clock::now() - t0).count();
    return WIFEXITED(st);
}

std::vector<Step> fresh_steps()
{
    return {{"[first-boot] extracting", "extract + retail check + stamps", -1},
            {"[first-boot] recompiling", "translate", -1},
            {"[first-boot] compiling", "compile", -1},
            {"[first-boot] linking", "link", -1},
            {"[first-boot] done", "(end)", -1}};
}

// Installs the program in a fresh folder, ingests the demo disc and builds its module once;
// returns the steps' start times.
// generator: a recompiler to build with instead of the installed one ("" keeps it).
bool one_build(const std::string &root, const std::string &cue, const std::string &taskset_cpus,
               std::vector<Step> *steps, const std::string &generator = "", double *cpu_s = nullptr)
{
    fs::remove_all(root);
    fs::create_directories(root);
    fs::copy(TD_DIST_DIR, root + "/dist", fs::copy_options::recursive);
    if (!generator.empty())
        fs::copy_file(generator, root + "/dist/recomp/tools/PSXRecomp", fs::copy_options::overwrite_existing);
    std::vector<std::string> argv;
    if (!taskset_cpus.empty()) argv = {"taskset", "-c", taskset_cpus};
    argv.insert(argv.end(), {root + "/dist/tindrel", "--headless", "--frame-limit", "1", "--ingest", cue});
    *steps = fresh_steps();
    double end = 0, cpu = 0;
    const bool ran = timed_run(argv, root, steps, &end, &cpu);
    if (cpu_s) *cpu_s = cpu;
    return ran;
}

} // namespace

// The demo disc with its boot executable replaced by the generated program of n functions.
std::string generated_disc(const std::string &dir, unsigned n)
{
    fs::create_directories(dir);
    const std::string exe = dir + "/PSX.EXE", files = std::string(TD_DEMO_DIR) + "/files";
    if (system(("'" + std::string(TD_GENERATOR) + "' --write-exe " + std::to_string(n) + " '" + exe + "'").c_str()) != 0)
        return "";
    const std::string cmd = "'" + std::string(TD_MKDISC) + "' --volume BENCH --bin '" + dir + "/gen.bin' --cue '" +
                            dir + "/gen.cue' --file SYSTEM.CNF@23='" + files + "/SYSTEM.CNF' --file DEMO.WAD@37='" +
                            files + "/DEMO.WAD' --file KLTV_506.13='" + exe + "' >/dev/null";
    return system(cmd.c_str()) == 0 ? dir + "/gen.cue" : "";
}

int main()
{
    const std::string root = fs::temp_directory_path() / ("first-boot-bench-" + std::to_string(getpid()));
    const std::string demo_cue = std::string(TD_DEMO_DIR) + "/demo.cue";
    std::vector<Step> steps;
    if (!one_build(root, demo_cue, "", &steps)) return 1;
    printf("first-boot build of the demo disc, by step:\n");
    for (size_t i = 0; i + 1 < steps.size(); i++)
        printf("  %-34s %8.3f s\n", steps[i].name, steps[i + 1].at_s - steps[i].at_s);
    printf("  %-34s %8.3f s\n", "whole build", steps.back().at_s - steps.front().at_s);

    const std::string gen = generated_disc(root + "-gen", 5000);
    if (gen.empty()) return 1;
    std::vector<Step> one, eight;
    if (!one_build(root, gen, "0", &one) || !one_build(root, gen, "0-7", &eight)) return 1;
    const double c1 = one[3].at_s - one[2].at_s, c8 = eight[3].at_s - eight[2].at_s;
    printf("5,000-function program, compile step: 1 CPU %.3f s, 8 CPUs %.3f s, speed-up %.2fx (goal at least 5x)\n", c1, c8,
           c8 > 0 ? c1 / c8 : 0.0);
#ifdef TD_PREV_GENERATOR
    const std::string gen20k = generated_disc(root + "-gen20k", 20000);
    if (gen20k.empty()) return 1;
    std::vector<double> whole[2], cpu[2];
    for (int round = 0; round < 3; round++)
        for (int k = 0; k < 2; k++) {
            std::vector<Step> st;
            double c = 0;
            if (!one_build(root, gen20k, "0-7", &st, k ? TD_PREV_GENERATOR : "", &c) || st.back().at_s < 0) {
                fprintf(stderr, "first_boot_bench: the 20,000-function build failed\n");
                return 1;
            }
            whole[k].push_back(st.back().at_s - st.front().at_s);
            cpu[k].push_back(c);
        }
    for (auto &w : whole) std::sort(w.begin(), w.end());
    for (auto &w : cpu) std::sort(w.begin(), w.end());
    printf("20,000-function program, whole build on 8 CPUs (median of 3): %.1f s (goal under 40 s), %.1f s with "
           "the previous code generator: %.2fx\n",
           whole[0][1], whole[1][1], whole[0][1] / whole[1][1]);
    printf("the same builds' CPU time (the program and its compiler runs, median): %.1f s, %.1f s with the previous "
           "code generator: %.2fx\n",
           cpu[0][1], cpu[1][1], cpu[0][1] / cpu[1][1]);
    fs::remove_all(root + "-gen20k");
#else
    printf("first_boot_bench: the previous code generator (commit %s) is not in this checkout's history (a "
           "shallow clone?): no 20,000-function comparison with it\n",
           PSXRECOMP_PREV_COMMIT);
#endif
    fs::remove_all(root);
    fs::remove_all(root + "-gen");
    return 0;
}
