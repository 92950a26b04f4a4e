// core/disc/library.cpp: library folders, ingest (copy and hash on the task thread), meta.toml
// and the choice of the entry to boot.
#include "core/disc/library.h"
#include "core/disc/disc.h"
#include "core/disc/disc_tasks.h"
#include "core/disc/recomp_stamps.h"
#include "core/disc/recomp_toolchain.h"
#include "core/host/base/log.h"
#include "core/host/base/paths.h"
#include "core/host/base/sha256.h"
#include "core/platform/fs.h"
#include "core/platform/safe_write.h"
#include "core/platform/pid.h"
#include <algorithm>
#include <chrono>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

static const char TAG[] = "library";
static const char TMP_PREFIX[] = "ingest-tmp-";
static const char MODULE_NAME[] = "kelto1-recomp.so";
static const char BROKEN_META[] = "meta.toml.broken";
enum { META_MAX_BYTES = 64 * 1024 };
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

// True for a regular file that is not a symbolic link: an entry's files are read only inside
// the library, and a FIFO would hold the start waiting for a writer.
static bool plain_file(const std::string &path)
{
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

bool library_read_meta(const std::string &folder, LibraryEntry *entry)
{
    const std::string path = folder + "/meta.toml";
    if (!plain_file(path)) return false;
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    // Four short lines: a larger file is read only this far (and then holds no sound entry).
    std::string text(META_MAX_BYTES, '\0');
    f.read(&text[0], (std::streamsize)text.size());
    text.resize((size_t)f.gcount());
    entry->folder = folder;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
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
        auto number = [&](const char *prefix, int64_t *out) {
            size_t n = strlen(prefix);
            if (line.compare(0, n, prefix) != 0) return false;
            const char *p = line.c_str() + n;
            while (*p == ' ' || *p == '\t') p++;
            int64_t v = 0;
            bool neg = *p == '-';
            if (neg) p++;
            // Saturates: a hand-edited run of digits cannot overflow.
            for (; *p >= '0' && *p <= '9'; p++)
                v = v > (INT64_MAX - 9) / 10 ? INT64_MAX : v * 10 + (*p - '0');
            *out = neg ? -v : v;
            return true;
        };
        if (!number("last_played = ", &entry->last_played)) number("added = ", &entry->added);
    }
    return true;
}

// Writes text to path through the safe writer, so a crash never leaves half a file and two
// running programs never share a temporary file. False after a log line naming the file and
// the system's reason (a full disk among them).
static bool write_file_atomic(const std::string &path, const std::string &text)
{
    if (plat_safe_write_file(path.c_str(), text.data(), text.size()) != 0) {
        tindrel_logf(TD_LOG_ERROR, TAG, "cannot write %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

// The four lines every reader knows, then the date added (a line older readers skip) when it
// is recorded.
static bool write_meta_file(const std::string &folder, const std::string &label,
                            const std::string &source, const std::string &sha256,
                            int64_t last_played, int64_t added)
{
    std::string text = "label = \"" + escape_value(label) + "\"\n" + "source = \"" +
                       escape_value(source) + "\"\n" + "sha256 = \"" + escape_value(sha256) +
                       "\"\n" + "last_played = " + std::to_string(last_played) + "\n";
    if (added > 0) text += "added = " + std::to_string(added) + "\n";
    return write_file_atomic(folder + "/meta.toml", text);
}

void library_write_meta(const std::string &folder, const std::string &label,
                        const std::string &source, const std::string &sha256,
                        int64_t last_played)
{
    write_meta_file(folder, label, source, sha256, last_played, 0);
}

// Reads src in 1 MiB blocks into the hash and, when out is given, into out; progress once
// every 64 MiB while copying. False after a log line naming the file and the reason.
static bool hash_stream(const char *src, FILE *in, FILE *out, const char *dst, char hex[65])
{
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
            if (ferror(in)) {
                tindrel_logf(TD_LOG_ERROR, TAG, "cannot read %s: %s", src, strerror(errno));
                ok = false;
            }
            break;
        }
        sha256_update(&ctx, buf.data(), n);
        if (out && fwrite(buf.data(), 1, n, out) != n) {
            tindrel_logf(TD_LOG_ERROR, TAG, "cannot write %s: %s", dst, strerror(errno));
            ok = false;
            break;
        }
        copied += n;
        // Bits 20..25 clear: once every 64 MiB with 1 MiB reads.
        if (out && total && (copied & 0x3F00000) == 0)
            disc_tasks_progress("COPYING DISC TO YOUR LIBRARY", (int)(copied >> 20),
                                (int)(total >> 20));
    }
    uint8_t digest[32];
    sha256_final(&ctx, digest);
    sha256_hex(digest, hex);
    return ok;
}

// The copy's three steps overlap: the calling thread reads blocks into a ring of COPY_SLOTS
// buffers, one thread hashes them and one writes them, in order; a slot is read into again once
// both have taken it. At most COPY_SLOTS blocks (16 MiB) are in flight.
//
// The hash is the slowest step, and a woken thread tends to run on the CPU of the thread that
// woke it: so a step that has to sleep is woken only once there is a batch of work for it (the
// reader when half the ring is free, the others when COPY_BATCH blocks wait or the ring ended),
// not once per block, which would keep stealing the hasher's CPU.
enum { COPY_BLOCK_BYTES = 1 << 20, COPY_SLOTS = 16, COPY_BATCH = 4 };
enum { STEP_HASH, STEP_WRITE, STEP_COUNT };

struct CopyRing {
    std::mutex m;
    std::condition_variable reader_cv;           // half the ring is free, or a failure
    std::condition_variable step_cv[STEP_COUNT]; // a batch was filled, the end, a failure
    std::vector<unsigned char> data;
    size_t len[COPY_SLOTS];
    uint64_t filled;            // blocks read so far; block n sits in slot n % COPY_SLOTS
    uint64_t done[STEP_COUNT];  // blocks each step has finished with
    uint64_t reader_wants;      // while the reader sleeps: the least done count that wakes it
    uint64_t step_wants[STEP_COUNT]; // while a step sleeps: the filled count that wakes it
    bool reader_sleeps;
    bool step_sleeps[STEP_COUNT];
    bool ended;                 // no block follows the filled ones
    bool failed;                // a step failed: the others stop
};

static uint64_t slowest_done(const CopyRing *r)
{
    return std::min(r->done[STEP_HASH], r->done[STEP_WRITE]);
}

// Wakes the sleepers whose wait is over. Called with the lock held.
static void wake_ready(CopyRing *r)
{
    if (r->reader_sleeps && (r->failed || slowest_done(r) >= r->reader_wants))
        r->reader_cv.notify_one();
    for (int s = 0; s < STEP_COUNT; s++)
        if (r->step_sleeps[s] && (r->failed || r->ended || r->filled >= r->step_wants[s]))
            r->step_cv[s].notify_one();
}

// Waits for block k (0 when the ring ended before it or a step failed); its length otherwise.
static size_t take_block(CopyRing *r, int step, uint64_t k, const unsigned char **data)
{
    std::unique_lock<std::mutex> l(r->m);
    if (!r->failed && k >= r->filled && !r->ended) {
        r->step_wants[step] = k + COPY_BATCH;
        r->step_sleeps[step] = true;
        r->step_cv[step].wait(l, [&] {
            return r->failed || r->ended || r->filled >= r->step_wants[step];
        });
        r->step_sleeps[step] = false;
    }
    if (r->failed || k >= r->filled) return 0;
    const size_t slot = (size_t)(k % COPY_SLOTS);
    *data = r->data.data() + slot * COPY_BLOCK_BYTES;
    return r->len[slot];
}

static void give_back(CopyRing *r, int step, uint64_t k)
{
    std::lock_guard<std::mutex> l(r->m);
    r->done[step] = k + 1;
    wake_ready(r);
}

static void fail_ring(CopyRing *r)
{
    std::lock_guard<std::mutex> l(r->m);
    r->failed = true;
    wake_ready(r);
}

static void hash_blocks(CopyRing *r, char hex[65])
{
    Sha256Ctx ctx;
    sha256_init(&ctx);
    const unsigned char *data = nullptr;
    for (uint64_t k = 0;; k++) {
        const size_t n = take_block(r, STEP_HASH, k, &data);
        if (n == 0) break;
        sha256_update(&ctx, data, n);
        give_back(r, STEP_HASH, k);
    }
    uint8_t digest[32];
    sha256_final(&ctx, digest);
    sha256_hex(digest, hex);
}

static bool write_blocks(CopyRing *r, FILE *out, const char *dst)
{
    const unsigned char *data = nullptr;
    for (uint64_t k = 0;; k++) {
        const size_t n = take_block(r, STEP_WRITE, k, &data);
        if (n == 0) break;
        if (fwrite(data, 1, n, out) != n) {
            tindrel_logf(TD_LOG_ERROR, TAG, "cannot write %s: %s", dst, strerror(errno));
            fail_ring(r);
            return false;
        }
        give_back(r, STEP_WRITE, k);
    }
    return true;
}

// Reads src into the ring until its end; progress once every 64 MiB. False after a log line.
static bool read_blocks(CopyRing *r, const char *src, FILE *in)
{
    std::error_code ec;
    uintmax_t total = fs::file_size(src, ec);
    if (ec) total = 0;
    uint64_t read_bytes = 0;
    bool ok = true;
    for (uint64_t k = 0;; k++) {
        const size_t slot = (size_t)(k % COPY_SLOTS);
        {
            // Block k's slot is free once both steps finished block k - COPY_SLOTS.
            std::unique_lock<std::mutex> l(r->m);
            if (!r->failed && k >= slowest_done(r) + COPY_SLOTS) {
                r->reader_wants = k - COPY_SLOTS / 2;
                r->reader_sleeps = true;
                r->reader_cv.wait(l, [&] {
                    return r->failed || slowest_done(r) >= r->reader_wants;
                });
                r->reader_sleeps = false;
            }
            if (r->failed) break;
        }
        unsigned char *buf = r->data.data() + slot * COPY_BLOCK_BYTES;
        const size_t n = fread(buf, 1, COPY_BLOCK_BYTES, in);
        if (n == 0) {
            if (ferror(in)) {
                tindrel_logf(TD_LOG_ERROR, TAG, "cannot read %s: %s", src, strerror(errno));
                ok = false;
                fail_ring(r);
            }
            break;
        }
        {
            std::lock_guard<std::mutex> l(r->m);
            r->len[slot] = n;
            r->filled = k + 1;
            wake_ready(r);
        }
        read_bytes += n;
        // Bits 20..25 clear: once every 64 MiB with 1 MiB reads.
        if (total && (read_bytes & 0x3F00000) == 0)
            disc_tasks_progress("COPYING DISC TO YOUR LIBRARY", (int)(read_bytes >> 20),
                                (int)(total >> 20));
    }
    std::lock_guard<std::mutex> l(r->m);
    r->ended = true;
    wake_ready(r);
    return ok;
}

// The overlapped copy; false after a log line. Without threads it copies on this thread alone.
static bool copy_overlapped(const char *src, FILE *in, FILE *out, const char *dst, char hex[65])
{
    CopyRing *r = nullptr;
    try {
        r = new CopyRing();
        r->data.resize((size_t)COPY_SLOTS * COPY_BLOCK_BYTES);
    } catch (const std::bad_alloc &) {
        delete r;
        return hash_stream(src, in, out, dst, hex);
    }
    bool wrote = false;
    std::thread hasher, writer;
    try {
        hasher = std::thread(hash_blocks, r, hex);
        writer = std::thread([&] { wrote = write_blocks(r, out, dst); });
    } catch (const std::system_error &) {
        fail_ring(r);
        if (hasher.joinable()) hasher.join();
        delete r;
        rewind(in);
        rewind(out);
        return hash_stream(src, in, out, dst, hex);
    }
    const bool read_ok = read_blocks(r, src, in);
    hasher.join();
    writer.join();
    delete r;
    return read_ok && wrote;
}

bool library_copy_disc(const char *src, const char *dst, char hex[65])
{
    FILE *in = fopen(src, "rb");
    if (!in) {
        tindrel_logf(TD_LOG_ERROR, TAG, "cannot open %s: %s", src, strerror(errno));
        return false;
    }
    FILE *out = fopen(dst, "wb");
    if (!out) {
        tindrel_logf(TD_LOG_ERROR, TAG, "cannot create %s: %s", dst, strerror(errno));
        fclose(in);
        return false;
    }
    bool ok = copy_overlapped(src, in, out, dst, hex);
    fclose(in);
    if (fclose(out) != 0 && ok) {
        tindrel_logf(TD_LOG_ERROR, TAG, "cannot write %s: %s", dst, strerror(errno));
        ok = false;
    }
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

// The image an ingest copies: a .bin, .img or .iso itself, a cue sheet's image as --disc finds
// it (its FILE line first, relative or absolute), anything else the same path with ".bin".
// Never some other .bin that happens to share the folder: that may be another game. "" when
// there is none.
static std::string find_image(const std::string &ingest)
{
    char path[4096];
    if (disc_resolve_image_path(ingest.c_str(), path, sizeof path, nullptr, 0) == 0) return path;
    fs::path same(ingest);
    std::string ext = same.extension().string();
    for (char &c : ext) c = (char)tolower((unsigned char)c);
    if (ext == ".cue" || ext == ".bin" || ext == ".img" || ext == ".iso") return "";
    same.replace_extension(".bin");
    std::error_code ec;
    return fs::is_regular_file(same, ec) ? same.string() : "";
}

// The name of a disc-image format players have that the program does not read (the image is
// compressed or wrapped), from the path's extension; null for any other.
static const char *unread_format(const std::string &path)
{
    std::string ext = fs::path(path).extension().string();
    for (char &c : ext) c = (char)tolower((unsigned char)c);
    if (ext == ".chd") return "CHD";
    if (ext == ".pbp") return "PBP";
    return nullptr;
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

static bool load_entry(const std::string &folder, LibraryEntry *entry);

static int ingest(const LibraryRequest *request, LibraryChoice *choice)
{
    const std::string bin = find_image(request->ingest);
    if (bin.empty()) {
        std::error_code ec;
        const char *format = unread_format(request->ingest);
        if (fs::symlink_status(request->ingest, ec).type() == fs::file_type::not_found)
            fprintf(stderr, "tindrel: no disc image at %s\n", request->ingest);
        else if (format)
            fprintf(stderr,
                    "tindrel: %s names no readable disc image (%s images are not read). Pass "
                    "the .cue, or the .bin itself.\n",
                    request->ingest, format);
        else
            fprintf(stderr, "tindrel: --ingest: no .bin found for %s\n", request->ingest);
        return -1;
    }
    // Checked before anything is copied: a file that is no disc never becomes an entry (and
    // would be booted as the most recent one at every later start).
    char why[256];
    if (disc_check_image(bin.c_str(), why, sizeof why) != 0) {
        fprintf(stderr, "tindrel: --ingest: %s is not a PlayStation disc image (%s)\n",
                bin.c_str(), why);
        return -1;
    }
    const std::string root = library_root_dir();
    static unsigned counter;
    const std::string tmp = root + "/" + TMP_PREFIX + std::to_string(plat_getpid()) + "-" +
                            std::to_string(++counter);
    std::error_code ec;
    fs::create_directories(tmp, ec);
    if (ec || !fs::is_directory(tmp, ec)) {
        if (ec) tindrel_logf(TD_LOG_ERROR, TAG, "cannot create %s: %s", tmp.c_str(),
                             ec.message().c_str());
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
    bool already = fs::exists(fs::symlink_status(entry_dir + "/disc.bin", ec));
    if (!already) {
        // The entry is complete before it gets its name: an interrupted ingest leaves only a
        // temporary folder, never a half entry. It is not played yet: only a boot makes it the
        // most recent.
        // The sheet names the layout: an .iso's plain sectors are Mode 1 blocks of 2048 bytes.
        const char *mode = disc_image_sector_bytes(bin.c_str()) == 2048 ? "MODE1/2048" : "MODE2/2352";
        if (!write_file_atomic(tmp + "/disc.cue", std::string("FILE \"disc.bin\" BINARY\n  TRACK 01 ") +
                                                      mode + "\n    INDEX 01 00:00:00\n") ||
            !write_meta_file(tmp, label, source, sha, 0, (int64_t)time(nullptr))) {
            fprintf(stderr, "tindrel: library install failed: cannot write the entry's files in %s\n",
                    tmp.c_str());
            remove_tree(tmp);
            return -1;
        }
        fs::rename(tmp, entry_dir, ec);
        if (ec) {
            // Another ingest of the same image may have installed it in the meantime.
            std::error_code ec2;
            if (fs::exists(fs::symlink_status(entry_dir + "/disc.bin", ec2))) {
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
    }
    LibraryEntry entry;
    if (!load_entry(entry_dir, &entry)) return -1;
    return library_boot_entry(request, entry, choice);
}

static bool is_sha256_text(const std::string &s)
{
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// A garbage meta.toml (no digest, no label or source) is moved aside and written anew from the
// entry's disc.bin, keeping what it still held; it is never rewritten with empty fields. False
// when the entry cannot be repaired (no disc.bin of its own), which leaves it unlisted.
static bool repair_meta(LibraryEntry *entry)
{
    const std::string &folder = entry->folder;
    const std::string bin = folder + "/disc.bin";
    if (!plain_file(bin)) return false;
    FILE *in = fopen(bin.c_str(), "rb");
    if (!in) return false;
    char hex[65];
    const bool hashed = hash_stream(bin.c_str(), in, nullptr, nullptr, hex);
    fclose(in);
    if (!hashed) return false;
    // Numbered as the cards' kept copies are, so a second broken file never replaces the first.
    std::string aside;
    std::error_code ec = std::make_error_code(std::errc::file_exists);
    for (int i = 0; i < 100; i++) {
        const std::string name = i ? BROKEN_META + std::to_string(i) : std::string(BROKEN_META);
        std::error_code e2;
        if (fs::exists(fs::symlink_status(folder + "/" + name, e2))) continue;
        fs::rename(folder + "/meta.toml", folder + "/" + name, ec);
        aside = name;
        break;
    }
    if (aside.empty() || ec) {
        tindrel_logf(TD_LOG_ERROR, TAG, "cannot move %s/meta.toml aside: %s", folder.c_str(),
                     ec.message().c_str());
        return false;
    }
    LibraryEntry fixed = *entry;
    fixed.sha256 = hex;
    if (fixed.source.empty()) fixed.source = "disc.bin";
    if (fixed.label.empty()) fixed.label = fixed.sha256 == RETAIL_SHA256 ? RETAIL_LABEL : fixed.source;
    fprintf(stderr, "[library] %s/meta.toml was unreadable: kept as %s and rebuilt from disc.bin\n",
            folder.c_str(), aside.c_str());
    if (!write_meta_file(folder, fixed.label, fixed.source, fixed.sha256, fixed.last_played,
                         fixed.added))
        return false;
    *entry = fixed;
    return true;
}

// One entry folder: never reached through a symbolic link (the folder or any of its files), and
// with a sound meta.toml (repaired when garbage). False when it is no entry.
static bool load_entry(const std::string &folder, LibraryEntry *entry)
{
    std::error_code ec;
    if (fs::symlink_status(folder, ec).type() != fs::file_type::directory) return false;
    std::vector<std::string> names = {"meta.toml", "disc.bin", "disc.cue", "modules"};
    // The built modules too: a stamp folder or a module reached through a link would load code
    // from outside the library.
    if (!fs::is_symlink(fs::symlink_status(folder + "/modules", ec)))
        for (fs::directory_iterator it(folder + "/modules", ec), end; !ec && it != end;
             it.increment(ec)) {
            const std::string stamp = "modules/" + it->path().filename().string();
            names.push_back(stamp);
            names.push_back(stamp + "/" + MODULE_NAME);
        }
    for (const std::string &name : names) {
        if (fs::is_symlink(fs::symlink_status(folder + "/" + name, ec))) {
            fprintf(stderr, "[library] %s skipped: its %s is a symbolic link\n", folder.c_str(),
                    name.c_str());
            return false;
        }
    }
    LibraryEntry e;
    if (!library_read_meta(folder, &e)) return false;
    if ((!is_sha256_text(e.sha256) || e.label.empty() || e.source.empty()) && !repair_meta(&e))
        return false;
    *entry = e;
    return true;
}

static std::vector<LibraryEntry> list_entries(void)
{
    std::vector<LibraryEntry> out;
    std::error_code ec;
    for (fs::directory_iterator it(library_root_dir(), ec), end; !ec && it != end;
         it.increment(ec)) {
        LibraryEntry entry;
        if (load_entry(it->path().string(), &entry)) out.push_back(entry);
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

// The module built last for the entry, "" when none: what boots when the stamp cannot be had
// (no recompiler, or a compiler that did not answer), so such a fault never hides a module
// that works.
static std::string newest_module(const std::string &folder)
{
    std::string best;
    fs::file_time_type best_time;
    std::error_code ec;
    for (fs::directory_iterator it(folder + "/modules", ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string path = it->path().string() + "/" + MODULE_NAME;
        if (!plain_file(path)) continue;
        std::error_code e2;
        const fs::file_time_type t = fs::last_write_time(path, e2);
        if (!e2 && (best.empty() || t > best_time)) {
            best = path;
            best_time = t;
        }
    }
    return best;
}

// With the compiler gone, the stamp cannot name the folder its module is in unless the answer
// it gave is on record: a module folder that holds the answer of the compiler that built it and
// whose name that answer gives back with today's recompiler, manifest and sources was built
// from unchanged inputs, and still plays. "" when none is.
static std::string module_of_unchanged_inputs(const std::string &folder)
{
    const std::string exe_dir = recomp_exe_dir();
    if (!recomp_find_compiler(exe_dir).empty()) return "";
    std::error_code ec;
    for (fs::directory_iterator it(folder + "/modules", ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string dir = it->path().string(), module = dir + "/" + MODULE_NAME;
        const std::string answer_file = dir + "/" + RECOMP_COMPILER_ANSWER_FILE;
        if (!plain_file(module) || !plain_file(answer_file)) continue;
        std::ifstream f(answer_file, std::ios::binary);
        const std::string answer((std::istreambuf_iterator<char>(f)),
                                 std::istreambuf_iterator<char>());
        if (recomp_codegen_stamp_for(exe_dir, answer) != it->path().filename().string()) continue;
        tindrel_logf(TD_LOG_WARN, TAG,
                     "%s is missing: booting %s, which it built from the same inputs (a new "
                     "build needs it back)",
                     recomp_bundled_compiler(exe_dir).c_str(), module.c_str());
        return module;
    }
    return "";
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
            std::string module = dir + "/" + MODULE_NAME;
            if (!plain_file(module)) {
                const std::string kept = module_of_unchanged_inputs(entry.folder);
                if (!kept.empty()) module = kept;
            }
            if (module.compare(0, dir.size() + 1, dir + "/") == 0) {
                std::error_code ec;
                fs::create_directories(dir, ec);
            }
            snprintf(choice->module_path, sizeof choice->module_path, "%s", module.c_str());
        } else {
            const std::string built = newest_module(entry.folder);
            snprintf(choice->module_path, sizeof choice->module_path, "%s", built.c_str());
        }
    }
    choice->booted = entry;
    tindrel_logf(TD_LOG_INFO, TAG, "booting library entry %s (%s)", entry.folder.c_str(),
                 entry.label.c_str());
    return 0;
}

void library_note_booted(const LibraryChoice *choice)
{
    if (!choice || choice->kind != LIBRARY_BOOT) return;
    LibraryEntry entry;
    if (!load_entry(choice->booted.folder, &entry)) return;
    if (!write_meta_file(entry.folder, entry.label, entry.source, entry.sha256,
                         (int64_t)time(nullptr), entry.added))
        return;
    if (entry.last_played == 0)
        fprintf(stderr,
                "[library] your original %s is no longer needed — the copy in your library is "
                "what Tindrel uses from now on\n",
                entry.source.c_str());
}

std::vector<std::string> library_entry_names(const std::vector<LibraryEntry> &entries)
{
    std::vector<std::string> names;
    for (const LibraryEntry &e : entries) {
        size_t same = 0;
        for (const LibraryEntry &o : entries) same += o.label == e.label;
        if (same < 2) {
            names.push_back(e.label);
            continue;
        }
        int64_t added = e.added;
        if (added <= 0) {
            std::error_code ec;
            const auto t = fs::last_write_time(e.folder + "/disc.bin", ec);
            if (!ec)
                added = (int64_t)std::chrono::system_clock::to_time_t(
                    std::chrono::file_clock::to_sys(t));
        }
        char date[32] = "date unknown";
        const time_t when = (time_t)added;
        struct tm tm_added;
        if (added > 0 && localtime_r(&when, &tm_added))
            strftime(date, sizeof date, "added %Y-%m-%d", &tm_added);
        names.push_back(e.label + " (" + e.sha256.substr(0, 8) + ", " + date + ")");
    }
    return names;
}

static int named(const char *text) { return text && *text; }

int library_resolve_disc(const LibraryRequest *request, LibraryChoice *choice)
{
    choice->kind = LIBRARY_NOTHING;
    choice->disc[0] = 0;
    choice->module_path[0] = 0;
    choice->booted = LibraryEntry();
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
            entries.size(), library_entry_names(entries)[recent].c_str());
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
