// core/disc/recomp_toolchain.cpp: compiler and recompiler discovery, commands as vectors.
#include "core/disc/recomp_toolchain.h"
#include "core/disc/disc_tasks.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include "core/platform/clock.h"
#include "core/platform/fs.h"
#include "core/platform/logpipe.h"
#include "core/platform/spawn.h"
#include "core/platform/spawn_redirect.h"
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;
// Finds the build's tools by probing files and environment switches, and runs them under a time
// limit and a stop check. recomp_run_command starts the child, read_all drains its pipe when there
// is one, and wait_child collects the exit status. Reading and waiting share one deadline and ask
// the stop question between slices of at most STOP_POLL_MS. The pipe is drained before the wait,
// so a child with a lot of output cannot block on a full pipe while it is waited for.
static const char TAG[] = "recomp-build";

std::string recomp_exe_dir(void)
{
    char buf[4096];
    if (plat_exe_path(buf, sizeof buf) != 0) return ".";
    std::string p = buf;
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    // "/opt/game/prog" gives "/opt/game". A program directly in the root has its slash at 0 and
    // keeps "/", because substr(0, 0) would give an empty folder.
    return slash == 0 ? "/" : p.substr(0, slash);
}

std::string recomp_bundled_compiler(const std::string &exe_dir)
{
    return exe_dir + "/recomp/tools/bin/tindrel-cc";
}

std::string recomp_find_compiler(const std::string &exe_dir)
{
    const std::string bundled = recomp_bundled_compiler(exe_dir);
    std::error_code ec;
    // With the error_code overload a failed lookup throws nothing and counts as absent, so the
    // search goes on to the environment switch.
    if (fs::exists(bundled, ec)) return bundled;
    const char *cc = env_switch_text(ENV_CC);
    return cc ? cc : "";
}

std::string recomp_find_psxrecomp(const std::string &exe_dir)
{
    // A non-null value ends the search without checking that the file exists.
    if (const char *env = env_switch_text(ENV_PSXRECOMP)) return env;
    const std::string bundled = exe_dir + "/recomp/tools/PSXRecomp";
    std::error_code ec;
    if (fs::exists(bundled, ec)) return bundled;
    // A development build: the program in <build>/dist, the recompiler in <build>/tools.
    fs::path dev = fs::weakly_canonical(fs::path(exe_dir) / ".." / "tools" / "psxrecomp" / "psxrecomp", ec);
    if (!ec && fs::is_regular_file(dev, ec)) return dev.string();
    return "";
}

std::string recomp_module_march(void)
{
    const char *v = env_switch_text(ENV_MODULE_MARCH);
    if (!v || !*v || strcmp(v, "none") == 0 || strcmp(v, "off") == 0) return "";
    for (const char *p = v; *p; p++) {
        const char c = *p;
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == '.' || c == '+' || c == '-';
        if (!ok) {
            // Compile workers may get here at once; the atomic exchange lets just one of them see
            // 0 and log.
            static std::atomic<int> warned;
            if (!warned.exchange(1))
                tindrel_logf(TD_LOG_WARN, TAG,
                             "TINDREL_MODULE_MARCH=%s ignored: only letters, digits and _.+- are "
                             "allowed",
                             v);
            return "";
        }
    }
    return v;
}

// The pointers lead into argv's own strings, so argv must outlive the result unchanged. The
// closing null marks the end of the vector for the spawn call.
static std::vector<const char *> c_argv(const std::vector<std::string> &argv)
{
    std::vector<const char *> out;
    for (const auto &a : argv) out.push_back(a.c_str());
    out.push_back(nullptr);
    return out;
}

static int64_t now_ms(void) { return plat_now_ns() / 1000000; }

static bool stop_due(void) { return disc_tasks_stop_due() != 0; }

// The longest wait between two stop questions.
enum { STOP_POLL_MS = 100 };

enum ReadEnd { READ_DONE, READ_LATE, READ_STOPPED };

// Reads fd to its end, to the deadline or to a stop.
static ReadEnd read_all(int fd, int64_t deadline_ms, std::string *out)
{
    char buf[4096];
    for (;;) {
        // Asked before each read, so a child that never stops printing is still interrupted.
        if (stop_due()) return READ_STOPPED;
        const int64_t left = deadline_ms - now_ms();
        if (left <= 0) return READ_LATE;
        const long n = plat_read_wait(fd, buf, sizeof buf, left < STOP_POLL_MS ? (int)left : STOP_POLL_MS);
        // -2 means that nothing arrived within this slice; the loop then asks about the stop and
        // the deadline again.
        if (n == -2) continue;
        if (n <= 0) return READ_DONE;
        out->append(buf, (size_t)n);
    }
}

// Waits for the child to the deadline or a stop: its exit status, -2 late, -3 stopped (both
// with the child's group stopped and collected).
static int wait_child(int pid, int64_t deadline_ms)
{
    for (;;) {
        const bool stopped = stop_due();
        const int64_t left = deadline_ms - now_ms();
        // When a stop and the deadline fall together the stop wins, which keeps the timeout
        // message out of the log.
        if (stopped || left <= 0) {
            plat_kill_child(pid);
            // The killed child must still be waited for, or it would stay behind as a zombie.
            plat_wait_child(pid);
            return stopped ? -3 : -2;
        }
        const int code = plat_wait_child_for(pid, left < STOP_POLL_MS ? (int)left : STOP_POLL_MS);
        if (code != -2) return code;
    }
}

int recomp_run_command(const std::vector<std::string> &argv, RecompOutput output,
                       std::string *captured, int limit_s)
{
    if (argv.empty()) return -1;
    std::vector<const char *> cv = c_argv(argv);
    // fd stays -1 for RECOMP_OUTPUT_INHERIT, which skips the reading step below.
    int fd = -1, pid = -1;
    int rc;
    switch (output) {
    case RECOMP_OUTPUT_CAPTURE: rc = plat_spawn(cv.data(), &fd, &pid); break;
    case RECOMP_OUTPUT_INHERIT: rc = plat_spawn(cv.data(), nullptr, &pid); break;
    default: rc = plat_spawn_stderr_pipe(cv.data(), &fd, &pid); break;
    }
    if (rc != 0) {
        tindrel_logf(TD_LOG_ERROR, TAG, "cannot start %s: %s", argv[0].c_str(), strerror(errno));
        return -1;
    }
    // One deadline for both phases: with a limit of 30 s, output that ends after 29 s leaves the
    // child 1 s to exit.
    const int64_t deadline = now_ms() + (int64_t)limit_s * 1000;
    ReadEnd read = READ_DONE;
    if (fd >= 0) {
        std::string text;
        read = read_all(fd, deadline, &text);
        plat_close(fd);
        if (output == RECOMP_OUTPUT_CAPTURE) {
            if (captured) *captured = text;
        } else {
            size_t start = 0;
            while (start < text.size()) {
                // A last line without a newline is logged too, while a closing newline adds no
                // empty line.
                size_t nl = text.find('\n', start);
                if (nl == std::string::npos) nl = text.size();
                tindrel_logf(TD_LOG_WARN, TAG, "%s: %s", fs::path(argv[0]).filename().c_str(),
                             text.substr(start, nl - start).c_str());
                start = nl + 1;
            }
        }
    }
    int code;
    if (read == READ_DONE) {
        code = wait_child(pid, deadline);
    } else {
        // Reading ended early, so the child may still be running and has to be stopped and
        // collected here.
        plat_kill_child(pid);
        plat_wait_child(pid);
        code = read == READ_LATE ? -2 : -3;
    }
    if (code == -2) {
        tindrel_logf(TD_LOG_ERROR, TAG, "%s did not finish within %d s and was stopped",
                     argv[0].c_str(), limit_s);
        return -1;
    }
    // A stop the user asked for is no failure of the command's: the build says it once.
    if (code == -3) return -1;
    // Other negative statuses become 1, which keeps -1 for a command that did not start or was
    // stopped.
    return code < 0 ? 1 : code;
}
