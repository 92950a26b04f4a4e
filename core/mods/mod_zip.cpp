// core/mods/mod_zip.cpp: unpacking "<id>.zip" mods with libzip. The archive's SHA-256 decides
// whether to extract again; extraction fills a fresh folder that replaces the old one only when
// the whole archive went through, so files dropped from an updated archive go and a stopped one
// leaves nothing.
#include "core/mods/mod_zip.h"
#include "core/host/base/log.h"
#include "core/host/base/sha256.h"
#include "core/mods/mod_manifest.h"
#include "core/mods/mods_internal.h"
#include "core/platform/safe_write.h"
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <zip.h>

namespace fs = std::filesystem;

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
// after the archive's skip line (fresh may be left partly filled; the caller removes it).
static int extract_entries(zip_t *za, const char *id, const std::string &fresh)
{
    const zip_int64_t n = zip_get_num_entries(za, 0);
    if (n < 0 || n > MOD_ZIP_MAX_ENTRIES) {
        tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s.zip: archive too large — skipped archive", id);
        return -1;
    }
    std::error_code ec;
    if (!fs::create_directories(fresh, ec) && ec) {
        tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s.zip: extract failed for \"%s\"", id, fresh.c_str());
        return -1;
    }
    const std::string wrapper = find_wrapper(za, n);
    if (!wrapper.empty())
        tindrel_logf(TD_LOG_INFO, MODS_TAG, "%s.zip: stripping wrapper directory \"%s\"", id,
                     wrapper.c_str());
    int files = 0;
    uint64_t written = 0;
    for (zip_int64_t i = 0; i < n; i++) {
        const char *raw = zip_get_name(za, (zip_uint64_t)i, 0);
        const std::string name = raw ? raw : "";
        if (!raw || name[0] == '/' || name.find("..") != std::string::npos ||
            name.find('\\') != std::string::npos || entry_is_symlink(za, (zip_uint64_t)i)) {
            tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s.zip: unsafe entry path \"%s\" — skipped archive", id,
                         name.c_str());
            return -1;
        }
        const std::string rel = name.substr(wrapper.size());
        if (rel.empty()) continue;
        const std::string path = fresh + "/" + rel;
        if (rel.back() == '/') {
            fs::create_directories(path, ec);
            if (ec) {
                tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s.zip: extract failed for \"%s\"", id, name.c_str());
                return -1;
            }
            continue;
        }
        fs::create_directories(fs::path(path).parent_path(), ec);
        const int rc = ec ? -1 : extract_file(za, (zip_uint64_t)i, path, &written);
        if (rc == -2) {
            tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s.zip: archive too large — skipped archive", id);
            return -1;
        }
        if (rc != 0) {
            tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s.zip: extract failed for \"%s\"", id, name.c_str());
            return -1;
        }
        files++;
    }
    return files;
}

// Extracts za into target through a fresh folder beside it. 0 or -1 (logged).
static int extract_replacing(zip_t *za, const char *id, const char *target, int *files)
{
    // Both folders beside the target have names of this run's own: two programs unpacking at
    // once, or a link planted at a fixed name, never meet them.
    char fresh_buf[PLAT_SAFE_PATH_MAX], old_buf[PLAT_SAFE_PATH_MAX];
    if (plat_safe_temp_dir((std::string(target) + ".partial-").c_str(), fresh_buf, sizeof fresh_buf) != 0) {
        tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s.zip: extract failed for \"%s\": %s", id, target,
                     strerror(errno));
        return -1;
    }
    const std::string fresh = fresh_buf;
    const int count = extract_entries(za, id, fresh);
    if (count < 0) {
        remove_tree(fresh);
        return -1;
    }
    if (!mods_is_file((fresh + "/mod.toml").c_str())) {
        tindrel_logf(TD_LOG_WARN, MODS_TAG,
                     "%s.zip: no mod.toml at the archive root (or inside a single wrapper directory) — skipped",
                     id);
        remove_tree(fresh);
        return -1;
    }
    std::error_code ec;
    std::string old;
    if (fs::exists(fs::symlink_status(target, ec))) {
        if (plat_safe_temp_dir((std::string(target) + ".old-").c_str(), old_buf, sizeof old_buf) != 0) {
            tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s.zip: extract failed for \"%s\": %s", id, target,
                         strerror(errno));
            remove_tree(fresh);
            return -1;
        }
        old = old_buf;
        fs::rename(target, old, ec); // over the empty folder just made
        if (ec) {
            tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s.zip: extract failed for \"%s\": %s", id, target,
                         ec.message().c_str());
            remove_tree(fresh);
            remove_tree(old);
            return -1;
        }
    }
    fs::rename(fresh, target, ec);
    if (ec) {
        tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s.zip: extract failed for \"%s\": %s", id, target,
                     ec.message().c_str());
        remove_tree(fresh);
        // The unpacked mod the run had goes back: it must not vanish for want of its update.
        if (!old.empty()) fs::rename(old, target, ec);
        return -1;
    }
    if (!old.empty()) remove_tree(old);
    if (files) *files = count;
    return 0;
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
    const int rc = extract_replacing(za, id, target, files);
    zip_discard(za);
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

int mod_zip_unpack(const char *mods_folder, const char *id)
{
    char zip_path[MOD_PATH_BYTES + 80], unpacked[MOD_PATH_BYTES + 16], target[MOD_PATH_BYTES + 80],
        hash_path[MOD_PATH_BYTES + 96], manifest[MOD_PATH_BYTES + 96];
    snprintf(zip_path, sizeof zip_path, "%s/%s.zip", mods_folder, id);
    snprintf(unpacked, sizeof unpacked, "%s/.unpacked", mods_folder);
    snprintf(target, sizeof target, "%s/%s", unpacked, id);
    snprintf(hash_path, sizeof hash_path, "%s.hash", target);
    snprintf(manifest, sizeof manifest, "%s/mod.toml", target);
    char digest[65];
    if (file_digest(zip_path, digest) != 0) return 0;
    if (mods_hash_file_matches(hash_path, digest) && mods_is_file(manifest)) return 1;

    int err = 0;
    zip_t *za = zip_open(zip_path, ZIP_RDONLY, &err);
    if (!za) {
        tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s.zip: not a readable zip — skipped", id);
        return 0;
    }
    std::error_code ec;
    fs::create_directories(unpacked, ec);
    int files = 0;
    // A stale digest must not survive an archive that no longer unpacks.
    remove(hash_path);
    const int rc = extract_replacing(za, id, target, &files);
    zip_discard(za);
    if (rc != 0) return 0;
    if (mods_write_hash_file(hash_path, digest) != 0)
        tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s: cannot write %s", id, hash_path);
    tindrel_logf(TD_LOG_INFO, MODS_TAG, "%s: unpacked %d file%s from %s.zip", id, files,
                 files == 1 ? "" : "s", id);
    return 1;
}
