// The three tables that must agree: the options table, the usage text as --help prints it and the
// configuration schema. A flag one of them names and another lacks fails here, unless it stands
// in a named exception list below with its reason.
#include "core/host/settings/cli.h"
#include "core/host/settings/cli_internal.h"
#include "core/host/settings/config.h"
#include "tests/core/host/settings/cli_test_util.h"
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <string>

namespace {

std::set<std::string> option_names()
{
    size_t count = 0;
    const CliOption *rows = cli_option_table(&count);
    std::set<std::string> names;
    for (size_t i = 0; i < count; i++) names.insert(rows[i].name);
    return names;
}

// The flags the usage text documents: the first word of every entry line ("  --name ...").
std::set<std::string> usage_flags()
{
    HostOptions o;
    cli_options_init(&o);
    const std::string text = capture_stderr([&] { cli_print_usage(&o, "tindrel"); });
    cli_options_release(&o);
    std::set<std::string> flags;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, 4, "  --") == 0) flags.insert(line.substr(2, line.find(' ', 2) - 2));
    return flags;
}

// The flags the schema carries a key with: each row's own flag and its alias flag.
std::set<std::string> schema_flags()
{
    size_t count = 0;
    const ConfigKeyRow *rows = config_schema(&count);
    std::set<std::string> flags;
    for (size_t i = 0; i < count; i++) {
        if (rows[i].flag) flags.insert(rows[i].flag);
        if (rows[i].alias_flag) flags.insert(rows[i].alias_flag);
    }
    return flags;
}

// Documented flags with no configuration key: they choose the configuration itself, print a
// report, act once on this launch (cards, movies, one translated function), or are the old
// spelling of a key under another name.
const std::set<std::string> DOCUMENTED_WITHOUT_KEY = {
    "--config",        "--no-config",        "--config-report", "--keys-report",
    "--card1",         "--card2",            "--no-card",       "--card-unformatted",
    "--adopt-saves",   "--bk2-frame-offset", "--bk2-record",    "--bk2-stop-on-end",
    "--run-recomp",    "--show-fps",         "--refcore-native-raster",
};

// Keys whose flags the usage text keeps hidden: the developer and diagnostic flags, and the
// alias --no-lod of the documented --lod.
const std::set<std::string> KEYED_BUT_HIDDEN = {
    "--devui-open", "--freecam-pose",  "--player-pose",   "--log-file",
    "--log-format", "--log-level",     "--record",        "--record-cfr",
    "--record-frames", "--record-fps-overlay", "--render-paths", "--no-lod",
};

TEST(OptionTables, EveryFlagStandsInEachTableOrInAnException)
{
    const std::set<std::string> options = option_names(), usage = usage_flags(),
                                schema = schema_flags();
    ASSERT_GT(usage.size(), 50u);
    for (const std::string &f : usage) {
        SCOPED_TRACE("usage " + f);
        EXPECT_TRUE(options.count(f)) << "documented but not an option";
        EXPECT_NE(schema.count(f) == 1, DOCUMENTED_WITHOUT_KEY.count(f) == 1)
            << "a configuration key, or an entry in DOCUMENTED_WITHOUT_KEY (not both)";
    }
    for (const std::string &f : schema) {
        SCOPED_TRACE("schema " + f);
        EXPECT_TRUE(options.count(f)) << "the configuration would splice an unknown option";
        EXPECT_NE(usage.count(f) == 1, KEYED_BUT_HIDDEN.count(f) == 1)
            << "documented, or an entry in KEYED_BUT_HIDDEN (not both)";
    }
    for (const std::string &f : DOCUMENTED_WITHOUT_KEY) EXPECT_TRUE(usage.count(f)) << f;
    for (const std::string &f : KEYED_BUT_HIDDEN) EXPECT_TRUE(schema.count(f)) << f;
}

// What the configuration splices for a key, the option accepts: every choice of a named-choice
// key, and the "1" and "0" a TOML boolean becomes.
TEST(OptionTables, SchemaValuesParseAsTheirOption)
{
    size_t count = 0;
    const ConfigKeyRow *rows = config_schema(&count);
    int checked = 0;
    for (size_t i = 0; i < count; i++) {
        const ConfigKeyRow &row = rows[i];
        if (!row.flag) continue;
        std::vector<std::string> values;
        if (row.type == CONFIG_TYPE_ENUM)
            for (const char *const *c = row.choices; c && *c; c++) values.push_back(*c);
        if (row.type == CONFIG_TYPE_BOOL) values = {"1", "0"};
        for (const std::string &v : values) {
            SCOPED_TRACE(std::string(row.key) + " = " + v);
            ParseRun r({row.flag, v});
            EXPECT_EQ(r.rc, 0) << r.err;
            checked++;
        }
    }
    EXPECT_GT(checked, 40);
}

} // namespace
