// core/host/app/state_regions.cpp: see state_regions.h.
#include "core/host/app/state_regions.h"
#include "core/host/base/log.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <toml++/toml.h>

// Turns the TOML description of guest-state regions into an owned StateRegionTable.
// state_regions_load reads the file whole and passes it to state_regions_parse, which turns
// library exceptions into a logged -1 and leaves the rows to parse_table. Each row goes through
// read_row, whose helpers leave the reason of a refusal in RowReader for parse_table to log. The
// table is built in a local and handed over only when complete, with its layout hash; the caller
// releases it with state_regions_free.
static const char TAG[] = "state-registry";

// Indexed by StateRegionKind, so the order must follow the enum. A new kind without a name here
// would leave a null entry for read_row to compare against.
static const char *const KIND_NAMES[STATE_REGION_KIND_COUNT] = {
    "plain", "pointer", "pointer_end", "pointer_count", "scan",
};

// The keys a row may hold; read_row refuses others, so a new field needs its key here too.
static const char *const ROW_KEYS[] = {
    "name", "kind", "address", "size", "second", "stride", "exclude", "per_record",
    "cd_transient", "gameplay_neutral", "host_precision", "constant_ok", "ratchet",
};

// The hash goes in and out through h, so successive calls continue one running value. The product
// wraps modulo 2^64, as FNV expects.
static void fnv(uint64_t *h, const void *p, size_t n)
{
    const uint8_t *b = (const uint8_t *)p;
    for (size_t i = 0; i < n; i++) *h = (*h ^ b[i]) * STATE_FNV_PRIME;
}

static void fnv_u32(uint64_t *h, uint32_t v)
{
    // Bytes are taken by shifts, so the result does not depend on the host's byte order:
    // 0x80010000 is hashed as 00 00 01 80.
    const uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
    fnv(h, b, 4);
}

uint64_t state_regions_layout_hash(const StateRegion *rows, size_t count)
{
    // The order and width of the fields below are part of the hash: changing either gives a new
    // value for an unchanged table.
    uint64_t h = STATE_FNV_BASIS;
    for (size_t i = 0; i < count; i++) {
        const StateRegion &r = rows[i];
        fnv_u32(&h, r.kind);
        fnv_u32(&h, r.address);
        fnv_u32(&h, r.size);
        fnv_u32(&h, r.second);
        fnv_u32(&h, r.stride);
        const char *name = r.name ? r.name : "";
        // The terminating zero marks where the name ends, so its last bytes cannot be confused
        // with the count that follows. A null name hashes like an empty one.
        fnv(&h, name, strlen(name) + 1);
        const uint8_t c[2] = {(uint8_t)r.exclude_count, (uint8_t)(r.exclude_count >> 8)};
        // The count goes in before the offsets, which fixes the length of the list for the hash.
        fnv(&h, c, 2);
        for (uint16_t k = 0; k < r.exclude_count; k++) {
            const uint8_t x[2] = {(uint8_t)r.exclude[k], (uint8_t)(r.exclude[k] >> 8)};
            fnv(&h, x, 2);
        }
        // Fields are copied out one by one instead of hashing the struct, whose padding and
        // pointer values would differ between runs.
        const uint8_t flags[5] = {r.per_record, r.cd_transient, r.gameplay_neutral,
                                  r.host_precision, r.constant_ok};
        fnv(&h, flags, 5);
        fnv_u32(&h, (uint32_t)r.ratchet);
    }
    return h;
}

// Releases the names and lists that parse_table allocated, then empties the table so that a second
// call finds nothing. The state registry keeps a pointer to the rows, so a registered table must
// be unregistered first.
void state_regions_free(StateRegionTable *t)
{
    if (!t) return;
    for (size_t i = 0; i < t->count; i++) {
        free((void *)t->rows[i].name);
        free((void *)t->rows[i].exclude);
    }
    free(t->rows);
    *t = StateRegionTable{};
}

// One row's reading; why holds the reason of a refusal.
struct RowReader {
    const toml::table *t;
    char why[160];
};

// Returns false in every case, so that a reader can refuse and return in one statement. The format
// must hold exactly one %s, for the key; a text too long for why is cut.
static bool refuse(RowReader *r, const char *fmt, const char *key)
{
    snprintf(r->why, sizeof r->why, fmt, key);
    return false;
}

static bool get_u32(RowReader *r, const char *key, bool required, uint32_t *out)
{
    const toml::node *n = r->t->get(key);
    // A missing optional key leaves *out as the caller set it, which is 0 for a row from
    // parse_table.
    if (!n) return required ? refuse(r, "missing \"%s\"", key) : true;
    const toml::value<int64_t> *v = n->as_integer();
    if (!v) return refuse(r, "\"%s\" is not an integer", key);
    const int64_t x = v->get();
    // The range is checked in 64 bits before narrowing; otherwise 0x100000000 would silently
    // become 0.
    if (x < 0 || x > 0xFFFFFFFFll) return refuse(r, "\"%s\" is outside 0..0xFFFFFFFF", key);
    *out = (uint32_t)x;
    return true;
}

static bool get_flag(RowReader *r, const char *key, uint8_t *out)
{
    const toml::node *n = r->t->get(key);
    // An absent flag keeps its 0 from the cleared row.
    if (!n) return true;
    const toml::value<bool> *v = n->as_boolean();
    if (!v) return refuse(r, "\"%s\" is not true or false", key);
    *out = v->get() ? 1 : 0;
    return true;
}

// Fills row from the table, or returns false with the reason in why. The list in *excl may already
// be allocated when a later check fails, so the caller frees it in both cases.
static bool read_row(RowReader *r, StateRegion *row, std::string *name, uint16_t **excl)
{
    // Unknown keys are refused first: a misspelt optional key would otherwise leave its default in
    // place unnoticed. The name is not read yet, so such a row is logged as unnamed.
    for (auto &&[k, v] : *r->t) {
        bool known = false;
        for (const char *key : ROW_KEYS) known = known || k.str() == key;
        if (!known) {
            const std::string key(k.str());
            return refuse(r, "unknown key \"%s\"", key.c_str());
        }
    }
    const toml::node *n = r->t->get("name");
    if (!n || !n->as_string() || n->as_string()->get().empty())
        return refuse(r, "missing \"%s\" (a non-empty text)", "name");
    *name = n->as_string()->get();
    // The name is later copied and hashed as a C string, which would end at the first zero byte.
    if (name->find('\0') != std::string::npos) return refuse(r, "\"%s\" holds a zero byte", "name");
    const toml::node *kind = r->t->get("kind");
    if (!kind || !kind->as_string()) return refuse(r, "missing \"%s\" (a text)", "kind");
    // The count is no valid kind, so it still standing after the loop means that no name matched.
    row->kind = STATE_REGION_KIND_COUNT;
    for (uint32_t i = 0; i < STATE_REGION_KIND_COUNT; i++)
        if (kind->as_string()->get() == KIND_NAMES[i]) row->kind = i;
    if (row->kind == STATE_REGION_KIND_COUNT)
        return refuse(r, "\"%s\" is not plain, pointer, pointer_end, pointer_count or scan",
                      "kind");
    if (!get_u32(r, "address", true, &row->address) || !get_u32(r, "size", true, &row->size) ||
        !get_u32(r, "second", false, &row->second) || !get_u32(r, "stride", false, &row->stride))
        return false;
    if (!get_flag(r, "per_record", &row->per_record) ||
        !get_flag(r, "cd_transient", &row->cd_transient) ||
        !get_flag(r, "gameplay_neutral", &row->gameplay_neutral) ||
        !get_flag(r, "host_precision", &row->host_precision) ||
        !get_flag(r, "constant_ok", &row->constant_ok))
        return false;
    // A cleared row would hold 0, which is a valid ratchet, so the value for none is set before
    // the key is looked up.
    row->ratchet = -1;
    if (const toml::node *rn = r->t->get("ratchet")) {
        const toml::value<int64_t> *v = rn->as_integer();
        if (!v || v->get() < -1 || v->get() > 0x7FFFFFFF)
            return refuse(r, "\"%s\" is not an integer from -1 to 2147483647", "ratchet");
        row->ratchet = (int32_t)v->get();
    }
    if (const toml::node *en = r->t->get("exclude")) {
        const toml::array *a = en->as_array();
        if (!a) return refuse(r, "\"%s\" is not a list", "exclude");
        // exclude_count has 16 bits, so a longer list would have its length cut.
        if (a->size() > 0xFFFF) return refuse(r, "\"%s\" holds more than 65535 offsets", "exclude");
        // An empty list keeps the null pointer, because malloc(0) may return null and look like a
        // failure.
        if (!a->empty()) {
            *excl = (uint16_t *)malloc(a->size() * sizeof **excl);
            if (!*excl) return refuse(r, "out of memory for \"%s\"", "exclude");
        }
        // Order and duplicates stay as written; the registry sorts its own copy.
        for (size_t i = 0; i < a->size(); i++) {
            const toml::value<int64_t> *v = a->get(i)->as_integer();
            if (!v || v->get() < 0 || v->get() > 0xFFFF)
                return refuse(r, "\"%s\" holds a value that is not an offset 0..65535",
                              "exclude");
            (*excl)[i] = (uint16_t)v->get();
        }
        row->exclude_count = (uint16_t)a->size();
    }
    return true;
}

static int parse_table(const toml::table &root, const char *source, StateRegionTable *out)
{
    for (auto &&[k, v] : root) {
        if (k.str() == "region") continue;
        const std::string key(k.str());
        tindrel_logf(TD_LOG_ERROR, TAG, "%s: unknown top-level key \"%s\" (only [[region]])",
                     source, key.c_str());
        return -1;
    }
    const toml::node *regions = root.get("region");
    const toml::array *list = regions ? regions->as_array() : nullptr;
    if (regions && (!list || !list->is_array_of_tables())) {
        tindrel_logf(TD_LOG_ERROR, TAG, "%s: \"region\" is not a list of [[region]] tables",
                     source);
        return -1;
    }
    StateRegionTable t = {};
    const size_t count = list ? list->size() : 0;
    // An empty table needs no allocation, and calloc of zero rows may return null, which would
    // read as out of memory.
    if (count) {
        t.rows = (StateRegion *)calloc(count, sizeof *t.rows);
        if (!t.rows) {
            tindrel_logf(TD_LOG_ERROR, TAG, "%s: out of memory for %zu rows", source, count);
            return -1;
        }
    }
    for (size_t i = 0; i < count; i++) {
        RowReader r = {list->get(i)->as_table(), {0}};
        StateRegion row = {};
        std::string name;
        uint16_t *excl = nullptr;
        const bool ok = read_row(&r, &row, &name, &excl);
        char *name_copy = ok ? strdup(name.c_str()) : nullptr;
        // Both failures end here: a refused row and a failed copy of the name. excl belongs to no
        // row yet, so it is freed apart from the table.
        if (!ok || !name_copy) {
            free(excl);
            tindrel_logf(TD_LOG_ERROR, TAG, "%s: row %zu (%s): %s; table refused", source, i + 1,
                         name.empty() ? "unnamed" : name.c_str(), ok ? "out of memory" : r.why);
            state_regions_free(&t);
            return -1;
        }
        row.name = name_copy;
        row.exclude = excl;
        // count grows only once the row owns its name and list, so state_regions_free sees just
        // finished rows when a later one is refused.
        t.rows[t.count++] = row;
    }
    t.layout_hash = state_regions_layout_hash(t.rows, t.count);
    *out = t;
    return 0;
}

int state_regions_parse(const char *text, size_t len, const char *source, StateRegionTable *out)
{
    if (!source) source = "gameplay_state_regions.toml";
    try {
        // A null text parses as an empty document and gives an empty table. The parsed tree dies
        // with this block, which is why parse_table copies names and offsets.
        const toml::table root = toml::parse(std::string_view(text ? text : "", text ? len : 0),
                                             std::string_view(source));
        return parse_table(root, source, out);
    } catch (const toml::parse_error &err) {
        tindrel_logf(TD_LOG_ERROR, TAG, "%s: %.*s (line %u, column %u)", source,
                     (int)err.description().size(), err.description().data(),
                     (unsigned)err.source().begin.line, (unsigned)err.source().begin.column);
    } catch (const std::bad_alloc &) {
        tindrel_logf(TD_LOG_ERROR, TAG, "%s: out of memory", source);
    }
    return -1;
}

int state_regions_load(const char *path, StateRegionTable *out)
{
    FILE *f = fopen(path, "rb");
    if (!f) {
        if (errno == ENOENT) return 1;
        tindrel_logf(TD_LOG_ERROR, TAG, "fopen %s failed: %s", path, strerror(errno));
        return -1;
    }
    // Stays -1 when seeking fails, so an unseekable file is refused by the same test as an
    // oversized one.
    long size = -1;
    if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
    if (size < 0 || size > STATE_REGIONS_FILE_MAX_BYTES) {
        fclose(f);
        tindrel_logf(TD_LOG_ERROR, TAG, "%s: cannot read (size %ld; cap %d)", path, size,
                     (int)STATE_REGIONS_FILE_MAX_BYTES);
        return -1;
    }
    rewind(f);
    // The extra byte keeps the request above zero for an empty file, so null can only mean a
    // failed allocation. No terminator is written; the parser gets the length.
    char *text = (char *)malloc((size_t)size + 1);
    const size_t got = text && size ? fread(text, 1, (size_t)size, f) : 0;
    fclose(f);
    // An empty file passes with 0 bytes read of 0.
    if (!text || got != (size_t)size) {
        free(text);
        tindrel_logf(TD_LOG_ERROR, TAG, "%s: short read", path);
        return -1;
    }
    const int rc = state_regions_parse(text, got, path, out);
    free(text);
    return rc;
}
