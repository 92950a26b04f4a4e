// The tables of functions registered at boot. In a process that registers nothing, each table's
// listing names every entry of its record (a new entry the listing misses would stay silent);
// on the demo disc, the program's own listing after boot names no idle entry beyond the ones the
// fixture allows, and the fixture allows none that the run fills.
#include "core/disc/disc_tasks.h"
#include "core/host/app/display.h"
#include "core/host/app/interp_ops.h"
#include "core/host/app/native_display.h"
#include "core/host/app/ops_registry.h"
#include "core/host/app/overlay.h"
#include "core/host/base/identaudit.h"
#include "core/host/base/pace.h"
#include "core/host/settings/keymap.h"
#include "core/host/settings/knob.h"
#include "core/mods/content_registry.h"
#include "core/mods/mod_api.h"
#include "core/mods/mod_assets.h"
#include "core/mods/mods.h"
#include "core/native/canon_path_ops.h"
#include "core/native/game_lookups.h"
#include "core/native/native_host_services.h"
#include "core/native/native_mod_services.h"
#include "core/native/native_tercache.h"
#include "core/native/native_ui_services.h"
#include "core/native/paths/path_srend.h"
#include "core/native/paths/render_paths.h"
#include "core/packs/pack_host.h"
#include "core/runtime/cd.h"
#include "core/runtime/mods_services.h"
#include "core/runtime/mods_state.h"
#include "core/runtime/native_services.h"
#include "core/runtime/psxtrace_schedule.h"
#include "core/runtime/refx_sound_pads.h"
#include "core/runtime/savestate.h"
#include "core/runtime/vbl.h"
#include "core/ui/freecam.h"
#include "core/ui/levelwarp.h"
#include "core/ui/ui_host.h"
#include "tests/support/test_env.h"
#include <cstddef>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Checks the registry of function tables from two sides. In process, it compares the number of
// idle entries each table reports with the number of function pointers its record has room for.
// Out of process, it boots the program on the demo disc in two configurations, parses the idle
// listing from the output and compares it both ways with a fixture of allowances. The runs happen
// once, before the first demo test, and those tests share the stored results.
typedef void (*AnyFn)(void);
// The function-pointer entries of a record, from the first one to its end.
#define ENTRIES(T) (sizeof(T) / sizeof(AnyFn))
// Skips the data members ahead of the named entry, and counts everything after it as pointers of
// one size. With 8-byte pointers, a record of 32 bytes whose first entry is at offset 8 gives (32
// - 8) / 8 = 3 entries. A data member placed after the first entry would be counted as well.
#define ENTRIES_FROM(T, first) ((sizeof(T) - offsetof(T, first)) / sizeof(AnyFn))

// The expected counts come from the record sizes, so an entry added to a record raises the
// expectation by itself, and the test fails until the table's listing names it too. A new table
// needs a new row here.
TEST(OpsRegistry, WithNothingRegisteredEveryEntryIsListedIdle)
{
    // filled: entries the module fills itself (the game's own lookups).
    const struct {
        const char *table;
        size_t entries;
        // Taken off the expected idle count: a table with 3 filled entries must list its record's
        // total less 3.
        size_t filled;
    } rows[] = {
        {"PaceRendererOps", ENTRIES(PaceRendererOps), 0},
        {"IdentAuditOps", ENTRIES(IdentAuditOps), 0},
        {"VblHostOps", ENTRIES(VblHostOps), 0},
        {"VblReferenceOps", ENTRIES(VblReferenceOps), 0},
        {"PsxtraceScheduleOps", ENTRIES(PsxtraceScheduleOps), 0},
        {"CdScheduleOps", ENTRIES(CdScheduleOps), 0},
        {"CdGameHooks", ENTRIES_FROM(CdGameHooks, seek), 0},
        {"CdOverlayOps", ENTRIES(CdOverlayOps), 0},
        {"SpuOps", ENTRIES(SpuOps), 0},
        {"PadOps", ENTRIES(PadOps), 0},
        {"SavestateGameOps", ENTRIES(SavestateGameOps), 0},
        {"ModServices", ENTRIES(ModServices), 0},
        {"ModStateOps", ENTRIES(ModStateOps), 0},
        {"NativeServices", ENTRIES(NativeServices), 0},
        {"DiscTaskOps", ENTRIES(DiscTaskOps), 0},
        {"PackHostOps", ENTRIES(PackHostOps), 0},
        {"ModHostOps", ENTRIES(ModHostOps), 0},
        {"ModPackOps", ENTRIES(ModPackOps), 0},
        {"ModKeymapOps", ENTRIES(ModKeymapOps), 0},
        {"GameOps", ENTRIES(GameOps), 0},
        {"LevelApi", ENTRIES_FROM(LevelApi, current_level), 0},
        {"NativeHostServices", ENTRIES(NativeHostServices), 0},
        {"NativeUiServices", ENTRIES(NativeUiServices), 0},
        {"NativeModServices", ENTRIES(NativeModServices), 0},
        {"TercacheOps", ENTRIES(TercacheOps), 0},
        {"CanonPathOps", ENTRIES(CanonPathOps), 0},
        {"TerrainGameOps", ENTRIES(TerrainGameOps), 3},
        {"PathModuleCalls", ENTRIES(PathModuleCalls), 0},
        {"PathFrameEndOps", ENTRIES(PathFrameEndOps), 0},
        {"UiHostOps", ENTRIES(UiHostOps), 0},
        {"LevelWarpOps", ENTRIES_FROM(LevelWarpOps, level_id), 0},
        {"FreecamTerrainPoses", ENTRIES(FreecamTerrainPoses), 0},
        {"KeymapReaders", ENTRIES(KeymapReaders), 0},
        {"KeymapNameProviders", ENTRIES(KeymapNameProviders), 0},
        {"KnobServices", ENTRIES(KnobServices), 0},
        {"DisplayOps", ENTRIES_FROM(DisplayOps, start), 0},
        {"InterpCaptureOps", ENTRIES_FROM(InterpCaptureOps, init), 0},
        {"NativeDisplayOps", ENTRIES_FROM(NativeDisplayOps, owns_display), 0},
        {"OverlayOps", ENTRIES(OverlayOps), 0},
    };
    size_t count = 0;
    const OpsTable *tables = ops_registry_tables(&count);
    // This has to stop the test on a mismatch, because the search below uses the registry's count
    // as the end of the rows array.
    ASSERT_EQ(count, sizeof rows / sizeof *rows)
        << "a table is missing from this test or the registry";
    std::set<std::string> names;
    for (size_t i = 0; i < count; i++) {
        SCOPED_TRACE(tables[i].name);
        EXPECT_TRUE(names.insert(tables[i].name).second) << "listed twice";
        const auto *row = &rows[0];
        while (row != rows + count && tables[i].name != std::string(row->table))
            row++;
        // Reaching the end means no row has this name; going on would read past the array.
        ASSERT_NE(row, rows + count) << "not in this test's rows";
        OpsIdleList list = {};
        tables[i].idle_entries(&list);
        EXPECT_EQ((size_t)list.count, row->entries - row->filled);
        // The set merges equal names, so it is smaller than the list when an entry was named
        // twice. Without this check, one entry repeated in place of another would still give the
        // right count.
        std::set<std::string> entries(list.names, list.names + list.count);
        EXPECT_EQ(entries.size(), (size_t)list.count) << "an entry listed twice";
    }
}

// ---- The demo disc ----

// Table -> its idle entries, from the lines "idle: <table>: <entry> <entry> ...".
typedef std::map<std::string, std::set<std::string>> IdleEntries;

// Turns a run's output into a lookup by table. A table that names no entries gets no key, so a
// missing key means that nothing was listed as idle for it.
IdleEntries parse_listing(const std::string &output)
{
    IdleEntries idle;
    for (const std::string &line : test_lines_with(output, "idle: ")) {
        // Six is the length of the "idle: " prefix, so the text left starts at the table name.
        std::istringstream in(line.substr(6));
        std::string table;
        in >> table;
        // A first word without the closing colon is not a table name, so such a line is ignored.
        if (table.empty() || table.back() != ':') continue;
        table.pop_back();
        for (std::string entry; in >> entry;)
            idle[table].insert(entry);
    }
    return idle;
}

// One fixture row: in the named run, this entry of this table may stay idle. An entry of "*"
// stands for the whole table.
struct Allowed {
    std::string run, table, entry, why;
};

// Reads the allowances, skipping blank lines and those starting with "#". A malformed row or an
// empty fixture is reported as a failure, but reading goes on, so one pass shows every bad row.
std::vector<Allowed> read_allowed(void)
{
    const std::string path =
        test_source_dir() + "/tests/fixtures/core/host/app/idle-entries-demo.txt";
    std::istringstream in(test_read_file(path));
    std::vector<Allowed> rows;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        Allowed a;
        std::string extra;
        fields >> a.run >> a.table >> a.entry >> a.why;
        // With fewer than four words the last field stays empty, and with five the extra read
        // succeeds; both are refused. The reason must therefore be a single word without spaces.
        const bool four_fields = !a.why.empty() && !(fields >> extra);
        EXPECT_TRUE(four_fields) << path << ": not <run> <table> <entry> <why>: " << line;
        rows.push_back(a);
    }
    EXPECT_FALSE(rows.empty()) << "no rows in " << path;
    return rows;
}

// The name is what the fixture's first column refers to; the result stays empty until the suite's
// setup has run the program.
struct DemoRun {
    const char *name;
    std::vector<std::string> args;
    RunResult result;
};

// Holds the two finished runs for the tests below. They are static because the framework builds a
// new fixture object for each test, while the program should boot only once per configuration.
class OpsRegistryDemo : public testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        std::string failure;
        ASSERT_TRUE(test_booted_demo("ops-registry-demo", &s_home, &s_program, &failure)) << failure;
        const std::string pictures = test_binary_dir() + "/test-pictures/ops-registry";
        fs::create_directories(pictures);
        // Both runs last 30 frames and raise the ops log level to debug, which the listing needs.
        // The second also takes a screenshot at frame 20, so it can fill entries that the first
        // leaves idle, and each run has its own allowances.
        s_runs = {
            {"headless", {"--headless", "--frame-limit", "30", "--log-level", "ops:debug"}, {}},
            {"rendered",
             {"--headless", "--frame-limit", "30", "--log-level", "ops:debug",
              "--screenshot-on-frame", "20", "--screenshot-output", pictures + "/rendered.png"},
             {}},
        };
        for (DemoRun &r : s_runs)
            r.result = run(r.args);
    }
    // Takes the arguments by value because it puts the program's path in front of them. The
    // environment picks dummy audio drivers, so no sound device is needed.
    static RunResult run(std::vector<std::string> args)
    {
        args.insert(args.begin(), s_program);
        return test_run(args, s_home, {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"});
    }
    static bool allowed(const std::vector<Allowed> &rows, const std::string &run,
                        const std::string &table, const std::string &entry)
    {
        // Run and table must match exactly; only the entry may be a wildcard. A "*" row for the
        // headless run allows nothing in the rendered one.
        for (const Allowed &a : rows)
            if (a.run == run && a.table == table && (a.entry == "*" || a.entry == entry))
                return true;
        return false;
    }
    static std::string s_home, s_program;
    static std::vector<DemoRun> s_runs;
};
std::string OpsRegistryDemo::s_home, OpsRegistryDemo::s_program;
std::vector<DemoRun> OpsRegistryDemo::s_runs;

TEST_F(OpsRegistryDemo, AfterBootNoEntryTheProgramMustFillIsIdle)
{
    const std::vector<Allowed> rows = read_allowed();
    for (const DemoRun &r : s_runs) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(r.result.exit_code, 0) << r.result.output;
        // An absent listing would parse to an empty map and pass the loop below without checking
        // anything, so its summary line is required first.
        ASSERT_EQ(test_lines_with(r.result.output, "idle entries: ").size(), 1u)
            << "the listing comes once after boot:\n"
            << r.result.output;
        for (const auto &[table, entries] : parse_listing(r.result.output))
            for (const std::string &entry : entries)
                EXPECT_TRUE(allowed(rows, r.name, table, entry))
                    << table << "." << entry << " is idle after boot";
    }
}

// The reverse of the test above: each fixture row must still match something idle in its run.
TEST_F(OpsRegistryDemo, EveryAllowedEntryIsIdle)
{
    // An allowance the program no longer needs would hide that entry's next regression.
    for (const Allowed &a : read_allowed()) {
        SCOPED_TRACE(a.run + " " + a.table + " " + a.entry);
        const DemoRun *r = nullptr;
        for (const DemoRun &d : s_runs)
            if (a.run == d.name) r = &d;
        // Catches a misspelt run name in the fixture, which would otherwise never match and leave
        // a null pointer to follow.
        ASSERT_NE(r, nullptr) << "no such run";
        const IdleEntries idle = parse_listing(r->result.output);
        const auto table = idle.find(a.table);
        ASSERT_NE(table, idle.end()) << "the table has no idle entry in this run";
        // A wildcard row names no entry to look up, so it is satisfied as long as its table still
        // has at least one idle entry.
        if (a.entry != "*") {
            EXPECT_EQ(table->second.count(a.entry), 1u) << "filled in this run";
        }
    }
}

// Starts its own short run, since the shared ones raise the log level. Both prefixes are checked
// because "idle entries: " does not contain "idle: ".
TEST_F(OpsRegistryDemo, NoListingAtTheDefaultLevel)
{
    const RunResult r = run({"--headless", "--frame-limit", "5"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(test_lines_with(r.output, "idle: ").size(), 0u) << r.output;
    EXPECT_EQ(test_lines_with(r.output, "idle entries: ").size(), 0u) << r.output;
}

} // namespace
