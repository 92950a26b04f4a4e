// core/mods/sdk_symbols.cpp: see sdk_symbols.h.
#include "core/mods/sdk_symbols.h"
#include "core/host/base/log.h"
#include "core/mods/mods_internal.h"
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

// Turns symbol-list text into a table of names and guest addresses and answers queries on it in
// both directions. Loading reads the file, parses and sorts the rows, refuses duplicates and only
// then installs, so a failure on the way leaves the previously installed table in place. The
// lookup by name bisects and depends on the strcmp order the parser produces; the lookup by
// address scans the rows. Both work from the atomic row pointer and count and take no lock.
struct SymbolTable {        // written at start-up; the crash report reads it from any thread
    std::atomic<const SdkSymbol *> rows;
    std::atomic<int> count;
    SdkSymbol *loaded;      // the block of sdk_symbols_load_file, kept for the run
};
static SymbolTable s_syms;

enum : uint32_t { MAX_DISTANCE = 0xFFFF };
// The terminator is not counted. A longer name makes its line malformed, and one malformed line
// refuses the whole text.
enum { NAME_MAX_CHARS = 127 };

void sdk_symbols_install(const SdkSymbol *rows, int count)
{
    if (!rows || count <= 0) {
        rows = nullptr;
        count = 0;
    }
    // The count falls to 0 before the pointer changes, so the new pointer never stands beside the
    // old count. The two atomics do not change as one, so the header's start-up rule still
    // matters.
    s_syms.count.store(0);
    s_syms.rows.store(rows);
    s_syms.count.store(count);
}

int sdk_symbols_installed(void) { return s_syms.rows.load() != nullptr && s_syms.count.load() > 0; }

const SdkSymbol *sdk_symbol_lookup(const char *name)
{
    const SdkSymbol *rows = s_syms.rows.load();
    // With a count of 0, hi starts at -1 and the loop is skipped. The rows must be in strcmp byte
    // order, or names that are present go unfound.
    int lo = 0, hi = s_syms.count.load() - 1;
    if (!rows || !name) return nullptr;
    while (lo <= hi) {
        const int mid = lo + (hi - lo) / 2;
        const int c = strcmp(rows[mid].name, name);
        if (c == 0) return &rows[mid];
        if (c < 0) lo = mid + 1;
        else hi = mid - 1;
    }
    return nullptr;
}

// The rows are sorted by name, so the nearest address is a linear scan.
const char *sdk_symbol_for_address(uint32_t guest_addr, uint32_t *offset)
{
    const SdkSymbol *rows = s_syms.rows.load();
    const int count = s_syms.count.load();
    if (!rows || count <= 0 || guest_addr == 0) return nullptr;
    const SdkSymbol *best = nullptr;
    for (int i = 0; i < count; i++) {
        const SdkSymbol &r = rows[i];
        // Rows above the address are passed over, so best never lies above guest_addr and the
        // unsigned subtractions below cannot wrap. With rows at 0x80010000 and 0x80010040, address
        // 0x80010050 gives the second row and offset 0x10.
        if (r.guest_addr > guest_addr || !r.name) continue;
        if (!best || r.guest_addr > best->guest_addr ||
            (r.guest_addr == best->guest_addr && best->legacy && !r.legacy))
            best = &r;
    }
    if (!best || guest_addr - best->guest_addr > MAX_DISTANCE) return nullptr;
    if (offset) *offset = guest_addr - best->guest_addr;
    return best->name;
}

static int is_name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '$';
}

struct ParsedRow {
    // name_at counts from the start of the whole text, not of the line, so the copying pass needs
    // no line starts.
    size_t name_at, name_len;
    uint32_t addr, legacy;
};

// One line into *row: 1 a row, 0 blank or comment, -1 malformed.
static int parse_line(const char *line, size_t len, size_t line_at, ParsedRow *row)
{
    size_t i = 0;
    while (i < len && (line[i] == ' ' || line[i] == '\t')) i++;
    if (i == len || line[i] == '#') return 0;
    const size_t name_at = i;
    while (i < len && is_name_char(line[i])) i++;
    const size_t name_len = i - name_at;
    if (name_len == 0 || name_len > NAME_MAX_CHARS || i == len || (line[i] != ' ' && line[i] != '\t')) return -1;
    while (i < len && (line[i] == ' ' || line[i] == '\t')) i++;
    if (len - i < 3 || line[i] != '0' || (line[i + 1] != 'x' && line[i + 1] != 'X')) return -1;
    i += 2;
    uint64_t addr = 0;
    size_t digits = 0;
    // Up to nine digits are taken, so that a ninth is noticed and refused below. Nine digits need
    // 36 bits, which is why addr is 64 bits wide.
    for (; i < len && digits <= 8; i++, digits++) {
        const char c = line[i];
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else break;
        addr = addr * 16 + (uint64_t)v;
    }
    if (digits == 0 || digits > 8) return -1;
    uint32_t legacy = 0;
    while (i < len && (line[i] == ' ' || line[i] == '\t')) i++;
    // The line is not null-terminated, so its remaining length is tested before the compare.
    // "legacy2" leaves the '2' over, which the final i != len test refuses.
    if (i < len && len - i >= 6 && !strncmp(line + i, "legacy", 6)) {
        legacy = 1;
        i += 6;
    }
    while (i < len && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) i++;
    if (i != len) return -1;
    *row = ParsedRow{line_at + name_at, name_len, (uint32_t)addr, legacy};
    return 1;
}

int sdk_symbols_parse(const char *text, size_t size, const char *path, SdkSymbol **out_rows, int *out_count)
{
    *out_rows = nullptr;
    *out_count = 0;
    size_t rows = 0, name_bytes = 0;
    ParsedRow *parsed = nullptr;
    size_t cap = 0;
    int line_no = 0;
    for (size_t at = 0; at < size;) {
        const char *nl = (const char *)memchr(text + at, '\n', size - at);
        const size_t len = nl ? (size_t)(nl - (text + at)) : size - at;
        line_no++;
        ParsedRow row;
        const int r = parse_line(text + at, len, at, &row);
        if (r < 0) {
            tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s:%d: not \"NAME 0xADDR\" (optionally \" legacy\") — no SDK symbol table",
                         path, line_no);
            free(parsed);
            return -1;
        }
        if (r > 0) {
            if (rows == cap) {
                cap = cap ? cap * 2 : 256;
                ParsedRow *grown = (ParsedRow *)realloc(parsed, cap * sizeof *parsed);
                if (!grown) {
                    tindrel_logf(TD_LOG_ERROR, MODS_TAG, "%s: out of memory — no SDK symbol table", path);
                    // A failed realloc leaves the old block allocated, so it is still ours to
                    // free.
                    free(parsed);
                    return -1;
                }
                parsed = grown;
            }
            parsed[rows++] = row;
            name_bytes += row.name_len + 1;
        }
        // Steps over the line end; after a last line without one, at passes size and the loop
        // ends.
        at += len + 1;
    }
    if (rows > (size_t)INT32_MAX / 2) {
        free(parsed);
        return -1;
    }
    // One block: the rows, then their names.
    char *block = (char *)malloc(rows * sizeof(SdkSymbol) + name_bytes + 1);
    if (!block) {
        free(parsed);
        tindrel_logf(TD_LOG_ERROR, MODS_TAG, "%s: out of memory — no SDK symbol table", path);
        return -1;
    }
    // The rows stand at the block's start, so freeing the row pointer frees the names too. The
    // allocation's extra byte keeps the request above 0 for a text without rows, where malloc
    // could return null without being out of memory.
    SdkSymbol *syms = (SdkSymbol *)block;
    char *names = block + rows * sizeof(SdkSymbol);
    for (size_t i = 0; i < rows; i++) {
        memcpy(names, text + parsed[i].name_at, parsed[i].name_len);
        names[parsed[i].name_len] = 0;
        syms[i] = SdkSymbol{names, parsed[i].addr, parsed[i].legacy};
        names += parsed[i].name_len + 1;
    }
    free(parsed);
    // Only the row structs move; the names stay where they are, so the pointers remain good.
    // Sorting also brings equal names together, so the duplicate check compares neighbours only.
    std::sort(syms, syms + rows, [](const SdkSymbol &a, const SdkSymbol &b) { return strcmp(a.name, b.name) < 0; });
    for (size_t i = 1; i < rows; i++)
        if (!strcmp(syms[i - 1].name, syms[i].name)) {
            tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s: \"%s\" is listed twice — no SDK symbol table", path, syms[i].name);
            free(block);
            return -1;
        }
    *out_rows = syms;
    *out_count = (int)rows;
    return 0;
}

int sdk_symbols_load_file(const char *path)
{
    std::string text;
    if (!path || mods_read_file(path, &text) != 0) return -1;
    SdkSymbol *rows = nullptr;
    int count = 0;
    if (sdk_symbols_parse(text.data(), text.size(), path, &rows, &count) != 0) return -1;
    // Installing comes before the free, so the table has let go of the old block by then. A text
    // without rows uninstalls the table and still returns 0.
    sdk_symbols_install(rows, count);
    free(s_syms.loaded); // only a second load at start-up (tests) replaces a block
    s_syms.loaded = rows;
    tindrel_logf(TD_LOG_INFO, MODS_TAG, "SDK symbol table: %d name%s from %s", count, count == 1 ? "" : "s", path);
    return 0;
}
