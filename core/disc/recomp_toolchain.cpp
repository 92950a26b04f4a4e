// core/disc/recomp_toolchain.cpp: compiler and recompiler discovery, commands as vectors.
#include "core/disc/recomp_toolchain.h"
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
static const char TAG[] = "recomp-build";

std::string recomp_exe_dir(void)
{
    char buf[4096];
    if (plat_exe_path(buf, sizeof buf) != 0) return ".";
    std::string p = buf;
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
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
    if (fs::exists(bundled, ec)) return bundled;
    const char *cc = env_switch_text(ENV_CC);
    return cc ? cc : "";
}

std::string recomp_find_psxrecomp(const std::string &exe_dir)
{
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

static std::vector<const char *> c_argv(const std::vector<std::string> &argv)
{
    std::vector<const char *> out;
    for (const auto &a : argv) out.push_back(a.c_str());
    out.push_back(nullptr);
    return out;
}

static int64_t now_ms(void) { return plat_now_ns() / 1000000; }

// Reads fd to its end or to the deadline; false when the deadline came first.
static bool read_all(int fd, int64_t deadline_ms, std::string *out)
{
    char buf[4096];
    for (;;) {
        const int64_t left = deadline_ms - now_ms();
        const long n = left > 0 ? plat_read_wait(fd, buf, sizeof buf, (int)left) : -2;
        if (n == -2) return false;
        if (n <= 0) return true;
        out->append(buf, (size_t)n);
    }
}

int recomp_run_command(const std::vector<std::string> &argv, RecompOutput output,
                       std::string *captured, int limit_s)
{
    if (argv.empty()) return -1;
    std::vector<const char *> cv = c_argv(argv);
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
    const int64_t deadline = now_ms() + (int64_t)limit_s * 1000;
    bool in_time = true;
    if (fd >= 0) {
        std::string text;
        in_time = read_all(fd, deadline, &text);
        plat_close(fd);
        if (output == RECOMP_OUTPUT_CAPTURE) {
            if (captured) *captured = text;
        } else {
            size_t start = 0;
            while (start < text.size()) {
                size_t nl = text.find('\n', start);
                if (nl == std::string::npos) nl = text.size();
                tindrel_logf(TD_LOG_WARN, TAG, "%s: %s", fs::path(argv[0]).filename().c_str(),
                             text.substr(start, nl - start).c_str());
                start = nl + 1;
            }
        }
    }
    const int64_t left = deadline - now_ms();
    int code = in_time ? plat_wait_child_limit(pid, left > 0 ? (int)left : 0)
                       : (plat_kill_child(pid), plat_wait_child(pid), -2);
    if (code == -2) {
        tindrel_logf(TD_LOG_ERROR, TAG, "%s did not finish within %d s and was stopped",
                     argv[0].c_str(), limit_s);
        return -1;
    }
    return code < 0 ? 1 : code;
}
