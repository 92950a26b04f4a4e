// demo_native_bench: the demo's level 10 for 600 VBLs in the native window under Xvfb, paced
// with one present a tick (--render-fps 0), drawn by the native renderer (--renderer vk, the
// validation layer hidden from the loader) and by the reference renderer (--renderer refcore),
// at 4:3 in a 640x480 window and at 16:9 (--aspect 16:9) in an 854x480 one, the renderers
// taking turns over three rounds: the CPU time and the wall time per VBL of each (a run to the
// level's last VBL less a run to its first, best of three), printed with their ratio at each
// aspect, and the part of each spent in Mesa's software-rasteriser threads (llvmpipe behind
// RefCore's GL; lavapipe drawing the native renderer's passes, the passes' share); then one
// native run at 4:3 with a profiler trace: the share of the native frames' time (first to last
// present of the level) spent in the paths' zones, whole and by zone. Without an X server it
// runs itself again under tests/support/xvfb-exec.
#include "bench/bench_program.h"
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const int LEVEL_VBLS = 600;
// Start is held from frame 40 to 55; the level is in by frame 100, where the measure starts.
const int START_FIRST = 40, START_LAST = 55, LEAD = 100;

struct Timing {
    bool ok = false;
    double wall_s = 0, cpu_s = 0;
    double raster_s = 0; // Mesa's software-rasteriser threads, sampled every 100 ms
};

// The CPU time of a process's threads named "llvmpipe-N" (the pools of llvmpipe and lavapipe),
// from /proc; -1 once the process is gone.
double raster_threads_s(pid_t pid)
{
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    fs::directory_iterator it(tasks, ec);
    if (ec) return -1;
    double sum = 0;
    for (const auto &task : it) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("llvmpipe-", 0) != 0) continue;
        const double s = bench_thread_cpu_s(task.path());
        if (s > 0) sum += s;
    }
    return sum;
}

double rusage_s(const struct rusage &ru)
{
    return (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           1e-6 * (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

// Runs the program with its output on a pipe: its wall and CPU time, start to exit.
Timing timed_run(const std::vector<std::string> &argv, const std::string &home)
{
    Timing t;
    const auto t0 = Clock::now();
    int fd = -1;
    const pid_t pid = bench_spawn(argv, home, &fd);
    if (pid < 0) return t;
    std::string out;
    char buf[4096];
    ssize_t n = 1;
    while (n > 0) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0 && (n = read(fd, buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
        const double r = raster_threads_s(pid);
        if (r > t.raster_s) t.raster_s = r; // threads leave one by one at the exit
    }
    close(fd);
    int st = 0;
    struct rusage ru {};
    wait4(pid, &st, 0, &ru);
    const bool level = out.find("demo: scene 10") != std::string::npos;
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0 || !level) {
        fprintf(stderr, "demo_native_bench: the run failed%s:\n%s\n", level ? "" : " (no level 10)",
                out.substr(out.size() > 4000 ? out.size() - 4000 : 0).c_str());
        return t;
    }
    t.ok = true;
    t.wall_s = std::chrono::duration<double>(Clock::now() - t0).count();
    t.cpu_s = rusage_s(ru);
    return t;
}

bool write_movie(const std::string &dir, const std::string &path)
{
    const std::string src = dir + "/movie.src";
    fs::create_directories(src);
    std::ofstream(src + "/Header.txt", std::ios::binary)
        << "MovieVersion BizHawk v2.0\r\nAuthor tindrel\r\nemuVersion tindrel-bench\r\nPlatform PSX\r\n"
           "Core Octoshock\r\nrerecordCount 0\r\n";
    std::ofstream log(src + "/Input Log.txt", std::ios::binary);
    log << "[Input]\r\nLogKey:#Disc Select|Open|Close|Reset|#P1 LStick X|P1 LStick Y|P1 RStick X|P1 RStick Y|"
           "P1 Up|P1 Down|P1 Left|P1 Right|P1 Select|P1 Start|P1 Square|P1 Triangle|P1 Circle|P1 Cross|P1 L1|"
           "P1 R1|P1 L2|P1 R2|P1 L3|P1 R3|P1 MODE|\r\n";
    for (int i = 0; i <= START_LAST; i++)
        log << (i >= START_FIRST ? "|    1,...|  128,  128,  128,  128,.....S..........|\r\n"
                                 : "|    1,...|  128,  128,  128,  128,................|\r\n");
    log << "[/Input]\r\n";
    log.close();
    const std::string cmd = "cd '" + src + "' && /usr/bin/zip -q -X '" + path + "' Header.txt 'Input Log.txt'";
    return system(cmd.c_str()) == 0;
}

// The paths' zones of a profiler trace: the spans of the render paths' capture, replay and
// build, by name; the first and last frame record of the level.
bool path_zone(const std::string &name)
{
    static const char *const SUFFIXES[] = {".srend", ".capture", ".draw"};
    static const char *const PREFIXES[] = {"ter.", "moby.", "rex.", "tc.", "ui_sprite."};
    for (const char *s : SUFFIXES)
        if (name.size() > strlen(s) && name.compare(name.size() - strlen(s), strlen(s), s) == 0) return true;
    for (const char *p : PREFIXES)
        if (name.rfind(p, 0) == 0) return true;
    return false;
}

// The paths' share: the plain spans of the paths' zones on each thread as a union of intervals
// (the phase spans hold the builds inside them), plus the accumulated spans (one a frame with
// its call count, not one interval).
bool read_trace(const std::string &path, uint32_t first_tick, std::map<std::string, double> *zones, double *frames_s,
                double *paths_s)
{
    std::ifstream in(path, std::ios::binary);
    const std::string t((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (t.size() < 32 || t.compare(0, 4, "TDPR") != 0) return false;
    std::map<uint16_t, std::string> names;
    struct Span {
        uint16_t name;
        uint64_t start;
        uint32_t dur, calls;
        uint8_t thread;
    };
    std::vector<Span> spans;
    uint64_t first = 0, last = 0;
    for (size_t at = 32; at < t.size();) {
        const uint8_t kind = (uint8_t)t[at];
        if (kind == 1) {
            if (at + 5 > t.size()) break;
            uint16_t id, len;
            memcpy(&id, t.data() + at + 1, 2);
            memcpy(&len, t.data() + at + 3, 2);
            if (at + 5 + len > t.size()) break;
            names[id] = t.substr(at + 5, len);
            at += 5 + len;
            continue;
        }
        if (at + 32 > t.size()) break;
        const char *r = t.data() + at;
        if (kind == 2) {
            uint32_t tick;
            uint64_t now;
            memcpy(&tick, r + 8, 4);
            memcpy(&now, r + 16, 8);
            if (tick >= first_tick) {
                if (!first) first = now;
                last = now;
            }
        } else if (kind == 3) {
            Span s;
            memcpy(&s.name, r + 2, 2);
            memcpy(&s.start, r + 8, 8);
            memcpy(&s.dur, r + 16, 4);
            memcpy(&s.calls, r + 20, 4);
            s.thread = (uint8_t)r[28];
            spans.push_back(s);
        }
        at += 32;
    }
    if (last <= first) return false;
    *frames_s = (double)(last - first) / 1e6;
    std::map<uint8_t, std::vector<std::pair<uint64_t, uint64_t>>> plain;
    double accumulated = 0;
    for (const Span &s : spans) {
        if (s.start < first || s.start > last) continue;
        const std::string &name = names[s.name];
        if (!path_zone(name)) continue;
        (*zones)[name] += s.dur / 1e6;
        if (s.calls) accumulated += s.dur / 1e6;
        else plain[s.thread].push_back({s.start, s.start + s.dur});
    }
    double joined = 0;
    for (auto &[thread, v] : plain) {
        std::sort(v.begin(), v.end());
        uint64_t from = 0, to = 0;
        for (const auto &[a, b] : v) {
            if (a > to) {
                joined += (double)(to - from);
                from = a;
                to = b;
            } else if (b > to) {
                to = b;
            }
        }
        joined += (double)(to - from);
    }
    *paths_s = joined / 1e6 + accumulated;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    (void)argc;
    if (!bench_need_display(argv, "demo_native_bench")) return 1;
    std::string root;
    const std::string program = bench_booted_install("demo-native-bench", &root);
    const std::string cue = std::string(TD_DEMO_DIR) + "/demo.cue";
    if (program.empty()) return 1;
    const std::string movie = root + "/level10.bk2";
    if (!write_movie(root, movie)) return 1;
    struct Aspect {
        const char *name, *window;
    };
    const Aspect ASPECTS[2] = {{"4:3", "640x480"}, {"16:9", "854x480"}};
    auto args = [&](const Aspect &aspect, const char *renderer, int frames, const std::vector<std::string> &more) {
        std::vector<std::string> a = {program,       cue,      "--bk2",         movie,
                                      "--window",    aspect.window, "--aspect", aspect.name,
                                      "--renderer",  renderer, "--frame-limit", std::to_string(frames),
                                      "--render-fps", "0",     "--perf-stats",  "off",
                                      "--version-osd", "off"};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    // The loader hides the validation layer from the program: its checks are no part of the cost.
    setenv("VK_LOADER_LAYERS_DISABLE", "VK_LAYER_KHRONOS_validation", 1);
    // The level's VBLs: a run to LEAD + LEVEL_VBLS less a run to LEAD, the best of three rounds
    // of each; the renderers and the aspects take turns.
    const char *const RENDERERS[2] = {"vk", "refcore"};
    double wall[2][2][2], cpu[2][2][2], raster[2][2][2];
    for (auto *m : {wall, cpu, raster})
        for (int k = 0; k < 2; k++)
            for (int i = 0; i < 2; i++) m[k][i][0] = m[k][i][1] = 1e30;
    for (int round = 0; round < 3; round++)
        for (int k = 0; k < 2; k++)
            for (int side = 0; side < 2; side++)
                for (int len = 0; len < 2; len++) {
                    const Timing t =
                        timed_run(args(ASPECTS[k], RENDERERS[side], len ? LEAD + LEVEL_VBLS : LEAD, {}), root);
                    if (!t.ok) return 1;
                    wall[k][side][len] = std::min(wall[k][side][len], t.wall_s);
                    cpu[k][side][len] = std::min(cpu[k][side][len], t.cpu_s);
                    raster[k][side][len] = std::min(raster[k][side][len], t.raster_s);
                }
    double ratio[2] = {};
    for (int k = 0; k < 2; k++) {
        printf("demo level 10 at %s, %d VBLs paced (one present a tick) in a %s window under Xvfb (best of 3, per "
               "VBL):\n",
               ASPECTS[k].name, LEVEL_VBLS, ASPECTS[k].window);
        double w[2], c[2];
        for (int side = 0; side < 2; side++) {
            w[side] = (wall[k][side][1] - wall[k][side][0]) / LEVEL_VBLS;
            c[side] = (cpu[k][side][1] - cpu[k][side][0]) / LEVEL_VBLS;
            const double r = (raster[k][side][1] - raster[k][side][0]) / LEVEL_VBLS;
            printf("  --renderer %-8s  wall %8.1f us  CPU %8.1f us, of it %8.1f us (%.0f%%) in Mesa's "
                   "software-rasteriser threads%s\n",
                   RENDERERS[side], w[side] * 1e6, c[side] * 1e6, r * 1e6, c[side] > 0 ? 100 * r / c[side] : 0.0,
                   side ? "" : " (the passes' share)");
        }
        ratio[k] = c[0] / c[1];
        printf("  vk / refcore: wall %.2fx, CPU %.2fx\n", w[0] / w[1], ratio[k]);
    }
    printf("native CPU / reference CPU: %.2fx at 4:3, %.2fx at 16:9\n", ratio[0], ratio[1]);

    const std::string trace = root + "/level10.tdpr";
    if (!timed_run(args(ASPECTS[0], "vk", LEAD + LEVEL_VBLS, {"--profile-out", trace}), root).ok) return 1;
    std::map<std::string, double> zones;
    double frames_s = 0, paths = 0;
    if (!read_trace(trace, LEAD / 2, &zones, &frames_s, &paths)) {
        fprintf(stderr, "demo_native_bench: the profiler trace %s has no level frames\n", trace.c_str());
        return 1;
    }
    printf("the native frames of the level at 4:3 (%.2f s, profiled): %.1f%% in the paths' zones; by zone (a "
           "zone may hold others):\n",
           frames_s, 100 * paths / frames_s);
    std::vector<std::pair<double, std::string>> by;
    for (const auto &[name, s] : zones) by.push_back({s, name});
    std::sort(by.rbegin(), by.rend());
    for (const auto &[s, name] : by) printf("  %-22s %6.2f%%\n", name.c_str(), 100 * s / frames_s);
    fs::remove_all(root);
    return 0;
}
