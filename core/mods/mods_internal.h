// core/mods/mods_internal.h: what only this folder's files share: text helpers, whole-file
// reads and the manifest sub-table census.
#pragma once
#include "core/host/base/env_switches.h"
#include <cstddef>
#include <string>
#include <toml++/toml.h>

static const char MODS_TAG[] = "mods";

// Copies src cut to size - 1 bytes (always terminated when size > 0).
void mods_copy(char *dst, size_t size, const char *src);
// Copies src cut to size - 1 bytes.
void mods_copy(char *dst, size_t size, const std::string &src);
// The whole file into *out. 0, or -1 (missing or unreadable; errno set).
int mods_read_file(const char *path, std::string *out);
// 1 when path names a regular file, respectively a directory (symbolic links followed).
int mods_is_file(const char *path);
int mods_is_dir(const char *path);
// Parses TOML text into *out. 0, or -1 with the parser's message (line and column) in err.
int mods_parse_toml(const char *text, size_t size, const char *path, toml::table *out,
                    char *err, size_t err_size);
// The keys of a table in the order they stand in the text (toml++ keeps tables sorted).
typedef std::vector<std::pair<const toml::key *, const toml::node *>> ModsOrderedKeys;
ModsOrderedKeys mods_ordered_keys(const toml::table &t);
// First 64 bytes of a ".hash" file equal hex and nothing but one line end follows. 0 or 1.
int mods_hash_file_matches(const char *path, const char *hex);
// Writes hex and a line end to path through a temporary file. 0 or -1.
int mods_write_hash_file(const char *path, const char *hex);
// The environment switch's text, or null when unset or empty.
const char *mods_env(EnvSwitch s);
