// The mods' ImGui table in the program, on the demo disc under Xvfb on lavapipe: padwatch is bound
// to the table (its bind line names the SDK header's slot count), a mod calling ImGui_Text from
// its present hook on every present is reported once while the run goes on, a section's call that
// ImGui would abort on is refused, and a crash in a section disables its mod at the next start.
#include "tests/support/test_env.h"
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

int occurrences(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

const char HOOK_C[] = R"(#include "tindrel_imgui_macros.h"
#include "tindrel_mod_api.h"
TINDREL_IMGUI_DESC_DEFINE();
static const ModApi *A;
static ModRecord *M;
static int presents;
static void hook(const PresentHookInfo *info)
{
    (void)info;
    ImGui_Text("present %d", presents);
    if (++presents == 30) A->mod_log(M, 2, "30 presents with ImGui_Text");
}
int tindrel_mod_entry(const ModApi *api, ModRecord *mod)
{
    A = api;
    M = mod;
    return api->register_present_hook(mod, hook) == 0 ? 0 : 1;
}
)";

// TINDREL_IMGUI_SLOT_COUNT of the SDK header the program stages.
std::string sdk_slot_count(const std::string &program)
{
    const std::string header = test_read_file(fs::path(program).parent_path().string() + "/sdk/tindrel_imgui_table.h");
    const std::string key = "#define TINDREL_IMGUI_SLOT_COUNT ";
    const size_t at = header.find(key);
    if (at == std::string::npos) return "?";
    const size_t from = at + key.size();
    return header.substr(from, header.find('u', from) - from);
}

TEST(ModsImGuiDemo, BoundAndDroppedFromAPresentHook)
{
    ASSERT_TRUE(fs::exists(test_demo_dir() + "/demo.cue"));
    const std::string home = test_make_dir("mods-imgui-demo");
    const std::string program = test_install_program(home);
    const std::string mods = test_make_dir("mods-imgui-demo-mods");
    fs::copy(test_source_dir() + "/demo/mods/padwatch", mods + "/padwatch", fs::copy_options::recursive);
    test_write_file(mods + "/hooktext/mod.toml",
                    "[mod]\nid = \"hooktext\"\nversion = \"1.0\"\ngame = \"kelto-1\"\nsim_mutative = false\n"
                    "state = \"none\"\nrunahead = \"pure\"\n");
    test_write_file(mods + "/hooktext/src/main.c", HOOK_C);
    const RunResult r = test_run({program, test_demo_dir() + "/demo.cue", "--mods-dir", mods, "--mods",
                                  "padwatch,hooktext", "--window", "640x480", "--renderer", "vk", "--frame-limit", "200"},
                                 home, {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(occurrences(r.output, "padwatch: ImGui bound (1.86, " + sdk_slot_count(program) + " entries)"), 1)
        << r.output;
    EXPECT_EQ(occurrences(r.output, "hooktext: ImGui bound (1.86, "), 1) << r.output;
    EXPECT_EQ(occurrences(r.output, "mod:hooktext: 30 presents with ImGui_Text"), 1) << "the run goes on: " << r.output;
    EXPECT_EQ(occurrences(r.output, "hooktext: ImGui_Text called outside the mod's UI section (from a present or "
                                    "tick hook) — dropped\n"),
              1)
        << r.output;
    EXPECT_EQ(occurrences(r.output, "called outside the mod's UI section"), 1) << r.output;
}

// A mod whose own window the overlay draws every present (even while the overlay is hidden).
std::string section_mod(const std::string &id, const std::string &body)
{
    return "#include \"tindrel_imgui_macros.h\"\n#include \"tindrel_mod_api.h\"\n#include \"tindrel_mod_ui.h\"\n"
           "TINDREL_IMGUI_DESC_DEFINE();\n"
           "static void draw(const ModUiWidgets *w)\n{\n    (void)w;\n" + body + "}\n"
           "__attribute__((visibility(\"default\"))) const ModUiSectionDescriptor tindrel_mod_ui_section = "
           "{TINDREL_MOD_UI_MAGIC, TINDREL_MOD_UI_ABI, draw, TINDREL_MOD_UI_OWN_WINDOW};\n"
           "int tindrel_mod_entry(const ModApi *api, ModRecord *mod) { (void)api; (void)mod; return 0; }\n"
           "/* " + id + " */\n";
}

// In a mod's UI section, a call ImGui 1.86 would abort on is refused with a line and the run goes
// on; a crash inside a section is named in the crash report, and the next start leaves the mod
// disabled with a line naming it.
TEST(ModsImGuiDemo, AnAssertingCallIsRefusedAndACrashInASectionDisablesTheMod)
{
    ASSERT_TRUE(fs::exists(test_demo_dir() + "/demo.cue"));
    const std::string home = test_make_dir("mods-imgui-section");
    const std::string program = test_install_program(home);
    const std::string mods = test_make_dir("mods-imgui-section-mods");
    const struct {
        const char *id, *body;
    } made[] = {
        {"widetable", "    if (ImGui_BeginTable(\"t\", 100000, 0)) ImGui_EndTable();\n"},
        {"uicrash", "    *(volatile int *)16 = 1;\n"},
    };
    for (const auto &m : made) {
        test_write_file(mods + "/" + m.id + "/mod.toml", std::string("[mod]\nid = \"") + m.id +
                                                             "\"\nversion = \"1.0\"\ngame = \"kelto-1\"\n");
        test_write_file(mods + "/" + m.id + "/src/main.c", section_mod(m.id, m.body));
    }
    const std::vector<std::string> env = {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"};
    auto run = [&](const char *id) {
        return test_run({program, test_demo_dir() + "/demo.cue", "--mods-dir", mods, "--mods", id, "--window",
                         "640x480", "--renderer", "vk", "--frame-limit", "120"},
                        home, env);
    };
    RunResult r = run("widetable");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(occurrences(r.output, "widetable: ImGui_BeginTable with 100000 columns (1 to 64) in the UI section — "
                                    "refused"),
              1)
        << r.output;

    r = run("uicrash");
    EXPECT_EQ(r.exit_code, 128 + 11) << r.output;
    EXPECT_EQ(occurrences(r.output, "  MOD ATTRIBUTION: inside the UI section of mod 'uicrash'; the next start leaves "
                                    "it disabled"),
              1)
        << r.output;
    r = run("uicrash");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(occurrences(r.output, "mods: mod uicrash: disabled — it crashed in its UI section at an earlier start; "
                                    "it loads again once its files change"),
              1)
        << r.output;
}

} // namespace
