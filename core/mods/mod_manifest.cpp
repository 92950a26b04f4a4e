// core/mods/mod_manifest.cpp: mod.toml into a ModRecord, the game check, and the census of the
// manifest sub-tables.
#include "core/mods/mod_manifest.h"
#include "core/host/base/log.h"
#include "core/mods/mods_internal.h"
#include "core/platform/safe_write.h"
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

// Live rows of every record's sub-tables, for the exit census.
struct ManifestCensus {
    // One counter per kind of sub-table, each paired with the n_ field of the same name below.
    // They are sums over the records, not per mod, so a row counted in by a reader has to be
    // counted out by mod_record_clear.
    ModTableCounter deps, bindings, cfg_rows, cfg_items, material_rows, levels;
    // Row counts, not bytes; census_add multiplies them by the element size when it reports.
    uint64_t n_deps, n_bindings, n_cfg_rows, n_cfg_items, n_material_rows, n_levels;
    // 0 until the first census_add, then 1 for the rest of the run.
    int armed;
};
static ManifestCensus s_census;

// Gives each counter its name before the first value is set on it. The third argument equals the
// one the matching mod_vec_init call uses (config rows 32 in both places), so change the two
// together.
static void census_arm(void)
{
    if (s_census.armed) return;
    s_census.armed = 1;
    mod_census_counter_init(&s_census.deps, "mod_deps", 8, 0);
    mod_census_counter_init(&s_census.bindings, "mod_bindings", 8, 0);
    mod_census_counter_init(&s_census.cfg_rows, "mod_cfg_rows", 32, 0);
    mod_census_counter_init(&s_census.cfg_items, "mod_cfg_items", 8, 0);
    mod_census_counter_init(&s_census.material_rows, "mod_material_rows", 16, 0);
    mod_census_counter_init(&s_census.levels, "mod_levels", 4, 0);
}

// Moves one running count by delta and publishes the new row count and its size in bytes. c and n
// must name the same sub-table, and elem must be that row type's size: 3 binding rows of 112 bytes
// report 3 and 336.
static void census_add(ModTableCounter *c, uint64_t *n, int64_t delta, size_t elem)
{
    // Arms on first use, so no start-up call is needed before a manifest is parsed.
    if (!s_census.armed) census_arm();
    // Stops a removal at zero, since the count is unsigned and would wrap to a huge number: with
    // *n at 3 and delta at -5, delta becomes -3 and the count ends at 0.
    if (delta < 0 && (uint64_t)-delta > *n) delta = -(int64_t)*n;
    *n += delta;
    mod_census_counter_set(c, *n, *n * elem);
}

// ---- shared helpers of the folder ----

void mods_copy(char *dst, size_t size, const char *src)
{
    // A zero size leaves no room even for the terminator, and size - 1 below would wrap.
    if (!size) return;
    // A null source gives an empty string; read_material relies on this when a row names only one
    // of frag and vert.
    if (!src) src = "";
    // At most size - 1 bytes are looked at and copied, so a longer text is cut without a message:
    // a char[24] field keeps 23 bytes. The cut is by bytes and may fall inside a UTF-8 character.
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// The same cut for a std::string, whose length is known, so the source isn't scanned for its end.
void mods_copy(char *dst, size_t size, const std::string &src)
{
    if (!size) return;
    size_t n = src.size() < size - 1 ? src.size() : size - 1;
    memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

// Reads the file in binary, so line ends reach the caller as they are on the disk. *out is
// replaced only on success; on -1 it keeps its old value.
int mods_read_file(const char *path, std::string *out)
{
    FILE *f = fopen(path, "rb");
    if (!f) return -1;
    std::string text;
    char buf[65536];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, got);
    // fread returns 0 both at the end of the file and on an error; ferror tells the two apart and
    // has to be asked before fclose ends the stream.
    const int bad = ferror(f);
    fclose(f);
    if (bad) {
        // Set after fclose, which may change errno itself, so a failed read reports EIO.
        errno = EIO;
        return -1;
    }
    *out = std::move(text);
    return 0;
}

int mods_is_file(const char *path)
{
    // The error_code overload reports a failure through ec instead of throwing; a missing or
    // unreachable path then simply answers 0.
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec) ? 1 : 0;
}

int mods_is_dir(const char *path)
{
    std::error_code ec;
    return std::filesystem::is_directory(path, ec) ? 1 : 0;
}

// Turns the TOML library's exceptions into a result code, so callers need no try block of their
// own. err is written only on -1, and *out is assigned only when the whole text parsed.
int mods_parse_toml(const char *text, size_t size, const char *path, toml::table *out, char *err,
                    size_t err_size)
{
    try {
        *out = toml::parse(std::string_view(text, size), std::string_view(path));
        return 0;
    } catch (const toml::parse_error &e) {
        // The description is a string view with its own length, hence the precision in the format
        // instead of a plain %s.
        snprintf(err, err_size, "%.*s (line %u, column %u)", (int)e.description().size(),
                 e.description().data(), (unsigned)e.source().begin.line,
                 (unsigned)e.source().begin.column);
    } catch (const std::bad_alloc &) {
        snprintf(err, err_size, "out of memory");
    }
    return -1;
}

// Lists the table's entries in the order they were written in the file, since the table itself
// iterates by sorted key: for "b = 1" followed by "a = 2" the result is b, a. The pairs point into
// t, so t must outlive the result and stay unchanged.
ModsOrderedKeys mods_ordered_keys(const toml::table &t)
{
    ModsOrderedKeys keys;
    for (auto &&[k, v] : t) keys.emplace_back(&k, &v);
    std::stable_sort(keys.begin(), keys.end(), [](const auto &a, const auto &b) {
        // Line first, then column, which also orders keys that share a line, as in an inline
        // table.
        const auto &sa = a.first->source().begin, &sb = b.first->source().begin;
        return sa.line != sb.line ? sa.line < sb.line : sa.column < sb.column;
    });
    return keys;
}

// 1 only when the file holds exactly this 64-character hash, with at most one line end after it. A
// file that is unreadable, too short or has more text behind the hash counts as no match. The
// comparison is case-sensitive.
int mods_hash_file_matches(const char *path, const char *hex)
{
    std::string text;
    if (mods_read_file(path, &text) != 0 || text.size() < 64) return 0;
    if (text.compare(0, 64, hex, 64) != 0 || strlen(hex) != 64) return 0;
    const std::string rest = text.substr(64);
    return rest.empty() || rest == "\n" || rest == "\r\n";
}

// Writes 64 characters and a newline, 65 bytes with no terminator, which is a form
// mods_hash_file_matches accepts. A hash of another length is refused before anything is written.
int mods_write_hash_file(const char *path, const char *hex)
{
    if (strlen(hex) != 64) return -1;
    char line[65];
    memcpy(line, hex, 64);
    line[64] = '\n';
    return plat_safe_write_file(path, line, sizeof line);
}

const char *mods_env(EnvSwitch s)
{
    // A variable that is set but empty counts as unset, so callers need only a null test.
    const char *v = env_switch_text(s);
    return v && *v ? v : nullptr;
}

// ---- the manifest ----

int mod_id_is_safe(const char *id)
{
    // Refusing a leading dot rules out "." and "..", and keeps ids apart from dot folders such as
    // ".unpacked", which lies beside the mods.
    if (!id || !*id || id[0] == '.') return 0;
    // The ranges are spelled out instead of using isalnum, whose answer depends on the locale.
    // "my-mod_1.2" passes; "a/b" and "a b" do not.
    for (const char *p = id; *p; p++) {
        const char c = *p;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.' || c == '-'))
            return 0;
    }
    return 1;
}

// A channel's name as a [[material]] row writes it, with the number stored in
// ManifestMaterialRow::channel.
struct ChannelName {
    const char *name;
    int32_t value;
};
// "any" has the value -1, the same as a row without a channel key, so writing it out changes
// nothing.
static const ChannelName CHANNELS[] = {
    {"any", -1},     {"moby", 1},   {"terrain", 2}, {"player", 3}, {"flame", 4},
    {"particle", 5}, {"sky", 6},    {"shadow", 7},  {"tracer", 8}, {"portal", 9},
};

// The text of a string value, or null when the key is absent or has another type (key = 5 is not
// turned into "5"). The pointer leads into the table and is valid only while the table lives, so
// callers copy the text into the record.
static const char *str_of(const toml::table &t, const char *key)
{
    const toml::node *n = t.get(key);
    const toml::value<std::string> *s = n ? n->as_string() : nullptr;
    return s ? s->get().c_str() : nullptr;
}

// Leaves dst alone when the key is absent or not a string, so a default placed there earlier
// survives; the display name depends on this.
static void copy_opt(char *dst, size_t size, const toml::table &t, const char *key)
{
    if (const char *s = str_of(t, key)) mods_copy(dst, size, s);
}

static void read_bindings(const toml::table &root, const char *path, ModRecord *rec)
{
    // A [binding] table written with single brackets is not an array, so it yields null and is
    // passed over like an absent one.
    const toml::array *rows = root["binding"].as_array();
    if (!rows) return;
    for (const toml::node &n : *rows) {
        const toml::table *t = n.as_table();
        // An array element that is not a table leaves both pointers null, so it takes the same
        // warning as a row lacking a key.
        const char *name = t ? str_of(*t, "name") : nullptr;
        const char *key = t ? str_of(*t, "key") : nullptr;
        if (!name || !key) {
            tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s: [[binding]] needs name and key", path);
            continue;
        }
        ModBindingRow *row = (ModBindingRow *)mod_vec_push(&rec->bindings);
        if (!row) return;
        mods_copy(row->name, sizeof row->name, name);
        mods_copy(row->key, sizeof row->key, key);
        copy_opt(row->purpose, sizeof row->purpose, *t, "purpose");
        // Counted only after the push succeeded, so the census matches what mod_record_clear later
        // finds in the vector.
        census_add(&s_census.bindings, &s_census.n_bindings, 1, sizeof *row);
    }
}

static void read_config_rows(const toml::table &root, const char *path, ModRecord *rec)
{
    const toml::array *rows = root["config"].as_array();
    if (!rows) return;
    int kept = 0;
    for (const toml::node &n : *rows) {
        const toml::table *t = n.as_table();
        const char *key = t ? str_of(*t, "key") : nullptr;
        const char *type = t ? str_of(*t, "type") : nullptr;
        if (!key || !type) {
            tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s: [[config]] needs key and type", path);
            continue;
        }
        // Stays 0 for an unknown type, which is tested before the push so that a refused row takes
        // no slot.
        char kind = 0;
        if (!strcmp(type, "bool")) kind = 'b';
        else if (!strcmp(type, "int")) kind = 'i';
        else if (!strcmp(type, "float")) kind = 'd';
        else if (!strcmp(type, "string")) kind = 's';
        if (!kind) {
            tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s: [[config]] \"%s\": unknown type \"%s\"", path,
                         key, type);
            continue;
        }
        ModConfigRow *row = (ModConfigRow *)mod_vec_push(&rec->config_rows);
        if (!row) {
            tindrel_logf(TD_LOG_ERROR, MODS_TAG, "%s: config row allocation failed", path);
            // Leaves the loop instead of the function, so the rows kept so far are still reported
            // below.
            break;
        }
        census_add(&s_census.cfg_rows, &s_census.n_cfg_rows, 1, sizeof *row);
        kept++;
        // Done for rows of each type, not just strings, because mod_record_clear counts and frees
        // the items of each config row.
        mod_vec_init(&row->items, sizeof(ModConfigItem), 8, nullptr, 0);
        mods_copy(row->key, sizeof row->key, key);
        row->type = kind;
        copy_opt(row->label, sizeof row->label, *t, "label");
        copy_opt(row->group, sizeof row->group, *t, "group");
        copy_opt(row->help, sizeof row->help, *t, "help");
        // value<double>() takes whole numbers too, so min = 1 and min = 1.0 are the same. Nothing
        // here writes the 0 that stands for an absent bound; it has to be in the slot already.
        if (auto v = (*t)["min"].value<double>()) row->min = *v;
        if (auto v = (*t)["max"].value<double>()) row->max = *v;
        // The type key decides which def_ field is filled. A default that doesn't fit the type is
        // passed over without a message, and the row itself is kept.
        const toml::node *def = t->get("default");
        if (def) {
            if (kind == 'b') {
                if (auto b = def->value<bool>()) row->def_int = *b ? 1 : 0;
            } else if (kind == 'i') {
                // Takes integers only: default = 1.5 on an int row is not rounded, it counts as
                // absent.
                if (auto i = def->as_integer()) row->def_int = i->get();
            } else if (kind == 'd') {
                if (auto d = def->value<double>()) row->def_num = *d;
            } else if (const char *s = def->as_string() ? def->as_string()->get().c_str() : nullptr) {
                mods_copy(row->def_str, sizeof row->def_str, s);
            }
        }
        // Items on a bool, int or float row are not read; such a row keeps its empty vector.
        const toml::array *items = kind == 's' ? (*t)["items"].as_array() : nullptr;
        if (items) {
            for (const toml::node &item : *items) {
                const toml::value<std::string> *s = item.as_string();
                // Skips just this element; the strings around it are kept.
                if (!s) continue;
                ModConfigItem *it = (ModConfigItem *)mod_vec_push(&row->items);
                if (!it) break;
                mods_copy(it->text, sizeof it->text, s->get());
                census_add(&s_census.cfg_items, &s_census.n_cfg_items, 1, sizeof *it);
            }
        }
    }
    if (kept)
        tindrel_logf(TD_LOG_INFO, MODS_TAG, "%s: %d config schema row(s)", path, kept);
}

// A count within 0..limit, else -1 (with a line for a value of another type or an integer
// outside the range).
static int32_t level_count(const toml::table &t, const char *key, int limit, const char *path,
                           const char *level)
{
    const toml::node *n = t.get(key);
    // v is null both for an absent key and for a value of another type; n tells them apart, so
    // only the second gets a warning.
    const toml::value<int64_t> *v = n ? n->as_integer() : nullptr;
    if (n && !v)
        tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s: [[level]] \"%s\": %s is not an integer (want 0..%d) — ignored",
                     path, level, key, limit);
    if (!v) return -1;
    // Checked on the 64-bit value, before the cast below could narrow it. With limit 255, 255 is
    // kept, while 256 and -1 each give a line and the result -1.
    if (v->get() < 0 || v->get() > limit) {
        tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s: [[level]] \"%s\": %s = %lld is outside 0..%d — ignored",
                     path, level, key, (long long)v->get(), limit);
        return -1;
    }
    return (int32_t)v->get();
}

// An optional key of a [[level]] row that is there with a value of another type: a line, and
// the key counts as absent.
static void level_key_type(const toml::table &t, const char *key, bool is_type, const char *want,
                           const char *path, const char *level)
{
    // Callers pass is_type as false for an absent key as well, so the key's presence is tested
    // here; otherwise each omitted optional key would bring a warning.
    if (t.get(key) && !is_type)
        tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s: [[level]] \"%s\": %s is not %s — ignored", path, level, key, want);
}

static void read_levels(const toml::table &root, const char *path, ModRecord *rec)
{
    const toml::array *rows = root["level"].as_array();
    if (!rows) return;
    for (const toml::node &n : *rows) {
        const toml::table *t = n.as_table();
        const char *name = t ? str_of(*t, "name") : nullptr;
        // name is null when the element is not a table, and it is tested first, so *t is not
        // reached through a null pointer.
        if (!name || !str_of(*t, "files") || !str_of(*t, "donor")) {
            tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s: [[level]] needs name, files and donor — skipped",
                         path);
            continue;
        }
        // One mod's rows of one name would take each other's place in the registry.
        bool again = false;
        // Compares with the rows already kept, so the first row of a name wins and later ones are
        // skipped.
        for (size_t k = 0; k < mod_vec_count(&rec->levels) && !again; k++)
            again = !strcmp(((const ManifestLevelRow *)mod_vec_get(&rec->levels, k))->name, name);
        if (again) {
            tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s: [[level]] \"%s\" is declared again — this row skipped", path, name);
            continue;
        }
        ManifestLevelRow *row = (ManifestLevelRow *)mod_vec_push(&rec->levels);
        if (!row) return;
        census_add(&s_census.levels, &s_census.n_levels, 1, sizeof *row);
        mods_copy(row->name, sizeof row->name, name);
        copy_opt(row->files, sizeof row->files, *t, "files");
        copy_opt(row->donor, sizeof row->donor, *t, "donor");
        // Only a real boolean counts: replace = 1 leaves the field alone, and the next line
        // reports it.
        if (const toml::value<bool> *b = (*t)["replace"].as_boolean()) row->replace = b->get() ? 1 : 0;
        level_key_type(*t, "replace", (*t)["replace"].is_boolean(), "true or false", path, name);
        copy_opt(row->music, sizeof row->music, *t, "music");
        level_key_type(*t, "music", (*t)["music"].is_string(), "a file name in quotes", path, name);
        copy_opt(row->title, sizeof row->title, *t, "title");
        level_key_type(*t, "title", (*t)["title"].is_string(), "a text in quotes", path, name);
        // The counts go through level_count, so each is either in its range or -1; one bad count
        // does not drop the row.
        row->dragons = level_count(*t, "dragons", 255, path, name);
        row->gems = level_count(*t, "gems", 32767, path, name);
        row->eggs = level_count(*t, "eggs", 255, path, name);
    }
}

// Gives -1 for an absent key and, without a message, for a value that is not an integer.
static int32_t int_or_none(const toml::table &t, const char *key)
{
    const toml::node *n = t.get(key);
    const toml::value<int64_t> *v = n ? n->as_integer() : nullptr;
    return v ? (int32_t)v->get() : -1;
}

// Fills row from t; 0, or -1 with the row's skip line.
static int read_material(const toml::table &t, const char *path, ManifestMaterialRow *row)
{
    // Either shader is enough. The missing one is stored as an empty string by mods_copy's null
    // rule.
    const char *frag = str_of(t, "frag"), *vert = str_of(t, "vert");
    if (!frag && !vert) {
        tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s: [[material]] needs frag (or vert) — skipped", path);
        return -1;
    }
    mods_copy(row->frag, sizeof row->frag, frag);
    mods_copy(row->vert, sizeof row->vert, vert);
    // Stays -1 unless a known channel is named; an unknown name refuses the whole row instead of
    // letting it apply to any channel.
    row->channel = -1;
    if (const char *ch = str_of(t, "channel")) {
        const ChannelName *found = nullptr;
        for (const ChannelName &c : CHANNELS)
            if (!strcmp(c.name, ch)) found = &c;
        if (!found) {
            tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s: [[material]] unknown channel \"%s\" — skipped",
                         path, ch);
            return -1;
        }
        row->channel = found->value;
    }
    row->ident = int_or_none(t, "ident");
    row->klass = int_or_none(t, "class");
    row->texture = int_or_none(t, "texture");
    row->level = int_or_none(t, "level");
    // Set before the key is read, because the row arrives zeroed and an absent key must mean
    // enabled.
    row->enabled = 1;
    if (auto b = t["enabled"].value<bool>()) row->enabled = *b ? 1 : 0;
    // No tier key leaves both tier bits clear. A wrong tier refuses the row, as a wrong channel
    // does.
    if (const char *tier = str_of(t, "tier")) {
        if (!strcmp(tier, "hp")) row->flags |= MATERIAL_FLAG_TIER_HP;
        else if (!strcmp(tier, "lp")) row->flags |= MATERIAL_FLAG_TIER_LP;
        else {
            tindrel_logf(TD_LOG_WARN, MODS_TAG,
                         "%s: [[material]] tier must be \"hp\" or \"lp\" (got \"%s\") — skipped", path,
                         tier);
            return -1;
        }
    }
    // Three outcomes, hence two bits: absent sets neither, true sets TEXTURED, false sets
    // UNTEXTURED. A row with tier = "hp" and textured = false ends with flags 2 | 8 = 10.
    if (auto b = t["textured"].value<bool>())
        row->flags |= *b ? MATERIAL_FLAG_TEXTURED : MATERIAL_FLAG_UNTEXTURED;
    // Here false and absent mean the same, so one bit is enough.
    if (auto b = t["env_anim"].value<bool>())
        if (*b) row->flags |= MATERIAL_FLAG_ENV_ANIM;
    if (const toml::array *params = t["params"].as_array()) {
        // The size is checked before the loop writes into the fixed array: 64 numbers fit, 65
        // refuse the row.
        if (params->size() > MOD_PARAMS_MAX) {
            tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s: [[material]] params has %d floats, max %d — skipped",
                         path, (int)params->size(), MOD_PARAMS_MAX);
            return -1;
        }
        for (size_t i = 0; i < params->size(); i++) {
            const toml::node &p = (*params)[i];
            // Whole numbers pass as well as floats, so params = [1, 0.5] is accepted. One element
            // of another type refuses the row, since dropping it would shift the later ones to
            // wrong positions.
            if (!p.is_number()) {
                tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s: [[material]] params[%d] is not a number — skipped",
                             path, (int)i);
                return -1;
            }
            row->params[i] = (float)p.value<double>().value_or(0.0);
        }
        row->param_count = (uint32_t)params->size();
    }
    return 0;
}

static void read_materials(const toml::table &root, const char *path, ModRecord *rec)
{
    const toml::array *rows = root["material"].as_array();
    if (!rows) return;
    int kept = 0;
    for (const toml::node &n : *rows) {
        const toml::table *t = n.as_table();
        // Built on the stack and pushed only once read_material accepts it, so a row refused
        // halfway leaves nothing in the record.
        ManifestMaterialRow row = {};
        if (!t) {
            tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s: [[material]] needs frag (or vert) — skipped", path);
            continue;
        }
        if (read_material(*t, path, &row) != 0) continue;
        ManifestMaterialRow *slot = (ManifestMaterialRow *)mod_vec_push(&rec->materials);
        if (!slot) {
            tindrel_logf(TD_LOG_ERROR, MODS_TAG, "%s: material row allocation failed", path);
            break;
        }
        *slot = row;
        census_add(&s_census.material_rows, &s_census.n_material_rows, 1, sizeof row);
        kept++;
    }
    if (kept)
        tindrel_logf(TD_LOG_INFO, MODS_TAG, "%s: %d declarative material row(s)", path, kept);
}

// An elem_size of 0 marks a vector that was not set up yet. One already set up is left as it is,
// because initialising it again would lose track of its rows. mod_record_clear zeroes the record,
// so the next parse sets up all five again.
static void init_vecs(ModRecord *rec)
{
    if (!rec->deps.elem_size) mod_vec_init(&rec->deps, sizeof(ModId), 8, nullptr, 0);
    if (!rec->bindings.elem_size) mod_vec_init(&rec->bindings, sizeof(ModBindingRow), 8, nullptr, 0);
    if (!rec->config_rows.elem_size)
        mod_vec_init(&rec->config_rows, sizeof(ModConfigRow), 32, nullptr, 0);
    if (!rec->materials.elem_size)
        mod_vec_init(&rec->materials, sizeof(ManifestMaterialRow), 16, nullptr, 0);
    if (!rec->levels.elem_size) mod_vec_init(&rec->levels, sizeof(ManifestLevelRow), 4, nullptr, 0);
}

// Works in two stages. First come the checks that can refuse the mod, all made before rec is
// touched; then the record is filled, and from there a bad value or row is logged or passed over
// while the result stays 0. A new check that returns -1 belongs in the first stage.
int mod_parse_manifest_text(const char *text, size_t size, const char *path, const char *folder,
                            ModRecord *rec)
{
    // Owns the text that id, version and the other str_of pointers lead to, so it has to live
    // until the function returns.
    toml::table root;
    char err[256];
    if (mods_parse_toml(text, size, path, &root, err, sizeof err) != 0) {
        tindrel_logf(TD_LOG_ERROR, MODS_TAG, "%s: TOML parse error: %s", path, err);
        return -1;
    }
    const toml::table *mod = root["mod"].as_table();
    if (!mod) {
        tindrel_logf(TD_LOG_ERROR, MODS_TAG, "%s: missing [mod] table", path);
        return -1;
    }
    const char *id = str_of(*mod, "id"), *version = str_of(*mod, "version");
    if (!id || !version) {
        tindrel_logf(TD_LOG_ERROR, MODS_TAG, "%s: [mod] requires id and version", path);
        return -1;
    }
    // The id names the mod everywhere (selection, registry, build products): one cut short or
    // differing from the folder it was found in would let two folders claim one mod.
    if (strlen(id) >= MOD_ID_BYTES) {
        // Prints just the first 32 characters, since the id has no upper length here.
        tindrel_logf(TD_LOG_ERROR, MODS_TAG, "%s: [mod] id \"%.32s...\" exceeds %d characters — disabled",
                     path, id, MOD_ID_BYTES - 1);
        return -1;
    }
    // The length test above makes this copy complete, so the checks below judge the same text that
    // rec->id will hold.
    char cut_id[MOD_ID_BYTES];
    mods_copy(cut_id, sizeof cut_id, id);
    if (!mod_id_is_safe(cut_id)) {
        tindrel_logf(TD_LOG_ERROR, MODS_TAG,
                     "%s: [mod] id \"%s\" may hold only letters, digits and _.- — disabled", path,
                     cut_id);
        return -1;
    }
    // The part after the last slash: "mods/foo" gives "foo", and a folder without a slash is taken
    // whole. A null folder gives an empty name, which no accepted id equals, so the mod is
    // refused.
    const char *slash = folder ? strrchr(folder, '/') : nullptr;
    const char *folder_name = slash ? slash + 1 : folder ? folder : "";
    if (strcmp(cut_id, folder_name) != 0) {
        tindrel_logf(TD_LOG_ERROR, MODS_TAG,
                     "%s: [mod] id \"%s\" is not the name of its folder (or zip) \"%s\" — disabled",
                     path, cut_id, folder_name);
        return -1;
    }
    // Only a newer api refuses the mod: with version 12 here, api = 13 is disabled and api = 11
    // goes on. A missing or non-integer api passes this check.
    if (const toml::value<int64_t> *api = mod->get("api") ? mod->get("api")->as_integer() : nullptr) {
        if (api->get() > MOD_API_VERSION) {
            tindrel_logf(TD_LOG_ERROR, MODS_TAG, "%s: mod \"%s\" needs api %lld, engine has %u — disabled",
                         path, cut_id, (long long)api->get(), (unsigned)MOD_API_VERSION);
            return -1;
        }
    }
    // Must come before the readers below, which push into these vectors.
    init_vecs(rec);
    mods_copy(rec->id, sizeof rec->id, cut_id);
    mods_copy(rec->version, sizeof rec->version, version);
    mods_copy(rec->folder, sizeof rec->folder, folder);
    snprintf(rec->log_tag, sizeof rec->log_tag, "mod:%s", rec->id);
    // The id goes in first as the fallback, then the manifest's name overwrites it when there is
    // one.
    mods_copy(rec->name, sizeof rec->name, rec->id);
    copy_opt(rec->name, sizeof rec->name, *mod, "name");

    // -1 keeps "not declared" apart from an explicit false, which a zeroed field could not do.
    rec->sim_mutative = -1;
    const std::optional<bool> mutative = (*mod)["sim_mutative"].value<bool>();
    if (mutative) rec->sim_mutative = *mutative ? 1 : 0;
    // The older key has the opposite sense, so sim_neutral = true is stored as sim_mutative 0. It
    // always brings the warning, but takes effect only when sim_mutative itself is absent.
    if (auto neutral = (*mod)["sim_neutral"].value<bool>()) {
        tindrel_logf(TD_LOG_WARN, MODS_TAG,
                     "%s: sim_neutral is obsolete — write sim_mutative = %s instead (the sense is inverted)",
                     path, *neutral ? "false" : "true");
        if (!mutative) rec->sim_mutative = *neutral ? 0 : 1;
    }
    // An unknown word leaves the field as it was, which is 0 (undeclared) in a zeroed record; the
    // mod still loads.
    if (const char *state = str_of(*mod, "state")) {
        if (!strcmp(state, "none")) rec->state_posture = 'n';
        else if (!strcmp(state, "rebuildable")) rec->state_posture = 'r';
        else
            tindrel_logf(TD_LOG_WARN, MODS_TAG,
                         "%s: unknown state = \"%s\" (want \"none\" or \"rebuildable\") — ignored", path,
                         state);
    }
    if (const char *ra = str_of(*mod, "runahead")) {
        if (!strcmp(ra, "pure")) rec->runahead_posture = 'p';
        else if (!strcmp(ra, "host-fx")) rec->runahead_posture = 'h';
        else
            tindrel_logf(TD_LOG_WARN, MODS_TAG,
                         "%s: unknown runahead = \"%s\" (want \"pure\" or \"host-fx\") — ignored", path, ra);
    }
    if (const toml::array *deps = (*mod)["deps"].as_array()) {
        for (const toml::node &d : *deps) {
            const toml::value<std::string> *s = d.as_string();
            // An entry that is not a string is dropped without a message, and the other
            // dependencies are kept.
            if (!s) continue;
            ModId *dep = (ModId *)mod_vec_push(&rec->deps);
            if (!dep) break;
            mods_copy(dep->id, sizeof dep->id, s->get());
            census_add(&s_census.deps, &s_census.n_deps, 1, sizeof *dep);
        }
    }
    // These four return nothing: a bad row costs only that row, never the mod.
    read_bindings(root, path, rec);
    read_config_rows(root, path, rec);
    read_levels(root, path, rec);
    read_materials(root, path, rec);
    return 0;
}

int mod_parse_manifest(const char *folder, ModRecord *rec)
{
    // The 16 extra bytes hold "/mod.toml" and the terminator behind the longest folder a record
    // can store: 1023 + 9 + 1 = 1033 of 1040.
    char path[MOD_PATH_BYTES + 16];
    snprintf(path, sizeof path, "%s/mod.toml", folder);
    std::string text;
    if (mods_read_file(path, &text) != 0) return -1;
    // path serves the messages, folder the comparison with the id.
    return mod_parse_manifest_text(text.data(), text.size(), path, folder, rec);
}

void mod_record_clear(ModRecord *rec)
{
    if (!rec) return;
    // The items go first, because each items vector is reached only through its config row, and
    // the rows are freed below.
    for (size_t i = 0; i < mod_vec_count(&rec->config_rows); i++) {
        ModConfigRow *row = (ModConfigRow *)mod_vec_get(&rec->config_rows, i);
        census_add(&s_census.cfg_items, &s_census.n_cfg_items, -(int64_t)mod_vec_count(&row->items),
                   sizeof(ModConfigItem));
        mod_vec_free(&row->items);
    }
    // The census is lowered before the vectors are freed, since the amounts come from their
    // current counts.
    census_add(&s_census.deps, &s_census.n_deps, -(int64_t)mod_vec_count(&rec->deps), sizeof(ModId));
    census_add(&s_census.bindings, &s_census.n_bindings, -(int64_t)mod_vec_count(&rec->bindings),
               sizeof(ModBindingRow));
    census_add(&s_census.cfg_rows, &s_census.n_cfg_rows, -(int64_t)mod_vec_count(&rec->config_rows),
               sizeof(ModConfigRow));
    census_add(&s_census.material_rows, &s_census.n_material_rows,
               -(int64_t)mod_vec_count(&rec->materials), sizeof(ManifestMaterialRow));
    census_add(&s_census.levels, &s_census.n_levels, -(int64_t)mod_vec_count(&rec->levels),
               sizeof(ManifestLevelRow));
    mod_vec_free(&rec->config_rows);
    mod_vec_free(&rec->deps);
    mod_vec_free(&rec->bindings);
    mod_vec_free(&rec->materials);
    mod_vec_free(&rec->levels);
    // Also resets each elem_size to 0, which lets init_vecs prepare the record for another parse.
    // Text and pointers taken from the record earlier are no longer valid.
    memset(rec, 0, sizeof *rec);
}

// ---- game check ----

int mod_manifest_targets(const char *text, size_t size, const char *id, const char *game_id)
{
    toml::table root;
    char err[256];
    // A manifest that does not parse answers 1 here, so the mod goes on to the real parse, which
    // logs the error.
    if (mods_parse_toml(text, size, "mod.toml", &root, err, sizeof err) != 0) return 1;
    const toml::table *mod = root["mod"].as_table();
    if (!mod) return 1;
    const toml::node *game = mod->get("game");
    if (!game_id) game_id = "";
    std::string what;
    if (const toml::value<std::string> *s = game ? game->as_string() : nullptr) {
        // Exact and case-sensitive; a match ends the check without a line.
        if (s->get() == game_id) return 1;
        what = "game \"" + s->get().substr(0, 95) + "\"";
    } else if (const toml::array *a = game ? game->as_array() : nullptr) {
        // Gathers the listed games for the message while searching. One match is enough, and
        // entries that are not strings are ignored.
        std::string items;
        for (const toml::node &n : *a) {
            const toml::value<std::string> *s = n.as_string();
            if (!s) continue;
            if (s->get() == game_id) return 1;
            if (!items.empty()) items += ", ";
            items += s->get();
        }
        // A list that is empty or holds no string matches no game, so the mod is skipped, unlike a
        // manifest without the key. The 95-character cut only keeps the log line short.
        if (items.empty()) what = "no game";
        else what = "game \"" + items.substr(0, 95) + "\"";
    } else {
        // An absent game key, or one that is neither a string nor a list, sets no limit on the
        // game.
        return 1;
    }
    tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s targets %s — skipped (this is %s)", id, what.c_str(),
                 game_id);
    return 0;
}

int mod_targets_this_game(const char *mods_dir, const char *id, const char *game_id)
{
    char folder[MOD_PATH_BYTES], path[MOD_PATH_BYTES + 16];
    snprintf(folder, sizeof folder, "%s/%s", mods_dir, id);
    snprintf(path, sizeof path, "%s/mod.toml", folder);
    // The mod's own folder comes first; only without a mod.toml there is the unpacked copy of a
    // zip tried, for id "foo" at "<mods_dir>/.unpacked/foo/mod.toml".
    if (!mods_is_file(path)) snprintf(path, sizeof path, "%s/.unpacked/%s/mod.toml", mods_dir, id);
    std::string text;
    if (mods_read_file(path, &text) != 0) return 1;
    return mod_manifest_targets(text.data(), text.size(), id, game_id);
}
