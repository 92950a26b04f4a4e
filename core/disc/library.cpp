// core/disc/library.cpp: library folders, ingest (copy and hash on the task thread), meta.toml
// and the choice of the entry to boot.
#include "core/disc/library.h"
#include "core/disc/disc.h"
#include "core/disc/disc_tasks.h"
#include "core/disc/recomp_stamps.h"
#include "core/host/base/log.h"
#include "core/host/base/paths.h"
#include "core/host/base/sha256.h"
#include "core/platform/pid.h"
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <vector>

namespace fs = std::filesystem;

static const char TAG[] = "library";
static const char TMP_PREFIX[] = "ingest-tmp-";
static const char MODULE_NAME[] = "kelto1-recomp.so";
// SHA-256 of the retail disc image's .bin: an ingest of exactly that image gets the label
// below. The retail image's digest is not recorded in this build, so this is the all-zero
// text, which no image hashes to, and every entry is labelled with its file name.
static const char RETAIL_SHA256[] =
    "0000000000000000000000000000000000000000000000000000000000000000";
static const char RETAIL_LABEL[] = "Keltovar (NTSC-U)";

std::string library_root_dir(void)
{
    char buf[2048];
    if (paths_writable_dir_for("library", buf, sizeof buf, 0) == 0) return buf;
    char exe[2048];
    if (paths_exe_dir(exe, sizeof exe) == 0) return std::string(exe) + "/library";
    return "./library";
}

// meta.toml values: backslash escapes for the quote, the backslash and line breaks, so a label
// can never end its line early or add keys. Entries written before escaping existed hold raw
// text: only these five escapes are decoded, anything else stays as it stands.
static std::string escape_value(const std::string &s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += c;
        }
    }
    return out;
}

static std::string unescape_value(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            char n = s[i + 1];
            const char *decoded = n == '"' ? "\"" : n == '\\' ? "\\" : n == 'n' ? "\n"
                                : n == 'r' ? "\r" : n == 't' ? "\t" : nullptr;
            if (decoded) {
                out += decoded;
                i++;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

bool library_read_meta(const std::string &folder, LibraryEntry *entry)
{
    std::ifstream f(folder + "/meta.toml");
    if (!f) return false;
    entry->folder = folder;
    std::string line;
    while (std::getline(f, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto quoted = [&](const char *prefix, std::string *out) {
            size_t n = strlen(prefix);
            if (line.compare(0, n, prefix) != 0) return false;
            std::string rest = line.substr(n);
            if (!rest.empty()) rest.pop_back(); // the closing quote
            *out = unescape_value(rest);
            return true;
        };
        if (quoted("label = \"", &entry->label) || quoted("source = \"", &entry->source) ||
            quoted("sha256 = \"", &entry->sha256))
            continue;
        static const char LP[] = "last_played = ";
        if (line.compare(0, sizeof LP - 1, LP) == 0) {
            const char *p = line.c_str() + sizeof LP - 1;
            while (*p == ' ' || *p == '\t') p++;
            int64_t v = 0;
            bool neg = *p == '-';
            if (neg) p++;
            // Saturates: a hand-edited run of digits cannot overflow.
            for (; *p >= '0' && *p <= '9'; p++)
                v = v > (INT64_MAX - 9) / 10 ? INT64_MAX : v * 10 + (*p - '0');
            entry->last_played = neg ? -v : v;
        }
    }
    return true;
}

// Writes text to path through a temporary file of this process and a rename, so a crash never
// leaves half a file and two running programs never share a temporary file.
static bool write_file_atomic(const std::string &path, const std::string &text)
{
    const std::string tmp = path + ".tmp-" + std::to_string(plat_getpid());
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        if (!f) return false;
        f << text;
        f.flush();
        if (!f) {
            f.close();
            std::error_code ec;
            fs::remove(tmp, ec);
            return false;
        }
    }
    std::error_code ec;
    fs::rename(tmp, path, ec);
    if (ec) fs::remove(tmp, ec);
    return !ec;
}

static bool write_meta_file(const std::string &folder, const std::string &label,
                            const std::string &source, const std::string &sha256,
                            int64_t last_played)
{
    std::string text = "label = \"" + escape_value(label) + "\"\n" + "source = \"" +
                       escape_value(source) + "\"\n" + "sha256 = \"" + escape_value(sha256) +
                       "\"\n" + "last_played = " + std::to_string(last_played) + "\n";
    return write_file_atomic(folder + "/meta.toml", text);
}

void library_write_meta(const std::string &folder, const std::string &label,
                        const std::string &source, const std::string &sha256,
                        int64_t last_played)
{
    write_meta_file(folder, label, source, sha256, last_played);
}

bool library_copy_disc(const char *src, const char *dst, char hex[65])
{
    FILE *in = fopen(src, "rb");
    if (!in) return false;
    FILE *out = fopen(dst, "wb");
    if (!out) {
        fclose(in);
        return false;
    }
    std::error_code ec;
    uintmax_t total = fs::file_size(src, ec);
    if (ec) total = 0;
    Sha256Ctx ctx;
    sha256_init(&ctx);
    std::vector<unsigned char> buf(1 << 20);
    uint64_t copied = 0;
    bool ok = true;
    for (;;) {
        size_t n = fread(buf.data(), 1, buf.size(), in);
        if (n == 0) {
            if (ferror(in)) ok = false;
            break;
        }
        sha256_update(&ctx, buf.data(), n);
        if (fwrite(buf.data(), 1, n, out) != n) {
            ok = false;
            break;
        }
        copied += n;
        // Bits 20..25 clear: once every 64 MiB with 1 MiB reads.
        if (total && (copied & 0x3F00000) == 0)
            disc_tasks_progress("COPYING DISC TO YOUR LIBRARY", (int)(copied >> 20),
                                (int)(total >> 20));
    }
    fclose(in);
    if (fclose(out) != 0) ok = false;
    uint8_t digest[32];
    sha256_final(&ctx, digest);
    sha256_hex(digest, hex);
    return ok;
}

struct CopyJob {
    std::string src, dst;
    char hex[65];
    bool ok;
};

static int library_copy_task(void *user)
{
    CopyJob *job = (CopyJob *)user;
    job->ok = library_copy_disc(job->src.c_str(), job->dst.c_str(), job->hex);
    return job->ok ? 0 : -1;
}

static bool is_bin_ext(const fs::path &p)
{
    std::string e = p.extension().string();
    return e == ".bin" || e == ".BIN";
}

static std::string find_bin(const std::string &ingest)
{
    fs::path p(ingest);
    if (is_bin_ext(p)) return ingest;
    fs::path same = p;
    same.replace_extension(".bin");
    std::error_code ec;
    if (fs::exists(same, ec)) return same.string();
    if (!p.has_parent_path()) return "";
    for (fs::directory_iterator it(p.parent_path(), ec), end; !ec && it != end; it.increment(ec))
        if (is_bin_ext(it->path())) return it->path().string();
    return "";
}

static void remove_tree(const std::string &path)
{
    std::error_code ec;
    fs::remove_all(path, ec);
}

// Temporary ingest folders are "ingest-tmp-<pid>-<n>": one left by a process that no longer
// runs is stale (an interrupted ingest) and is removed.
static void clean_stale_ingests(const std::string &root)
{
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.compare(0, sizeof TMP_PREFIX - 1, TMP_PREFIX) != 0) continue;
        int pid = atoi(name.c_str() + sizeof TMP_PREFIX - 1);
        if (pid != plat_getpid() && !plat_process_alive(pid)) remove_tree(it->path().string());
    }
}

static int ingest(const LibraryRequest *request, LibraryChoice *choice)
{
    const std::string bin = find_bin(request->ingest);
    if (bin.empty()) {
        fprintf(stderr, "tindrel: --ingest: no .bin found for %s\n", request->ingest);
        return -1;
    }
    const std::string root = library_root_dir();
    static unsigned counter;
    const std::string tmp = root + "/" + TMP_PREFIX + std::to_string(plat_getpid()) + "-" +
                            std::to_string(++counter);
    std::error_code ec;
    fs::create_directories(tmp, ec);
    if (ec || !fs::is_directory(tmp, ec)) {
        fprintf(stderr, "tindrel: library dir not writable: %s\n", root.c_str());
        return -1;
    }
    clean_stale_ingests(root);

    fprintf(stderr, "[library] copying disc into your library...\n");
    CopyJob job;
    job.src = bin;
    job.dst = tmp + "/disc.bin";
    job.ok = false;
    job.hex[0] = 0;
    disc_tasks_run(library_copy_task, &job);
    if (!job.ok) {
        fprintf(stderr, "tindrel: --ingest copy failed\n");
        remove_tree(tmp);
        return -1;
    }
    const std::string sha = job.hex;
    const std::string entry_dir = root + "/" + sha.substr(0, 16);
    const std::string source = fs::path(bin).filename().string();
    const std::string label = sha == RETAIL_SHA256 ? RETAIL_LABEL : source;
    bool already = fs::exists(entry_dir + "/disc.bin", ec);
    if (!already) {
        // The entry is complete before it gets its name: an interrupted ingest leaves only a
        // temporary folder, never a half entry.
        if (!write_file_atomic(tmp + "/disc.cue", "FILE \"disc.bin\" BINARY\n  TRACK 01 "
                                                  "MODE2/2352\n    INDEX 01 00:00:00\n") ||
            !write_meta_file(tmp, label, source, sha, (int64_t)time(nullptr))) {
            fprintf(stderr, "tindrel: library install failed: cannot write the entry's files in %s\n",
                    tmp.c_str());
            remove_tree(tmp);
            return -1;
        }
        fs::rename(tmp, entry_dir, ec);
        if (ec) {
            // Another ingest of the same image may have installed it in the meantime.
            std::error_code ec2;
            if (fs::exists(entry_dir + "/disc.bin", ec2)) {
                already = true;
            } else {
                fprintf(stderr, "tindrel: library install failed: %s\n", ec.message().c_str());
                remove_tree(tmp);
                return -1;
            }
        }
    }
    if (already) {
        fprintf(stderr, "[library] already in your library (%s)\n", sha.c_str());
        remove_tree(tmp);
    } else {
        fprintf(stderr, "[library] added %s (%s)\n", label.c_str(), sha.c_str());
        fprintf(stderr,
                "[library] your original %s is no longer needed — the copy in your library is "
                "what Tindrel uses from now on\n",
                source.c_str());
    }
    LibraryEntry entry;
    if (!library_read_meta(entry_dir, &entry)) return -1;
    return library_boot_entry(request, entry, choice);
}

static std::vector<LibraryEntry> list_entries(void)
{
    std::vector<LibraryEntry> out;
    std::error_code ec;
    for (fs::directory_iterator it(library_root_dir(), ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code e2;
        if (!fs::is_directory(it->path(), e2)) continue;
        LibraryEntry entry;
        if (library_read_meta(it->path().string(), &entry)) out.push_back(entry);
    }
    return out;
}

static size_t most_recent(const std::vector<LibraryEntry> &entries)
{
    size_t best = 0;
    for (size_t i = 1; i < entries.size(); i++)
        if (entries[i].last_played > entries[best].last_played) best = i;
    return best;
}

int library_boot_entry(const LibraryRequest *request, const LibraryEntry &entry,
                       LibraryChoice *choice)
{
    choice->kind = LIBRARY_BOOT;
    snprintf(choice->disc, sizeof choice->disc, "%s/disc.cue", entry.folder.c_str());
    choice->module_path[0] = 0;
    if (request->with_module) {
        char stamp[128];
        if (recomp_codegen_stamp_text(stamp, sizeof stamp) == 0) {
            std::string dir = entry.folder + "/modules/" + stamp;
            std::error_code ec;
            fs::create_directories(dir, ec);
            snprintf(choice->module_path, sizeof choice->module_path, "%s/%s", dir.c_str(),
                     MODULE_NAME);
        }
    }
    library_write_meta(entry.folder, entry.label, entry.source, entry.sha256,
                       (int64_t)time(nullptr));
    tindrel_logf(TD_LOG_INFO, TAG, "booting library entry %s (%s)", entry.folder.c_str(),
                 entry.label.c_str());
    return 0;
}

static int named(const char *text) { return text && *text; }

int library_resolve_disc(const LibraryRequest *request, LibraryChoice *choice)
{
    choice->kind = LIBRARY_NOTHING;
    choice->disc[0] = 0;
    choice->module_path[0] = 0;
    choice->versions.clear();
    if (named(request->ingest)) return ingest(request, choice);
    if (named(request->disc) || named(request->exe_path)) return 0;
    std::vector<LibraryEntry> entries = list_entries();
    if (entries.empty()) return 0;
    const size_t recent = most_recent(entries);
    if (entries.size() == 1) return library_boot_entry(request, entries[0], choice);
    if (request->may_choose) {
        choice->kind = LIBRARY_CHOOSE;
        choice->versions.push_back(entries[recent]);
        for (size_t i = 0; i < entries.size(); i++)
            if (i != recent) choice->versions.push_back(entries[i]);
        return 0;
    }
    fprintf(stderr, "[library] %zu versions installed — booting most recent '%s'\n",
            entries.size(), entries[recent].label.c_str());
    return library_boot_entry(request, entries[recent], choice);
}

int library_disc_identity(const char *disc, char *id, size_t id_size, char *sha, size_t sha_size)
{
    if (id && id_size) id[0] = 0;
    if (sha && sha_size) sha[0] = 0;
    std::string image;
    std::vector<LibraryEntry> entries = list_entries();
    if (disc && *disc) {
        image = disc;
        for (const auto &e : entries) {
            std::error_code ec;
            bool same = fs::equivalent(e.folder + "/disc.cue", disc, ec);
            if (!same) same = fs::equivalent(e.folder + "/disc.bin", disc, ec);
            if (same) {
                if (sha && sha_size) snprintf(sha, sha_size, "%s", e.sha256.c_str());
                break;
            }
        }
    } else {
        if (entries.empty()) return -1;
        const LibraryEntry &e = entries[most_recent(entries)];
        if (sha && sha_size) snprintf(sha, sha_size, "%s", e.sha256.c_str());
        image = e.folder + "/disc.cue";
    }
    if (id && id_size && !image.empty()) disc_read_boot_id(image.c_str(), id, id_size);
    return ((id && id_size && id[0]) || (sha && sha_size && sha[0])) ? 0 : -1;
}
