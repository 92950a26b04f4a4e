// core/ui/names/named_value.h: option values given as a number or as a name from a table of names
// and values (levels, cutscenes). A failed lookup prints the valid names, so a mistyped option
// explains itself. Main thread (option parsing) or the simulation thread (mods' warps).
#pragma once
#include <cstddef>

// Describes an array of rows without copying it: each row holds a name (const char *) at
// name_offset and an int32 value at value_offset.
struct NamedTable {
    const void *base;
    size_t stride;
    size_t count;
    size_t name_offset;
    size_t value_offset;
};

enum { NAMED_ACCEPT_ANY_NUMBER = 1 }; // a plain number is returned without a table lookup

// The value for text, or -1 (the first table's names are printed to stderr under "valid
// <kind> names:"). A text of decimal digits is a number; anything else is lower-cased, "-"
// read as "_", cut to 31 characters, and looked up in table, then in second (may be null).
int named_value_parse(const char *text, const char *kind, const NamedTable *table,
                      const NamedTable *second, unsigned flags);
// The value of the first row whose name equals name exactly, or -1.
int named_table_find(const NamedTable *table, const char *name);
// Prints "valid <kind> names:" and one "  name (value)" line per row to stderr.
void named_table_print(const char *kind, const NamedTable *table);
