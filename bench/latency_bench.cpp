// latency_bench: pad-to-photon latency on the demo disc, in VBLs. A movie holds Right from VBL n
// on (the level's camera turns); the picture of every canonical present is captured (the present
// sequence), and the latency is the first present whose picture differs from the same present
// of a run whose movie presses nothing, less n. Measured for the reference renderer's picture
// (--renderer refcore, RefCore's window) and the native window (--renderer vk), each without and
// with --runahead 1, for a press on either VBL of the demo's two-VBL frame; every figure is also
// printed as a ratio to the reference renderer's latency without run-ahead, measured in the same
// run, and the native window's cut by run-ahead as a ratio to the reference renderer's. Needs
// an X server (run under tests/support/xvfb-exec without one) and a Vulkan driver.
//   latency_bench [FOLDER]      the runs' files go to FOLDER (default $TMPDIR or /tmp)
#include "core/host/app/bk2.h"
#include "core/host/app/input.h"
#include "core/host/base/log.h"
#include "core/host/base/run_command.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const int PRESS_VBLS[] = {500, 501}; // inside level 10, on both VBLs of a demo frame
const int BEFORE = 4, AFTER = 40;    // VBLs captured around the press
const uint16_t RIGHT = 0x0020;       // the pad's Right bit (active low)
enum { OUTPUT_BYTES = 1 << 22 };

std::string s_root, s_program, s_mods, s_cue;

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A movie of player 1 neutral up to press_vbl and holding Right from there (no press: -1).
bool write_movie(const std::string &path, int press_vbl, int frames)
{
    std::vector<PsxPadRecord> rows((size_t)frames * 4);
    for (int i = 0; i < frames; i++) {
        PsxPadRecord &p = rows[(size_t)i * 4];
        p.buttons = 0xFFFF;
        memset(p.sticks, 0x80, sizeof p.sticks);
        p.valid = 1;
        if (press_vbl >= 0 && i >= press_vbl) p.buttons &= (uint16_t)~RIGHT;
    }
    return bk2_write(path.c_str(), rows.data(), frames, 0) == 0;
}

// One run: the captured pictures by frame counter, read from the present sequence's lines.
bool run(const char *renderer, int runahead, int press_vbl, int n, const std::string &dir,
         std::map<int, std::string> *pictures)
{
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string movie = dir + "/press.bk2";
    if (!write_movie(movie, press_vbl, n + AFTER + 10)) return false;
    const std::string ra = std::to_string(runahead), limit = std::to_string(n + AFTER),
                      start = std::to_string(n - BEFORE),
                      count = std::to_string((BEFORE + AFTER) / 2 + 1), out = dir + "/{n}.png";
    const char *argv[] = {s_program.c_str(), s_cue.c_str(), "--mods-dir", s_mods.c_str(),
                          "--window", "640x480", "--perf-stats", "off", "--renderer", renderer,
                          "--runahead", ra.c_str(),
                          "--bk2", movie.c_str(), "--frame-limit", limit.c_str(),
                          "--screenshot-presents-start", start.c_str(),
                          "--screenshot-presents-count", count.c_str(), "--screenshot-output",
                          out.c_str(), nullptr};
    std::vector<char> output(OUTPUT_BYTES);
    const int rc = win32_run_command_capture(argv, output.data(), output.size());
    const std::string text(output.data());
    if (rc != 0) {
        fprintf(stderr, "latency_bench: %s --runahead %d exited %d:\n%s\n", renderer, runahead, rc,
                text.c_str());
        return false;
    }
    // "wrote PATH on frame F (present=..."
    for (size_t at = text.find("wrote " + dir); at != std::string::npos;
         at = text.find("wrote " + dir, at + 1)) {
        const size_t path_at = at + 6, on = text.find(" on frame ", path_at);
        if (on == std::string::npos) break;
        const int frame = atoi(text.c_str() + on + 10);
        (*pictures)[frame] = slurp(text.substr(path_at, on - path_at));
    }
    return !pictures->empty();
}

enum { NO_CHANGE = -1000 };

// VBLs from the press to the first present whose picture differs from the control's; NO_CHANGE
// when none does. A negative figure is a present before the press that differs already: the two
// runs did not draw alike, and the figure is no latency.
int latency(const std::map<int, std::string> &control, const std::map<int, std::string> &pressed,
            int press_vbl)
{
    for (const auto &[frame, picture] : pressed) {
        const auto c = control.find(frame);
        if (c != control.end() && !picture.empty() && c->second != picture) return frame - press_vbl;
    }
    return NO_CHANGE;
}

} // namespace

int main(int argc, char **argv)
{
    if (!getenv("DISPLAY") || !*getenv("DISPLAY")) {
        fprintf(stderr, "latency_bench: no X server; run it as %s/tests/support/xvfb-exec %s\n",
                TD_SOURCE_DIR, argv[0]);
        return 1;
    }
    const char *tmp = getenv("TMPDIR");
    s_root = std::string(argc > 1 ? argv[1] : tmp && *tmp ? tmp : "/tmp") + "/tindrel-latency-bench";
    fs::remove_all(s_root);
    fs::create_directories(s_root + "/home");
    fs::create_directories(s_root + "/mods");
    fs::copy(TD_DIST_DIR, s_root + "/dist", fs::copy_options::recursive);
    s_program = s_root + "/dist/tindrel";
    s_mods = s_root + "/mods";
    s_cue = std::string(TD_DEMO_DIR) + "/demo.cue";
    const std::string home = s_root + "/home";
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("ALSOFT_DRIVERS", "null", 1);
    tindrel_log_parse_levels("bk2-record:warn"); // the movies' own lines are not the figures

    struct Config {
        const char *name, *renderer;
        int runahead;
        double mean; // VBLs over the presses
    } configs[] = {
        {"reference renderer", "refcore", 0, 0},
        {"native window", "vk", 0, 0},
        {"reference renderer, --runahead 1", "refcore", 1, 0},
        {"native window, --runahead 1", "vk", 1, 0},
    };
    for (Config &c : configs) {
        int sum = 0, measured = 0;
        for (int n : PRESS_VBLS) {
            std::map<int, std::string> control, pressed;
            if (!run(c.renderer, c.runahead, -1, n, s_root + "/control", &control) ||
                !run(c.renderer, c.runahead, n, n, s_root + "/pressed", &pressed))
                return 1;
            const int vbls = latency(control, pressed, n);
            if (vbls == NO_CHANGE) {
                printf("%-34s key at VBL %d: no picture changed within %d VBLs\n", c.name, n, AFTER);
                continue;
            }
            if (vbls < 0) {
                printf("%-34s key at VBL %d: the pictures differ %d VBL(s) before the press: the "
                       "runs do not draw alike\n",
                       c.name, n, -vbls);
                continue;
            }
            printf("%-34s key at VBL %d: first changed present %d VBL(s) later\n", c.name, n, vbls);
            sum += vbls;
            measured++;
        }
        c.mean = measured ? (double)sum / measured : -1;
    }
    const double reference = configs[0].mean;
    printf("pad-to-photon latency, the mean over the presses, against the reference renderer "
           "without run-ahead (%.1f VBLs):\n",
           reference);
    for (const Config &c : configs) {
        if (c.mean < 0 || reference <= 0)
            printf("  %-34s not measured\n", c.name);
        else
            printf("  %-34s %4.1f VBLs (%.1f ms at the console's 16.715 ms VBL)  %.2fx the reference\n", c.name, c.mean,
                   c.mean * 16.715111, c.mean / reference);
    }
    // What --runahead 1 takes off each window's latency: the native window's picture is the led
    // frame's as the reference renderer's is, so the two cuts match.
    const double ref_cut = configs[0].mean - configs[2].mean, native_cut = configs[1].mean - configs[3].mean;
    bool measured = ref_cut > 0;
    for (const Config &c : configs) measured = measured && c.mean >= 0;
    if (!measured)
        printf("run-ahead's cut: not measured\n");
    else
        printf("run-ahead's cut: reference renderer %.1f VBLs, native window %.1f VBLs  %.2fx the "
               "reference's cut\n",
               ref_cut, native_cut, native_cut / ref_cut);
    return 0;
}
