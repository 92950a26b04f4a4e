// core/mods/mod_config.h: a mod's config.toml: loaded into a flat table of typed values per mod,
// read by the config getters of the service table, and edited in place by the writer (layout
// and comments kept). Boot and simulation thread.
#pragma once
#include "core/mods/mod_manifest.h"
#include <cstddef>
#include <cstdint>
#include <string>

// One flattened key of config.toml.
struct ConfigValue {
    char key[96]; // dotted path, cut to 95 characters
    char type;    // 'b', 'i', 'd', 's'
    int64_t int_value;
    double num_value;
    char str_value[128];
};

// One edited value for the writer.
struct ConfigWrite {
    const char *key; // dotted path
    char type;       // 'b', 'i', 'd', 's'
    int64_t int_value;
    double num_value;
    const char *str_value;
};

// Finds or makes the mod's slot, empties it and reads "<folder>/config.toml" (messages under
// log_tag). A missing file leaves the slot empty without a message.
void mod_config_load(const ModRecord *mod, const char *folder, const char *log_tag);
// The same over the file's text (tests, fuzzing); text null means no file.
void mod_config_load_text(const ModRecord *mod, const char *text, size_t size, const char *log_tag);
// The value of key in the mod's slot, or null.
const ConfigValue *mod_config_find(const ModRecord *mod, const char *key);
// The mod's values in file order, and their count.
const ConfigValue *mod_config_values(const ModRecord *mod, size_t *count);

// The getters (service table slots 11-14): the file's value, else def. A present key of
// another type warns under "mods" and gives def.
int32_t config_bool(const ModRecord *mod, const char *key, int32_t def);
int64_t config_int(const ModRecord *mod, const char *key, int64_t def);
double config_number(const ModRecord *mod, const char *key, double def);
// 1 when the file's string was copied (cut to size), 0 when def (or "") was; 0 without copying
// when out is null or size is below 1.
int32_t config_string(const ModRecord *mod, const char *key, const char *def, char *out, int32_t size);

// Writes the rows into "<folder>/config.toml", keeping the rest of the file as it is, through
// "config.toml.tmp" and a rename. 0, or -1 with the file unchanged (logged under log_tag).
int mod_config_write_keys(const char *folder, const char *log_tag, int count, const ConfigWrite *rows);
// The writer's edit of a file's text: 0 with *out the new text, or -1 with the failing row's
// line logged (the edited text must read back every written value).
int mod_config_edit_text(const char *text, size_t size, const char *log_tag, int count,
                         const ConfigWrite *rows, std::string *out);
// Drops every slot (tests).
void mod_config_reset(void);
