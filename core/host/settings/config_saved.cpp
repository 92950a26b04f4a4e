// core/host/settings/config_saved.cpp: the [saved] store of settings changed in the menus, and the
// managed block at the end of the save target that holds it. Everything above the marker line
// is the user's and is kept byte for byte; the file is rewritten through the safe writer, so a
// crash mid-save never loses it.
#include "core/host/settings/config.h"
#include "core/host/settings/config_internal.h"
#include "core/platform/fs.h"
#include "core/platform/safe_write.h"
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

enum { SAVED_MAX = 64, SAVED_KEY_MAX = 96, SAVED_VALUE_MAX = 512 };
static const char MARKER[] = "# >>> tindrel managed settings - written by the in-game menus <<<";
static const char NOTICE[] = "# Anything below this line is REGENERATED on save; edit above it.";

struct SavedEntry {
    char key[SAVED_KEY_MAX];
    char value[SAVED_VALUE_MAX];
    int verbatim; // value is TOML text kept from the file, written as it stands
};
// Main thread only: filled while the configuration resolves, then changed by the menus.
struct SavedStore {
    SavedEntry entries[SAVED_MAX];
    int count;
};
static SavedStore s_saved;

static SavedEntry *find_saved(const char *key)
{
    for (int i = 0; i < s_saved.count; i++)
        if (strcmp(s_saved.entries[i].key, key) == 0) return &s_saved.entries[i];
    return nullptr;
}

void config_saved_reset(void) { s_saved.count = 0; }

static void load_entry(const char *key, const char *value, int verbatim)
{
    if (strlen(key) >= SAVED_KEY_MAX || strlen(value) >= SAVED_VALUE_MAX) return;
    SavedEntry *e = find_saved(key);
    if (!e) {
        if (s_saved.count >= SAVED_MAX) return;
        e = &s_saved.entries[s_saved.count++];
        snprintf(e->key, sizeof e->key, "%s", key);
    }
    snprintf(e->value, sizeof e->value, "%s", value);
    e->verbatim = verbatim;
}

void config_saved_load(const char *key, const char *value) { load_entry(key, value, 0); }

void config_saved_keep(const char *key, const char *toml_text) { load_entry(key, toml_text, 1); }

// A whole-text integer; the empty text stands for 0.
static int int_text(const char *v, long long *out)
{
    if (!*v) {
        *out = 0;
        return 1;
    }
    char *end = nullptr;
    errno = 0;
    long long n = strtoll(v, &end, 10);
    if (end == v || *end || errno) return 0;
    *out = n;
    return 1;
}

// A whole-text finite real; the empty text stands for 0.
static int real_text(const char *v, double *out)
{
    if (!*v) {
        *out = 0;
        return 1;
    }
    char *end = nullptr;
    double d = strtod(v, &end);
    if (end == v || *end || !std::isfinite(d)) return 0;
    *out = d;
    return 1;
}

// TOML requires UTF-8; a value that is not would make the file unreadable.
static int valid_utf8(const char *s)
{
    const unsigned char *p = (const unsigned char *)s;
    while (*p) {
        int n = *p < 0x80 ? 0 : (*p & 0xE0) == 0xC0 ? 1 : (*p & 0xF0) == 0xE0 ? 2 : (*p & 0xF8) == 0xF0 ? 3 : -1;
        if (n < 0 || (n == 1 && *p < 0xC2)) return 0;
        p++;
        for (int i = 0; i < n; i++, p++)
            if ((*p & 0xC0) != 0x80) return 0;
    }
    return 1;
}

int config_saved_set(const char *key, const char *value)
{
    if (!key || !value) return -1;
    const int row = config_key_index(key);
    if (row < 0 || strlen(value) >= SAVED_VALUE_MAX || !valid_utf8(value)) return -1;
    // Numbers are written bare, so only real numbers may be stored for them.
    const int type = config_schema(nullptr)[row].type;
    long long n;
    double d;
    if (type == CONFIG_TYPE_INT && !int_text(value, &n)) return -1;
    if (type == CONFIG_TYPE_REAL && !real_text(value, &d)) return -1;
    if (SavedEntry *e = find_saved(key)) {
        snprintf(e->value, sizeof e->value, "%s", value);
        e->verbatim = 0;
        return 0;
    }
    if (s_saved.count >= SAVED_MAX) return -1;
    SavedEntry *e = &s_saved.entries[s_saved.count++];
    snprintf(e->key, sizeof e->key, "%s", key);
    snprintf(e->value, sizeof e->value, "%s", value);
    e->verbatim = 0;
    return 0;
}

// A TOML basic string that reads back as exactly v.
static void append_quoted(std::string &out, const char *v)
{
    out += '"';
    for (const unsigned char *p = (const unsigned char *)v; *p; p++) {
        switch (*p) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (*p < 0x20 || *p == 0x7F) {
                char esc[8];
                snprintf(esc, sizeof esc, "\\u%04X", *p);
                out += esc;
            } else {
                out += (char)*p;
            }
        }
    }
    out += '"';
}

// A key kept from the file: bare when TOML allows it, else quoted.
static void append_key(std::string &out, const char *key)
{
    static const char BARE[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
    if (*key && strspn(key, BARE) == strlen(key))
        out += key;
    else
        append_quoted(out, key);
}

// A whole number as such, anything else as the shortest "%g" text that reads back as d.
static void append_real(std::string &out, double d)
{
    char buf[40];
    if (d == std::floor(d) && std::fabs(d) < 1e15) {
        snprintf(buf, sizeof buf, "%.0f", d);
        out += buf;
        return;
    }
    for (int prec = 1; prec <= 17; prec++) {
        snprintf(buf, sizeof buf, "%.*g", prec, d);
        if (strtod(buf, nullptr) == d) break;
    }
    out += buf;
}

static void append_value(std::string &out, int type, const char *v)
{
    long long n;
    double d;
    switch (type) {
    case CONFIG_TYPE_BOOL:
        out += strcmp(v, "0") == 0 || strcmp(v, "off") == 0 ? "false" : "true";
        return;
    case CONFIG_TYPE_INT:
        if (int_text(v, &n)) {
            out += std::to_string(n);
            return;
        }
        break;
    case CONFIG_TYPE_REAL:
        if (real_text(v, &d)) {
            append_real(out, d);
            return;
        }
        break;
    default: break;
    }
    // Strings and enums, and a number a hand-edited [saved] table held as text: quoted, so
    // the file reads back with the same text.
    append_quoted(out, v);
}

// The user's part of the old file (before the marker), or "" when there is none. 0 or -1.
static int read_user_text(const char *path, std::string &out)
{
    out.clear();
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::status(path, ec);
    if (std::filesystem::exists(st) && !std::filesystem::is_regular_file(st)) return -1;
    FILE *f = fopen(path, "rb");
    // Only a missing file has no user text; one that cannot be read must never be replaced.
    if (!f) return errno == ENOENT ? 0 : -1;
    char buf[65536];
    size_t got;
    try {
        while ((got = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, got);
    } catch (const std::bad_alloc &) {
        fclose(f);
        return -1;
    }
    const int failed = ferror(f);
    fclose(f);
    if (failed) {
        fprintf(stderr, "tindrel: config: cannot read %s: %s\n", path, strerror(errno));
        return -1;
    }
    const size_t at = out.find(MARKER);
    if (at != std::string::npos) out.resize(at);
    if (!out.empty() && out.back() != '\n') out += '\n';
    return 0;
}

int config_save(void)
{
    const char *target = config_save_target();
    if (strcmp(target, "(none)") == 0) {
        fprintf(stderr, "tindrel: config: nowhere to save (no writable config path)\n");
        return -1;
    }
    std::string text;
    if (read_user_text(target, text) != 0) return -1;
    text += MARKER;
    text += '\n';
    text += NOTICE;
    text += '\n';
    if (s_saved.count > 0) {
        text += "[saved]\n";
        const ConfigKeyRow *schema = config_schema(nullptr);
        for (int i = 0; i < s_saved.count; i++) {
            const SavedEntry &e = s_saved.entries[i];
            if (e.verbatim) {
                append_key(text, e.key);
                text += " = ";
                text += e.value;
                text += '\n';
                continue;
            }
            const int row = config_key_index(e.key);
            if (row < 0) continue;
            text += e.key;
            text += " = ";
            append_value(text, schema[row].type, e.value);
            text += '\n';
        }
    }
    // The safe writer: the old file stays whole until the new one is on the disk. A failure
    // before the rename is a write's; the rename's own failure leaves the old file in place.
    PlatSafeFile sf;
    if (plat_safe_open(&sf, target) != 0) {
        fprintf(stderr, "tindrel: config: cannot write %s: %s\n", target, strerror(errno));
        return -1;
    }
    if (fwrite(text.data(), 1, text.size(), sf.f) != text.size() || fflush(sf.f) != 0) {
        const int e = errno;
        plat_safe_abort(&sf);
        fprintf(stderr, "tindrel: config: cannot write %s: %s\n", target, strerror(e));
        return -1;
    }
    if (plat_safe_commit(&sf) != 0) {
        fprintf(stderr, "tindrel: config: cannot replace %s: %s\n", target, strerror(errno));
        return -1;
    }
    fprintf(stderr, "tindrel: config: saved %d setting(s) to %s\n", s_saved.count, target);
    return 0;
}

int config_saved_clear(void)
{
    // The entries stay in memory, so a failed save can give the store back unchanged.
    const int before = s_saved.count;
    s_saved.count = 0;
    const int rc = config_save();
    if (rc != 0) s_saved.count = before;
    return rc;
}
