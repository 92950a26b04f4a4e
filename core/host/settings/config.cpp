// core/host/settings/config.cpp: the layered configuration over toml++. Files are read whole, their
// tables collected into prioritised entries, and each winner is exported to the environment or
// spliced in front of the typed arguments for the option loop to parse.
#include "core/host/settings/config.h"
#include "core/host/base/env_switches.h"
#include "core/host/settings/config_internal.h"
#include "core/host/settings/keymap.h"
#include "core/host/base/log.h"
#include "core/host/base/paths.h"
#include "core/platform/fs.h"
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <toml++/toml.h>
#include <vector>

// The first three bound fixed arrays in ConfigState. Past them an entry, a report result or a
// spliced word is dropped rather than the array grown, so raise them together with any large
// growth of the schema.
enum {
    CFG_MAX_ENTRIES = 512,
    CFG_MAX_RESULTS = 128,
    CFG_MAX_SPLICED = 256,
    // A [disc.<name>] table is compared with the image's sha only from this many characters on, so
    // that a short name does not match by chance.
    CFG_SHA_PREFIX_MIN = 8,
    CFG_KEY_TEXT_MAX = 95,     // characters of one binding text handed to the key map
};
namespace fs = std::filesystem;

// 16 MiB, or 16777216 bytes. load_file tests it before it allocates, since a file is held whole in
// memory while it is parsed.
static const long CFG_FILE_MAX_BYTES = 16L << 20;

// The kind decides how a winner is delivered: KIND_ENV is exported under its own name, while a
// flag or bare key goes by its schema row, or by its name when it has no row.
enum { KIND_BARE = 0, KIND_ENV = 1, KIND_FLAG = 2 };
// A file entry's priority is layer x 1000 + file index x 10, plus 1 for [env] or 2 for [args]. The
// second file's [args] in the game layer gives 2000 + 10 + 2 = 2012. The layer outweighs the file:
// a game key of the first file (2000) beats a global flag of the second (1012).
enum { LAYER_GLOBAL = 1, LAYER_GAME = 2, LAYER_SERIAL = 3, LAYER_SHA = 4, LAYER_SAVED = 5 };
// These stand above the highest priority a file can give, 5010 for [saved] in the second file, so
// the environment beats the files, the sidecar beats the environment, and typed words beat both.
static const int PRIO_ENV = 6001, PRIO_SIDECAR = 7002, PRIO_TYPED = 8002;

// One word put into the new argv. The text is a strdup copy owned by s_cfg; argv points straight
// at it, so it must live until config_reset.
struct SplicedText {
    char *text;
    char origin[CFG_ORIGIN_MAX];
};

// Process-wide, written only by the main thread during start-up (zero = nothing resolved).
struct ConfigState {
    // With --config only slot 0 is used. Otherwise slot 0 is the file beside the executable and
    // slot 1 the one in the user's directory. An empty path means the slot is passed over.
    char paths[2][CFG_PATH_MAX];
    // Owned; allocated by load_file and deleted by config_reset. A slot stays null when its file
    // was absent.
    toml::table *roots[2];
    int read[2];
    int file_count;
    int no_config;
    int report;
    // Which of the two paths receives settings saved from the menus. Its [saved] table is the one
    // loaded back into the saved store.
    int save_index;
    char save_target[CFG_PATH_MAX];
    char game_id[64];
    char disc_path[CFG_PATH_MAX];
    char serial[64];
    char sha[80];
    ConfigDiscIdentityFn identity;
    // Kept in arrival order, losers included: the order decides how flags are spliced, and the
    // losers are what fill_result lists as shadowed.
    ConfigEntry entries[CFG_MAX_ENTRIES];
    int entry_count;
    int entries_full_noted;
    ConfigKeyResult results[CFG_MAX_RESULTS];
    int result_count;
    SplicedText spliced[CFG_MAX_SPLICED];
    int spliced_count;
    int spliced_full_noted;
    char **new_argv;
};
static ConfigState s_cfg;

// There is no range check here, so callers must rule out a negative index from the config_*_index
// lookups first.
static const ConfigKeyRow &schema_row(int row) { return config_schema(nullptr)[row]; }

// ---- small helpers ----

static void copy_text(char *dst, size_t size, const char *src)
{
    // A null source becomes an empty text, and an overlong one is cut but still terminated.
    snprintf(dst, size, "%s", src ? src : "");
}

static void cfg_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void cfg_error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fputs("tindrel: config: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
}

// Returns null once the array is full, with the message printed a single time, so a caller that
// goes on to set flags on the entry must test the result. Names, values and origins are copied, so
// the caller's buffers may go away.
static ConfigEntry *add_entry(int key, int priority, int kind, const char *name, const char *value,
                              const char *origin)
{
    if (s_cfg.entry_count >= CFG_MAX_ENTRIES) {
        if (!s_cfg.entries_full_noted)
            fprintf(stderr, "tindrel: config: too many entries (max %d)\n", CFG_MAX_ENTRIES);
        s_cfg.entries_full_noted = 1;
        return nullptr;
    }
    ConfigEntry *e = &s_cfg.entries[s_cfg.entry_count++];
    memset(e, 0, sizeof *e);
    e->key = key;
    e->priority = priority;
    e->kind = (uint8_t)kind;
    // Assume a value by default; apply_args_table clears this for a boolean on a flag the schema
    // does not know.
    e->with_value = 1;
    copy_text(e->name, sizeof e->name, name);
    copy_text(e->value, sizeof e->value, value);
    copy_text(e->origin, sizeof e->origin, origin);
    return e;
}

// The keys of a table in the order they stand in the file (toml++ keeps tables sorted).
typedef std::vector<std::pair<const toml::key *, const toml::node *>> OrderedKeys;
// The result holds pointers into the table, so the table must outlive it and must not be changed
// meanwhile.
static OrderedKeys ordered_keys(const toml::table &t)
{
    OrderedKeys keys;
    for (auto &&[k, v] : t) keys.emplace_back(&k, &v);
    std::stable_sort(keys.begin(), keys.end(), [](const auto &a, const auto &b) {
        const auto &sa = a.first->source().begin, &sb = b.first->source().begin;
        // The column settles keys on one line, as in an inline table: { b = 1, a = 2 } comes out
        // as b, then a.
        return sa.line != sb.line ? sa.line < sb.line : sa.column < sb.column;
    });
    return keys;
}

// The value of a scalar as text: a bool is "1"/"0" (and *is_bool set), a string stays, an
// integer "%lld", a float "%g". -1 for any other kind, or a text too long to keep whole.
static int config_value_text(const toml::node &n, char *out, size_t size, int *is_bool)
{
    if (is_bool) *is_bool = 0;
    int len = -1;
    if (auto b = n.as_boolean()) {
        if (is_bool) *is_bool = 1;
        len = snprintf(out, size, "%s", b->get() ? "1" : "0");
    } else if (auto s = n.as_string()) {
        // The copies below stop at the first NUL, so a string holding one would arrive shortened
        // without notice.
        if (s->get().find('\0') != std::string::npos) return -1;
        len = snprintf(out, size, "%s", s->get().c_str());
    } else if (auto i = n.as_integer()) {
        len = snprintf(out, size, "%lld", (long long)i->get());
    } else if (auto f = n.as_floating_point()) {
        // "%g" keeps six significant digits: 0.1234567 becomes 0.123457, and 3.0 becomes 3.
        len = snprintf(out, size, "%g", f->get());
    }
    // A value cut to the buffer would reach the program as a different value.
    return len >= 0 && (size_t)len < size ? 0 : -1;
}

// A node as TOML text, to be written back as it was read.
static std::string toml_text(const toml::node &n)
{
    std::ostringstream os;
    n.visit([&](const auto &v) { os << toml::toml_formatter{v, toml::format_flags::none}; });
    return os.str();
}

// Null for a null table, a missing name or a node that is no table, so lookups can be chained, as
// in sub_table(sub_table(root, "game"), id).
static const toml::table *sub_table(const toml::table *t, const char *name)
{
    if (!t) return nullptr;
    const toml::node *n = t->get(name);
    return n ? n->as_table() : nullptr;
}

// The list ends with a null pointer. The match is whole and case-sensitive, and a null list
// matches nothing.
static int in_choices(const char *const *choices, const char *v)
{
    for (; choices && *choices; choices++)
        if (strcmp(*choices, v) == 0) return 1;
    return 0;
}

static void join_choices(const char *const *choices, char *out, size_t size)
{
    out[0] = 0;
    size_t n = 0;
    for (; choices && *choices && n + 1 < size; choices++) {
        // snprintf returns the length it wanted, not what it wrote, so n can pass size. That ends
        // the loop, and a long list is simply cut in the message. The choices "off" and "fps" give
        // "off|fps".
        int w = snprintf(out + n, size - n, "%s%s", n ? "|" : "", *choices);
        if (w < 0) break;
        n += (size_t)w;
    }
    if (n >= size) out[size - 1] = 0;
}

static int is_bool_text(const char *v)
{
    // A quoted "true" is not accepted. An unquoted TOML true has already become "1" by the time
    // this is asked.
    return strcmp(v, "0") == 0 || strcmp(v, "1") == 0 || strcmp(v, "on") == 0 ||
           strcmp(v, "off") == 0;
}

// ---- collecting tables ----

// One table being collected: its label (origin), how messages name it, its base priority.
struct TableScope {
    const char *label;
    const char *where;
    // The base for bare keys; the [env] and [args] tables add 1 and 2 to it, which ranks them
    // inside one table whatever their order in the file.
    int priority;
    // Set for a file's top level, where "portable" may stand and where unknown table names are
    // worth a warning.
    int global;
    // The menus' [saved] table: a row this build cannot use is skipped and named here.
    std::vector<std::string> *skipped;
};

// A row refused: in the menus' [saved] table (another version may have written it) the line
// says it is skipped and 0 lets the table go on; anywhere else -1 fails the resolution.
static int refuse_row(const TableScope &sc, const std::string &key, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
static int refuse_row(const TableScope &sc, const std::string &key, const char *fmt, ...)
{
    char msg[CFG_PATH_MAX + 1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    // The message is formatted into a buffer first so that the suffix can follow it on the same
    // line.
    cfg_error("%s%s", msg, sc.skipped ? "; skipped" : "");
    if (!sc.skipped) return -1;
    // The name is remembered so that collect_disc_layers can hand the row on as TOML text instead
    // of losing it.
    sc.skipped->push_back(key);
    return 0;
}

// A whole-text number: an integer for an int key, a finite real for a real one.
static int number_text(const char *v, int integer)
{
    char *end = nullptr;
    // strtoll and strtod set errno on a range error but do not clear it on success, so a stale
    // ERANGE would refuse a good number.
    errno = 0;
    if (integer) strtoll(v, &end, 10);
    else if (!std::isfinite(strtod(v, &end))) return 0;
    // The three tests refuse an empty text, trailing characters and a value out of range. For an
    // integer key "12" passes, while "12x" and "1.5" stop before the end and fail.
    return end != v && !*end && errno != ERANGE;
}

// The tables a file's top level may hold; any other is warned of and skipped, since a file may
// hold a later version's tables.
static const char *const TOP_TABLES[] = {"env", "args", "keys", "game", "disc", "saved"};

// The known top-level table most like name, by the rule the key suggestion follows; or null.
static const char *suggest_table(const std::string &name)
{
    const char *best = nullptr;
    size_t best_score = 0;
    // The score counts equal characters at equal positions and must reach half the candidate's
    // length. "agrs" against "args" matches at the first and last place: score 2, and 2 x 2 >= 4,
    // so "args" is offered. On a tie the earlier table stays.
    for (const char *t : TOP_TABLES) {
        const size_t tlen = strlen(t), n = name.size() < tlen ? name.size() : tlen;
        size_t score = 0;
        for (size_t i = 0; i < n; i++) score += name[i] == t[i];
        if (score > best_score && 2 * score >= tlen) {
            best = t;
            best_score = score;
        }
    }
    return best;
}

static int known_top_table(const std::string &name)
{
    for (const char *t : TOP_TABLES)
        if (name == t) return 1;
    return 0;
}

// Each key is looked up in the schema, turned into text and checked against its row's type before
// it becomes an entry. Every refusal goes through refuse_row, whose 0 moves on to the next key and
// whose -1 ends the whole resolution.
static int apply_bare_keys(const toml::table &t, const TableScope &sc)
{
    for (auto &[k, node] : ordered_keys(t)) {
        std::string key(k->str());
        // Not a setting but a choice of save location; config_resolve reads it itself before any
        // table is applied.
        if (sc.global && key == "portable") continue;
        // Known sub-tables are passed over in silence because config_apply_table and
        // collect_disc_layers fetch them by name. Below the top level no table name is checked
        // here.
        if (node->is_table()) {
            if (sc.global && !known_top_table(key)) {
                const char *s = suggest_table(key);
                cfg_error("%s: unknown table '[%s]'%s%s%s; skipped", sc.where, key.c_str(),
                          s ? " (did you mean '[" : "", s ? s : "", s ? "]'?)" : "");
            }
            continue;
        }
        if (node->is_array()) {
            if (refuse_row(sc, key, "%s: '%s' must be a scalar (arrays are not config values)",
                           sc.where, key.c_str()) != 0)
                return -1;
            continue;
        }
        char value[CFG_VALUE_MAX];
        int is_bool = 0;
        int row;
        // The old boolean is translated to the new key's words: true becomes "fps", and anything
        // else, an unusable value included, becomes "off". The entry is filed under perf_stats, so
        // it competes with the new name by priority.
        if (key == "show_fps") {
            cfg_error("%s: '%s' has been renamed to '%s'; using it", sc.where, key.c_str(),
                      "perf_stats");
            if (config_value_text(*node, value, sizeof value, &is_bool) != 0) value[0] = 0;
            const int on = strcmp(value, "1") == 0 || strcmp(value, "on") == 0 ||
                           strcmp(value, "true") == 0;
            copy_text(value, sizeof value, on ? "fps" : "off");
            row = config_key_index("perf_stats");
            add_entry(row, sc.priority, KIND_BARE, schema_row(row).key, value, sc.label);
            continue;
        }
        row = config_key_index(key.c_str());
        if (row < 0) {
            const char *s = config_suggest_key(key.c_str());
            if (refuse_row(sc, key, "%s: unknown key '%s'%s%s%s", sc.where, key.c_str(),
                           s ? " (did you mean '" : "", s ? s : "", s ? "'?)" : "") != 0)
                return -1;
            continue;
        }
        if (config_value_text(*node, value, sizeof value, &is_bool) != 0) {
            if (refuse_row(sc, key, "%s: '%s' has a value this config cannot use", sc.where,
                           key.c_str()) != 0)
                return -1;
            continue;
        }
        const ConfigKeyRow &r = schema_row(row);
        // A boolean would reach a number's option as 1 or 0, a value nobody wrote.
        if ((r.type == CONFIG_TYPE_INT || r.type == CONFIG_TYPE_REAL) && is_bool) {
            if (refuse_row(sc, key, "%s: '%s' expects a number, got: %s", sc.where, key.c_str(),
                           strcmp(value, "1") == 0 ? "true" : "false") != 0)
                return -1;
            continue;
        }
        // Elsewhere the option refuses a text that is no number, which would end the start.
        if (sc.skipped && (r.type == CONFIG_TYPE_INT || r.type == CONFIG_TYPE_REAL) &&
            !number_text(value, r.type == CONFIG_TYPE_INT)) {
            // The result can be ignored, since refuse_row returns 0 whenever sc.skipped is set,
            // and this branch requires that.
            refuse_row(sc, key, "%s: '%s' expects a number, got: %s", sc.where, key.c_str(), value);
            continue;
        }
        // An integer 1 or 0 passes as well, because only its text is tested; 2 is refused.
        if (r.type == CONFIG_TYPE_BOOL && !is_bool && !is_bool_text(value)) {
            if (refuse_row(sc, key, "%s: '%s' expects true/false, got: %s", sc.where, key.c_str(),
                           value) != 0)
                return -1;
            continue;
        }
        // A boolean reaches its option (or variable) as 1 or 0: the options read their value as
        // a number, where "on" would read as 0.
        if (r.type == CONFIG_TYPE_BOOL)
            copy_text(value, sizeof value,
                      strcmp(value, "1") == 0 || strcmp(value, "on") == 0 || strcmp(value, "true") == 0
                          ? "1"
                          : "0");
        // A row without a list of choices accepts any text. The size of joined limits only the
        // message, not the check.
        if (r.type == CONFIG_TYPE_ENUM && r.choices && !in_choices(r.choices, value)) {
            char joined[128];
            join_choices(r.choices, joined, sizeof joined);
            if (refuse_row(sc, key, "%s: '%s' expects %s, got: %s", sc.where, key.c_str(), joined,
                           value) != 0)
                return -1;
            continue;
        }
        add_entry(row, sc.priority, KIND_BARE, key.c_str(), value, sc.label);
    }
    return 0;
}

// Unlike bare keys, a variable needs no schema row: config_env_index may give a negative key, and
// the entry then competes by name. A bad row fails the resolution at once.
static int apply_env_table(const toml::table &t, const TableScope &sc)
{
    char origin[CFG_ORIGIN_MAX];
    snprintf(origin, sizeof origin, "%s.env", sc.label);
    for (auto &[k, node] : ordered_keys(t)) {
        std::string name(k->str());
        if (!node->is_value()) {
            cfg_error("%s: [env] '%s' must be a scalar", sc.where, name.c_str());
            return -1;
        }
        char value[CFG_VALUE_MAX];
        // setenv refuses a name that is empty or holds '='. A name too long is refused as well,
        // because the entry's copy would be cut into the name of another variable.
        if (config_value_text(*node, value, sizeof value, nullptr) != 0 || name.size() >= CFG_NAME_MAX ||
            name.find('=') != std::string::npos || name.empty()) {
            cfg_error("%s: [env] '%s' has a value this config cannot use", sc.where, name.c_str());
            return -1;
        }
        if (name.compare(0, 8, "TINDREL_") != 0)
            cfg_error("%s: [env] '%s' is not an TINDREL_* variable (applied anyway)", sc.where,
                      name.c_str());
        // One above the table's base, so [env] beats a bare key for the same row in the same table
        // but loses to [args].
        add_entry(config_env_index(name.c_str()), sc.priority + 1, KIND_ENV, name.c_str(), value, origin);
    }
    return 0;
}

// A flag the schema knows becomes an entry for its row; an unknown one is kept by name and passed
// through as written. Both stand two above the table's base, the highest rank within one table.
static int apply_args_table(const toml::table &t, const TableScope &sc)
{
    char origin[CFG_ORIGIN_MAX];
    snprintf(origin, sizeof origin, "%s.args", sc.label);
    for (auto &[k, node] : ordered_keys(t)) {
        std::string flag(k->str());
        if (!node->is_value()) {
            cfg_error("%s: [args] '%s' must be a scalar", sc.where, flag.c_str());
            return -1;
        }
        if (flag.compare(0, 2, "--") != 0) {
            cfg_error("%s: [args] key '%s' is not a flag (write it exactly as on the command line, "
                      "e.g. \"--lod\")",
                      sc.where, flag.c_str());
            return -1;
        }
        char value[CFG_VALUE_MAX];
        int is_bool = 0;
        if (config_value_text(*node, value, sizeof value, &is_bool) != 0 || flag.size() >= CFG_NAME_MAX) {
            cfg_error("%s: [args] '%s' has a value this config cannot use", sc.where, flag.c_str());
            return -1;
        }
        const int row = config_flag_index(flag.c_str());
        ConfigEntry *e = nullptr;
        if (row < 0) {
            // For a flag without a row, true means the bare switch and false means leave it out.
            // "--x" = true is spliced as one word, "--x" = 3 as two, and "--x" = false as none,
            // though its entry still beats a lower layer that turns the switch on.
            e = add_entry(-1, sc.priority + 2, KIND_FLAG, flag.c_str(), is_bool ? "" : value, origin);
            if (e && is_bool) {
                e->with_value = 0;
                if (value[0] == '1') e->is_switch = 1;
                else e->off = 1;
            }
            continue;
        }
        const ConfigKeyRow &r = schema_row(row);
        // An alias flag stands for a fixed value of its row, so alias_value is stored instead of
        // what was written. Only a boolean false counts as turning it off; the number 0 does not,
        // because is_bool is then unset.
        if (r.alias_flag && flag == r.alias_flag) {
            const int off = is_bool && value[0] == '0';
            e = add_entry(row, sc.priority + 2, KIND_FLAG, flag.c_str(), r.alias_value, origin);
            if (e && off) e->off = 1;
            continue;
        }
        // Only enums are checked here. Other types go on as text, and a boolean for a known row
        // arrives as "1" or "0".
        if (r.type == CONFIG_TYPE_ENUM && r.choices && !in_choices(r.choices, value)) {
            char joined[128];
            join_choices(r.choices, joined, sizeof joined);
            cfg_error("%s: [args] '%s' expects %s, got: %s", sc.where, flag.c_str(), joined, value);
            return -1;
        }
        add_entry(row, sc.priority + 2, KIND_FLAG, flag.c_str(), value, origin);
    }
    return 0;
}

// [keys]: the pad and host namespaces, then [keys.mod.<id>], handed to the key map at the
// table's priority (layer x 1000 + file index x 10). 0, or -1 (printed or logged).
static int config_apply_keys_table(const toml::table *keys, const TableScope &sc)
{
    // Every refusal in this function returns -1, even for the [saved] table; the skipped list
    // serves bare keys only.
    if (!keys) return 0;
    static const char *const NAMESPACES[] = {"pad", "pad2", "pad3", "pad4", "host"};
    for (const char *ns : NAMESPACES) {
        const toml::table *t = sub_table(keys, ns);
        if (!t) continue;
        for (auto &[k, node] : ordered_keys(*t)) {
            const std::string action(k->str());
            char texts[KEYMAP_MAX_TEXTS][CFG_KEY_TEXT_MAX + 1];
            const char *ptrs[KEYMAP_MAX_TEXTS];
            int n = 0;
            if (const toml::array *arr = node->as_array()) {
                for (const toml::node &el : *arr) {
                    if (!el.is_string()) {
                        cfg_error("%s: [keys.%s] '%s' array must hold strings", sc.where, ns,
                                  action.c_str());
                        return -1;
                    }
                    // Texts past the limit are dropped, but the loop goes on so that a later
                    // element that is no string is still refused.
                    if (n == KEYMAP_MAX_TEXTS) continue;
                    snprintf(texts[n], sizeof texts[n], "%.*s", CFG_KEY_TEXT_MAX,
                             el.as_string()->get().c_str());
                    ptrs[n] = texts[n];
                    n++;
                }
            } else if (node->is_string()) { // a number or a boolean names no key
                char value[CFG_VALUE_MAX];
                if (config_value_text(*node, value, sizeof value, nullptr) != 0) {
                    cfg_error("%s: [keys.%s] '%s' has a value this config cannot use", sc.where, ns,
                              action.c_str());
                    return -1;
                }
                snprintf(texts[0], sizeof texts[0], "%.*s", CFG_KEY_TEXT_MAX, value);
                ptrs[0] = texts[0];
                n = 1;
            } else {
                cfg_error("%s: [keys.%s] '%s' must be a string or an array of strings", sc.where, ns,
                          action.c_str());
                return -1;
            }
            // The pointers lead into buffers of this loop pass, so nothing may hold on to them
            // after the call. An empty array passes n = 0, and ptrs then has no valid element.
            if (keymap_apply_config(ns, action.c_str(), ptrs, n, sc.priority, sc.label, sc.where) != 0)
                return -1;
        }
    }
    if (const toml::node *mod = keys->get("mod")) {
        const toml::table *mods = mod->as_table();
        if (!mods) {
            cfg_error("%s: [keys.mod] '%s' must be a table of binding names", sc.where, "mod");
            return -1;
        }
        for (auto &[id, table] : ordered_keys(*mods)) {
            const std::string mod_id(id->str());
            const toml::table *bindings = table->as_table();
            if (!bindings) {
                cfg_error("%s: [keys.mod] '%s' must be a table of binding names", sc.where,
                          mod_id.c_str());
                return -1;
            }
            for (auto &[k, node] : ordered_keys(*bindings)) {
                const std::string action(k->str());
                char value[CFG_KEY_TEXT_MAX + 1];
                char full[CFG_VALUE_MAX];
                // The text is read whole into the larger buffer first and cut to the binding limit
                // afterwards. Reading straight into value would refuse a long text instead of
                // shortening it.
                if (!node->is_string() || config_value_text(*node, full, sizeof full, nullptr) != 0) {
                    cfg_error("%s: [keys.mod.%s] '%s' must be a string", sc.where, mod_id.c_str(),
                              action.c_str());
                    return -1;
                }
                snprintf(value, sizeof value, "%.*s", CFG_KEY_TEXT_MAX, full);
                const char *text = value;
                if (keymap_apply_mod_override(mod_id.c_str(), action.c_str(), &text, 1, sc.priority,
                                              sc.where) != 0)
                    return -1;
            }
        }
    }
    // This last pass catches what the lookups above skip silently: a misspelt namespace, or a
    // known one that is not a table, such as pad = 1. By then the valid namespaces have already
    // been handed to the key map.
    for (auto &[k, node] : ordered_keys(*keys)) {
        const std::string name(k->str());
        int known = name == "mod";
        for (const char *ns : NAMESPACES) known |= name == ns && node->is_table();
        if (!known) {
            cfg_error("%s: unknown [keys.%s] — expected pad, pad2, pad3, pad4, host or mod.<id>",
                      sc.where, name.c_str());
            return -1;
        }
    }
    return 0;
}

// Bare keys, [env], [args] and [keys] of one table.
static int config_apply_table(const toml::table *t, const TableScope &sc)
{
    // An absent table, such as a missing [game.<id>], is normal and adds nothing.
    if (!t) return 0;
    // Precedence comes from the priorities, not from this order. The order does decide which flags
    // come first among those spliced.
    if (apply_bare_keys(*t, sc) != 0) return -1;
    if (const toml::table *env = sub_table(t, "env"))
        if (apply_env_table(*env, sc) != 0) return -1;
    if (const toml::table *args = sub_table(t, "args"))
        if (apply_args_table(*args, sc) != 0) return -1;
    return config_apply_keys_table(sub_table(t, "keys"), sc);
}

// ---- files ----

// Reads and parses path into *out. 1 parsed, 0 absent, -1 refused (printed).
static int load_file(const char *path, toml::table **out)
{
    // A FIFO or a device would hold the start waiting (or reading) forever.
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    // fs::status follows symbolic links, so a link to a regular file passes. When the status
    // cannot be read, exists() is false and the decision is left to fopen.
    if (fs::exists(st) && !fs::is_regular_file(st)) {
        cfg_error("%s: not a regular file", path);
        return -1;
    }
    FILE *f = fopen(path, "rb");
    if (!f) return 0;
    // Stays -1 if the seek fails, and ftell returns -1 on failure too, so one test below covers
    // both along with the cap.
    long size = -1;
    if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
    if (size < 0 || size > CFG_FILE_MAX_BYTES) {
        fclose(f);
        cfg_error("%s: cannot read (size %ld; cap %ld)", path, size, CFG_FILE_MAX_BYTES);
        return -1;
    }
    std::string text((size_t)size, '\0');
    rewind(f);
    // An empty file skips the read and parses to an empty table, which counts as read.
    size_t got = size ? fread(text.data(), 1, (size_t)size, f) : 0;
    fclose(f);
    if (got != (size_t)size) {
        cfg_error("%s: short read", path);
        return -1;
    }
    try {
        *out = new toml::table(toml::parse(text, std::string_view(path)));
    } catch (const toml::parse_error &err) {
        char msg[256];
        // The description is a string_view with no promised terminator, hence the explicit length.
        snprintf(msg, sizeof msg, "%.*s (line %u, column %u)", (int)err.description().size(),
                 err.description().data(), (unsigned)err.source().begin.line,
                 (unsigned)err.source().begin.column);
        cfg_error("%s: %s", path, msg);
        return -1;
    } catch (const std::bad_alloc &) {
        cfg_error("%s: out of memory", path);
        return -1;
    }
    return 1;
}

// ---- resolution ----

int config_entry_shadowed(const ConfigEntry *e)
{
    // Compares against every entry, whatever its kind, so one schema row has one contest among
    // variables, flags and bare keys. Entries without a row compete only with the same kind and
    // the same name.
    for (int i = 0; i < s_cfg.entry_count; i++) {
        const ConfigEntry *f = &s_cfg.entries[i];
        // Only a strictly higher priority shadows. A flag typed twice gives two entries at 8002,
        // and both count as winners.
        if (f == e || f->priority <= e->priority) continue;
        if (e->key >= 0 && f->key == e->key) return 1;
        if (e->key < 0 && f->key < 0 && f->kind == e->kind && strcmp(f->name, e->name) == 0) return 1;
    }
    return 0;
}

// Null when no entry named the row. The results sit in a fixed array, so the pointer stays good
// until config_reset.
static ConfigKeyResult *result_for(int key)
{
    for (int i = 0; i < s_cfg.result_count; i++)
        if (s_cfg.results[i].key == key) return &s_cfg.results[i];
    return nullptr;
}

static void splice(const char *text, const char *origin)
{
    if (s_cfg.spliced_count >= CFG_MAX_SPLICED) {
        if (!s_cfg.spliced_full_noted)
            fprintf(stderr, "tindrel: config: too many flags to splice (max %d)\n", CFG_MAX_SPLICED);
        s_cfg.spliced_full_noted = 1;
        return;
    }
    char *copy = strdup(text);
    if (!copy) return;
    SplicedText *s = &s_cfg.spliced[s_cfg.spliced_count++];
    s->text = copy;
    copy_text(s->origin, sizeof s->origin, origin);
}

static void export_env(const char *name, const char *value)
{
    // A variable already set is left alone. This matters most for names without a schema row:
    // config_resolve collects no environment entry for those, so only this test lets the user's
    // value win over a file's.
    if (!getenv(name)) setenv(name, value, 0);
    env_switches_reread();
}

static void fill_result(const ConfigEntry *w)
{
    ConfigKeyResult *r = result_for(w->key);
    // Needs the slot made by the first pass of apply_winners; without one the result is not
    // recorded.
    if (!r) return;
    copy_text(r->value, sizeof r->value, w->value);
    copy_text(r->origin, sizeof r->origin, w->origin);
    // Integer form of "at or above CONFIG_PINNED_PRIORITY". pinned_by then names what holds the
    // value: a variable with a leading "$", or the flag as it was written.
    r->pinned = w->priority > CONFIG_PINNED_PRIORITY - 1;
    if (r->pinned) {
        if (w->kind == KIND_ENV) snprintf(r->pinned_by, sizeof r->pinned_by, "$%s", w->name);
        else copy_text(r->pinned_by, sizeof r->pinned_by, w->name);
    } else {
        r->pinned_by[0] = 0;
    }
    // Start afresh, because two winners of equal priority fill the same slot one after the other.
    // With a flag typed twice, the later word's value remains.
    r->shadowed_count = 0;
    r->shadowed[0] = 0;
    for (int i = 0; i < s_cfg.entry_count; i++) {
        const ConfigEntry *e = &s_cfg.entries[i];
        if (e->key != w->key || e->priority >= w->priority) continue;
        r->shadowed_count++;
        const size_t len = strlen(r->shadowed);
        // Another item is added only while 32 bytes or more are left. The count has already gone
        // up, so it can exceed the number of items listed. The text reads like "global(1),
        // game.x(0)".
        if (len + 32 >= sizeof r->shadowed) continue;
        std::string item = std::string(len ? ", " : "") + e->origin + "(" + e->value + ")";
        copy_text(r->shadowed + len, sizeof r->shadowed - len, item.c_str());
    }
}

// Flags of one group replace each other, so a flag loses to a different one of its group with a
// higher priority. The same name is left to config_entry_shadowed, a flag turned off beats nobody
// here, and a negative group means the flag has no rivals.
static int group_beaten(const ConfigEntry *e)
{
    const int g = config_flag_group(e->name);
    if (g < 0) return 0;
    for (int i = 0; i < s_cfg.entry_count; i++) {
        const ConfigEntry *f = &s_cfg.entries[i];
        if (f->kind == KIND_FLAG && !f->off && f->priority > e->priority &&
            strcmp(f->name, e->name) != 0 && config_flag_group(f->name) == g)
            return 1;
    }
    return 0;
}

// Delivers each unshadowed entry by exporting it or splicing it. It runs after all entries are
// collected, since any later one could still outrank an earlier one.
static void apply_winners(void)
{
    for (int i = 0; i < s_cfg.entry_count; i++) {
        const ConfigEntry *e = &s_cfg.entries[i];
        if (e->key >= 0 && !result_for(e->key) && s_cfg.result_count < CFG_MAX_RESULTS) {
            ConfigKeyResult *r = &s_cfg.results[s_cfg.result_count++];
            memset(r, 0, sizeof *r);
            r->key = e->key;
        }
    }
    for (int i = 0; i < s_cfg.entry_count; i++) {
        const ConfigEntry *e = &s_cfg.entries[i];
        if (config_entry_shadowed(e)) continue;
        if (e->key >= 0) fill_result(e);
        // The result is filled before this test, so the report still shows pinned and switched-off
        // winners. Neither is delivered: a pinned one already stands in the environment or argv,
        // and an off one wins by adding nothing.
        if (e->priority > CONFIG_PINNED_PRIORITY - 1 || e->off) continue;
        if (e->key < 0 && e->kind == KIND_FLAG && group_beaten(e)) continue;
        if (e->kind == KIND_ENV) {
            export_env(e->name, e->value);
            continue;
        }
        if (e->key < 0) {
            // An unknown flag goes in as written; its value follows as a separate word unless the
            // entry is a bare switch.
            splice(e->name, e->origin);
            if (!e->is_switch && e->with_value) splice(e->value, e->origin);
            continue;
        }
        const ConfigKeyRow &row = schema_row(e->key);
        if (row.flag) {
            // The row's own flag is used even if the file named the alias, with the alias's fixed
            // value as the next word.
            splice(row.flag, e->origin);
            splice(e->value, e->origin);
            continue;
        }
        // A false boolean that has only a variable leaves it unset instead of exporting "0".
        if (row.type == CONFIG_TYPE_BOOL && (strcmp(e->value, "0") == 0 || strcmp(e->value, "off") == 0))
            continue;
        export_env(row.env, e->value);
    }
}

// Finds the disc whose serial and sha select the [disc.*] tables. The last --disc or --ingest
// wins, so a typed one beats the sidecar's, whose words stand earlier. Otherwise the best "disc"
// entry so far counts, and those tables cannot take part because they are not yet collected.
static const char *disc_for_identity(int argc, char **argv)
{
    const char *path = nullptr;
    for (int i = 1; i + 1 < argc; i++)
        if (strcmp(argv[i], "--disc") == 0 || strcmp(argv[i], "--ingest") == 0) path = argv[i + 1];
    if (path) return path;
    const ConfigEntry *best = nullptr;
    const int row = config_key_index("disc");
    for (int i = 0; i < s_cfg.entry_count; i++) {
        const ConfigEntry *e = &s_cfg.entries[i];
        if (e->key == row && (!best || e->priority > best->priority)) best = e;
    }
    return best ? best->value : nullptr;
}

// Collects one file's serial, sha and [saved] layers. It must follow the identity lookup, and
// save_index must be settled, because both are read here.
static int collect_disc_layers(int f, const char *path)
{
    const toml::table *root = s_cfg.roots[f];
    const toml::table *disc = sub_table(root, "disc");
    char label[CFG_ORIGIN_MAX], where[CFG_PATH_MAX + CFG_ORIGIN_MAX + 4];
    if (s_cfg.serial[0] && disc) {
        snprintf(label, sizeof label, "disc.%s", s_cfg.serial);
        snprintf(where, sizeof where, "%s [%s]", path, label);
        TableScope sc = {label, where, LAYER_SERIAL * 1000 + f * 10, 0};
        if (config_apply_table(sub_table(disc, s_cfg.serial), sc) != 0) return -1;
    }
    if (s_cfg.sha[0] && disc) {
        std::string match;
        const toml::table *match_table = nullptr;
        for (auto &[k, node] : ordered_keys(*disc)) {
            std::string name(k->str());
            // The name must be a prefix of the sha, at least CFG_SHA_PREFIX_MIN long. A name
            // longer than the sha fails at the sha's terminator.
            if (!node->is_table() || name.size() < CFG_SHA_PREFIX_MIN ||
                strncmp(s_cfg.sha, name.c_str(), name.size()) != 0)
                continue;
            // For a sha starting 1a2b3c4d5e, the tables 1a2b3c4d and 1a2b3c4d5e both match.
            // Neither is preferred by length; the start is refused instead.
            if (match_table) {
                cfg_error("%s: [disc.%s] and [disc.%s] both match the running image — use a longer "
                          "prefix",
                          path, match.c_str(), name.c_str());
                return -1;
            }
            match = name;
            match_table = node->as_table();
        }
        if (match_table) {
            snprintf(label, sizeof label, "disc.%s", match.c_str());
            snprintf(where, sizeof where, "%s [%s]", path, label);
            TableScope sc = {label, where, LAYER_SHA * 1000 + f * 10, 0};
            if (config_apply_table(match_table, sc) != 0) return -1;
        }
    }
    const toml::table *saved = sub_table(root, "saved");
    if (!saved) return 0;
    snprintf(where, sizeof where, "%s [saved]", path);
    std::vector<std::string> skipped;
    TableScope sc = {"saved", where, LAYER_SAVED * 1000 + f * 10, 0, &skipped};
    // Only bare keys and [keys] are taken from [saved]; an [env] or [args] table inside it is not
    // applied.
    if (apply_bare_keys(*saved, sc) != 0) return -1;
    if (config_apply_keys_table(sub_table(saved, "keys"), sc) != 0) return -1;
    // Happens when the target is file 0 and file 1 also has [saved]: 5010 beats 5000, so what the
    // menus write would lose at the next start.
    if (f > s_cfg.save_index)
        fprintf(stderr,
                "tindrel: config: %s has a [saved] section that outranks the save target %s — "
                "settings saved from the menus will not take effect until it is removed\n",
                path, s_cfg.paths[s_cfg.save_index]);
    // Only the save target's rows go into the saved store. Rows skipped above are passed as TOML
    // text, arrays included, so that a setting of another version is not lost. Sub-tables such as
    // [saved.keys] are no values and are passed over.
    if (f == s_cfg.save_index)
        for (auto &[k, node] : ordered_keys(*saved)) {
            const std::string key(k->str());
            char value[CFG_VALUE_MAX];
            if (std::find(skipped.begin(), skipped.end(), key) != skipped.end())
                config_saved_keep(key.c_str(), toml_text(*node).c_str());
            else if (node->is_value() &&
                     config_value_text(*node, value, sizeof value, nullptr) == 0)
                config_saved_load(key.c_str(), value);
        }
    return 0;
}

// Returns 1 with a new argv, 0 when nothing was spliced (the outputs are then untouched, though
// variables may have been exported), or -1 on failure. The game id and identity source must be set
// before. Entries are appended to s_cfg, so a second run needs config_reset first.
int config_resolve(int argc, char **argv, int argc_before_sidecar, int *out_argc, char ***out_argv)
{
    s_cfg.save_index = 1;
    keymap_load_defaults();
    // The sidecar's words are placed right after argv[0]. With argc 5 and 3 before the sidecar,
    // this is 2: arguments 1 and 2 are the sidecar's, 3 and 4 were typed.
    const int sidecar_last = argc - argc_before_sidecar; // arguments 1..sidecar_last
    const char *config_path = nullptr;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--no-config") == 0) s_cfg.no_config = 1;
        else if (strcmp(argv[i], "--config-report") == 0) s_cfg.report = 1;
        else if (strcmp(argv[i], "--keys-report") == 0) keymap_request_report();
        // A movie's sidecar may never choose the configuration file (its tables can splice any
        // option), wherever "--config" stands among the sidecar's words.
        else if (strcmp(argv[i], "--config") == 0 && i + 1 < argc && i > sidecar_last)
            config_path = argv[++i];
    }
    // The variable counts only when no --config was typed. The word "none" from either source
    // means the same as --no-config.
    if (!config_path) {
        const char *env = env_switch_text(ENV_CONFIG);
        if (env && *env) config_path = env;
    }
    if (config_path && strcmp(config_path, "none") == 0) {
        s_cfg.no_config = 1;
        config_path = nullptr;
    }

    // Variables and typed words become entries even under --no-config, so origins and pinned keys
    // can still be answered.
    for (int r = 0; r < CONFIG_SCHEMA_ROWS; r++) {
        const char *env = schema_row(r).env;
        const char *v = env ? getenv(env) : nullptr;
        if (v) add_entry(r, PRIO_ENV, KIND_ENV, env, v, "env");
    }
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], "--", 2) != 0) continue;
        // The next word is taken as the value unless it starts with two dashes, so "-5" is a value
        // and "--lod" is not. At the end of argv the value is empty.
        const char *next = i + 1 < argc && strncmp(argv[i + 1], "--", 2) != 0 ? argv[i + 1] : "";
        const int from_sidecar = i <= sidecar_last;
        add_entry(config_flag_index(argv[i]), from_sidecar ? PRIO_SIDECAR : PRIO_TYPED, KIND_FLAG,
                  argv[i], next, from_sidecar ? "bk2 sidecar" : "cli");
    }

    char exe_dir[CFG_PATH_MAX];
    const int have_exe_dir = paths_exe_dir(exe_dir, sizeof exe_dir) == 0;
    if (!s_cfg.no_config) {
        if (config_path) {
            copy_text(s_cfg.paths[0], CFG_PATH_MAX, config_path);
            s_cfg.file_count = 1;
            s_cfg.save_index = 0;
            // A file asked for by name must exist, whereas the two default files may be absent.
            if (!plat_is_file(config_path)) {
                fprintf(stderr, "tindrel: --config %s: no such file\n", config_path);
                return -1;
            }
        } else {
            char user_dir[CFG_PATH_MAX];
            if (have_exe_dir) paths_join(s_cfg.paths[0], CFG_PATH_MAX, exe_dir, "tindrel.toml");
            if (paths_user_config_base(user_dir, sizeof user_dir, 0) == 0)
                paths_join(s_cfg.paths[1], CFG_PATH_MAX, user_dir, "tindrel.toml");
            s_cfg.file_count = 2;
            if (have_exe_dir)
                for (const char *legacy : {"tindrel.opts", "tindrel.env"}) {
                    char p[CFG_PATH_MAX];
                    paths_join(p, sizeof p, exe_dir, legacy);
                    if (plat_is_file(p))
                        fprintf(stderr,
                                "tindrel: config: %s is no longer read; put these settings in "
                                "tindrel.toml\n",
                                p);
                }
        }
        // Both files are parsed before any table is applied, because "portable" in either settles
        // save_index, which collect_disc_layers needs. If both files set it, the second has the
        // last word.
        for (int f = 0; f < s_cfg.file_count; f++) {
            if (!s_cfg.paths[f][0]) continue;
            const int rc = load_file(s_cfg.paths[f], &s_cfg.roots[f]);
            if (rc < 0) return -1;
            if (rc == 0) continue;
            s_cfg.read[f] = 1;
            const toml::node *portable = s_cfg.roots[f]->get("portable");
            if (portable && portable->is_boolean())
                paths_set_portable(portable->as_boolean()->get() ? 1 : 0);
        }
        if (!config_path) {
            s_cfg.save_index = paths_portable() ? 0 : 1;
            if (s_cfg.save_index == 1) {
                char user_dir[CFG_PATH_MAX];
                paths_user_config_base(user_dir, sizeof user_dir, 1);
            }
        }
        // The global and game layers of both files come before any disc layer, since either may
        // name the disc whose identity picks the [disc.*] tables.
        for (int f = 0; f < s_cfg.file_count; f++) {
            if (!s_cfg.read[f]) continue;
            const toml::table *root = s_cfg.roots[f];
            char where[CFG_PATH_MAX + CFG_ORIGIN_MAX + 4], label[CFG_ORIGIN_MAX];
            snprintf(where, sizeof where, "%s (global)", s_cfg.paths[f]);
            TableScope global = {"global", where, LAYER_GLOBAL * 1000 + f * 10, 1};
            if (config_apply_table(root, global) != 0) return -1;
            snprintf(label, sizeof label, "game.%s", s_cfg.game_id);
            snprintf(where, sizeof where, "%s [%s]", s_cfg.paths[f], label);
            TableScope game = {label, where, LAYER_GAME * 1000 + f * 10, 0};
            if (config_apply_table(sub_table(sub_table(root, "game"), s_cfg.game_id), game) != 0)
                return -1;
        }
        const char *disc = disc_for_identity(argc, argv);
        copy_text(s_cfg.disc_path, sizeof s_cfg.disc_path, disc);
        s_cfg.serial[0] = s_cfg.sha[0] = 0;
        if (s_cfg.identity) {
            // The source receives null when no disc is known. The last bytes are then forced to
            // zero, so a text that fills its buffer still ends.
            s_cfg.identity(disc ? s_cfg.disc_path : nullptr, s_cfg.serial, sizeof s_cfg.serial,
                           s_cfg.sha, sizeof s_cfg.sha);
            s_cfg.serial[sizeof s_cfg.serial - 1] = 0;
            s_cfg.sha[sizeof s_cfg.sha - 1] = 0;
        }
        for (int f = 0; f < s_cfg.file_count; f++)
            if (s_cfg.read[f] && collect_disc_layers(f, s_cfg.paths[f]) != 0) return -1;
        if (s_cfg.paths[s_cfg.save_index][0])
            copy_text(s_cfg.save_target, sizeof s_cfg.save_target, s_cfg.paths[s_cfg.save_index]);
    }
    // Must follow every keymap_apply call above, since a later table can still change a binding.
    keymap_check_conflicts();

    apply_winners();
    if (s_cfg.spliced_count == 0) return 0;
    // Room for both sets of words and the closing null. With argc 3 and 2 spliced words, v[1] and
    // v[2] are spliced, v[3] and v[4] are the original arguments, v[5] is null and the new count
    // is 5.
    char **v = (char **)malloc(sizeof(char *) * (size_t)(argc + s_cfg.spliced_count + 1));
    if (!v) {
        fprintf(stderr, "tindrel: config: out of memory splicing flags\n");
        return -1;
    }
    v[0] = argv[0];
    // Only pointers are copied: the spliced words belong to s_cfg and the others to the caller's
    // argv, so both must outlive the new array.
    for (int i = 0; i < s_cfg.spliced_count; i++) v[1 + i] = s_cfg.spliced[i].text;
    for (int i = 1; i < argc; i++) v[s_cfg.spliced_count + i] = argv[i];
    v[argc + s_cfg.spliced_count] = nullptr;
    free(s_cfg.new_argv);
    s_cfg.new_argv = v;
    *out_argc = argc + s_cfg.spliced_count;
    *out_argv = v;
    return 1;
}

// ---- queries ----

void config_set_game_id(const char *id) { copy_text(s_cfg.game_id, sizeof s_cfg.game_id, id); }

// Takes effect only if set before config_resolve. Without a source, serial and sha stay empty and
// no [disc.*] table is applied.
void config_set_disc_identity_source(ConfigDiscIdentityFn fn) { s_cfg.identity = fn; }

// Null both for an unknown key and for one that no source has set; the queries below answer the
// two cases alike.
static const ConfigKeyResult *result_by_name(const char *key)
{
    const int row = config_key_index(key);
    return row < 0 ? nullptr : result_for(row);
}

const char *config_key_origin(const char *key)
{
    const ConfigKeyResult *r = result_by_name(key);
    return r && r->origin[0] ? r->origin : "default";
}

int config_key_pinned(const char *key)
{
    const ConfigKeyResult *r = result_by_name(key);
    return r && r->pinned ? 1 : 0;
}

const char *config_key_pinned_by(const char *key)
{
    const ConfigKeyResult *r = result_by_name(key);
    return r && r->pinned && r->pinned_by[0] ? r->pinned_by : nullptr;
}

// The target is filled only when files are in use, so --no-config gives "(none)".
const char *config_save_target(void) { return s_cfg.save_target[0] ? s_cfg.save_target : "(none)"; }

const char *config_flag_origin(const char *arg)
{
    if (!arg) return nullptr;
    // Equal text matches as well as the same pointer, so a copy of a spliced word is recognised
    // too. The first match gives the origin, and null means the word was not spliced.
    for (int i = 0; i < s_cfg.spliced_count; i++)
        if (s_cfg.spliced[i].text == arg || strcmp(s_cfg.spliced[i].text, arg) == 0)
            return s_cfg.spliced[i].origin;
    return nullptr;
}

int config_report_requested(void) { return s_cfg.report; }

void config_note_in_effect(const char *flag, const char *in_effect)
{
    // Only a row that already has a result can take the note; an unknown flag or a key nobody set
    // is ignored.
    const int row = config_flag_index(flag);
    if (row < 0) return;
    for (int i = 0; i < s_cfg.result_count; i++)
        if (s_cfg.results[i].key == row)
            copy_text(s_cfg.results[i].in_effect, sizeof s_cfg.results[i].in_effect,
                      in_effect ? in_effect : "");
}

// The view borrows pointers into s_cfg and copies no text or entries, so it must not be used after
// config_reset.
void config_resolution_view(ConfigResolutionView *view)
{
    view->no_config = s_cfg.no_config;
    view->file_count = s_cfg.file_count;
    for (int f = 0; f < 2; f++) {
        view->paths[f] = s_cfg.paths[f];
        view->read[f] = s_cfg.read[f];
    }
    view->game_id = s_cfg.game_id;
    view->serial = s_cfg.serial;
    view->sha = s_cfg.sha;
    view->entries = s_cfg.entries;
    view->entry_count = s_cfg.entry_count;
    view->results = s_cfg.results;
    view->result_count = s_cfg.result_count;
}

void config_reset(void)
{
    // The owned memory goes first, because the memset below wipes the pointers and the count
    // needed to free it. An argv handed out by config_resolve is dead after this.
    for (int f = 0; f < 2; f++) delete s_cfg.roots[f];
    for (int i = 0; i < s_cfg.spliced_count; i++) free(s_cfg.spliced[i].text);
    free(s_cfg.new_argv);
    // This also forgets the game id and the identity source, so both must be set again before the
    // next config_resolve.
    memset(&s_cfg, 0, sizeof s_cfg);
    s_cfg.save_index = 1;
    config_saved_reset();
    paths_set_portable(-1);
}
