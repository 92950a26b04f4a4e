// core/mods/mod_zip.cpp: unpacking "<id>.zip" mods with libzip. The archive's SHA-256 decides
// whether to extract again; extraction fills a fresh folder that replaces the old one only when
// the whole archive went through, so files dropped from an updated archive go and a stopped one
// leaves nothing.
#include "core/mods/mod_zip.h"
#include "core/host/base/log.h"
#include "core/host/base/sha256.h"
#include "core/mods/mod_manifest.h"
#include "core/mods/mods_internal.h"
#include "core/platform/fs.h"
#include "core/platform/safe_write.h"
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <zip.h>

namespace fs = std::filesystem;

// Beside each unpacked mod while it is replaced: "<id>.partial-XXXXXX" being filled and
// "<id>.old-XXXXXX" on its way out; the lock file every unpack holds shared.
static const char PARTIAL[] = ".partial-", OLD[] = ".old-", LOCK_NAME[] = ".lock";

// The Unix file type bits of an entry's external attributes (upper 16 bits), when made on Unix.
static const uint32_t UNIX_TYPE_MASK = 0170000u, UNIX_TYPE_LINK = 0120000u;

static int entry_is_symlink(zip_t *za, zip_uint64_t i)
{
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(za, i, 0, &opsys, &attr) != 0) return 0;
    return opsys == ZIP_OPSYS_UNIX && ((attr >> 16) & UNIX_TYPE_MASK) == UNIX_TYPE_LINK;
}

// The wrapper directory every entry shares ("name/"), or "" when there is none.
static std::string find_wrapper(zip_t *za, zip_int64_t n)
{
    std::string wrapper;
    for (zip_int64_t i = 0; i < n; i++) {
        const char *name = zip_get_name(za, (zip_uint64_t)i, 0);
        if (!name) return "";
        const char *slash = strchr(name, '/');
        if (!slash) return "";
        const std::string first(name, (size_t)(slash - name) + 1);
        if (i == 0) wrapper = first;
        else if (first != wrapper) return "";
    }
    return wrapper.size() <= 1023 ? wrapper : "";
}

static void remove_tree(const std::string &path)
{
    std::error_code ec;
    fs::remove_all(path, ec);
}

static const char SKIPPED_ARCHIVE[] = " \xe2\x80\x94 skipped archive", SKIPPED[] = " \xe2\x80\x94 skipped";

// Why an archive did not unpack: the line's cause and its ending, and whether the cause lies
// in the archive's bytes (the same archive would be refused again) or in the disk.
struct ZipRefusal {
    char cause[400];
    const char *tail;
    int lasting;
};

static void refuse(ZipRefusal *r, int lasting, const char *tail, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
static void refuse(ZipRefusal *r, int lasting, const char *tail, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(r->cause, sizeof r->cause, fmt, ap);
    va_end(ap);
    r->tail = tail;
    r->lasting = lasting;
}

// The file entries' declared sizes against the byte limit, before anything is written (the
// limit also counts what is written, for an entry whose header lies). 0, or -1 refused.
static int declared_sizes_fit(zip_t *za, zip_int64_t n, ZipRefusal *why)
{
    uint64_t total = 0;
    for (zip_int64_t i = 0; i < n; i++) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za, (zip_uint64_t)i, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) continue;
        if (st.size > MOD_ZIP_MAX_BYTES) {
            refuse(why, 1, SKIPPED_ARCHIVE, "entry \"%s\" unpacks to %llu bytes, over the %llu an archive may unpack",
                   st.name ? st.name : "?", (unsigned long long)st.size, (unsigned long long)MOD_ZIP_MAX_BYTES);
            return -1;
        }
        total += st.size;
        if (total > MOD_ZIP_MAX_BYTES) {
            refuse(why, 1, SKIPPED_ARCHIVE, "the entries unpack to more than the %llu bytes an archive may unpack",
                   (unsigned long long)MOD_ZIP_MAX_BYTES);
            return -1;
        }
    }
    return 0;
}

// Writes entry i to path, adding its bytes to *written. 0, -1 (extract failed) or -2 (over the
// byte limit).
static int extract_file(zip_t *za, zip_uint64_t i, const std::string &path, uint64_t *written)
{
    zip_file_t *zf = zip_fopen_index(za, i, 0);
    if (!zf) return -1;
    FILE *out = fopen(path.c_str(), "wb");
    if (!out) {
        zip_fclose(zf);
        return -1;
    }
    int rc = 0;
    char buf[65536];
    for (;;) {
        const zip_int64_t got = zip_fread(zf, buf, sizeof buf);
        if (got < 0) {
            rc = -1;
            break;
        }
        if (got == 0) break;
        *written += (uint64_t)got;
        if (*written > MOD_ZIP_MAX_BYTES) {
            rc = -2;
            break;
        }
        if (fwrite(buf, 1, (size_t)got, out) != (size_t)got) {
            rc = -1;
            break;
        }
    }
    if (fclose(out) != 0 && rc == 0) rc = -1;
    zip_fclose(zf);
    return rc;
}

// Every entry of the archive into fresh (which does not exist yet). The count of files, or -1
// refused (fresh may be left partly filled; the caller removes it).
static int extract_entries(zip_t *za, const std::string &fresh, ZipRefusal *why)
{
    const zip_int64_t n = zip_get_num_entries(za, 0);
    if (n < 0 || n > MOD_ZIP_MAX_ENTRIES) {
        refuse(why, 1, SKIPPED_ARCHIVE, "archive too large");
        return -1;
    }
    if (declared_sizes_fit(za, n, why) != 0) return -1;
    std::error_code ec;
    if (!fs::create_directories(fresh, ec) && ec) {
        refuse(why, 0, "", "extract failed for \"%s\"", fresh.c_str());
        return -1;
    }
    const std::string wrapper = find_wrapper(za, n);
    int files = 0;
    uint64_t written = 0;
    for (zip_int64_t i = 0; i < n; i++) {
        const char *raw = zip_get_name(za, (zip_uint64_t)i, 0);
        const std::string name = raw ? raw : "";
        if (!raw || name[0] == '/' || name.find("..") != std::string::npos ||
            name.find('\\') != std::string::npos || entry_is_symlink(za, (zip_uint64_t)i)) {
            refuse(why, 1, SKIPPED_ARCHIVE, "unsafe entry path \"%s\"", name.c_str());
            return -1;
        }
        const std::string rel = name.substr(wrapper.size());
        if (rel.empty()) continue;
        const std::string path = fresh + "/" + rel;
        if (rel.back() == '/') {
            fs::create_directories(path, ec);
            if (ec) {
                refuse(why, 0, "", "extract failed for \"%s\"", name.c_str());
                return -1;
            }
            continue;
        }
        fs::create_directories(fs::path(path).parent_path(), ec);
        const int rc = ec ? -1 : extract_file(za, (zip_uint64_t)i, path, &written);
        if (rc == -2) {
            refuse(why, 1, SKIPPED_ARCHIVE, "archive too large");
            return -1;
        }
        if (rc != 0) {
            refuse(why, 0, "", "extract failed for \"%s\"", name.c_str());
            return -1;
        }
        files++;
    }
    return files;
}

static int extract_locked(zip_t *za, const char *target, int *files, ZipRefusal *why);

// Extracts za into target through a fresh folder beside it. 0, or -1 refused.
static int extract_replacing(zip_t *za, const char *id, const char *target, int *files, ZipRefusal *why)
{
    const zip_int64_t n = zip_get_num_entries(za, 0);
    const std::string wrapper = n > 0 && n <= MOD_ZIP_MAX_ENTRIES ? find_wrapper(za, n) : "";
    if (!wrapper.empty())
        tindrel_logf(TD_LOG_INFO, MODS_TAG, "%s.zip: stripping wrapper directory \"%s\"", id, wrapper.c_str());
    // Held shared while the partial folder lives, so a start's sweep never takes it.
    const int lock = plat_lock_file_shared((fs::path(target).parent_path() / LOCK_NAME).c_str());
    const int rc = lock < 0 ? -1 : extract_locked(za, target, files, why);
    if (lock < 0) refuse(why, 0, "", "extract failed for \"%s\": %s", target, strerror(errno));
    plat_unlock_file(lock);
    return rc;
}

// Both folders beside the target have names of this run's own: two programs unpacking at
// once, or a link planted at a fixed name, never meet them.
static int extract_locked(zip_t *za, const char *target, int *files, ZipRefusal *why)
{
    char fresh_buf[PLAT_SAFE_PATH_MAX], old_buf[PLAT_SAFE_PATH_MAX];
    if (plat_safe_temp_dir((std::string(target) + PARTIAL).c_str(), fresh_buf, sizeof fresh_buf) != 0) {
        refuse(why, 0, "", "extract failed for \"%s\": %s", target, strerror(errno));
        return -1;
    }
    const std::string fresh = fresh_buf;
    const int count = extract_entries(za, fresh, why);
    if (count < 0) {
        remove_tree(fresh);
        return -1;
    }
    if (!mods_is_file((fresh + "/mod.toml").c_str())) {
        refuse(why, 1, SKIPPED, "no mod.toml at the archive root (or inside a single wrapper directory)");
        remove_tree(fresh);
        return -1;
    }
    std::error_code ec;
    std::string old;
    if (fs::exists(fs::symlink_status(target, ec))) {
        if (plat_safe_temp_dir((std::string(target) + OLD).c_str(), old_buf, sizeof old_buf) != 0) {
            refuse(why, 0, "", "extract failed for \"%s\": %s", target, strerror(errno));
            remove_tree(fresh);
            return -1;
        }
        old = old_buf;
        fs::rename(target, old, ec); // over the empty folder just made
        if (ec) {
            refuse(why, 0, "", "extract failed for \"%s\": %s", target, ec.message().c_str());
            remove_tree(fresh);
            remove_tree(old);
            return -1;
        }
    }
    fs::rename(fresh, target, ec);
    if (ec) {
        refuse(why, 0, "", "extract failed for \"%s\": %s", target, ec.message().c_str());
        remove_tree(fresh);
        // The unpacked mod the run had goes back: it must not vanish for want of its update.
        if (!old.empty()) fs::rename(old, target, ec);
        return -1;
    }
    if (!old.empty()) remove_tree(old);
    if (files) *files = count;
    return 0;
}

static void log_refusal(const char *id, const ZipRefusal &why)
{
    tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s.zip: %s%s", id, why.cause, why.tail);
}

int mod_zip_extract_memory(const void *data, size_t size, const char *id, const char *target,
                           int *files)
{
    zip_error_t ze;
    zip_error_init(&ze);
    zip_source_t *src = zip_source_buffer_create(data, size, 0, &ze);
    zip_t *za = src ? zip_open_from_source(src, ZIP_RDONLY, &ze) : nullptr;
    zip_error_fini(&ze);
    if (!za) {
        if (src) zip_source_free(src);
        tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s.zip: not a readable zip — skipped", id);
        return -1;
    }
    ZipRefusal why = {};
    const int rc = extract_replacing(za, id, target, files, &why);
    zip_discard(za);
    if (rc != 0) log_refusal(id, why);
    return rc;
}

// SHA-256 of the file as 64 hex digits. 0, or -1 when it cannot be read.
static int file_digest(const char *path, char hex[65])
{
    FILE *f = fopen(path, "rb");
    if (!f) return -1;
    Sha256Ctx ctx;
    sha256_init(&ctx);
    char buf[65536];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, f)) > 0) sha256_update(&ctx, buf, got);
    const int bad = ferror(f);
    fclose(f);
    if (bad) return -1;
    uint8_t digest[32];
    sha256_final(&ctx, digest);
    sha256_hex(digest, hex);
    return 0;
}

// The refusal record "<target>.refused": the archive's digest with this build's limits (a build
// of other limits judges the archive again), then the cause and the line's ending.
static std::string refusal_key(const char *digest)
{
    char key[128];
    snprintf(key, sizeof key, "%s %llu %d", digest, (unsigned long long)MOD_ZIP_MAX_BYTES, (int)MOD_ZIP_MAX_ENTRIES);
    return key;
}

// The remembered refusal of the archive with this key, or 0.
static int read_refusal(const char *path, const std::string &key, ZipRefusal *why)
{
    std::string text;
    if (mods_read_file(path, &text) != 0) return 0;
    const size_t a = text.find('\n'), b = a == std::string::npos ? a : text.find('\n', a + 1);
    if (b == std::string::npos || text.compare(0, a, key) != 0) return 0;
    mods_copy(why->cause, sizeof why->cause, text.substr(a + 1, b - a - 1));
    const std::string tail = text.substr(b + 1, text.find('\n', b + 1) - b - 1);
    why->tail = tail == "skipped" ? SKIPPED : tail == "skipped archive" ? SKIPPED_ARCHIVE : "";
    why->lasting = 1;
    return 1;
}

static void write_refusal(const char *path, const std::string &key, const ZipRefusal &why)
{
    const char *tail = why.tail == SKIPPED ? "skipped" : why.tail == SKIPPED_ARCHIVE ? "skipped archive" : "";
    std::string cause = why.cause;
    for (char &c : cause)
        if (c == '\n' || c == '\r') c = '?'; // an entry's name may hold them; the record is lines
    const std::string text = key + "\n" + cause + "\n" + tail + "\n";
    if (plat_safe_write_file(path, text.data(), text.size()) != 0)
        tindrel_logf(TD_LOG_WARN, MODS_TAG, "cannot write %s: %s", path, strerror(errno));
}

// Refusals said in this process, by archive path and digest: the boot scans the folder twice
// (the stale-build pass and the load), and each refusal is one line per start.
enum { SAID_MAX = 64 };
struct ZipSaid {
    uint64_t path_hash[SAID_MAX];
    char digest[SAID_MAX][65];
    int count;
};
static ZipSaid s_said; // boot thread

static int said_before(const char *zip_path, const char *digest)
{
    uint64_t h = 0xcbf29ce484222325ull; // FNV-1a
    for (const char *p = zip_path; *p; p++) h = (h ^ (uint8_t)*p) * 0x100000001b3ull;
    for (int i = 0; i < s_said.count; i++)
        if (s_said.path_hash[i] == h && !strcmp(s_said.digest[i], digest)) return 1;
    if (s_said.count < SAID_MAX) {
        s_said.path_hash[s_said.count] = h;
        mods_copy(s_said.digest[s_said.count++], 65, digest);
    }
    return 0;
}

int mod_zip_unpack(const char *mods_folder, const char *id)
{
    char zip_path[MOD_PATH_BYTES + 80], unpacked[MOD_PATH_BYTES + 16], target[MOD_PATH_BYTES + 80],
        hash_path[MOD_PATH_BYTES + 96], refused_path[MOD_PATH_BYTES + 96], manifest[MOD_PATH_BYTES + 96];
    snprintf(zip_path, sizeof zip_path, "%s/%s.zip", mods_folder, id);
    snprintf(unpacked, sizeof unpacked, "%s/.unpacked", mods_folder);
    snprintf(target, sizeof target, "%s/%s", unpacked, id);
    snprintf(hash_path, sizeof hash_path, "%s.hash", target);
    snprintf(refused_path, sizeof refused_path, "%s.refused", target);
    snprintf(manifest, sizeof manifest, "%s/mod.toml", target);
    char digest[65];
    if (file_digest(zip_path, digest) != 0) return 0;
    if (mods_hash_file_matches(hash_path, digest) && mods_is_file(manifest)) return 1;
    // An archive refused for what it holds is not unpacked again while its bytes stay the same
    // (a 2 GiB entry would be written and thrown away at every start).
    const std::string key = refusal_key(digest);
    ZipRefusal why = {};
    if (read_refusal(refused_path, key, &why)) {
        if (!said_before(zip_path, digest)) log_refusal(id, why);
        return 0;
    }

    int err = 0;
    zip_t *za = zip_open(zip_path, ZIP_RDONLY, &err);
    std::error_code ec;
    fs::create_directories(unpacked, ec);
    if (!za) {
        refuse(&why, 1, SKIPPED, "not a readable zip");
    } else {
        int files = 0;
        // A stale digest must not survive an archive that no longer unpacks.
        remove(hash_path);
        const int rc = extract_replacing(za, id, target, &files, &why);
        zip_discard(za);
        if (rc == 0) {
            remove(refused_path);
            if (mods_write_hash_file(hash_path, digest) != 0)
                tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s: cannot write %s", id, hash_path);
            tindrel_logf(TD_LOG_INFO, MODS_TAG, "%s: unpacked %d file%s from %s.zip", id, files,
                         files == 1 ? "" : "s", id);
            return 1;
        }
    }
    if (!said_before(zip_path, digest)) log_refusal(id, why);
    if (why.lasting) write_refusal(refused_path, key, why);
    return 0;
}

int mod_zip_refusal(const char *mods_folder, const char *id, char *cause, size_t size)
{
    char zip_path[MOD_PATH_BYTES + 80], refused_path[MOD_PATH_BYTES + 96], digest[65];
    snprintf(zip_path, sizeof zip_path, "%s/%s.zip", mods_folder, id);
    snprintf(refused_path, sizeof refused_path, "%s/.unpacked/%s.refused", mods_folder, id);
    ZipRefusal why = {};
    if (!mods_is_file(zip_path) || file_digest(zip_path, digest) != 0 ||
        !read_refusal(refused_path, refusal_key(digest), &why))
        return 0;
    mods_copy(cause, size, why.cause);
    return 1;
}

// "<id>.partial-XXXXXX" or "<id>.old-XXXXXX" as plat_safe_temp_dir makes them, and not an
// unpacked mod of that name (which has its digest file beside it).
static int is_scratch_name(const std::string &name, const std::string &unpacked)
{
    for (const char *marker : {PARTIAL, OLD}) {
        const size_t at = name.rfind(marker), len = strlen(marker);
        if (at == std::string::npos || at == 0 || name.size() != at + len + 6) continue;
        return !mods_is_file((unpacked + "/" + name + ".hash").c_str());
    }
    return 0;
}

void mod_zip_sweep_partials(const char *mods_folder)
{
    const std::string unpacked = std::string(mods_folder) + "/.unpacked";
    if (!mods_is_dir(unpacked.c_str())) return;
    // Every unpack holds the folder's lock shared; held exclusively here, no program is
    // unpacking, and every partial or old folder is one a killed run left.
    const int lock = plat_try_lock_file((unpacked + "/" + LOCK_NAME).c_str());
    if (lock < 0) return;
    std::error_code ec;
    int swept = 0;
    for (fs::directory_iterator it(unpacked, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_scratch_name(it->path().filename().string(), unpacked)) continue;
        if (!fs::is_directory(it->symlink_status(ec))) continue;
        remove_tree(it->path().string());
        swept++;
    }
    plat_unlock_file(lock);
    if (swept)
        tindrel_logf(TD_LOG_INFO, MODS_TAG, "%s: removed %d unfinished unpack%s a stopped run left", unpacked.c_str(),
                     swept, swept == 1 ? "" : "s");
}
