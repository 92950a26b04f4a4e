// core/mods/mod_config.cpp: config.toml per mod: the flat table the getters read and the
// in-place writer.
#include "core/mods/mod_config.h"
#include "core/host/base/containers.h"
#include "core/host/base/log.h"
#include "core/mods/mods_internal.h"
#include "core/platform/safe_write.h"
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

// Turns a mod's config.toml into a flat list of typed values, answers the getters from that list
// and writes chosen keys back into the file's text. Loading parses the text into a TOML tree and
// flattens it into the mod's slot in s_cfg; the getters only search that slot, so a mod that was
// not loaded gets defaults. The writer leaves the slots alone: it edits the text line by line,
// parses the result again and compares the written values before the file is replaced. A written
// key therefore reaches the getters only after the next load.
struct ConfigSlot {
    const ModRecord *mod;
    ModVec values; // ConfigValue, file order
};

// Boot and simulation thread.
struct ConfigState {
    ModStableTable slots; // ConfigSlot, "cfg_slots"
    // 0 until find_slot sets the table up, and again after mod_config_reset; slots is only usable
    // while this is 1.
    int ready;
};
static ConfigState s_cfg;

// Slots are matched by the record's address, not by its id, so a record has to stay in place while
// its slot is in use. With create 0 a mod without a slot gives null, which the getters turn into
// the default; with create 1 null means the table could not grow.
static ConfigSlot *find_slot(const ModRecord *mod, int create)
{
    if (!s_cfg.ready) {
        mod_stable_table_init(&s_cfg.slots, sizeof(ConfigSlot), 64, "cfg_slots", 64);
        s_cfg.ready = 1;
    }
    for (size_t i = 0; i < mod_stable_table_count(&s_cfg.slots); i++) {
        ConfigSlot *s = (ConfigSlot *)mod_stable_table_get(&s_cfg.slots, i);
        if (s->mod == mod) return s;
    }
    if (!create) return nullptr;
    ConfigSlot *s = (ConfigSlot *)mod_stable_table_append(&s_cfg.slots);
    if (!s) return nullptr;
    s->mod = mod;
    mod_vec_init(&s->values, sizeof(ConfigValue), 128, nullptr, 0);
    return s;
}

void mod_config_reset(void)
{
    if (!s_cfg.ready) return;
    // Each slot owns its vector's memory, so the vectors are freed before the table that holds
    // them.
    for (size_t i = 0; i < mod_stable_table_count(&s_cfg.slots); i++)
        mod_vec_free(&((ConfigSlot *)mod_stable_table_get(&s_cfg.slots, i))->values);
    mod_stable_table_free(&s_cfg.slots);
    s_cfg.ready = 0;
}

// Flattens t into values with the key prefix. 0, or -1 when a value could not be appended.
static void flatten(const toml::table &t, const std::string &prefix, ModVec *values, const char *tag)
{
    // Goes through mods_ordered_keys because iterating a toml::table directly gives sorted keys,
    // while the slot keeps file order.
    for (const auto &[k, n] : mods_ordered_keys(t)) {
        // "volume" inside [audio] arrives with the prefix "audio" and becomes "audio.volume"; a
        // top-level key has an empty prefix and gets no dot.
        const std::string key = prefix.empty() ? std::string(k->str()) : prefix + "." + std::string(k->str());
        if (const toml::table *sub = n->as_table()) {
            flatten(*sub, key, values, tag);
            continue;
        }
        if (n->is_array()) {
            tindrel_logf(TD_LOG_WARN, tag, "config.toml: \"%s\" is an array — unsupported, ignored",
                         key.c_str());
            continue;
        }
        // Booleans, integers and floats fill both int_value and num_value, so config_int and
        // config_number need no conversion of their own.
        ConfigValue v = {};
        mods_copy(v.key, sizeof v.key, key);
        if (auto b = n->as_boolean()) {
            v.type = 'b';
            v.int_value = b->get() ? 1 : 0;
            v.num_value = (double)v.int_value;
        } else if (auto i = n->as_integer()) {
            v.type = 'i';
            v.int_value = i->get();
            v.num_value = (double)i->get();
        } else if (auto d = n->as_floating_point()) {
            v.type = 'd';
            v.num_value = d->get();
            // Truncated toward zero; outside the integer range (and NaN) the nearest end or 0.
            const double x = d->get();
            // The ends are tested before the cast because converting a double outside the int64_t
            // range is undefined. The limit is 2^63, the first value too large: 2.9 gives 2, -2.9
            // gives -2 and 1e300 gives INT64_MAX.
            v.int_value = std::isnan(x) ? 0 : x >= 9.2233720368547758e18 ? INT64_MAX
                          : x <= -9.2233720368547758e18                ? INT64_MIN
                                                                       : (int64_t)x;
        } else if (auto s = n->as_string()) {
            v.type = 's';
            mods_copy(v.str_value, sizeof v.str_value, s->get());
        } else {
            tindrel_logf(TD_LOG_WARN, tag, "config.toml: \"%s\" has an unsupported value type — ignored",
                         key.c_str());
            continue;
        }
        // Pushed only once the type is known, so ignored arrays and dates leave no empty entry in
        // the list.
        ConfigValue *slot = (ConfigValue *)mod_vec_push(values);
        if (!slot) {
            tindrel_logf(TD_LOG_ERROR, tag,
                         "config.toml: key table allocation failed — \"%s\" and the rest ignored", key.c_str());
            return;
        }
        *slot = v;
    }
}

void mod_config_load_text(const ModRecord *mod, const char *text, size_t size, const char *log_tag)
{
    ConfigSlot *slot = find_slot(mod, 1);
    if (!slot) return;
    // Emptied before the text is looked at: after a reload with a missing or broken file no value
    // of the earlier load remains.
    mod_vec_clear(&slot->values);
    if (!text) return;
    toml::table root;
    char err[256];
    if (mods_parse_toml(text, size, "config.toml", &root, err, sizeof err) != 0) {
        tindrel_logf(TD_LOG_ERROR, log_tag, "config.toml parse error: %s — all keys fall back to defaults",
                     err);
        return;
    }
    flatten(root, "", &slot->values, log_tag);
    tindrel_logf(TD_LOG_INFO, log_tag, "config.toml: %d key(s) loaded", (int)mod_vec_count(&slot->values));
}

void mod_config_load(const ModRecord *mod, const char *folder, const char *log_tag)
{
    std::string text;
    const std::string path = std::string(folder) + "/config.toml";
    const int have = mods_read_file(path.c_str(), &text) == 0;
    // The null pointer marks a missing file, not the size: an empty file that exists is still
    // parsed and logs 0 keys.
    mod_config_load_text(mod, have ? text.data() : nullptr, text.size(), log_tag);
}

const ConfigValue *mod_config_find(const ModRecord *mod, const char *key)
{
    ConfigSlot *slot = key ? find_slot(mod, 0) : nullptr;
    if (!slot) return nullptr;
    for (size_t i = 0; i < mod_vec_count(&slot->values); i++) {
        const ConfigValue *v = (const ConfigValue *)mod_vec_get(&slot->values, i);
        if (!strcmp(v->key, key)) return v;
    }
    return nullptr;
}

const ConfigValue *mod_config_values(const ModRecord *mod, size_t *count)
{
    ConfigSlot *slot = find_slot(mod, 0);
    *count = slot ? mod_vec_count(&slot->values) : 0;
    // Points into the slot's own vector, so the next load of the mod or a reset makes the pointer
    // stale.
    return slot ? (const ConfigValue *)mod_vec_data(&slot->values) : nullptr;
}

int32_t config_bool(const ModRecord *mod, const char *key, int32_t def)
{
    const ConfigValue *v = mod_config_find(mod, key);
    if (!v) return def;
    // An integer is accepted as a bool (1 is true, 0 is false), but a float such as 1.0 is not and
    // gives def with the warning.
    if (v->type == 'b' || v->type == 'i') return v->int_value != 0;
    tindrel_logf(TD_LOG_WARN, MODS_TAG, "config key \"%s\" is not a bool — default used", key);
    return def;
}

int64_t config_int(const ModRecord *mod, const char *key, int64_t def)
{
    const ConfigValue *v = mod_config_find(mod, key);
    if (!v) return def;
    // Every type but a string carries an int_value: true reads as 1 and 3.7 as 3.
    if (v->type != 's') return v->int_value;
    tindrel_logf(TD_LOG_WARN, MODS_TAG, "config key \"%s\" is not a number — default used", key);
    return def;
}

double config_number(const ModRecord *mod, const char *key, double def)
{
    const ConfigValue *v = mod_config_find(mod, key);
    if (!v) return def;
    // Integers and booleans work here too: 3 reads as 3.0 and true as 1.0.
    if (v->type != 's') return v->num_value;
    tindrel_logf(TD_LOG_WARN, MODS_TAG, "config key \"%s\" is not a number — default used", key);
    return def;
}

int32_t config_string(const ModRecord *mod, const char *key, const char *def, char *out, int32_t size)
{
    if (!out || size < 1) return 0;
    const ConfigValue *v = mod_config_find(mod, key);
    if (v && v->type == 's') {
        mods_copy(out, (size_t)size, v->str_value);
        return 1;
    }
    if (v) tindrel_logf(TD_LOG_WARN, MODS_TAG, "config key \"%s\" is not a string — default used", key);
    mods_copy(out, (size_t)size, def ? def : "");
    return 0;
}

// ---- the writer ----

enum { STRING_TEXT_MAX = 188 };

// The TOML text of a string: quoted; '"' and '\' escaped, control characters as escapes; at
// most 188 characters between the quotes (a last escape may pass it), never cutting a UTF-8
// sequence. *kept receives the part of s the text holds.
static std::string quote_string(const char *s, std::string *kept)
{
    std::string body;
    const size_t n = strlen(s);
    size_t i = 0;
    // The limit counts the escaped text, not the source. A string of 100 quotation marks takes two
    // characters each and stops after 94 of them, with kept holding those 94.
    while (i < n && body.size() < STRING_TEXT_MAX) {
        const unsigned char c = (unsigned char)s[i];
        size_t len = 1;
        // The lead byte tells the length of the UTF-8 sequence, so the sequence is copied or left
        // out as a whole.
        if (c >= 0xF0) len = 4;
        else if (c >= 0xE0) len = 3;
        else if (c >= 0xC0) len = 2;
        // A sequence that the end of the string cuts short is dropped, which also keeps append
        // from reading past the terminator.
        if (i + len > n) break;
        if (c == '"' || c == '\\') {
            body += '\\';
            body += (char)c;
        } else if (c == '\n') body += "\\n";
        else if (c == '\t') body += "\\t";
        else if (c == '\r') body += "\\r";
        else if (c < 0x20 || c == 0x7F) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04X", c);
            body += esc;
        } else body.append(s + i, len);
        i += len;
    }
    // The source bytes consumed, without escapes, because the parser undoes the escapes and
    // reads_back compares against the decoded string.
    kept->assign(s, i);
    return "\"" + body + "\"";
}

// The text to put after the equals sign. kept_string is filled for type 's' only, as the other
// types are checked from the row or from this text.
static std::string value_text(const ConfigWrite &row, std::string *kept_string)
{
    char buf[64];
    switch (row.type) {
    case 'b': return row.int_value ? "true" : "false";
    case 'i': snprintf(buf, sizeof buf, "%lld", (long long)row.int_value); return buf;
    case 'd': {
        // %g keeps six significant digits, so 0.12345678 is written as 0.123457; reads_back allows
        // for this by comparing with the text.
        snprintf(buf, sizeof buf, "%g", row.num_value);
        std::string t = buf;
        // TOML reads bare digits as an integer and reads_back wants a float, so 5 is written as
        // "5.0". 1e+06 already has its exponent, and inf and nan contain no digits and stay as
        // they are.
        if (t.find_first_of(".eE") == std::string::npos && t.find_first_of("0123456789") != std::string::npos)
            t += ".0";
        return t;
    }
    case 's': return quote_string(row.str_value ? row.str_value : "", kept_string);
    // An unknown type yields no value; reads_back answers false for it too, so such a row never
    // reaches the file.
    default: return "";
    }
}

static bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Start of the line holding pos, and the start of the next line (or the end).
static size_t line_end(const std::string &b, size_t pos)
{
    // The newline belongs to its line, so [pos, line_end) covers whole lines; a last line without
    // one ends at the size of the buffer.
    const size_t nl = b.find('\n', pos);
    return nl == std::string::npos ? b.size() : nl + 1;
}

// When the line starting at pos is a table header, its name into *name; else false.
static bool header_name(const std::string &b, size_t pos, std::string *name)
{
    size_t i = pos;
    while (i < b.size() && is_blank(b[i])) i++;
    if (i >= b.size() || b[i] != '[' || (i + 1 < b.size() && b[i + 1] == '[')) return false;
    const size_t close = b.find(']', i + 1);
    const size_t eol = b.find('\n', i);
    // A '[' with no ']' on its line still counts as a header, with an empty name: it ends the
    // section before it and matches no named table.
    if (close == std::string::npos || (eol != std::string::npos && close > eol)) {
        name->clear();
        return true;
    }
    *name = b.substr(i + 1, std::min(close - i - 1, (size_t)95));
    return true;
}

// The section of a table: [begin, end) of its body. False when the header is not there.
static bool find_section(const std::string &b, const std::string &table, size_t *begin, size_t *end)
{
    size_t pos = 0;
    // Top-level keys have no header, so for an empty table name the section starts at offset 0 and
    // runs to the first header.
    bool inside = table.empty();
    *begin = 0;
    std::string name;
    while (pos < b.size()) {
        const size_t next = line_end(b, pos);
        if (header_name(b, pos, &name)) {
            // Tested before the name, so the next header of whatever name closes the section. In
            // "a = 1\n[x]\nb = 2\n" the top level is [0, 6) and x is [10, 16).
            if (inside) {
                *end = pos;
                return true;
            }
            if (name == table) {
                inside = true;
                *begin = next;
            }
        }
        pos = next;
    }
    if (!inside) return false;
    *end = b.size();
    if (*begin > *end) *begin = *end;
    return true;
}

// Applies one row to the buffer. 0, or -1.
static int edit_row(std::string *buf, size_t capacity, const ConfigWrite &row, const std::string &value)
{
    const std::string key = row.key ? row.key : "";
    // Split at the last dot: "audio.music.volume" is the leaf "volume" in the table "audio.music",
    // and a key without a dot belongs to the top level.
    const size_t dot = key.rfind('.');
    const std::string table = dot == std::string::npos ? "" : key.substr(0, dot);
    const std::string leaf = dot == std::string::npos ? key : key.substr(dot + 1);
    // header_name cuts names to 95 characters, so a longer table name could never match its
    // header. The empty leaf covers a null key, an empty key and one that ends in a dot.
    if (table.size() > 95 || leaf.empty()) return -1;
    std::string &b = *buf;
    size_t begin = 0, end = 0;
    // All offsets below refer to b, which stays as it was until the edited copy has passed the
    // size check.
    std::string edited = b;
    if (!find_section(b, table, &begin, &end)) {
        std::string add;
        // A new table goes to the end of the file after one blank line; the second newline first
        // ends a last line that had none.
        if (!b.empty()) add = b.back() == '\n' ? "\n" : "\n\n";
        add += "[" + table + "]\n" + leaf + " = " + value + "\n";
        edited = b + add;
    } else {
        bool done = false;
        for (size_t pos = begin; pos < end && !done; pos = line_end(b, pos)) {
            size_t i = pos;
            while (i < end && is_blank(b[i])) i++;
            // Only compares the start of the line; the test for '=' below rejects longer names.
            // For the leaf "vol" the line "volume = 3" goes on with 'u' and is skipped.
            if (b.compare(i, leaf.size(), leaf) != 0) continue;
            size_t j = i + leaf.size();
            while (j < end && is_blank(b[j])) j++;
            if (j >= end || b[j] != '=') continue;
            size_t v = j + 1;
            const size_t eol = std::min(b.find('\n', j) == std::string::npos ? b.size() : b.find('\n', j), end);
            while (v < eol && is_blank(b[v])) v++;
            size_t vend = v;
            if (v < eol && b[v] == '"') {
                // To the closing quote; a backslash takes the next character with it, so an
                // escaped final backslash ends the string where TOML ends it.
                vend = v + 1;
                while (vend < eol && b[vend] != '"') vend += b[vend] == '\\' ? 2 : 1;
                vend = vend < eol ? vend + 1 : eol;
            } else {
                // A bare value ends before its comment and the blanks in front of it, so writing 7
                // over "vol = 5  # loud" gives "vol = 7  # loud". Stopping before '\r' keeps a
                // CRLF line ending.
                const size_t hash = b.find('#', v);
                vend = hash == std::string::npos || hash > eol ? eol : hash;
                while (vend > v && (is_blank(b[vend - 1]) || b[vend - 1] == '\r')) vend--;
            }
            edited = b.substr(0, v) + value + b.substr(vend);
            done = true;
        }
        if (!done) {
            // After the section's last line with content, keeping that line's newline.
            size_t at = end;
            // Steps back over blank lines so that a new key joins the section's own lines instead
            // of standing against the next header. Adding a.y = 2 to "[a]\nx = 1\n\n[b]\n" gives
            // "[a]\nx = 1\ny = 2\n\n[b]\n". In a section of blank lines only, at ends at begin.
            while (at > begin) {
                size_t start = at - 1;
                while (start > begin && b[start - 1] != '\n') start--;
                bool blank = true;
                for (size_t k = start; k < at; k++)
                    if (!is_blank(b[k]) && b[k] != '\n' && b[k] != '\r') blank = false;
                if (!blank) break;
                at = start;
            }
            std::string line = leaf + " = " + value + "\n";
            // Happens when the text ends without a newline; without this the new key would run on
            // from the last line.
            if (at > 0 && b[at - 1] != '\n') line = "\n" + line;
            edited = b.substr(0, at) + line + b.substr(at);
        }
    }
    // The buffer changes only past this test, so a row that is too large leaves the text of the
    // rows before it.
    if (edited.size() >= capacity) return -1;
    b = std::move(edited);
    return 0;
}

// The node at a dotted key, walking tables by the dots the writer split at.
static const toml::node *node_at(const toml::table &root, const std::string &key)
{
    const toml::table *t = &root;
    size_t start = 0;
    for (;;) {
        const size_t dot = key.find('.', start);
        const std::string part = key.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        const toml::node *n = t->get(part);
        // Returns both the node of the last part and the null of a part that is not there.
        if (dot == std::string::npos || !n) return n;
        t = n->as_table();
        // A part in the middle holds a plain value, as with the key "a.b" where a = 1.
        if (!t) return nullptr;
        start = dot + 1;
    }
}

// The type must match as well as the value. row.key is not null here, because edit_row has already
// refused a null key.
static bool reads_back(const toml::table &root, const ConfigWrite &row, const std::string &text,
                       const std::string &kept)
{
    const toml::node *n = node_at(root, row.key);
    if (!n) return false;
    switch (row.type) {
    case 'b': return n->as_boolean() && n->as_boolean()->get() == (row.int_value != 0);
    case 'i': return n->as_integer() && n->as_integer()->get() == row.int_value;
    case 'd': {
        // Compared with the number as written, not with num_value, which %g may have rounded. NaN
        // never equals itself, hence the separate test.
        const double want = strtod(text.c_str(), nullptr);
        if (!n->as_floating_point()) return false;
        const double got = n->as_floating_point()->get();
        return got == want || (std::isnan(got) && std::isnan(want));
    }
    case 's': return n->as_string() && n->as_string()->get() == kept;
    default: return false;
    }
}

int mod_config_edit_text(const char *text, size_t size, const char *log_tag, int count,
                         const ConfigWrite *rows, std::string *out)
{
    // Each row may add up to 1024 bytes on average: a text of 100 bytes with 2 rows can grow to
    // 2148 bytes, and edit_row refuses more.
    const size_t capacity = size + (size_t)(count > 0 ? count : 0) * 1024 + 1;
    std::string buf;
    try {
        buf.reserve(capacity);
    } catch (const std::exception &) {
        tindrel_logf(TD_LOG_ERROR, log_tag, "config.toml: edit buffer allocation failed — file left unchanged");
        return -1;
    }
    buf.assign(text ? text : "", text ? size : 0);
    std::vector<std::string> texts, kept(count > 0 ? count : 0);
    // The rows are applied in turn to one buffer, so two new keys of the same missing table share
    // the header that the first one adds.
    for (int i = 0; i < count; i++) {
        texts.push_back(value_text(rows[i], &kept[i]));
        if (edit_row(&buf, capacity, rows[i], texts[i]) != 0) {
            tindrel_logf(TD_LOG_ERROR, log_tag, "config.toml: failed to write \"%s\" — file left unchanged",
                         rows[i].key ? rows[i].key : "");
            return -1;
        }
    }
    // The line scanner cannot see dotted keys, inline tables, literal or multi-line strings:
    // the edit stands only when the new text reads back every value written.
    toml::table root;
    char err[256];
    // Checked after the last row, on the final text. The same key given twice with different
    // values is refused here, since only the second value is left to read back.
    const bool parsed = mods_parse_toml(buf.data(), buf.size(), "config.toml", &root, err, sizeof err) == 0;
    for (int i = 0; i < count; i++) {
        if (!parsed || !reads_back(root, rows[i], texts[i], kept[i])) {
            tindrel_logf(TD_LOG_ERROR, log_tag, "config.toml: failed to write \"%s\" — file left unchanged",
                         rows[i].key ? rows[i].key : "");
            return -1;
        }
    }
    *out = std::move(buf);
    return 0;
}

int mod_config_write_keys(const char *folder, const char *log_tag, int count, const ConfigWrite *rows)
{
    const std::string path = std::string(folder) + "/config.toml";
    std::string text, edited;
    if (mods_read_file(path.c_str(), &text) != 0) {
        // Only a file that is not there yet starts empty: one that cannot be read (a folder,
        // its permissions, the disk) would be replaced by the written keys alone.
        if (errno != ENOENT) {
            tindrel_logf(TD_LOG_ERROR, log_tag, "config.toml: cannot read %s (%s) — nothing written",
                         path.c_str(), strerror(errno));
            return -1;
        }
        text.clear();
    }
    // The whole edit is done and checked in memory before the temporary is opened, so a refused
    // row touches nothing on disk.
    if (mod_config_edit_text(text.data(), text.size(), log_tag, count, rows, &edited) != 0) return -1;
    // A temporary beside the file, renamed over it only once it holds every byte.
    PlatSafeFile sf;
    if (plat_safe_open(&sf, path.c_str()) != 0) {
        tindrel_logf(TD_LOG_ERROR, log_tag, "config.toml: cannot open %s for writing", path.c_str());
        return -1;
    }
    // fflush hands stdio's buffered bytes to the system, so a full disk can show up here, while
    // the original is still in place.
    if (fwrite(edited.data(), 1, edited.size(), sf.f) != edited.size() || fflush(sf.f) != 0) {
        plat_safe_abort(&sf);
        tindrel_logf(TD_LOG_ERROR, log_tag, "config.toml: short write — original kept");
        return -1;
    }
    if (plat_safe_commit(&sf) != 0) {
        tindrel_logf(TD_LOG_ERROR, log_tag, "config.toml: rename failed — original kept");
        return -1;
    }
    tindrel_logf(TD_LOG_INFO, log_tag, "config.toml: %d key(s) written", count);
    return 0;
}
