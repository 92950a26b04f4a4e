// tests/core/mods/mods_test_util.h: mod folders made by the tests.
#pragma once
#include "tests/support/test_env.h"
#include <string>

// "<dir>/<folder>/mod.toml" with [mod] id = folder, version "1.0", then extra (more TOML).
inline void make_mod(const std::string &dir, const std::string &folder, const std::string &extra = "",
                     const std::string &mod_keys = "")
{
    test_write_file(dir + "/" + folder + "/mod.toml",
                    "[mod]\nid = \"" + folder + "\"\nversion = \"1.0\"\n" + mod_keys + "\n" + extra);
}

// True when text holds needle.
inline bool has(const std::string &text, const std::string &needle)
{
    return text.find(needle) != std::string::npos;
}

// How often needle occurs in text.
inline int occurrences(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}
