// core/disc/recomp_manifest.cpp: the manifest's line reader and the retail check.
#include "core/disc/recomp_manifest.h"
#include "core/disc/recomp_extract.h"
#include "core/host/base/game_levels.h"
#include "core/host/base/log.h"
#include "core/host/base/sha256.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

// Reads the recompiler manifest and compares extracted files with its digests.
// recomp_manifest_read gathers overlay blocks and accepts them only if recomp_overlay_name_known
// finds every name, built from the same level ids the extraction uses. recomp_retail_check then
// turns those names into paths and hashes the files through recomp_sha256_file_hex, so it relies
// on extraction having filled the folder first. Differences are reported and counted but do not
// stop anything here.
bool recomp_overlay_name_known(const std::string &name)
{
    if (name == "titlescreen" || name == "credits") return true;
    for (int i = 0; i < EXTRACT_LEVEL_OVERLAYS; i++)
        if (name == "level_" + std::to_string(kelto_level_id(i))) return true;
    return false;
}

// The rest of the line after prefix without its last character (the closing quote); a line of
// just the prefix gives "".
static bool take_quoted(const std::string &line, const char *prefix, std::string *out)
{
    const size_t n = strlen(prefix);
    if (line.compare(0, n, prefix) != 0) return false;
    *out = line.size() > n ? line.substr(n, line.size() - n - 1) : "";
    return true;
}

bool recomp_manifest_read(const std::string &path, RecompManifest *out)
{
    std::ifstream f(path);
    if (!f) return false;
    // Filled locally and copied to *out only after the last check, so a false return leaves the
    // caller's manifest unchanged.
    RecompManifest m;
    RecompOverlayEntry cur;
    bool in_overlay = false;
    // A block that says name = "" is a mistake, not a block without a name: dropping it would
    // leave its overlay out of the module and the game waiting for it at its first frame.
    bool named_empty = false;
    // Blocks count from 1, which lets 0 in empty_block mean that none was found.
    int block = 0, empty_block = 0;
    // Closes the current block and resets cur, so no magic or digest leaks into the next one.
    // Before the first header it stores nothing; a block with no name line is dropped, and only
    // the first empty-named block is remembered.
    auto flush = [&] {
        if (in_overlay && !cur.name.empty()) m.overlays.push_back(cur);
        if (in_overlay && named_empty && cur.name.empty() && !empty_block) empty_block = block;
        cur = RecompOverlayEntry();
        named_empty = false;
    };
    std::string line;
    while (std::getline(f, line)) {
        // Files with CRLF endings leave a carriage return here; it would break the header
        // comparison and be cut off in place of the closing quote.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line == "[[overlay]]") {
            flush();
            in_overlay = true;
            block++;
            continue;
        }
        // The same sha256 key has two owners: before the first overlay header it is the
        // executable's digest, afterwards the current block's.
        if (in_overlay) {
            if (take_quoted(line, "name = \"", &cur.name)) {
                named_empty = cur.name.empty();
                continue;
            }
            if (line.compare(0, 8, "magic = ") == 0) {
                cur.magic = (int32_t)atoi(line.c_str() + 8);
                continue;
            }
            take_quoted(line, "sha256 = \"", &cur.sha256);
        } else {
            take_quoted(line, "sha256 = \"", &m.main_sha256);
        }
    }
    // No header follows the last block, so it must be closed here.
    flush();
    if (empty_block) {
        tindrel_logf(TD_LOG_ERROR, "recomp-build", "%s: overlay block %d has an empty name",
                     path.c_str(), empty_block);
        return false;
    }
    if (m.overlays.empty()) return false;
    for (const auto &o : m.overlays) {
        if (!recomp_overlay_name_known(o.name)) {
            tindrel_logf(TD_LOG_ERROR, "recomp-build",
                         "%s: overlay name \"%s\" is not one the extraction writes", path.c_str(),
                         o.name.c_str());
            return false;
        }
    }
    *out = m;
    return true;
}

std::string recomp_sha256_file_hex(const std::string &path)
{
    FILE *fp = fopen(path.c_str(), "rb");
    if (!fp) return "";
    Sha256Ctx ctx;
    sha256_init(&ctx);
    static const size_t BLOCK = 65536;
    unsigned char *buf = (unsigned char *)malloc(BLOCK);
    size_t n;
    while (buf && (n = fread(buf, 1, BLOCK, fp)) > 0) sha256_update(&ctx, buf, n);
    free(buf);
    fclose(fp);
    uint8_t d[32];
    sha256_final(&ctx, d);
    char hex[65];
    sha256_hex(d, hex);
    return hex;
}

int recomp_retail_check(const RecompManifest &m, const std::string &inputs)
{
    int count = 0;
    // An absent digest skips the check. A file that cannot be opened hashes to "", which never
    // equals a non-empty digest, so it counts as differing.
    if (!m.main_sha256.empty() && recomp_sha256_file_hex(inputs + "/PSX.EXE") != m.main_sha256) {
        fprintf(stderr, "[first-boot] NOTE: PSX.EXE differs from the retail binary\n");
        count = 1;
    }
    for (const auto &o : m.overlays) {
        if (o.sha256.empty()) continue;
        if (recomp_sha256_file_hex(inputs + "/" + o.name + ".ovl") != o.sha256) {
            fprintf(stderr, "[first-boot] NOTE: %s differs from the retail binary\n", o.name.c_str());
            count++;
        }
    }
    if (count)
        fprintf(stderr,
                "[first-boot] WARNING: %d of %zu game binaries are modified (romhack?). "
                "Recompiling with retail metadata — best effort; report stub-miss warnings if the "
                "game misbehaves.\n",
                count, m.overlays.size() + 1);
    // Ranges from 0 to the overlay count plus 1, the extra one being PSX.EXE.
    return count;
}
