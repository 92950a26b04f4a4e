// core/ui/names/named_value.cpp: number-or-name lookups over tables described in place.
#include "core/ui/names/named_value.h"
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Resolves option text to an integer, either as a decimal number or as a name in a caller's array,
// whose rows are reached through the base, stride and offsets of a NamedTable. The parser picks
// the route by whether the text is all digits. Negative results mean "not found" there, so rows
// need values of 0 or more.
enum { NAME_MAX_CHARS = 31 };

static const char *row_name(const NamedTable *t, size_t i)
{
    const char *row = (const char *)t->base + i * t->stride;
    const char *name;
    // memcpy reads the pointer without relying on the row's type or alignment.
    memcpy(&name, row + t->name_offset, sizeof name);
    return name;
}

static int row_value(const NamedTable *t, size_t i)
{
    const char *row = (const char *)t->base + i * t->stride;
    int32_t v;
    memcpy(&v, row + t->value_offset, sizeof v);
    return v;
}

int named_table_find(const NamedTable *table, const char *name)
{
    if (!table || !name) return -1;
    for (size_t i = 0; i < table->count; i++) {
        const char *n = row_name(table, i);
        if (n && strcmp(n, name) == 0) return row_value(table, i);
    }
    return -1;
}

void named_table_print(const char *kind, const NamedTable *table)
{
    fprintf(stderr, "valid %s names:\n", kind);
    if (!table) return;
    for (size_t i = 0; i < table->count; i++) {
        const char *n = row_name(table, i);
        fprintf(stderr, "  %-18s (%d)\n", n ? n : "", row_value(table, i));
    }
}

static int all_digits(const char *s)
{
    for (; *s; s++)
        if (*s < '0' || *s > '9') return 0;
    return 1;
}

int named_value_parse(const char *text, const char *kind, const NamedTable *table,
                      const NamedTable *second, unsigned flags)
{
    if (!text || !*text) {
        named_table_print(kind, table);
        return -1;
    }
    // A minus sign is not a digit, so "-5" takes the name route and is looked up as "_5".
    if (all_digits(text)) {
        // Cleared first because strtol sets errno on overflow but never resets it; where long is
        // 32 bits, errno is the only sign of a number that is too large.
        errno = 0;
        char *end = nullptr;
        long v = strtol(text, &end, 10);
        // A number too large for an id names nothing.
        if (v <= INT_MAX && errno == 0) {
            if (flags & NAMED_ACCEPT_ANY_NUMBER) return (int)v;
            // Numbers are checked against the first table only; second serves names alone.
            if (table)
                for (size_t i = 0; i < table->count; i++)
                    if (row_value(table, i) == v) return (int)v;
        }
        named_table_print(kind, table);
        return -1;
    }
    char norm[NAME_MAX_CHARS + 1];
    size_t n = 0;
    for (; text[n] && n < NAME_MAX_CHARS; n++) {
        char c = (char)tolower((unsigned char)text[n]);
        norm[n] = c == '-' ? '_' : c;
    }
    norm[n] = 0;
    int v = named_table_find(table, norm);
    if (v < 0) v = named_table_find(second, norm);
    if (v < 0) named_table_print(kind, table);
    return v;
}
