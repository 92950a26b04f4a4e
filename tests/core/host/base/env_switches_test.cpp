// tests/core/host/base/env_switches_test.cpp: the environment switch table (names, readers,
// the read-once cache) and the source tree's use of it: every switch the program reads is a row
// of the table, read through it.
#include "core/host/base/env_switches.h"
#include "tests/support/test_env.h"
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

void set_env(const char *name, const char *value)
{
    if (value) setenv(name, value, 1);
    else unsetenv(name);
    env_switches_reread();
}

TEST(EnvSwitches, EveryRowIsInOrderUniqueAndNamedTindrel)
{
    const EnvSwitchRow *t = env_switch_table();
    std::set<std::string> names;
    const std::regex shape("TINDREL_[A-Z0-9_]+");
    for (int i = 0; i < ENV_SWITCH_COUNT; i++) {
        SCOPED_TRACE(t[i].name);
        EXPECT_EQ(t[i].id, i) << "rows in EnvSwitch order";
        EXPECT_TRUE(std::regex_match(t[i].name, shape));
        EXPECT_TRUE(names.insert(t[i].name).second) << "a second row of this name";
        EXPECT_TRUE(t[i].meaning && *t[i].meaning);
        EXPECT_LE(t[i].reader, ENV_READ_DEFAULT_ON);
    }
}

TEST(EnvSwitches, ReadersOnTheirTexts)
{
    // Switches of each reader: what the program has always taken as on.
    const struct {
        const char *text; // nullptr: unset
        int text_on, flag, flag_lead, default_on;
    } cases[] = {
        {nullptr, 0, 0, 0, 1}, {"", 0, 0, 0, 1},  {"0", 1, 0, 0, 0},
        {"1", 1, 1, 1, 1},     {"01", 1, 1, 0, 0}, {"no", 1, 1, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "<unset>");
        set_env("TINDREL_CDROM_LOG", c.text);
        set_env("TINDREL_FORCE_PACING", c.text);
        set_env("TINDREL_PSYQ_STUB_CONTINUE", c.text);
        set_env("TINDREL_THREAD_SPLIT", c.text);
        EXPECT_EQ(env_switch_on(ENV_CDROM_LOG), c.text_on);
        EXPECT_EQ(env_switch_on(ENV_FORCE_PACING), c.flag);
        EXPECT_EQ(env_switch_on(ENV_PSYQ_STUB_CONTINUE), c.flag_lead);
        EXPECT_EQ(env_switch_on(ENV_THREAD_SPLIT), c.default_on);
        if (c.text) EXPECT_STREQ(env_switch_text(ENV_CDROM_LOG), c.text);
        else EXPECT_EQ(env_switch_text(ENV_CDROM_LOG), nullptr);
    }
    for (const char *n : {"TINDREL_CDROM_LOG", "TINDREL_FORCE_PACING", "TINDREL_PSYQ_STUB_CONTINUE",
                          "TINDREL_THREAD_SPLIT"})
        set_env(n, nullptr);
}

TEST(EnvSwitches, ReadOnceUntilReread)
{
    set_env("TINDREL_CARD_DIR", "/first");
    EXPECT_STREQ(env_switch_text(ENV_CARD_DIR), "/first");
    setenv("TINDREL_CARD_DIR", "/second", 1);
    EXPECT_STREQ(env_switch_text(ENV_CARD_DIR), "/first") << "read at the first use only";
    EXPECT_STREQ(env_switch_named("TINDREL_CARD_DIR"), "/first");
    env_switches_reread();
    EXPECT_STREQ(env_switch_text(ENV_CARD_DIR), "/second");
    set_env("TINDREL_CARD_DIR", nullptr);
    EXPECT_EQ(env_switch_text(ENV_CARD_DIR), nullptr);

    setenv("TINDREL_NOT_A_SWITCH", "1", 1);
    EXPECT_EQ(env_switch_named("TINDREL_NOT_A_SWITCH"), nullptr) << "no row, no value";
    EXPECT_EQ(env_switch_named(nullptr), nullptr);
    EXPECT_EQ(env_switch_text((EnvSwitch)ENV_SWITCH_COUNT), nullptr);
    EXPECT_EQ(env_switch_on((EnvSwitch)-1), 0);
    unsetenv("TINDREL_NOT_A_SWITCH");
}

// ---- the tree ----

struct SourceLine {
    std::string file; // relative to the source root
    int line;
    std::string text;
};

std::vector<SourceLine> source_lines(const char *folder)
{
    std::vector<SourceLine> out;
    const fs::path root = test_source_dir();
    for (const auto &e : fs::recursive_directory_iterator(root / folder)) {
        const std::string ext = e.path().extension().string();
        if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".c")) continue;
        std::istringstream in(test_read_file(e.path().string()));
        const std::string rel = fs::relative(e.path(), root).string();
        int n = 0;
        for (std::string l; std::getline(in, l);) out.push_back({rel, ++n, l});
    }
    return out;
}

bool starts_with(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

// Where the environment may be read with a name that is not a literal: the platform (its own
// XDG and HOME), the table itself, the user folders, and the configuration's environment
// layer over its schema's names (and the guard of its exports).
bool may_read_by_variable(const std::string &file)
{
    return starts_with(file, "core/platform/") || file == "core/host/base/env_switches.cpp" ||
           file == "core/host/base/paths.cpp" || starts_with(file, "core/host/settings/");
}

TEST(EnvSwitchesInTheTree, EverySwitchIsReadThroughTheTable)
{
    std::vector<SourceLine> lines = source_lines("core");
    for (SourceLine &l : source_lines("refcore")) lines.push_back(l);
    ASSERT_GT(lines.size(), 1000u);
    const std::regex literal_read("getenv\\(\\s*\"TINDREL_");
    const std::regex any_read("\\bgetenv\\(\\s*([^\")]|\\))");
    for (const SourceLine &l : lines) {
        const std::string where = l.file + ":" + std::to_string(l.line);
        // The reference renderer includes nothing of core/: it reads its own log switch.
        const bool own_log_switch = l.file == "refcore/refx_core.cpp" &&
                                    l.text.find("TINDREL_REFX_LOG") != std::string::npos;
        if (std::regex_search(l.text, literal_read) &&
            l.file != "core/host/base/env_switches.cpp" && !own_log_switch)
            ADD_FAILURE() << where << ": reads a switch past the table: " << l.text;
        if (std::regex_search(l.text, any_read) && !may_read_by_variable(l.file))
            ADD_FAILURE() << where << ": reads the environment by a variable name: " << l.text;
    }
}

TEST(EnvSwitchesInTheTree, EveryNamedSwitchHasARow)
{
    std::set<std::string> rows;
    for (int i = 0; i < ENV_SWITCH_COUNT; i++) rows.insert(env_switch_table()[i].name);
    const std::regex quoted("\"(TINDREL_[A-Z0-9_]+)\"");
    int seen = 0;
    for (const char *folder : {"core", "refcore"})
        for (const SourceLine &l : source_lines(folder)) {
            // The configuration's schema names the variables it exports; those are its own.
            if (starts_with(l.file, "core/host/settings/config")) continue;
            for (std::sregex_iterator m(l.text.begin(), l.text.end(), quoted), end; m != end; ++m) {
                seen++;
                EXPECT_TRUE(rows.count((*m)[1].str()))
                    << l.file << ":" << l.line << ": " << (*m)[1].str() << " has no row";
            }
        }
    EXPECT_GT(seen, 10);
}

} // namespace
