// inbetween_bench: the CPU an in-between present costs against the CPU of a whole tick. The
// demo's level 10 (--skip-to-level 10) runs in a 320x240 native window under Xvfb on the offline
// capture clock (--record-cfr) at 1, 2, 4 and 8 presents a tick; each rate runs to the end of a
// lead-in and to TICKS ticks past it, and the difference of the two is the rate's cost of those
// ticks (start-up and level load cancel). A tick is the cost at one present a tick (the game's
// frame with its canonical present). An in-between present is given first as the program
// counts it as it runs (its own thread's CPU for each in-between present, which it logs at the
// exit, with the share spent inside the window system's acquire and present: with lavapipe,
// its copy of the picture to the X server), then as the rise per added present of whole runs,
// (cost at n - cost at 1) / (n - 1). That rise holds two costs: what each further present costs,
// the slope of the line through the costs at 2, 4 and 8 (least squares), and what turning
// interpolation on costs a tick whatever the rate (the tick snapshots, the canonical present
// re-extracted at its alpha), where that line meets one present less the cost at 1; the two are
// printed too. Five rounds, the rates taking turns; each figure is worked out per round and the
// median printed. Each figure is given three times: the simulation threads (where the game runs
// and presents are made and submitted), the program's own threads, and the whole process with
// Mesa's lavapipe, which stands in for the GPU and draws every present alike, canonical or not
// (the small window keeps its share, and the run's length on a busy machine, down). Library
// threads the program starts (OpenAL's mixer, "openal") are not the program's own.
// The program enables the Vulkan validation layer whenever it is installed. It is installed here
// for the tests, not for players, and it costs more than the rest of a present's recording: the
// bench hides it from the program's Vulkan loader, so the figures are those of a player's run.
// Without an X server it runs itself again under tests/support/xvfb-exec.
#include "bench/bench_program.h"
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/personality.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

const int LEAD_VBLS = 360;  // level 10 is drawn well before this
// Measured, two VBLs each: at 2 presents a tick the in-between presents of 120 ticks cost about
// as much as one run differs from the next on a busy machine.
const int TICKS = 360;
const int ROUNDS = 5;
const int RATES[] = {1, 2, 4, 8};
const char *const CFR[] = {"29.913", "60", "120", "240"};

struct Cost {
    bool ok = false;
    double cpu_s = 0;     // the whole process
    double program_s = 0; // of it, the program's own threads
    double sim_s = 0;     // of those, the simulation threads (game, re-extraction, render calls)
    // The program's own count of its in-between presents, as it logs it at the exit: how many,
    // and their thread's CPU seconds in all and inside the window system's acquire and present.
    double between = 0, between_s = 0, window_s = 0;
};

// "N in-between present(s) inline: X ms CPU each, Y ms of it in the window system's ...".
void read_between(const std::string &out, Cost *c)
{
    const size_t at = out.rfind(" in-between present(s) inline: ");
    if (at == std::string::npos) return;
    const size_t line = out.rfind(' ', at - 1);
    unsigned n = 0;
    double each = 0, window = 0;
    if (sscanf(out.c_str() + line + 1, "%u in-between present(s) inline: %lf ms CPU each, %lf ms", &n, &each,
               &window) != 3)
        return;
    c->between = n;
    c->between_s = n * each / 1e3;
    c->window_s = n * window / 1e3;
}

// Samples the CPU time of the process's own threads: the main thread and those it names
// ("tindrel-sim", "tindrel-extract", ..., RefCore's "refX_"); the others are Mesa's lavapipe
// (its queue thread, named after the process, and its "llvmpipe-N" rasterisers) and library
// threads. Each thread keeps the largest time seen, as threads leave one by one at the exit.
void sample_program(pid_t pid, std::map<long, double> *seen, std::map<long, bool> *sim)
{
    std::error_code ec;
    fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec);
    if (ec) return;
    for (const auto &task : it) {
        const long tid = std::atol(task.path().filename().c_str());
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (tid != (long)pid && name.rfind("tindrel-", 0) != 0 && name.rfind("refX_", 0) != 0) continue;
        const double s = bench_thread_cpu_s(task.path());
        if (s > (*seen)[tid]) (*seen)[tid] = s;
        (*sim)[tid] = name.rfind("tindrel-sim", 0) == 0;
    }
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

Cost run(const std::vector<std::string> &argv, const std::string &home)
{
    Cost c;
    int fd = -1;
    const pid_t pid = bench_spawn(argv, home, &fd);
    if (pid < 0) return c;
    std::string out;
    std::map<long, double> seen;
    std::map<long, bool> sim;
    char buf[4096];
    ssize_t n = 1;
    while (n > 0) {
        struct pollfd p = {fd, POLLIN, 0};
        // Often: a thread's time after its last sample is lost when it leaves.
        if (poll(&p, 1, 5) > 0 && (n = read(fd, buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
        sample_program(pid, &seen, &sim);
    }
    close(fd);
    int st = 0;
    struct rusage ru {};
    wait4(pid, &st, 0, &ru);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0 || out.find("demo: scene 10") == std::string::npos) {
        fprintf(stderr, "inbetween_bench: the run failed:\n%s\n",
                out.substr(out.size() > 4000 ? out.size() - 4000 : 0).c_str());
        return c;
    }
    c.ok = true;
    read_between(out, &c);
    c.cpu_s = (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
              1e-6 * (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
    for (const auto &[tid, s] : seen) {
        c.program_s += s;
        if (sim[tid]) c.sim_s += s;
    }
    return c;
}

} // namespace

int main(int argc, char **argv)
{
    (void)argc;
    if (!bench_need_display(argv, "inbetween_bench")) return 1;
    // One memory layout for every run (the runs inherit it): a random layout makes each run's
    // caches alias differently, one of the causes of the spread from one run to the next.
    personality(personality(0xffffffff) | ADDR_NO_RANDOMIZE);
    setenv("VK_LOADER_LAYERS_DISABLE", "VK_LAYER_KHRONOS_validation", 1);
    std::string root;
    const std::string program = bench_booted_install("inbetween-bench", &root);
    const std::string cue = std::string(TD_DEMO_DIR) + "/demo.cue";
    if (program.empty()) {
        fs::remove_all(root);
        return 1;
    }
    const int N = (int)(sizeof RATES / sizeof RATES[0]);
    // [round][rate][0: lead-in, 1: lead-in and TICKS]: the CPU seconds of each run.
    std::vector<std::array<std::array<Cost, 2>, N>> runs(ROUNDS);
    for (int round = 0; round < ROUNDS; round++)
        for (int r = 0; r < N; r++)
            for (int len = 0; len < 2; len++) {
                const int vbls = LEAD_VBLS + (len ? 2 * TICKS : 0);
                const Cost c = run({program, cue, "--renderer", "vk", "--window", "320x240", "--skip-to-level", "10",
                                    "--record-cfr", CFR[r], "--frame-limit", std::to_string(vbls), "--perf-stats",
                                    "off", "--version-osd", "off"},
                                   root);
                if (!c.ok) {
                    fs::remove_all(root);
                    return 1;
                }
                runs[round][r][len] = c;
            }
    // Every figure is worked out round by round, from runs close together in time, and the
    // median of the rounds printed: the machine's speed drifts between rounds, and a best run
    // of each kind taken apart mixes rounds.
    enum { FIGURES = 1 + (N - 1) + 2 };
    static const char *const WHO[3] = {"simulation threads", "program threads", "whole process"};
    printf("demo level 10, %d ticks in a 320x240 native window under Xvfb, offline capture clock, without the "
           "Vulkan validation layer (median of %d rounds):\n",
           TICKS, ROUNDS);
    // An in-between present as the program counts it while it runs: its thread's CPU from the
    // scene's production to the picture handed to the window, over the presents of the TICKS
    // ticks (the long run's count less the lead-in's). Unlike a rise of whole runs' totals it
    // does not carry their spread from one run to the next.
    {
        std::vector<double> tick;
        std::vector<std::array<double, N>> each(ROUNDS), window(ROUNDS);
        for (int round = 0; round < ROUNDS; round++) {
            const double t = (runs[round][0][1].sim_s - runs[round][0][0].sim_s) / TICKS * 1e3;
            tick.push_back(t);
            for (int r = 1; r < N; r++) {
                const Cost &a = runs[round][r][0], &b = runs[round][r][1];
                const double n = b.between - a.between;
                each[round][r] = n > 0 ? (b.between_s - a.between_s) / n * 1e3 : 0;
                window[round][r] = n > 0 ? (b.window_s - a.window_s) / n * 1e3 : 0;
            }
        }
        printf("  simulation threads, an in-between present as the program counts it:");
        for (int r = 1; r < N; r++) {
            std::vector<double> e, w, x, own;
            for (int round = 0; round < ROUNDS; round++) {
                e.push_back(each[round][r]);
                w.push_back(window[round][r]);
                x.push_back(each[round][r] / tick[round]);
                own.push_back((each[round][r] - window[round][r]) / tick[round]);
            }
            printf("%s at %d a tick %.3f ms, %.3fx a tick (the window system's acquire and present %.3f ms, the "
                   "rest %.3fx a tick)",
                   r > 1 ? ";" : "", RATES[r], median(e), median(x), median(w), median(own));
        }
        printf("\n");
    }
    for (int w = 0; w < 3; w++) {
        std::vector<std::array<double, FIGURES>> fig(ROUNDS);
        for (int round = 0; round < ROUNDS; round++) {
            double per_tick[N];
            for (int r = 0; r < N; r++) {
                const Cost &a = runs[round][r][0], &b = runs[round][r][1];
                const double s = w == 0 ? b.sim_s - a.sim_s : w == 1 ? b.program_s - a.program_s : b.cpu_s - a.cpu_s;
                per_tick[r] = s / TICKS * 1e3;
            }
            std::array<double, FIGURES> &f = fig[round];
            f[0] = per_tick[0];
            for (int r = 1; r < N; r++) f[r] = (per_tick[r] - per_tick[0]) / (RATES[r] - 1);
            double sn = 0, sc = 0, snn = 0, snc = 0;
            for (int r = 1; r < N; r++) {
                sn += RATES[r];
                sc += per_tick[r];
                snn += (double)RATES[r] * RATES[r];
                snc += RATES[r] * per_tick[r];
            }
            const double m = N - 1, slope = (m * snc - sn * sc) / (m * snn - sn * sn);
            f[N] = (sc - slope * sn) / m + slope - per_tick[0]; // interpolation's own cost a tick
            f[N + 1] = slope;                                     // each further present
        }
        double med[FIGURES];
        for (int k = 0; k < FIGURES; k++) {
            std::vector<double> v;
            for (const auto &f : fig) v.push_back(f[k]);
            med[k] = median(v);
        }
        const double tick = med[0];
        printf("  %s: a whole tick (1 present) %.2f ms CPU; an in-between present", WHO[w], tick);
        for (int r = 1; r < N; r++)
            printf("%s at %d a tick %.2f ms, %.3fx a tick", r > 1 ? ";" : "", RATES[r], med[r], med[r] / tick);
        printf("\n    of it: interpolation's own cost a tick %.2f ms, %.3fx a tick; each further present %.2f ms, "
               "%.3fx a tick\n",
               med[N], med[N] / tick, med[N + 1], med[N + 1] / tick);
    }
    fs::remove_all(root);
    return 0;
}
