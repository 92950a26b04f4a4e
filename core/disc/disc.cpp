// core/disc/disc.cpp: disc image resolution, whole-file reads through ISOReader, the disc id
// from SYSTEM.CNF and whole host files.
#include "core/disc/disc.h"
#include "core/disc/iso_reader.h"
#include "core/host/base/log.h"
#include "core/platform/fs.h"
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

// Turns the text a user gives for a disc into one image file and answers questions about that
// image through an ISOReader. The path lookup comes first: file reads, the disc id and the image
// check all resolve the text, open a local reader on the result and then look up names on the
// disc. The id and the image check also share the SYSTEM.CNF reader and the BOOT line parser.
// Public functions check their arguments and turn exceptions into failure values, while the static
// functions behind them may throw. Host files take a separate route through the platform layer,
// without a reader.
static const char TAG_DISC[] = "disc";
static const char TAG_BOOT[] = "boot";
// SYSTEM_CNF_MAX leaves out the terminator, so text buffers are declared one byte larger. An id
// such as "KLTV-50613" takes 10 characters and a terminator, which fits in DISC_ID_MIN_OUT.
enum { DISC_PATH_MAX = 4096, SYSTEM_CNF_MAX = 4096, DISC_ID_MIN_OUT = 12 };

// The extension from the last dot of the file name, lower-cased; "" when there is none or the
// only dot starts the name.
static std::string lower_extension(const std::string &path)
{
    const size_t slash = path.find_last_of('/');
    const size_t name_at = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = path.find_last_of('.');
    // A dot before the name belongs to a folder: in "/a.b/game" the dot is at 2 and the name
    // starts at 5, so there is no extension.
    if (dot == std::string::npos || dot <= name_at) return "";
    std::string ext = path.substr(dot);
    for (char &c : ext)
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    return ext;
}

static bool is_regular_file(const std::string &path)
{
    // With an error_code the test returns false for a missing or unreachable path instead of
    // throwing.
    std::error_code ec;
    return fs::is_regular_file(path, ec); // follows symbolic links
}

// Candidate A: the first line with "FILE" and two double quotes names the image between the
// line's first two quotes (counted from the start of the line); BINARY is not required.
static bool cue_file_line_target(const std::string &cue_path, std::string &out)
{
    std::ifstream cue(cue_path);
    if (!cue.is_open()) return false;
    std::string line;
    while (std::getline(cue, line)) {
        if (line.find("FILE") == std::string::npos) continue;
        const size_t q1 = line.find('"');
        const size_t q2 = q1 == std::string::npos ? q1 : line.find('"', q1 + 1);
        // Also true when the line has no quote at all, since q2 then copies npos from q1. Such a
        // line is skipped and the search goes on to the next one.
        if (q2 == std::string::npos) continue;
        // For the line FILE "GAME.BIN" BINARY the quotes are at 5 and 14, so 8 characters are
        // taken from position 6.
        const fs::path name = line.substr(q1 + 1, q2 - q1 - 1);
        // A relative name is taken from the cue sheet's folder, not the working directory:
        // "GAME.BIN" in /g/x.cue gives /g/GAME.BIN. Whether that file exists is left to the
        // caller.
        out = name.is_absolute() ? name.string()
                                 : (fs::path(cue_path).parent_path() / name).string();
        return true;
    }
    return false;
}

// Candidate C: the one entry of the cue sheet's folder with a ".bin" extension. A bare file
// name has no folder part and so no candidate.
static bool cue_folder_only_bin(const std::string &cue_path, std::string &out)
{
    const size_t slash = cue_path.find_last_of('/');
    if (slash == std::string::npos) return false;
    // For a cue sheet directly under the root, the part before the slash would be empty, so the
    // root is named outright.
    const std::string folder = slash == 0 ? "/" : cue_path.substr(0, slash);
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    int found = 0;
    std::string match;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (lower_extension(name) != ".bin") continue;
        // Two matches leave no way to tell which one the cue sheet means, so the folder gives no
        // candidate.
        if (++found > 1) return false;
        match = (fs::path(folder) / name).string();
    }
    if (found != 1) return false;
    out = match;
    return true;
}

static void tried_append(std::string &tried, const std::string &name)
{
    if (!tried.empty()) tried += ", ";
    tried += name;
}

// Copies as much of src as fits and always terminates it: size 4 turns "abcdef" into "abc". size
// must be at least 1, or size - 1 wraps around.
static void copy_cut(char *dst, size_t size, const std::string &src)
{
    const size_t n = src.size() < size - 1 ? src.size() : size - 1;
    memcpy(dst, src.data(), n);
    dst[n] = 0;
}

static int resolve_image_path(const char *disc, char *path, size_t path_size, char *tried,
                              size_t tried_size)
{
    const std::string text = disc;
    const std::string ext = lower_extension(text);
    std::string list, chosen;
    bool found = false;
    if (ext == ".cue") {
        if (is_regular_file(text)) {
            std::string cand[3];
            bool have[3] = {false, false, false};
            have[0] = cue_file_line_target(text, cand[0]);
            // The extension test has already proved that a last dot exists, so the cut is well
            // defined: /g/x.cue becomes /g/x.bin.
            cand[1] = text.substr(0, text.find_last_of('.')) + ".bin";
            have[1] = true;
            have[2] = cue_folder_only_bin(text, cand[2]);
            // Order is priority, and the loop stops at the first regular file, so later candidates
            // do not reach the tried list. Two candidates can be the same path, which is then
            // listed twice when it is missing.
            for (int i = 0; i < 3 && !found; i++) {
                if (!have[i]) continue;
                tried_append(list, cand[i]);
                if (is_regular_file(cand[i])) {
                    chosen = cand[i];
                    found = true;
                }
            }
        } else {
            tried_append(list, text);
        }
    } else if (ext == ".bin" || ext == ".img" || ext == ".iso") {
        tried_append(list, text);
        if (is_regular_file(text)) {
            chosen = text;
            found = true;
        }
    } else {
        tried_append(list, text);
    }
    // Written before the failure return, because a caller needs the list most when nothing was
    // found.
    if (tried && tried_size) copy_cut(tried, tried_size, list);
    // The added 1 is the terminator, so a 4095-character path just fits a 4096-byte buffer. A
    // longer one fails rather than being cut, as a cut path would name a different file.
    if (!found || chosen.size() + 1 > path_size) return -1;
    memcpy(path, chosen.c_str(), chosen.size() + 1);
    return 0;
}

int disc_resolve_image_path(const char *disc, char *path, size_t path_size, char *tried,
                            size_t tried_size)
{
    // Done before the argument checks so that tried holds a valid string on every return.
    if (tried && tried_size) tried[0] = 0;
    if (!disc || !path || !path_size) return -1;
    try {
        return resolve_image_path(disc, path, path_size, tried, tried_size);
    } catch (const std::exception &) { // out of memory for a name
        return -1;
    }
}

static uint8_t *read_file(const char *disc, const char *path, size_t *out_size)
{
    char image[DISC_PATH_MAX], tried[DISC_PATH_MAX];
    if (disc_resolve_image_path(disc, image, sizeof image, tried, sizeof tried) != 0) {
        tindrel_logf(TD_LOG_ERROR, TAG_DISC, "no disc image at --disc %s (tried: %s)", disc,
                     tried[0] ? tried : "(nothing)");
        return nullptr;
    }
    ISOReader reader;
    if (!reader.Open(image)) {
        tindrel_logf(TD_LOG_ERROR, TAG_DISC, "ISOReader::Open failed for %s (--disc %s)", image,
                     disc);
        return nullptr;
    }
    IsoDirEntry e;
    if (!reader.FindFile(path, e)) {
        tindrel_logf(TD_LOG_ERROR, TAG_DISC, "file not found on disc: %s", path);
        return nullptr;
    }
    tindrel_logf(TD_LOG_INFO, TAG_DISC, "disc file %s @ LBA=%u size=%u", path, e.lba, e.size);
    // The size comes from the disc: the buffer holds only what the image can give, so a
    // crafted size cannot drive the allocation; a file reaching past the image reads short.
    const uint32_t readable = reader.ReadableBytes(e.lba, e.size);
    // malloc(0) may return null, which would look like a failed allocation, so an empty file asks
    // for one byte.
    uint8_t *buf = static_cast<uint8_t *>(malloc(readable ? readable : 1));
    if (!buf) return nullptr;
    const uint32_t got = reader.ReadFile(path, buf, readable);
    // Compared with the size in the directory entry, not with readable, so a file that runs past
    // the image's end fails as a whole instead of being returned short.
    if (got != e.size) {
        tindrel_logf(TD_LOG_ERROR, TAG_DISC, "ReadFile got %zu/%u bytes", (size_t)got, e.size);
        free(buf);
        return nullptr;
    }
    if (out_size) *out_size = e.size;
    return buf;
}

uint8_t *disc_read_file(const char *disc, const char *path, size_t *out_size)
{
    if (!disc || !path) return nullptr;
    try {
        return read_file(disc, path, out_size);
    } catch (const std::exception &) {
        return nullptr;
    }
}

uint8_t *disc_load_file(const char *disc, const char *path, size_t *out_size)
{
    return disc_read_file(disc, path, out_size);
}

static bool is_id_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// SYSTEM.CNF of the open disc as text; false when it is missing or out of bounds.
static bool read_system_cnf(ISOReader &reader, char text[SYSTEM_CNF_MAX + 1])
{
    IsoDirEntry e;
    // The upper limit also protects the terminator: a 4096-byte file puts it in text[4096], the
    // last byte of the buffer.
    if (!reader.FindFile("SYSTEM.CNF", e) || e.size < 1 || e.size > SYSTEM_CNF_MAX) return false;
    if (reader.ReadFile("SYSTEM.CNF", text, e.size) != e.size) return false;
    text[e.size] = 0;
    return true;
}

// The boot file's name on the disc from the BOOT line ("KLTV_506.13" for
// "BOOT = cdrom:\KLTV_506.13;1"), up to its version or the line's end. Empty when there is
// no BOOT line.
static std::string boot_line_name(const char *text)
{
    const char *boot = strstr(text, "BOOT");
    const char *eq = boot ? strchr(boot, '=') : nullptr;
    if (!eq) return "";
    const char *p = eq + 1;
    while (*p == ' ' || *p == '\t') p++;
    if (strncmp(p, "cdrom:", 6) == 0) p += 6;
    while (*p == '\\' || *p == '/') p++;
    // Only a semicolon, a line end or the end of the text stops the name, so folders within it and
    // trailing blanks are kept.
    std::string name;
    while (*p && *p != '\n' && *p != '\r' && *p != ';') name += *p++;
    return name;
}

// Builds the id in place in out. "KLTV_506.13" first becomes "KLTV-506-13", then loses its second
// dash and ends as "KLTV-50613". out_size must not be 0, since the copy loop subtracts 1 from it;
// the public wrapper ensures that.
static int read_boot_id(const char *disc, char *out, size_t out_size)
{
    char image[DISC_PATH_MAX];
    if (disc_resolve_image_path(disc, image, sizeof image, nullptr, 0) != 0) return -1;
    ISOReader reader;
    if (!reader.Open(image)) return -1;
    char text[SYSTEM_CNF_MAX + 1];
    if (!read_system_cnf(reader, text)) return -1;
    const std::string name = boot_line_name(text);
    size_t n = 0;
    for (const char c : name) {
        if (n >= out_size - 1) break;
        out[n++] = (c == '_' || c == '.') ? '-' : c;
    }
    out[n] = 0;
    char *first = strchr(out, '-');
    char *second = first ? strchr(first + 1, '-') : nullptr;
    // The regions overlap, hence memmove, and the extra byte carries the terminator along. Any
    // third dash stays.
    if (second) memmove(second, second + 1, strlen(second + 1) + 1);
    // The id names a [disc.SERIAL] table: anything beyond letters, digits and '-' (a quote, a
    // bracket) means no usable id rather than a table name built from disc bytes.
    for (const char *q = out; *q; q++) {
        if (!is_id_char(*q)) {
            out[0] = 0;
            return -1;
        }
    }
    return out[0] ? 0 : -1;
}

int disc_read_boot_id(const char *disc, char *out, size_t out_size)
{
    if (!out || out_size < DISC_ID_MIN_OUT || !disc) return -1;
    // From here on, every failure leaves out as an empty string.
    out[0] = 0;
    try {
        return read_boot_id(disc, out, out_size);
    } catch (const std::exception &) {
        out[0] = 0;
        return -1;
    }
}

// Each test relies on the one before it: the reader needs a resolved path, and SYSTEM.CNF needs an
// open reader. The first failure sets the reason and skips the rest.
static int check_image(const char *image, char *why, size_t why_size)
{
    char path[DISC_PATH_MAX];
    const char *reason = nullptr;
    // Declared out here because reason may point into it until the message is copied at the end.
    std::string missing;
    ISOReader reader;
    char text[SYSTEM_CNF_MAX + 1];
    if (disc_resolve_image_path(image, path, sizeof path, nullptr, 0) != 0) {
        reason = "no readable image file";
    } else if (!reader.Open(path)) {
        reason = "not an ISO 9660 disc image";
    } else if (!read_system_cnf(reader, text)) {
        reason = "no SYSTEM.CNF on the disc";
    } else {
        // Blanks between the name and the line's end would make the lookup on the disc miss, so
        // they are trimmed below.
        std::string name = boot_line_name(text);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
        IsoDirEntry e;
        if (name.empty()) {
            reason = "SYSTEM.CNF names no boot file";
        } else if (!reader.FindFile(name, e) || e.directory) {
            missing = "the boot file " + name + " is not on the disc";
            reason = missing.c_str();
        }
    }
    if (!reason) return 0;
    if (why && why_size) snprintf(why, why_size, "%s", reason);
    return -1;
}

int disc_check_image(const char *image, char *why, size_t why_size)
{
    if (why && why_size) why[0] = 0;
    if (!image) return -1;
    try {
        return check_image(image, why, why_size);
    } catch (const std::exception &) {
        // A fixed text, since building a message could run out of memory again.
        if (why && why_size) snprintf(why, why_size, "out of memory");
        return -1;
    }
}

int disc_image_sector_bytes(const char *image)
{
    if (!image) return 0;
    try {
        ISOReader reader;
        return reader.Open(image) ? (int)reader.SectorBytes() : 0;
    } catch (const std::exception &) {
        return 0;
    }
}

uint8_t *host_read_whole_file(const char *path, size_t *out_size)
{
    if (!path) return nullptr;
    size_t size = 0;
    PlatReadFail fail;
    uint8_t *buf = plat_read_whole_file(path, SIZE_MAX, &size, &fail);
    if (fail == PLAT_READ_OPEN) tindrel_logf(TD_LOG_ERROR, TAG_BOOT, "open failed: %s", path);
    else if (fail == PLAT_READ_SEEK || (buf && size == 0)) tindrel_logf(TD_LOG_ERROR, TAG_BOOT, "empty/unreadable: %s", path);
    else if (fail == PLAT_READ_SHORT) tindrel_logf(TD_LOG_ERROR, TAG_BOOT, "read failed: %s", path);
    // An empty file is treated as a failure, so a non-null result holds at least one byte. This
    // differs from the disc reads, which accept a size of 0.
    if (buf && size == 0) {
        free(buf);
        buf = nullptr;
    }
    if (buf && out_size) *out_size = size;
    return buf;
}
