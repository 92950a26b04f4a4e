// tests/core/mods/content_registry_test.cpp: the content registry over declarative mods made by
// the test (their [[level]] rows and level files), a fake LevelApi and GameOps that record their
// calls, and the level-entry function of a fake game module entered through the real override
// chain.
#include "core/host/base/env_switches.h"
#include "core/mods/content_registry.h"
#include "core/mods/mod_override.h"
#include "core/mods/mod_manifest.h"
#include "core/mods/mod_runtime.h"
#include "core/mods/mods.h"
#include "core/packs/wav.h"
#include "core/runtime/dispatch.h"
#include "core/runtime/memory.h"
#include "tests/core/mods/mods_test_util.h"
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// fake_dispatch, the API table and enter() share this address, so a dispatch to it is what the
// registry treats as a level entry.
const uint32_t LEVEL_ENTRY = 0x8003385Cu;

// Cleared by SetUp and again at the start of each enter(), so calls() shows what the latest entry
// did and not what came before it.
std::vector<std::string> s_calls; // the game operations, in call order
int s_guest_entries;              // runs of the game's own level-entry function
int32_t s_ready;                  // the level the fake game reports ready
// 65 is the slot id op_enter hands out, and it comes back in later operations such as size(65,8).
// A test sets it to 0 to refuse the claim, and sets the other two to -1 to refuse a warp or a size
// change.
int32_t s_enter_result = 65, s_warp_result, s_size_result;
std::map<int32_t, std::vector<int32_t>> s_totals; // per level: dragons, gems, eggs (-1 stock)

void note(const std::string &s) { s_calls.push_back(s); }
std::string str(int32_t v) { return std::to_string(v); }

int fake_dispatch(CPUState *, uint32_t addr)
{
    // Only the level-entry address is counted and answered with 1; any other address returns 0 and
    // leaves the count alone.
    if (addr != LEVEL_ENTRY) return 0;
    s_guest_entries++;
    return 1;
}
const RecompModuleDescriptor FAKE_MODULE = {TINDREL_RECOMP_ABI_VERSION, "test", "", fake_dispatch};

int32_t current_level(CPUState *) { return s_ready; }
// Fails with -1 while no level is ready, which is how the hook test shows that a refused listing
// does not empty the registry's list. Otherwise it writes at most capacity ids and returns how
// many it wrote.
int32_t list_classes(CPUState *, uint16_t *out, int32_t capacity)
{
    if (s_ready == 0) return -1;
    const uint16_t ids[3] = {5, 76, 426};
    int32_t n = 0;
    for (; n < 3 && n < capacity; n++) out[n] = ids[n];
    return n;
}
// The fourth member is left out here. ARowTheWadOverlayCannotServeIsNeverApplied fills it with
// known_overlay; with this table, the "OVLCODE!" files of the other tests are accepted without a
// known first word.
const LevelApi API = {LEVEL_ENTRY, current_level, list_classes};

// The call is noted before the result is returned, so a refused claim shows in the log as well.
int32_t op_enter(CPUState *, int32_t donor)
{
    note("enter(" + str(donor) + ")");
    return s_enter_result;
}
int32_t op_repoint(CPUState *, int32_t donor)
{
    note("repoint(" + str(donor) + ")");
    return 0;
}
// The size is the byte length of the row's .wad: 8 for "WADDATA!", 13 for "BETA WAD DATA". Size 0
// is what the registry passes to give a level back to stock. Refused calls are noted too.
int32_t op_size(CPUState *, int32_t level, uint32_t size)
{
    note("size(" + str(level) + "," + std::to_string(size) + ")");
    return s_size_result;
}
int32_t op_by_name(const char *text)
{
    // Text that starts with a digit becomes that number, so donor "12" is 12. Anything else, such
    // as "sunny_beach", gives -1, which the registry reports as no retail level.
    return text[0] >= '0' && text[0] <= '9' ? atoi(text) : -1;
}
int32_t op_warp(CPUState *, int32_t level)
{
    note("warp(" + str(level) + ")");
    return s_warp_result;
}
// Ignores its arguments and returns a fixed number, so a test can tell a result that came through
// here from the registry's own -1.
int32_t op_read(int32_t, void *, uint32_t) { return 4321; }
int32_t op_title(CPUState *, int32_t level, const char *title)
{
    // A null title is how the registry asks for the stock title back; it is written as "null" so
    // the expected call strings can show it.
    note("title(" + str(level) + "," + (title ? title : "null") + ")");
    return 0;
}
// Counts the bytes that change as the game adapter does (dragons 1, gems 2, eggs 1).
int32_t op_totals(CPUState *, int32_t level, int32_t d, int32_t g, int32_t e)
{
    auto it = s_totals.find(level);
    std::vector<int32_t> old = it == s_totals.end() ? std::vector<int32_t>{-1, -1, -1} : it->second;
    // Writing 3, 400, -1 over an untouched level compares with -1, -1, -1: dragons differ (1),
    // gems differ (2), eggs do not (0), so 3 bytes. Writing the same totals again gives 0 and is
    // not noted, which lets a test see that a second entry changed nothing.
    const int32_t bytes = (old[0] != d) + 2 * (old[1] != g) + (old[2] != e);
    s_totals[level] = {d, g, e};
    if (bytes) note("totals(" + str(level) + "," + str(d) + "," + str(g) + "," + str(e) + ")");
    return bytes;
}
int32_t op_sky(CPUState *, int32_t donor, const char *, const char *stem, int32_t active)
{
    // The last number is 1 while a replacer's sky is in use and 0 when it is being taken away.
    note("sky(" + str(donor) + "," + stem + "," + str(active) + ")");
    return 0;
}
const GameOps OPS = {op_enter, op_repoint, op_size, op_by_name, op_warp, op_read, op_title, op_totals, op_sky};

CPUState *cpu() { return psx_cpu_context(); }

// enter() does not clear this one, so a test that checks single entries has to clear it itself.
std::vector<std::string> hook_log;
void level_hook(CPUState *, int32_t level) { hook_log.push_back("ready " + str(level)); }

// A test writes mods with level_mod, loads them with boot, then runs level entries with enter and
// reads the operations back through calls. The mod runtime and the fakes' results are shared by
// the whole process, so SetUp puts each of them back to a known start.
class ContentRegistry : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The reset comes before the module, the level API and the operations are handed over, and
        // all of them are in place before a test calls boot(). Tests that reset halfway through
        // hand the API and operations over again.
        mods_reset();
        // A value left in the shell that runs the tests would otherwise ask for a warp in tests
        // that expect none.
        unsetenv("TINDREL_CUSTOM_WARP");
        ASSERT_EQ(tindrel_recomp_register(&FAKE_MODULE), 0);
        content_set_level_api(&API);
        content_set_game_ops(&OPS);
        dir = test_make_dir("mods");
        s_calls.clear();
        s_totals.clear();
        hook_log.clear();
        s_guest_entries = 0;
        s_ready = 0;
        s_enter_result = 65;
        s_warp_result = s_size_result = 0;
    }
    void TearDown() override
    {
        mods_reset();
        unsetenv("TINDREL_CUSTOM_WARP");
    }
    // A declarative mod with one [[level]] row (extra keys appended), an assets folder (the WAD
    // overlay serves nothing without one) and, unless file is empty, its levels/<file> of that
    // content with the overlay file of the same stem beside it.
    void level_mod(const std::string &id, const std::string &row, const std::string &file = "",
                   const std::string &wad = "WADDATA!")
    {
        make_mod(dir, id, "[[level]]\n" + row + "\n");
        fs::create_directories(dir + "/" + id + "/assets");
        // Leaving the file name empty gives a row whose level files do not exist, for tests of
        // refused or unplayable rows.
        if (file.empty()) return;
        test_write_file(dir + "/" + id + "/levels/" + file, wad);
        // The overlay's extension follows the case of the WAD's: "cave.wad" gets "cave.ovl" and
        // "CAVE.WAD" gets "CAVE.OVL". Dropping the last three characters keeps the dot.
        const bool upper = file.size() >= 3 && file.compare(file.size() - 3, 3, "WAD") == 0;
        test_write_file(dir + "/" + id + "/levels/" + file.substr(0, file.size() - 3) + (upper ? "OVL" : "ovl"), "OVLCODE!");
    }
    // Takes the enabled list as one mod id per line and returns what loading wrote to stderr,
    // where the registry's messages are checked. Mods have to be on disk before this is called.
    std::string boot(const std::string &enabled)
    {
        test_write_file(dir + "/enabled.txt", enabled);
        const ModsRequest req = {dir.c_str(), nullptr, 1, "kelto-1", nullptr, nullptr, 0};
        return test_capture_stderr([&] { mods_load_all(&req); });
    }
    // Goes through mod_override_dispatch and not straight to fake_dispatch, so the registry's
    // override runs together with the game's own function. Returns the log of this one entry.
    std::string enter(void)
    {
        s_calls.clear();
        return test_capture_stderr([] { mod_override_dispatch(cpu(), LEVEL_ENTRY); });
    }
    // Every operation is followed by a space, the last one included, so an exact comparison must
    // end in one, as in "warp(65) ".
    std::string calls(void)
    {
        std::string s;
        for (const std::string &c : s_calls) s += c + " ";
        return s;
    }
    // Matches the exact name, case included, and returns -1 when no row has it.
    int index_of(const char *name)
    {
        CustomLevelView v;
        for (int k = 0; k < custom_level_count(); k++)
            if (custom_level_info(k, &v) && !strcmp(v.name, name)) return k;
        return -1;
    }
    std::string dir;
};

// "3:Cave" asks for the warp at the third level-entry call. Calls 1 and 2 do nothing, call 3 tries
// and is refused, call 4 tries again and succeeds, and call 5 must not warp any more, which makes
// the five guest entries counted at the end.
TEST_F(ContentRegistry, TheCustomWarpIsScheduledAtItsCallAndKeptUntilItSucceeds)
{
    setenv("TINDREL_CUSTOM_WARP", "3:Cave", 1);
    level_mod("a", "name = \"Cave\"\nfiles = \"cave\"\ndonor = \"12\"", "cave.wad");
    ASSERT_TRUE(has(boot("a\n"), "custom level \"Cave\" registered (donor 12)"));
    for (int call = 1; call <= 2; call++) {
        const std::string log = enter();
        EXPECT_EQ(calls().find("warp"), std::string::npos) << "call " << call << ": " << calls();
        EXPECT_FALSE(has(log, "custom warp scheduled"));
    }
    // The refusal comes after the slot was claimed, sized and titled, so the next call has only
    // the warp left to do again.
    s_warp_result = -1;
    std::string log = enter();
    EXPECT_TRUE(has(log, "custom warp scheduled: \"Cave\"")) << log;
    EXPECT_TRUE(has(calls(), "enter(12) size(65,8) title(65,Cave) warp(65)")) << calls();
    EXPECT_FALSE(has(log, "entering"));
    s_warp_result = 0;
    log = enter();
    EXPECT_TRUE(has(log, "custom level \"Cave\" entering (id 65, donor 12)")) << log;
    EXPECT_FALSE(has(calls(), "enter(")) << "the slot stays claimed: " << calls();
    // s_ready is still 0 here, so this holds from the accepted warp on, before the game reports
    // the level ready.
    EXPECT_EQ(mod_inside_own_level("a"), 1) << "the entry is pending";
    EXPECT_EQ(mod_inside_own_level("b"), 0);
    log = enter();
    EXPECT_FALSE(has(calls(), "warp")) << "done: " << calls();
    EXPECT_EQ(s_guest_entries, 5) << "the game's own function ran first at every call";
}

// A warp text that does not parse or names no level says so once and warps nowhere; a replace
// row's name warps to its donor, and a warp that cannot land says why it was cancelled.
TEST_F(ContentRegistry, ACustomWarpThatCannotHappenSaysWhy)
{
    const std::string not_parsed =
        "is not <n>:<name> (n a level-entry call from 1, a name of 1..63 characters) — no warp";
    const std::string no_level = "which no started mod's [[level]] row is";
    const std::string cave = "name = \"Cave\"\nfiles = \"cave\"\ndonor = \"12\"";
    // One character more than the longest name allowed, 63.
    const std::string long_text = "1:" + std::string(64, 'n');
    // The number past 32 bits is 2^32 + 1, which would pass as call 1 if it were cut to 32 bits.
    // The replace row's " +1" shows that a leading space and a plus sign are accepted. In the last
    // row the mod names "lake" while the loop writes cave.wad, so its files are missing.
    const struct {
        const char *what;
        std::string text;
        std::string rows; // the mod's [[level]] row, empty for no mod
        std::string line, warp;
    } cases[] = {
        {"no colon", "1Cave", cave, not_parsed, ""},
        {"a call number that is text", "abc:Cave", cave, not_parsed, ""},
        {"call number 0", "0:Cave", cave, not_parsed, ""},
        {"a negative call number", "-1:Cave", cave, not_parsed, ""},
        {"a call number with text after it", "1x:Cave", cave, not_parsed, ""},
        {"a call number past 32 bits", "4294967297:Cave", cave, not_parsed, ""},
        {"no name", "1:", cave, not_parsed, ""},
        {"a name of 64 characters", long_text, cave, not_parsed, ""},
        {"an unknown name", "1:Lake", cave,
         "TINDREL_CUSTOM_WARP names \"Lake\", " + no_level + " (1 custom level(s)) — no warp", ""},
        {"another case of the name", "1:cave", cave, no_level, ""},
        {"no mod", "1:Cave", "", "TINDREL_CUSTOM_WARP names \"Cave\", " + no_level + " (0 custom level(s))", ""},
        {"a replace row", " +1:Cave", cave + "\nreplace = true", "custom warp scheduled: \"Cave\"", "warp(12)"},
        {"a row without its .wad", "1:Lake", "name = \"Lake\"\nfiles = \"lake\"\ndonor = \"12\"",
         "custom warp to \"Lake\" cancelled — its files cannot be served", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs a registry that has not yet read or reported a warp text. The variable
        // is set after this reset and before boot(), and the old mod folder is removed so that the
        // "no mod" case really has none.
        mods_reset();
        content_set_level_api(&API);
        content_set_game_ops(&OPS);
        setenv("TINDREL_CUSTOM_WARP", c.text.c_str(), 1);
        fs::remove_all(dir + "/a");
        if (!c.rows.empty()) level_mod("a", c.rows, "cave.wad");
        boot(c.rows.empty() ? "" : "a\n");
        // The message may come from a tick or from the entry, so both logs are joined before they
        // are searched.
        std::string log = test_capture_stderr([] { content_registry_tick(); });
        log += enter();
        EXPECT_TRUE(has(log, c.line)) << log;
        EXPECT_EQ(has(calls(), "warp"), !c.warp.empty()) << calls();
        EXPECT_TRUE(has(calls(), c.warp)) << calls();
        // Looks for a second mention after the first one. A successful warp's line does not name
        // the variable, so then there is nothing to count.
        const size_t first = log.find("TINDREL_CUSTOM_WARP");
        if (first != std::string::npos) {
            EXPECT_EQ(log.find("TINDREL_CUSTOM_WARP", first + 1), std::string::npos) << "said once: " << log;
        }
    }
}

// A game that enters no level within 600 ticks of the override has no level-entry function:
// said once on the log, and a warp asked for then is refused with -2 instead of waiting for an
// entry that never comes. One entry before that keeps the warp working.
TEST_F(ContentRegistry, AGameWithoutALevelEntrySaysSoOnceAndRefusesTheWarp)
{
    static const char NO_ENTRY[] =
        "custom levels: this game has no level-entry function — 1 custom level(s) and their warps do nothing";
    const struct {
        const char *what;
        int entries; // level entries before the ticks
        bool missing;
    } cases[] = {{"no entry", 0, true}, {"one entry", 1, false}};
    // Each case starts from a full reset with the module registered again and a new folder,
    // because the tick count and the "said once" state must not carry over from the case before.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        mods_reset();
        ASSERT_EQ(tindrel_recomp_register(&FAKE_MODULE), 0);
        content_set_level_api(&API);
        content_set_game_ops(&OPS);
        dir = test_make_dir("mods");
        level_mod("a", "name = \"Cave\"\nfiles = \"cave\"\ndonor = \"12\"", "cave.wad");
        ASSERT_TRUE(has(boot("a\n"), "custom level \"Cave\" registered (donor 12)"));
        for (int i = 0; i < c.entries; i++) enter();
        // One tick short of the limit; the single tick after this block is the 600th and must
        // bring the line, unless a level was entered before.
        std::string log = test_capture_stderr([] {
            for (int t = 0; t < 599; t++) content_registry_tick();
        });
        EXPECT_FALSE(has(log, "no level-entry function")) << "599 ticks are not yet enough: " << log;
        log = test_capture_stderr([] { content_registry_tick(); });
        EXPECT_EQ(has(log, NO_ENTRY), c.missing) << log;
        int rc = 0;
        log = test_capture_stderr([&] {
            // Asked for after the limit has passed, so the answer is already decided: -2 without
            // an entry function, 0 with one. The further 600 ticks show that the line is not
            // repeated.
            rc = custom_level_select_warp(index_of("Cave"));
            for (int t = 0; t < 600; t++) content_registry_tick();
        });
        EXPECT_EQ(rc, c.missing ? -2 : 0);
        EXPECT_FALSE(has(log, "no level-entry function")) << "said once: " << log;
        // The text is the same in both cases, so it does not depend on whether the function was
        // found missing.
        EXPECT_STREQ(custom_level_no_entry_text(), "custom levels: this game has no level-entry function");
    }
}

// Both rows replace level 20 and differ in WAD size, totals and song folder, so each value the
// game receives can be traced to one mod. Nothing of Beta's may be mixed in, not even where Alpha
// leaves a value undeclared, such as eggs.
TEST_F(ContentRegistry, TwoReplacersTheFirstSuppliesTotalsFilesAndSongWithOneWarning)
{
    level_mod("a", "name = \"Alpha\"\nfiles = \"al\"\ndonor = \"20\"\nreplace = true\ndragons = 3\ngems = 400\nmusic = \"song.wav\"",
              "al.wad");
    // 4410 samples at 44100 per second last 0.1 s, the length custom_level_music must report
    // below.
    const int16_t pcm[4410] = {};
    fs::create_directories(dir + "/a/music");
    fs::create_directories(dir + "/b/music");
    ASSERT_EQ(wav_write_pcm16((dir + "/a/music/song.wav").c_str(), pcm, 4410, 44100, 0, 0), 0);
    level_mod("b", "name = \"Beta\"\nfiles = \"be\"\ndonor = \"20\"\nreplace = true\ndragons = 9\nmusic = \"song.wav\"",
              "be.wad", "BETA WAD DATA");
    ASSERT_EQ(wav_write_pcm16((dir + "/b/music/song.wav").c_str(), pcm, 4410, 44100, 0, 0), 0);
    boot("a\nb\n");
    std::string log = enter();
    EXPECT_TRUE(has(calls(), "size(20,8) title(20,Alpha) sky(20,al,1) totals(20,3,400,-1)")) << calls();
    EXPECT_FALSE(has(calls(), "Beta") || has(calls(), "be,") || has(calls(), "size(20,13)"))
        << "the game gets one row's size, title and sky: " << calls();
    log += enter();
    // Size, title and totals are in place from the first entry and are not sent again; the sky is
    // sent at each entry for as long as the row is applied.
    EXPECT_EQ(calls(), "sky(20,al,1) ") << "the second call changes nothing";
    // The log holds both entries, so a warning given at each entry would count 2.
    EXPECT_EQ(occurrences(log, "custom level \"Alpha\" and \"Beta\" both replace level 20 — \"Alpha\" declares its target totals"),
              1)
        << log;
    EXPECT_EQ(s_totals[20], (std::vector<int32_t>{3, 400, -1}));
    // Dragons cost 1 byte and gems 2, while undeclared eggs stay at -1 and cost none.
    EXPECT_TRUE(has(log, "level 20 target totals: Alpha (dragons=3 gems=400 eggs=-1, 3 B, 3 total)")) << log;
    const char *mod_dir = nullptr, *stem = nullptr;
    ASSERT_EQ(custom_level_files_for(20, &mod_dir, &stem), 1);
    EXPECT_EQ(std::string(mod_dir), dir + "/a");
    EXPECT_STREQ(stem, "al");
    double seconds = 0;
    const char *song = custom_level_music(20, &seconds);
    ASSERT_NE(song, nullptr);
    EXPECT_EQ(std::string(song), dir + "/a/music/song.wav");
    EXPECT_NEAR(seconds, 0.1, 1e-6);
    EXPECT_EQ(custom_level_files_for(21, nullptr, nullptr), 0);
    // Still 3 after two entries, since the second one wrote no bytes.
    EXPECT_EQ(content_totals_bytes_written(), 3u);
}

// When the first replacer's mod goes off, the donor goes back to stock first and the second
// takes it whole; when it comes back, the second gives the donor back the same way.
TEST_F(ContentRegistry, TheSecondReplacerTakesTheDonorWholeWhenTheFirstGoesOff)
{
    level_mod("a", "name = \"Alpha\"\nfiles = \"al\"\ndonor = \"20\"\nreplace = true", "al.wad");
    level_mod("b", "name = \"Beta\"\nfiles = \"be\"\ndonor = \"20\"\nreplace = true", "be.wad", "BETA WAD DATA");
    boot("a\nb\n");
    enter();
    // The strings are compared whole, so order matters: the old row's size, title and sky are all
    // undone before the new row's are set. Sizes tell the rows apart, 8 for Alpha, 13 for Beta and
    // 0 for stock.
    const struct {
        const char *what;
        int toggle_a; // -1 none
        const char *calls, *files;
    } steps[] = {
        {"Alpha off", 0, "size(20,0) title(20,null) sky(20,al,0) size(20,13) title(20,Beta) sky(20,be,1) ", "be"},
        {"steady", -1, "sky(20,be,1) ", "be"},
        {"Alpha on again", 1, "size(20,0) title(20,null) sky(20,be,0) size(20,8) title(20,Alpha) sky(20,al,1) ", "al"},
    };
    for (const auto &st : steps) {
        SCOPED_TRACE(st.what);
        if (st.toggle_a >= 0) {
            ASSERT_EQ(mod_toggle_request("a", st.toggle_a), 0);
            // The toggle is a request, so a tick is run to let the mod runtime act on it before
            // the next level entry is checked.
            test_capture_stderr([] { mods_tick(cpu(), 1); });
        }
        enter();
        EXPECT_EQ(calls(), st.calls);
        const char *stem = nullptr;
        ASSERT_EQ(custom_level_files_for(20, nullptr, &stem), 1);
        EXPECT_STREQ(stem, st.files);
    }
}

// Changing the mode does not touch the game at once. The next level entry restores the donor, and
// if the game refuses, the row still counts as applied and the restore is tried again at the entry
// after that.
TEST_F(ContentRegistry, SwitchingAReplacerToSlotModeRestoresTheDonorAtTheNextCall)
{
    level_mod("a", "name = \"Lake\"\nfiles = \"lake\"\ndonor = \"20\"\nreplace = true\ntitle = \"Big Lake\"", "lake.wad");
    boot("a\n");
    std::string log = enter();
    EXPECT_TRUE(has(calls(), "size(20,8) title(20,Big Lake) sky(20,lake,1)")) << calls();
    EXPECT_TRUE(has(log, "custom level \"Lake\": replacing level 20 (data 8)")) << log;
    const int k = index_of("Lake");
    CustomLevelView v;
    ASSERT_TRUE(custom_level_info(k, &v));
    EXPECT_EQ(v.level_id, 20);
    custom_level_set_replace(k, 0);
    // Makes the first restore fail at its size step, so the title must be left alone.
    s_size_result = -1;
    enter();
    EXPECT_TRUE(has(calls(), "size(20,0)")) << calls();
    EXPECT_FALSE(has(calls(), "title")) << "a refused restore keeps the row for the next call";
    s_size_result = 0;
    log = enter();
    EXPECT_TRUE(has(calls(), "size(20,0) title(20,null)")) << calls();
    EXPECT_TRUE(has(log, "custom level \"Lake\": level 20 back to stock")) << log;
    EXPECT_FALSE(has(calls(), "sky(")) << "a slot-mode row has no portal sky";
    ASSERT_TRUE(custom_level_info(k, &v));
    // A slot-mode row has no level id until it takes the slot, and no warp was asked for here.
    EXPECT_EQ(v.level_id, 0);
    EXPECT_EQ(custom_level_files_for(20, nullptr, nullptr), 0);
}

// Slot levels do not each get their own id. The first warp claims slot 65 with enter(11); the
// second keeps the slot and points it at donor 13 with repoint, then sets size and title again.
// Files for level 65 follow whichever row holds the slot.
TEST_F(ContentRegistry, TwoSlotLevelsShareTheFreeSlotAndTheSecondRepointsIt)
{
    level_mod("a", "name = \"Xeno\"\nfiles = \"x\"\ndonor = \"11\"", "x.wad");
    level_mod("b", "name = \"Yard\"\nfiles = \"y\"\ndonor = \"13\"\neggs = 5", "y.wad");
    const std::string boot_log = boot("a\nb\n");
    EXPECT_TRUE(has(boot_log, "level \"Yard\": eggs = 5 dropped — a slot-mode level has no row in the 18-entry egg table"))
        << boot_log;
    ASSERT_EQ(custom_level_select_warp(index_of("Xeno")), 0);
    enter();
    EXPECT_TRUE(has(calls(), "enter(11) size(65,8) title(65,Xeno) warp(65)")) << calls();
    const char *mod_dir = nullptr, *stem = nullptr;
    ASSERT_EQ(custom_level_files_for(65, &mod_dir, &stem), 1);
    EXPECT_STREQ(stem, "x");
    ASSERT_EQ(custom_level_select_warp(index_of("Yard")), 0);
    enter();
    EXPECT_TRUE(has(calls(), "repoint(13) size(65,8) title(65,Yard) warp(65)")) << calls();
    ASSERT_EQ(custom_level_files_for(65, &mod_dir, &stem), 1);
    EXPECT_STREQ(stem, "y");
    // op_totals notes nothing when no byte changes, so the stored value is checked: the map would
    // hold an empty vector here if the registry had not made the call at all.
    EXPECT_EQ(s_totals[65], (std::vector<int32_t>{-1, -1, -1})) << "the eggs were dropped, nothing else declared";
    CustomLevelView v;
    ASSERT_TRUE(custom_level_info(index_of("Yard"), &v));
    EXPECT_EQ(v.occupant, 1);
    EXPECT_EQ(v.level_id, 65);
}

// The hook fires when the ready level differs from the one it last fired for. A level that becomes
// ready while the mod is disabled fires nothing, but enabling the mod fires for the level that is
// ready now, even if it has not changed since.
TEST_F(ContentRegistry, ALevelHookFiresOncePerReadyLevelAndAgainAfterReEnable)
{
    make_mod(dir, "a");
    boot("a\n");
    ASSERT_EQ(content_registry_attach("mods"), 0);
    ASSERT_TRUE(has(test_capture_stderr([] { on_level("a", level_hook, "mod:a"); }), "level-ready hook registered"));
    struct Step {
        int32_t ready;
        int toggle; // -1 none, 0 disable, 1 enable
        const char *expect;
    } steps[] = {
        {0, -1, ""},                 // entering: not ready
        {20, -1, "ready 20,"},       // ready
        {20, -1, ""},                // the same level again
        {21, -1, "ready 21,"},       // another level
        {21, 0, ""},                 // disabled
        {22, 0, ""},                 // still disabled
        {22, 1, "ready 22,"},        // re-enabled: fires again
    };
    for (const Step &s : steps) {
        // The second argument is the enabled state, so 0 disables the mod and 1 enables it.
        if (s.toggle >= 0) content_set_mod_disabled("a", s.toggle);
        s_ready = s.ready;
        hook_log.clear();
        enter();
        std::string got;
        for (const std::string &h : hook_log) got += h + ",";
        EXPECT_EQ(got, s.expect) << "ready " << s.ready;
    }
    // Seven level entries have gone by and the list is still empty, so entries alone do not fill
    // it.
    EXPECT_EQ(content_class_list(nullptr, 0), 0) << "the mod runtime's tick refreshes the list";
    int16_t ids[2] = {};
    content_refresh_class_list(cpu());
    EXPECT_EQ(content_class_list(nullptr, 0), 3);
    // With no buffer the call gives the full count, 3; with room for two it copies 5 and 76 and
    // returns 2.
    EXPECT_EQ(content_class_list(ids, 2), 2);
    EXPECT_EQ(ids[1], 76);
    s_ready = 0;
    content_refresh_class_list(cpu());
    EXPECT_EQ(content_class_list(nullptr, 0), 3) << "a refused listing keeps the old list";
    EXPECT_EQ(content_read_level_data(20, nullptr, 0), 4321);
    // Level 0 is turned down by the registry itself, since op_read would have returned 4321.
    EXPECT_EQ(content_read_level_data(0, nullptr, 0), -1);
}

// The row says "cave" and the disk holds CAVE.WAD and CAVE.OVL; the path given back carries the
// name as it is on disk. The third argument picks the file, 0 for the .wad and 1 for the .ovl.
TEST_F(ContentRegistry, LevelFilesAreFoundWithTheCaseFolded)
{
    level_mod("a", "name = \"Cave\"\nfiles = \"cave\"\ndonor = \"12\"", "CAVE.WAD", "0123456789");
    level_mod("b", "name = \"Gone\"\nfiles = \"gone\"\ndonor = \"12\"");
    const std::string log = boot("a\nb\n");
    char path[1200];
    ASSERT_EQ(custom_level_file_path((dir + "/a").c_str(), "cave", 0, path, sizeof path), 0);
    EXPECT_EQ(std::string(path), dir + "/a/levels/CAVE.WAD");
    ASSERT_EQ(custom_level_file_path((dir + "/a").c_str(), "cave", 1, path, sizeof path), 0);
    EXPECT_EQ(std::string(path), dir + "/a/levels/CAVE.OVL");
    // Failure still fills the buffer, with the lower-case name the file would have, which is the
    // path the log message shows.
    EXPECT_EQ(custom_level_file_path((dir + "/b").c_str(), "gone", 1, path, sizeof path), -1);
    EXPECT_EQ(std::string(path), dir + "/b/levels/gone.ovl") << "the default path stays";
    CustomLevelView v;
    ASSERT_TRUE(custom_level_info(index_of("Cave"), &v));
    EXPECT_EQ(v.playable, 1);
    ASSERT_TRUE(custom_level_info(index_of("Gone"), &v));
    EXPECT_EQ(v.playable, 0);
    EXPECT_TRUE(has(log, "level \"Gone\": " + dir + "/b/levels/gone.wad missing — listed but not playable until derived")) << log;
    // Selecting an unplayable row is accepted; it is the next level entry that drops the warp.
    ASSERT_EQ(custom_level_select_warp(index_of("Gone")), 0);
    enter();
    EXPECT_FALSE(has(calls(), "warp")) << "an unplayable row cancels the warp";
}

// Only 0x2A counts as a compiled overlay. The word is read from the file's first four bytes,
// lowest first, so the bytes 2A 00 00 00 match.
int32_t known_overlay(uint32_t magic) { return magic == 0x2A ? 1 : 0; }

// The WAD overlay serves a custom level only with both its files and an assets folder among
// the started mods: a row whose .ovl is missing, too short or of no compiled overlay is listed
// but never applied, with a line; without an assets folder no row is applied, with one line.
TEST_F(ContentRegistry, ARowTheWadOverlayCannotServeIsNeverApplied)
{
    const LevelApi api = {LEVEL_ENTRY, current_level, list_classes, known_overlay};
    const std::string row = "name = \"Cave\"\nfiles = \"cave\"\ndonor = \"12\"\nreplace = true";
    // The explicit length keeps the zero bytes, which would otherwise end the string after its
    // first character.
    const std::string known("\x2A\0\0\0code", 8);
    // In the random-bytes case 93 5C E1 07 read lowest byte first gives the 0x07E15C93 of the
    // message. The case without an assets folder stays playable, because that flag speaks for the
    // row's own files and not for whether the overlay can serve them.
    const struct {
        const char *what;
        const char *ovl; // its bytes, "fifo" for a FIFO in its place, or null for no .ovl
        std::string ovl_bytes;
        bool assets;
        std::string line;
        int playable;
    } cases[] = {
        {"both files", "", known, true, "custom level \"Cave\": replacing level 12 (data 8)", 1},
        {"no .ovl", nullptr, "", true, "/a/levels/cave.ovl missing — listed but not playable until derived", 0},
        {"an .ovl of three bytes", "", "\x2A\0\0", true, "/a/levels/cave.ovl holds no overlay (under 4 bytes)", 0},
        {"an .ovl that is a FIFO", "fifo", "", true, "/a/levels/cave.ovl missing — listed but not playable until derived", 0},
        {"an .ovl of random bytes", "", "\x93\x5C\xE1\x07noise", true,
         "/a/levels/cave.ovl is no overlay of this game (its first word 0x07E15C93 names no compiled overlay) — "
         "listed but not playable",
         0},
        {"no assets folder", "", known, false,
         "custom levels: no started mod has an assets folder, without which the WAD overlay serves none of the 1 "
         "custom level(s) — their donors stay stock",
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        mods_reset();
        content_set_level_api(&api);
        content_set_game_ops(&OPS);
        // Clears what the case before left behind, such as its FIFO or its assets folder.
        fs::remove_all(dir + "/a");
        make_mod(dir, "a", "[[level]]\n" + row + "\n");
        test_write_file(dir + "/a/levels/cave.wad", "WADDATA!");
        // Opening a FIFO for reading normally blocks until something opens it for writing, so a
        // registry that opened this without looking at the file type would hang here.
        if (c.ovl && !strcmp(c.ovl, "fifo")) ASSERT_EQ(mkfifo((dir + "/a/levels/cave.ovl").c_str(), 0600), 0);
        else if (c.ovl) test_write_file(dir + "/a/levels/cave.ovl", c.ovl_bytes);
        if (c.assets) fs::create_directories(dir + "/a/assets");
        std::string log = boot("a\n");
        log += enter();
        EXPECT_TRUE(has(log, c.line)) << log;
        CustomLevelView v;
        ASSERT_TRUE(custom_level_info(index_of("Cave"), &v));
        EXPECT_EQ(v.playable, c.playable);
        // Both conditions are needed: files that can be served, and an assets folder in some
        // started mod.
        const bool applied = c.playable && c.assets;
        EXPECT_EQ(has(log, "replacing level 12"), applied) << log;
        EXPECT_EQ(has(calls(), "size(12,8)"), applied) << calls();
        EXPECT_EQ(custom_level_files_for(12, nullptr, nullptr), applied ? 1 : 0);
    }
}

// A file or music name with a path in it could reach outside the mod's own folder, and a donor
// must be a level the game knows. A refused row is logged and takes no index, so the count stays
// 0.
TEST_F(ContentRegistry, BadRowsAreRefusedAtRegistration)
{
    // The Back row passes through two layers of escaping: four backslashes here are two in the
    // manifest and one in the name that the message prints. Donors 16 and 59 are refused although
    // they lie between or near valid ids, and 65 is the free slot's id, not a level to copy from.
    const struct {
        const char *row, *message;
    } rows[] = {
        {"name = \"Up\"\nfiles = \"../x\"\ndonor = \"12\"", "level \"Up\": files \"../x\" must be a plain file name — skipped"},
        {"name = \"Sub\"\nfiles = \"a/b\"\ndonor = \"12\"", "level \"Sub\": files \"a/b\" must be a plain file name — skipped"},
        {"name = \"Back\"\nfiles = \"a\\\\b\"\ndonor = \"12\"", "level \"Back\": files \"a\\b\" must be a plain file name — skipped"},
        {"name = \"Song\"\nfiles = \"s\"\ndonor = \"12\"\nmusic = \"../../etc/passwd\"",
         "level \"Song\": music \"../../etc/passwd\" must be a plain file name — skipped"},
        {"name = \"Far\"\nfiles = \"f\"\ndonor = \"9\"", "level \"Far\": donor \"9\" is not a retail level (lower_snake name or id) — skipped"},
        {"name = \"Gap\"\nfiles = \"g\"\ndonor = \"16\"", "level \"Gap\": donor \"16\" is not a retail level (lower_snake name or id) — skipped"},
        {"name = \"Nine\"\nfiles = \"n\"\ndonor = \"59\"", "level \"Nine\": donor \"59\" is not a retail level (lower_snake name or id) — skipped"},
        {"name = \"Slot\"\nfiles = \"s\"\ndonor = \"65\"", "level \"Slot\": donor \"65\" is not a retail level (lower_snake name or id) — skipped"},
        {"name = \"Word\"\nfiles = \"w\"\ndonor = \"sunny_beach\"",
         "level \"Word\": donor \"sunny_beach\" is not a retail level (lower_snake name or id) — skipped"},
    };
    std::string enabled;
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        // One mod per row, m0 to m8, all loaded in a single boot, so one bad row must not stop the
        // others from being reported.
        level_mod("m" + std::to_string(i), rows[i].row);
        enabled += "m" + std::to_string(i) + "\n";
    }
    const std::string log = boot(enabled);
    for (const auto &r : rows) EXPECT_TRUE(has(log, r.message)) << r.message << "\n" << log;
    EXPECT_EQ(custom_level_count(), 0);
}

// Only the eggs are dropped, since index 23 has no row among the 18; the replacement itself and
// its gems still go through.
TEST_F(ContentRegistry, ReplaceModeEggsOutsideTheEggTableAreDropped)
{
    level_mod("z", "name = \"Deep\"\nfiles = \"d\"\ndonor = \"45\"\nreplace = true\neggs = 4\ngems = 7", "d.wad");
    const std::string log = boot("z\n");
    EXPECT_TRUE(has(log, "level \"Deep\": eggs = 4 dropped — donor index 23 is outside the 18-entry egg table")) << log;
    enter();
    EXPECT_EQ(s_totals[45], (std::vector<int32_t>{-1, 7, -1}));
}

// The egg table's last row is index 17 (donor 35); index 18 (donor 40) is the first past it.
TEST_F(ContentRegistry, ReplaceModeEggsAtTheEggTablesEnd)
{
    level_mod("k", "name = \"Last\"\nfiles = \"l\"\ndonor = \"35\"\nreplace = true\neggs = 3", "l.wad");
    level_mod("p", "name = \"Past\"\nfiles = \"p\"\ndonor = \"40\"\nreplace = true\neggs = 3", "p.wad");
    const std::string log = boot("k\np\n");
    EXPECT_FALSE(has(log, "level \"Last\": eggs")) << log;
    EXPECT_TRUE(has(log, "level \"Past\": eggs = 3 dropped — donor index 18 is outside the 18-entry egg table")) << log;
    // A single entry applies both rows, as they replace different donors.
    enter();
    EXPECT_EQ(s_totals[35], (std::vector<int32_t>{-1, -1, 3}));
    EXPECT_EQ(s_totals[40], (std::vector<int32_t>{-1, -1, -1}));
}

// Registering a slot only queues it: the id appears once a level entry has claimed it, and a
// refused claim is tried again at the next entry. After that the owner's state decides whether
// level_slot_enter may warp, and removing the mod gives up the id.
TEST_F(ContentRegistry, AHostLevelSlotGoesLiveAndItsEntryIsRefusedWhileItsOwnerIsDisabled)
{
    make_mod(dir, "a");
    boot("a\n");
    std::string log = test_capture_stderr([] { EXPECT_EQ(level_slot_register("a", "arena", 14, "mod:a"), 0); });
    EXPECT_TRUE(has(log, "level slot \"arena\" registered (donor level 14)")) << log;
    log = test_capture_stderr([] { EXPECT_EQ(level_slot_register("a", "arena", 14, "mod:a"), -1); });
    EXPECT_TRUE(has(log, "level slot \"arena\" already registered")) << log;
    EXPECT_EQ(level_slot_id("a", "arena"), -1) << "not live before the next call";
    s_enter_result = 0;
    enter();
    EXPECT_EQ(level_slot_id("a", "arena"), -1) << "a refused claim is tried again";
    s_enter_result = 65;
    log = enter();
    EXPECT_TRUE(has(log, "level slot a:arena live (id=65, donor 14)")) << log;
    EXPECT_EQ(level_slot_id("a", "arena"), 65);
    content_set_mod_disabled("a", 0);
    // level_slot_enter is called directly and not through enter(), so the log has to be cleared by
    // hand to show that a refused entry never reached the warp operation.
    s_calls.clear();
    log = test_capture_stderr([] { EXPECT_EQ(level_slot_enter(cpu(), 65), -1); });
    EXPECT_TRUE(has(log, "level 65 belongs to disabled mod \"a\" — entry refused")) << log;
    EXPECT_TRUE(s_calls.empty());
    content_set_mod_disabled("a", 1);
    EXPECT_EQ(level_slot_enter(cpu(), 65), 0);
    EXPECT_EQ(calls(), "warp(65) ");
    EXPECT_EQ(mod_inside_own_level("a"), 1);
    // The accepted warp counts as being inside the mod's level until the game reports some other
    // level ready, and level 12 is not the mod's slot.
    s_ready = 12;
    enter();
    EXPECT_EQ(mod_inside_own_level("a"), 0) << "another level is ready";
    content_remove_mod("a");
    EXPECT_EQ(level_slot_id("a", "arena"), -1);
}

// A program folder with the SDK headers, for the build of a code mod.
std::string program_with_sdk(void)
{
    const std::string dir = test_make_dir("program");
    test_copy_sdk(dir + "/sdk");
    return dir;
}

// A reload must not undo a level that is already applied. The rewritten manifest keeps Lake and
// adds Pond; Lake must neither be restored nor set up a second time, while Pond is registered as a
// new row.
TEST_F(ContentRegistry, AHotReloadedCodeModKeepsItsLevelsAndHandsItsNewRows)
{
    const std::string program = program_with_sdk();
    // The reload builds the mod's source again, so this stays set until after mod_reload.
    setenv("TINDREL_MOD_CC", TD_HOST_CC, 1);
    const std::string lake = "[[level]]\nname = \"Lake\"\nfiles = \"lake\"\ndonor = \"20\"\nreplace = true\n";
    make_mod(dir, "a", lake);
    test_write_file(dir + "/a/levels/lake.wad", "WADDATA!");
    test_write_file(dir + "/a/levels/lake.ovl", "OVLCODE!");
    fs::create_directories(dir + "/a/assets");
    test_write_file(dir + "/a/src/main.c", "#include \"tindrel_mod_api.h\"\n"
                                           "int tindrel_mod_entry(const ModApi *api, ModRecord *mod) { (void)api; (void)mod; return 0; }\n");
    test_write_file(dir + "/enabled.txt", "a\n");
    // boot() passes no program folder, and a mod with source needs one for the SDK headers, so the
    // request is built here.
    const ModsRequest req = {dir.c_str(), nullptr, 1, "kelto-1", program.c_str(), nullptr, 0};
    std::string log = test_capture_stderr([&] { mods_load_all(&req); });
    ASSERT_TRUE(has(log, "custom level \"Lake\" registered (donor 20, replace)")) << log;
    enter();
    ASSERT_EQ(custom_level_files_for(20, nullptr, nullptr), 1);

    make_mod(dir, "a", lake + "[[level]]\nname = \"Pond\"\nfiles = \"pond\"\ndonor = \"21\"\n");
    log = test_capture_stderr([] { mod_reload(mod_find("a")); });
    unsetenv("TINDREL_MOD_CC");
    ASSERT_TRUE(has(log, "hot reload: a live")) << log;
    EXPECT_TRUE(has(log, "custom level \"Pond\" registered (donor 21)")) << log;
    // Lake is matched with its existing row; registering it afresh would make 3. Pond has no files
    // on disk but is still listed.
    EXPECT_EQ(custom_level_count(), 2);
    enter();
    // A size call would mean that Lake was given back to stock or applied again.
    EXPECT_FALSE(has(calls(), "size(")) << "Lake stays applied: " << calls();
    EXPECT_EQ(custom_level_files_for(20, nullptr, nullptr), 1);
}

} // namespace
