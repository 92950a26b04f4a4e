// core/disc/recomp_stamps.cpp: FNV-1a over files, folder trees and the compiler's identity.
#include "core/disc/recomp_stamps.h"
#include "core/disc/recomp_toolchain.h"
#include "core/host/base/log.h"
#include "core/host/base/paths.h"
#include "core/platform/pid.h"
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;
static const uint64_t FNV_PRIME = 0x100000001b3ull;
static const char TAG[] = "recomp-build";
static const char COMPILER_CACHE[] = "compiler-version.txt";

uint64_t recomp_fnv1a_bytes(const void *data, size_t n, uint64_t hash)
{
    const unsigned char *p = (const unsigned char *)data;
    for (size_t i = 0; i < n; i++) hash = (hash ^ p[i]) * FNV_PRIME;
    return hash;
}

uint64_t recomp_fnv1a_file(const std::string &path, uint64_t hash)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return hash;
    std::vector<unsigned char> buf(65536);
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) hash = recomp_fnv1a_bytes(buf.data(), n, hash);
    fclose(f);
    return hash;
}

uint64_t recomp_fnv1a_dir(const std::string &folder, uint64_t hash)
{
    std::vector<fs::path> files;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        if (fs::is_regular_file(it->path(), e2)) files.push_back(fs::relative(it->path(), folder, e2));
    }
    // Component by component, each by its bytes: "a/b" sorts before "a.b" although '/' > '.'.
    std::sort(files.begin(), files.end(), [](const fs::path &a, const fs::path &b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                            [](const fs::path &x, const fs::path &y) {
                                                return x.string() < y.string();
                                            });
    });
    for (const auto &rel : files) {
        const std::string name = rel.generic_string();
        hash = recomp_fnv1a_bytes(name.data(), name.size(), hash);
        hash = recomp_fnv1a_file((fs::path(folder) / rel).string(), hash);
    }
    return hash;
}

static std::string hex16(uint64_t h)
{
    char buf[17];
    snprintf(buf, sizeof buf, "%016llx", (unsigned long long)h);
    return buf;
}

// The compiler's part of the stamp: its version line and, with a -march, a digest of the
// macros it predefines. Kept in the cache folder under the compiler file's identity (path,
// size, modification time, -march), so a start whose module is already built runs no compiler.
// False when a query fails (nothing is cached then).
static bool compiler_identity(const std::string &cc, const std::string &march, std::string *id)
{
    std::error_code ec;
    const uintmax_t size = fs::file_size(cc, ec);
    if (ec) return false;
    const auto mtime = fs::last_write_time(cc, ec);
    if (ec) return false;
    *id = cc + "\n" + std::to_string(size) + "\n" +
          std::to_string((long long)mtime.time_since_epoch().count()) + "\n" + march + "\n";
    return true;
}

static std::string cache_file(void)
{
    char dir[1024];
    if (paths_dir_for("cache", dir, sizeof dir, 1) != 0) return "";
    return std::string(dir) + "/" + COMPILER_CACHE;
}

static bool query_compiler(const std::string &cc, const std::string &march, std::string *part)
{
    std::string out;
    if (recomp_run_command({cc, "--version"}, RECOMP_OUTPUT_CAPTURE, &out, RECOMP_QUERY_LIMIT_S) != 0) {
        tindrel_logf(TD_LOG_WARN, TAG, "%s --version failed", cc.c_str());
        return false;
    }
    const size_t eol = out.find_first_of("\r\n");
    *part = eol == std::string::npos ? out : out.substr(0, eol);
    if (!march.empty()) {
        std::string macros;
        if (recomp_run_command({cc, "-march=" + march, "-dM", "-E", "-x", "c", "/dev/null"},
                               RECOMP_OUTPUT_CAPTURE, &macros, RECOMP_QUERY_LIMIT_S) != 0) {
            tindrel_logf(TD_LOG_WARN, TAG, "%s -march=%s -dM -E failed", cc.c_str(), march.c_str());
            return false;
        }
        *part += "\n" + hex16(recomp_fnv1a_bytes(macros.data(), macros.size(), RECOMP_FNV_BASIS));
    }
    return true;
}

static std::string read_cache(const std::string &cache)
{
    if (cache.empty()) return "";
    std::ifstream f(cache, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

static bool compiler_part(const std::string &cc, const std::string &march, std::string *part)
{
    std::string id;
    const bool known = compiler_identity(cc, march, &id);
    const std::string cache = known ? cache_file() : "";
    const std::string text = read_cache(cache);
    if (text.size() > id.size() && text.compare(0, id.size(), id) == 0) {
        *part = text.substr(id.size());
        return true;
    }
    if (!query_compiler(cc, march, part)) return false;
    if (!cache.empty()) {
        // Through a temporary file of this process: starts running at once share the cache.
        const std::string tmp = cache + ".tmp-" + std::to_string(plat_getpid());
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f << id << *part;
        f.close();
        std::error_code ec;
        if (f) fs::rename(tmp, cache, ec);
        if (!f || ec) fs::remove(tmp, ec);
    }
    return true;
}

// The part the bundled compiler gave when it last answered (for the same -march), from the
// cache: a module folder is named by the compiler that built it, so the compiler missing now
// must not rename the folder and hide the module. False when the cache holds no answer of it.
static bool missing_compiler_part(const std::string &cc, const std::string &march, std::string *part)
{
    const std::string text = read_cache(cache_file());
    // The cache's identity lines (path, size, modification time, -march), then the answer.
    std::string lines[4];
    size_t at = 0;
    for (std::string &line : lines) {
        const size_t eol = text.find('\n', at);
        if (eol == std::string::npos) return false;
        line = text.substr(at, eol - at);
        at = eol + 1;
    }
    if (lines[0] != cc || lines[3] != march || at >= text.size()) return false;
    *part = text.substr(at);
    return true;
}

int recomp_compiler_answer(const std::string &exe_dir, std::string *part)
{
    part->clear();
    const std::string cc = recomp_find_compiler(exe_dir);
    if (!cc.empty()) return compiler_part(cc, recomp_module_march(), part) ? 0 : -1;
    const std::string bundled = recomp_bundled_compiler(exe_dir);
    if (missing_compiler_part(bundled, recomp_module_march(), part))
        tindrel_logf(TD_LOG_WARN, TAG,
                     "%s is missing: the stamp names it by its last answer, so a module it built "
                     "still plays (a new build needs it back)",
                     bundled.c_str());
    else
        tindrel_logf(TD_LOG_WARN, TAG, "%s is missing and no answer of it is on record",
                     bundled.c_str());
    return 0;
}

std::string recomp_codegen_stamp_for(const std::string &exe_dir, const std::string &answer)
{
    const std::string psxrecomp = recomp_find_psxrecomp(exe_dir);
    if (psxrecomp.empty()) return "";
    uint64_t h = recomp_fnv1a_file(psxrecomp, RECOMP_FNV_BASIS);
    h = recomp_fnv1a_dir(exe_dir + "/recomp/manifest", h);
    h = recomp_fnv1a_dir(exe_dir + "/recomp/src", h);
    h = recomp_fnv1a_bytes(answer.data(), answer.size(), h);
    return "fnv1a-" + hex16(h) + "-O2";
}

std::string recomp_codegen_stamp(const std::string &exe_dir)
{
    if (recomp_find_psxrecomp(exe_dir).empty()) return "";
    std::string part;
    if (recomp_compiler_answer(exe_dir, &part) != 0) return "";
    return recomp_codegen_stamp_for(exe_dir, part);
}

int recomp_codegen_stamp_text(char *buf, size_t size)
{
    const std::string stamp = recomp_codegen_stamp(recomp_exe_dir());
    if (stamp.empty() || !buf || size == 0) return -1;
    snprintf(buf, size, "%s", stamp.c_str());
    return 0;
}

std::string recomp_rom_stamp(const std::string &inputs, const std::vector<std::string> &overlays)
{
    uint64_t h = recomp_fnv1a_file(inputs + "/PSX.EXE", RECOMP_FNV_BASIS);
    for (const auto &name : overlays) h = recomp_fnv1a_file(inputs + "/" + name + ".ovl", h);
    return "fnv1a:" + hex16(h);
}
