// tests/core/mods/mods_runtime_test.cpp: the mods' tick over a registry booted from a private
// mods folder (source mods compiled by the host compiler against a copy of the SDK): live
// toggles and their deferral, schedules, hot reloads, the mod-set tag, the gates and the time
// budget.
#include "core/host/base/env_switches.h"
#include "core/mods/mod_build.h"
#include "core/mods/mod_imgui_table.h"
#include "core/mods/mod_override.h"
#include "core/mods/mod_present.h"
#include "core/mods/mod_runtime.h"
#include "core/mods/mod_ui_guard.h"
#include "core/mods/mod_api.h"
#include "core/mods/mods.h"
#include "core/runtime/memory.h"
#include "tests/core/mods/mods_test_util.h"
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace fs = std::filesystem;

namespace {

// A source mod: logs its entry, registers a toggle hook and an override; VERSION_TEXT in its
// log lines tells objects apart.
const char COUNTER_C[] = R"(#include "tindrel_mod_api.h"
static const ModApi *A; static ModRecord *M;
static void ov(CPUState *c) { A->base(c); }
static void tog(CPUState *c, int32_t on) { (void)c; A->mod_log(M, 2, "toggle -> %d", on); }
int tindrel_mod_entry(const ModApi *api, ModRecord *mod)
{
    A = api; M = mod;
    api->mod_log(mod, 2, "entry " VERSION_TEXT);
    api->register_toggle_hook(mod, tog);
    api->override_addr(mod, 0x80012340u, ov);
    return 0;
}
)";

// The returned folder goes into ModsRequest as the program folder, with the SDK copy in its sdk
// subfolder.
std::string program_with_sdk(void)
{
    const std::string dir = test_make_dir("program");
    test_copy_sdk(dir + "/sdk");
    return dir;
}

// Goes through make_mod, so each call puts the manifest back to version 1.0 plus keys. A test that
// needs another manifest has to write mod.toml after this call, not before it.
void write_code_mod(const std::string &dir, const std::string &id, const std::string &version_text,
                    const std::string &keys = "")
{
    make_mod(dir, id, "", keys);
    // The define stands ahead of the source, so the compiler joins "entry " and VERSION_TEXT into
    // one literal: "one" logs "entry one". The text is pasted in unescaped and must hold no quote
    // or backslash. A new text also changes the source file, which is what a later reload notices.
    test_write_file(dir + "/" + id + "/src/main.c", "#define VERSION_TEXT \"" + version_text + "\"\n" + COUNTER_C);
}

// Outlives a single test, so SetUp clears it.
int s_inside_level;
// The level probe the first test installs: nonzero for the mod "a" alone, and just while the flag
// is set.
int inside_level(const char *id) { return s_inside_level && !strcmp(id, "a"); }

class ModRuntime : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The registry is shared by the whole process, so it is emptied before a test's folders
        // are made and again in TearDown.
        mods_reset();
        program = program_with_sdk();
        dir = test_make_dir("mods");
        setenv("TINDREL_MOD_CC", TD_HOST_CC, 1);
        unsetenv("TINDREL_MODS_TOGGLE");
        unsetenv("TINDREL_MODS_CFG_APPLY");
        unsetenv("TINDREL_MOD_HOT_RELOAD");
        // Changes to the TINDREL switches are followed by a reread, here and in the tests that set
        // one. Those tests do both before boot, so that the load sees the new values.
        env_switches_reread();
        s_inside_level = 0;
    }
    void TearDown() override
    {
        mods_reset();
        // The probe is a plain function pointer that outlasts the fixture; without this a later
        // test could have its disables deferred.
        mod_runtime_set_level_probe(nullptr);
        unsetenv("TINDREL_MOD_CC");
        unsetenv("TINDREL_MODS_TOGGLE");
        unsetenv("TINDREL_MODS_CFG_APPLY");
        env_switches_reread();
    }
    std::string boot(void)
    {
        // The request borrows its character pointers from dir and program, fixture members that
        // outlive the load.
        const ModsRequest req = {dir.c_str(), nullptr, 1, "kelto-1", program.c_str(), nullptr, 0};
        return test_capture_stderr([&] { mods_load_all(&req); });
    }
    // n ticks through the per-present step, as the frame loop drives them.
    std::string ticks(int n)
    {
        // The tick count carries on from one call to the next within a test: ticks(1) twice after
        // a boot reaches tick 2.
        return test_capture_stderr([&] {
            for (int i = 0; i < n; i++) mods_present_step(psx_cpu_context(), 1);
        });
    }
    std::string program, dir;
};

TEST_F(ModRuntime, TogglesSchedulesAndTheOwnLevelDeferral)
{
    write_code_mod(dir, "a", "one");
    // Seven tokens, of which "bad" is refused and six are armed. "7:missing:1" is well formed, so
    // it counts as armed; the unknown id shows up when its tick comes.
    setenv("TINDREL_MODS_TOGGLE", "0:a:0,2:a:0,4:a:1,5:a:1,6:a:0,bad,7:missing:1", 1);
    env_switches_reread();
    std::string log = boot();
    ASSERT_TRUE(has(log, "loaded a v1.0 (")) << log;
    EXPECT_TRUE(has(log, "entry one")) << log;
    EXPECT_TRUE(has(log, "TINDREL_MODS_TOGGLE: bad token \"bad\" (want tick:id:0|1)")) << log;
    EXPECT_TRUE(has(log, "toggle schedule armed (6 entries)")) << log;
    mod_runtime_set_level_probe(inside_level);
    // The one link is the override that the mod's entry puts on 0x80012340. A disable takes it out
    // of the count and an enable brings it back.
    EXPECT_EQ(mod_override_enabled_links(), 1);

    const uint32_t gen0 = mods_generation();
    log = ticks(1);
    EXPECT_EQ(mods_generation(), gen0) << "a row for tick 0 never fires: " << log;
    EXPECT_EQ(mod_enabled("a"), 1);
    log = ticks(1);
    EXPECT_TRUE(has(log, "live toggle: a DISABLED (tick 2)")) << log;
    EXPECT_TRUE(has(log, "toggle -> 0")) << log;
    EXPECT_EQ(mod_override_enabled_links(), 0);
    // An applied toggle raises the generation by one.
    EXPECT_EQ(mods_generation(), gen0 + 1);

    log = ticks(3); // ticks 3..5: enabled at 4, then a request for the state it has
    EXPECT_TRUE(has(log, "live toggle: a ENABLED (tick 4)")) << log;
    EXPECT_EQ(occurrences(log, "live toggle:"), 1) << log;
    EXPECT_EQ(occurrences(log, "entry one"), 0) << "re-enabling calls no entry: " << log;
    EXPECT_TRUE(has(log, "toggle -> 1")) << log;
    // Two steps above gen0 and not three: tick 2 and tick 4 changed the state, while tick 5 asked
    // for the state already held.
    EXPECT_EQ(mods_generation(), gen0 + 2);
    EXPECT_EQ(mod_override_enabled_links(), 1);

    s_inside_level = 1;
    log = ticks(3); // 6 asks for a disable inside a's level; 7 names no mod
    // The disable stays pending through ticks 6, 7 and 8, yet the deferral is logged once.
    EXPECT_EQ(occurrences(log, "live toggle: \"a\" deferred — can't be turned off while inside its level"), 1) << log;
    EXPECT_TRUE(has(log, "live toggle: no loaded mod \"missing\"")) << log;
    EXPECT_EQ(mod_enabled("a"), 1);
    // No new request is made after leaving the level: the one held since tick 6 is applied on the
    // next tick, 1 + 1 + 3 + 3 + 1 = 9.
    s_inside_level = 0;
    log = ticks(1);
    EXPECT_TRUE(has(log, "live toggle: a DISABLED (tick 9)")) << log;
    EXPECT_EQ(mod_toggle_request("", 1), -1);
}

// The tag of a long mod set. Ids of 59 characters make 16 mods a list of exactly 1,023
// characters, which stays the plain list (states saved under it still match); a 17th keeps the
// pieces that fit and a tail with the count and the SHA-256 of the whole list, so that a mod
// past the cut still changes the tag.
TEST_F(ModRuntime, ALongModSetTagStillNamesEveryMod)
{
    // Gives 57 letters and a two-digit number, so id(3) ends in "m03". The zero padding keeps the
    // lengths equal and the ids in numeric order when sorted as text.
    const auto id = [](int i) {
        char n[8];
        snprintf(n, sizeof n, "%02d", i);
        return std::string(57, 'm') + n;
    };
    std::string plain;
    for (int i = 0; i < 16; i++) {
        make_mod(dir, id(i), "", "sim_mutative = true\n");
        // A piece is 59 characters of id and 4 of "@1.0", 63 in all; 16 pieces make 1,008, and the
        // 15 plus signs between them bring the list to 1,023.
        plain += (i ? "+" : "") + id(i) + "@1.0";
    }
    ASSERT_EQ(plain.size(), 1023u);
    boot();
    EXPECT_EQ(std::string(mods_modset_tag()), plain);

    // Boots again over the same folder, where the first 16 mods still lie, with a 17th whose
    // manifest is then overwritten to carry the given version.
    const auto tag_with_last = [&](const char *version) {
        mods_reset();
        make_mod(dir, id(16), "", std::string("sim_mutative = true\n"));
        test_write_file(dir + "/" + id(16) + "/mod.toml",
                        "[mod]\nid = \"" + id(16) + "\"\nversion = \"" + version + "\"\nsim_mutative = true\n");
        boot();
        return std::string(mods_modset_tag());
    };
    const std::string one = tag_with_last("1.0"), two = tag_with_last("2.0");
    for (const std::string &t : {one, two}) {
        EXPECT_LE(t.size(), 1023u) << t;
        // Searching backwards from position 0 can match at the start alone, so this is a test for
        // the prefix.
        EXPECT_EQ(t.rfind(id(0) + "@1.0+" + id(1) + "@1.0+", 0), 0u) << t;
        EXPECT_TRUE(has(t, " more; sha256 ")) << t;
        // The last mod's id is absent from the text, so its version can reach the tag through the
        // hash alone.
        EXPECT_FALSE(has(t, id(16))) << t;
    }
    EXPECT_NE(one, two) << "the version of a mod past the cut changes the tag";
}

TEST_F(ModRuntime, TagGatesAndTimers)
{
    write_code_mod(dir, "b", "b", "version = \"2\"\n");
    // Written after b, yet listed before it in the tag: the order there is not the order in which
    // the folders were made.
    write_code_mod(dir, "a", "a");
    make_mod(dir, "plain"); // declarative, no levels, sim_mutative undeclared: not in the tag
    make_mod(dir, "pure", "", "sim_mutative = false\nstate = \"none\"\nrunahead = \"pure\"\n");
    // make_mod writes version 1.0 first; the later key wins for b.
    test_write_file(dir + "/b/mod.toml", "[mod]\nid = \"b\"\nversion = \"2\"\nstate = \"none\"\nrunahead = \"pure\"\n");
    std::string log = boot();
    ASSERT_TRUE(has(log, "4 mods active")) << log;
    // Both code mods leave sim_mutative undeclared and are in the tag, b even with state and
    // runahead declared. The mod "pure" stays out by declaring it false.
    EXPECT_STREQ(mods_modset_tag(), "a@1.0+b@2");
    const char *who = nullptr;
    // The gate is shut and who receives the id of the mod that shuts it: a declares neither state
    // nor runahead, while b and pure declare both.
    EXPECT_EQ(mods_runahead_capable(&who), 0);
    EXPECT_STREQ(who, "a");
    EXPECT_EQ(mods_rewind_capable(&who), 0);
    EXPECT_STREQ(who, "a");

    const ModRecord *b = mod_find("b");
    const ModRecord *a = mod_find("a");
    // Times are nanoseconds summed over the window: 4,000,000 × 512 over 512 ticks averages 4.0
    // ms. That equals the budget and is not reported; the 4.01 ms of a is.
    mod_timer_add(b->id, 4000000ull * 512, 0);          // exactly 4.0 ms per tick
    mod_timer_add(a->id, 4010000ull * 512, 0);          // 4.01
    log = test_capture_stderr([] { mod_timers_report(512); });
    EXPECT_TRUE(has(log, "a: 4.01 ms/tick average over the last window (budget 4.0) — this mod is slowing the sim thread")) << log;
    EXPECT_FALSE(has(log, "b: ")) << log;
    log = test_capture_stderr([] { mod_timers_report(512); });
    EXPECT_FALSE(has(log, "ms/tick")) << "the window starts again: " << log;
}

// One long sequence in which every step starts from what the last one left. The staged object's
// number tells whether a reload took: hot1, then hot2, and still hot2 after each refused object.
TEST_F(ModRuntime, HotReloads)
{
    write_code_mod(dir, "a", "one", "sim_mutative = true\n");
    test_write_file(dir + "/a/config.toml", "x = 1   # a comment\n");
    std::string log = boot();
    ASSERT_TRUE(has(log, "entry one")) << log;
    EXPECT_STREQ(mods_modset_tag(), "a@1.0");
    ModRecord *a = mod_find("a");
    // Kept as a separate string, because the reloads change the record's path and the last check
    // compares against this one.
    const std::string first_object = a->object_path;

    // A config write from the menus: the running object is staged again and re-entered.
    const ConfigWrite w = {"x", 'i', 2, 0.0, nullptr};
    ASSERT_EQ(mod_config_apply(a->index, 1, &w), 0);
    // Taken after the config write and before the tick, so the difference of one belongs to the
    // reload.
    uint32_t gen = mods_generation();
    log = ticks(1);
    EXPECT_TRUE(has(log, "hot reload: a (config or shader change)")) << log;
    EXPECT_TRUE(has(log, "hot reload: a live")) << log;
    EXPECT_TRUE(has(log, "entry one")) << log;
    EXPECT_TRUE(has(std::string(a->object_path), "/a/.build/a.hot1.so")) << a->object_path;
    EXPECT_EQ(mods_generation(), gen + 1);
    // The write replaces the value in place and leaves the spacing and the comment as they were.
    EXPECT_EQ(test_read_file(dir + "/a/config.toml"), "x = 2   # a comment\n");
    EXPECT_EQ(mod_override_enabled_links(), 1) << "the old links went with mod_stop";

    // A new version in the manifest and the sources: the tag follows the reload.
    test_write_file(dir + "/a/mod.toml", "[mod]\nid = \"a\"\nversion = \"1.1\"\nsim_mutative = true\n");
    write_code_mod(dir, "a", "two", "sim_mutative = true\n");
    // Needed a second time because write_code_mod has just put version 1.0 back.
    test_write_file(dir + "/a/mod.toml", "[mod]\nid = \"a\"\nversion = \"1.1\"\nsim_mutative = true\n");
    log = test_capture_stderr([&] { mod_reload(a); });
    EXPECT_TRUE(has(log, "hot reload: a (source change)")) << log;
    EXPECT_TRUE(has(log, "entry two")) << log;
    EXPECT_TRUE(has(std::string(a->object_path), "/a/.build/a.hot2.so")) << a->object_path;
    EXPECT_STREQ(mods_modset_tag(), "a@1.1");

    // A new object without an entry: the running one stays, its hooks intact.
    test_write_file(dir + "/a/src/main.c", "#include \"tindrel_mod_api.h\"\nint nothing;\n");
    // The source compiles, so the reload gets as far as looking for the entry and is refused
    // there.
    log = test_capture_stderr([&] { mod_reload(a); });
    EXPECT_TRUE(has(log, "a: reload object has no tindrel_mod_entry — keeping the running object")) << log;
    EXPECT_TRUE(has(std::string(a->object_path), "/a/.build/a.hot2.so")) << a->object_path;
    EXPECT_EQ(mod_override_enabled_links(), 1);
    EXPECT_NE(a->toggle_hook, nullptr);

    // An object built against another ImGui table, or exporting the descriptor while this
    // build has no table: the running one stays.
    static const int host_table = 0;
    static const uint8_t fingerprint[MOD_IMGUI_FINGERPRINT_BYTES] = {};
    // The 24 bytes agree with the size in the descriptor below, so that case differs in the
    // version, 18500 against 18600.
    static const ModImGuiHostTable host = {&host_table, 18600, "1.86", 24, 3, fingerprint};
    const struct {
        const char *what;
        const ModImGuiHostTable *host;
        // A string built at run time, since the size of the built-in table is asked of the build
        // and not written down here.
        std::string line;
    } refusals[] = {
        {"the built-in table", nullptr, "and this engine has 1.86 (version 18600, " + std::to_string(mod_imgui_builtin_table()->table_bytes) + " bytes)"},
        {"another table", &host, "was built against ImGui version 18500 (table 24 bytes) and this engine has 1.86"},
    };
    for (const auto &r : refusals) {
        SCOPED_TRACE(r.what);
        mod_imgui_set_host_table(r.host);
        write_code_mod(dir, "a", std::string("imgui, ") + r.what); // a source change per case
        test_write_file(dir + "/a/mod.toml", "[mod]\nid = \"a\"\nversion = \"1.1\"\nsim_mutative = true\n");
        // Compiled together with main.c, whose entry is sound, so the refusal comes from the
        // descriptor. The missing "entry imgui" line shows that the new object's entry was not
        // called.
        test_write_file(dir + "/a/src/desc.c",
                        "#include <stdint.h>\nconst void *tindrel_imgui;\n"
                        "struct { uint32_t magic, version, bytes; uint8_t fingerprint[32]; uint32_t reserved;"
                        " const void **table; } tindrel_imgui_desc = {0x54444947u, 18500u, 24u, {0}, 0, &tindrel_imgui};\n");
        log = test_capture_stderr([&] { mod_reload(a); });
        EXPECT_TRUE(has(log, r.line)) << log;
        // The reload is announced before the object is checked, so this line appears for a refused
        // one too.
        EXPECT_TRUE(has(log, "hot reload: a (source change)")) << log;
        EXPECT_FALSE(has(log, "entry imgui")) << log;
        EXPECT_TRUE(has(std::string(a->object_path), "/a/.build/a.hot2.so")) << a->object_path;
        EXPECT_EQ(mod_override_enabled_links(), 1);
    }
    mod_imgui_set_host_table(nullptr);
    // Removed so that the next step fails because of its manifest and not because of the
    // descriptor.
    fs::remove(dir + "/a/src/desc.c");

    // A manifest that no longer parses: inert, still enabled.
    write_code_mod(dir, "a", "three");
    test_write_file(dir + "/a/mod.toml", "[mod\n");
    log = test_capture_stderr([&] { mod_reload(a); });
    EXPECT_TRUE(has(log, "a: reload manifest parse failed — mod is now INERT until the next successful reload")) << log;
    // Unlike a refused object, a broken manifest takes the running hooks away; the enabled flag is
    // left alone.
    EXPECT_EQ(mod_override_enabled_links(), 0);
    EXPECT_EQ(a->toggle_hook, nullptr);
    EXPECT_EQ(mod_enabled("a"), 1);
    EXPECT_NE(first_object, a->object_path);
}

TEST_F(ModRuntime, TheHotReloadPollLooksEverySixtyFourthTick)
{
    write_code_mod(dir, "a", "one");
    setenv("TINDREL_MOD_HOT_RELOAD", "1", 1);
    env_switches_reread();
    std::string log = boot();
    ASSERT_TRUE(has(log, "entry one")) << log;
    log = ticks(1);
    EXPECT_TRUE(has(log, "hot reload armed (dev mode)")) << log;
    write_code_mod(dir, "a", "two");
    // The sources changed after tick 1, and the change goes unnoticed up to tick 63; the single
    // tick that follows is the 64th.
    log = ticks(62); // ticks 2..63
    EXPECT_FALSE(has(log, "hot reload:")) << log;
    log = ticks(1);
    EXPECT_TRUE(has(log, "hot reload: a (source change)")) << log;
    EXPECT_TRUE(has(log, "entry two")) << log;
    EXPECT_TRUE(has(log, "hot reload: a live")) << log;
    // Ticks 65 to 128, which take in the next poll at 128.
    log = ticks(64);
    EXPECT_FALSE(has(log, "hot reload: a (")) << "nothing changed since: " << log;
    // TearDown does not clear this switch, so the test does; SetUp clears it as well, should an
    // assertion end the test early.
    unsetenv("TINDREL_MOD_HOT_RELOAD");
    env_switches_reread();
}

TEST_F(ModRuntime, ConfigApplyScheduleAndViews)
{
    write_code_mod(dir, "a", "one");
    test_write_file(dir + "/a/mod.toml", "[mod]\nid = \"a\"\nversion = \"1.0\"\n\n[[config]]\nkey = \"clear.r\"\n"
                                         "type = \"int\"\nlabel = \"Red\"\ndefault = 5\n");
    test_write_file(dir + "/a/config.toml", "[clear]\nr = 0    # red\ng = 96\n");
    // The row for "nobody" is armed like a good one, because ids are looked up when the tick
    // comes. "3:a:x" has no value and is refused at boot.
    setenv("TINDREL_MODS_CFG_APPLY", "2:a:clear.r=200,2:nobody:x=1,3:a:x", 1);
    env_switches_reread();
    std::string log = boot();
    EXPECT_TRUE(has(log, "config-apply schedule armed (2 entries)")) << log;
    EXPECT_TRUE(has(log, "TINDREL_MODS_CFG_APPLY: bad token \"3:a:x\" (want tick:id:key=int)")) << log;
    ModConfigView v = {};
    ASSERT_EQ(mod_get_config_row(0, 0, &v), 1);
    EXPECT_STREQ(v.label, "Red");
    // The 0 in config.toml wins over the manifest's default of 5.
    EXPECT_EQ(v.int_value, 0);
    log = ticks(2);
    EXPECT_TRUE(has(log, "config-apply schedule: a clear.r=200 at tick 2")) << log;
    EXPECT_TRUE(has(log, "config-apply schedule: no mod \"nobody\"")) << log;
    // The key "clear.r" names r in the table [clear]; g and the comment stay untouched.
    EXPECT_EQ(test_read_file(dir + "/a/config.toml"), "[clear]\nr = 200    # red\ng = 96\n");
    EXPECT_TRUE(has(log, "hot reload: a live")) << "the same tick reloads the written mod: " << log;
    ASSERT_EQ(mod_get_config_row(0, 0, &v), 1);
    EXPECT_EQ(v.int_value, 200);
    ModInfo info = {};
    ASSERT_EQ(mod_get_info(0, &info), 1);
    EXPECT_STREQ(info.id, "a");
    EXPECT_EQ(info.config_rows, 1);
    EXPECT_EQ(info.sim_mutative, 1) << "undeclared with a module";
    EXPECT_EQ(mod_get_info(5, &info), 0);
    // A write of no rows is refused, and so is a section for index 9, where no mod is registered.
    EXPECT_EQ(mod_config_apply(0, 0, nullptr), -1);
    EXPECT_EQ(mods_ui_window_count(), 0);
    EXPECT_EQ(mod_ui_section_refuse(9, "x"), -1);
}

// What a UI section saw of the guard, and how many calls it forwarded.
struct SectionSeen {
    int in_section, owner, no_input, render_pure;
};
// The callback receives nothing but the widgets, so what it saw and how often it should call pass
// through these statics.
SectionSeen s_seen;
int s_section_calls;
void section(const ModUiWidgets *widgets)
{
    (void)widgets;
    s_seen = {mod_ui_in_section(), mod_ui_guard.owner, mod_ui_no_input(), mod_render_pure()};
    for (int i = 0; i < s_section_calls; i++) mod_ui_count_call();
}

// Sections run render-pure inside the guard opened for the mod's registry index; the registry
// names the guard's owners.
TEST_F(ModRuntime, UiSectionsRunInsideTheGuard)
{
    make_mod(dir, "a");
    make_mod(dir, "b");
    boot();
    ASSERT_EQ(mods_count(), 2u);
    EXPECT_STREQ(mod_ui_mod_name(1), "b");
    EXPECT_STREQ(mod_ui_mod_name(2), "mod #2");
    EXPECT_STREQ(mod_ui_mod_name(-1), "mod #-1");

    // Index 1 is used on purpose in the checks below: an owner left at zero could not pass for it.
    ModRecord *b = mod_record_at(1);
    const struct {
        const char *what;
        int no_input, calls;
        const char *line; // the engaged line, once
    } runs[] = {
        {"no calls, no input", 1, 0, nullptr},
        {"five calls", 0, 5, "b: ImGui engaged (5 calls)"},
        {"later counts are kept, not logged", 1, 2, nullptr},
    };
    // The order of the runs matters: the engaged line comes with the first run that makes calls,
    // so the third makes two and logs nothing.
    for (const auto &r : runs) {
        SCOPED_TRACE(r.what);
        // Cleared so that a section that did not run fails the checks instead of passing on old
        // values.
        s_seen = {};
        s_section_calls = r.calls;
        const std::string log = test_capture_stderr([&] { mod_ui_section_run(b, 1, section, nullptr, r.no_input); });
        EXPECT_EQ(s_seen.in_section, 1);
        EXPECT_EQ(s_seen.owner, 1);
        EXPECT_EQ(s_seen.no_input, r.no_input);
        EXPECT_EQ(s_seen.render_pure, 1);
        // The guard and the render-pure state both end with the section.
        EXPECT_EQ(mod_ui_in_section(), 0);
        EXPECT_EQ(mod_render_pure(), 0);
        ModInfo info = {};
        ASSERT_EQ(mod_get_info(1, &info), 1);
        // The count is that of the latest run, not a sum: 0, then 5, then 2 rather than 7.
        EXPECT_EQ(info.imgui_calls, (uint64_t)r.calls);
        EXPECT_EQ(occurrences(log, "ImGui engaged"), r.line ? 1 : 0) << log;
        if (r.line) {
            EXPECT_TRUE(has(log, r.line)) << log;
        }
    }
}

} // namespace
