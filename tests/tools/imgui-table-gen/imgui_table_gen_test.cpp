// tests/tools/imgui-table-gen/imgui_table_gen_test.cpp: the build's check of the mods' ImGui table.
// The generator runs on copies of the slot list and the SDK headers; editing any one of them alone
// fails it, and writing the headers anew after a change of the list passes again.
#include "tests/support/test_env.h"
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace fs = std::filesystem;

namespace {

// Changes the first occurrence only. If the text is absent, the ASSERT records the failure and
// leaves this helper with the file untouched, but the calling test carries on. An edit must
// therefore quote the file's current wording exactly.
void replace_once(const std::string &path, const std::string &from, const std::string &to)
{
    std::string text = test_read_file(path);
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    test_write_file(path, text);
}

// A working directory holding copies of the generator's inputs, so that tests may edit them
// without touching the source tree. The copies need a directory without files of those names,
// because copy_file throws when its target exists.
struct Copy {
    std::string dir, list, sdk, out;
    explicit Copy(const char *stem)
    {
        dir = test_make_dir(stem);
        list = dir + "/mod_imgui_list.h";
        sdk = dir + "/sdk";
        out = dir + "/out";
        // copy_file does not create parent directories, so these must come first.
        fs::create_directories(sdk);
        fs::create_directories(out);
        fs::copy_file(test_source_dir() + "/core/mods/mod_imgui_list.h", list);
        for (const char *h : {"tindrel_imgui_table.h", "tindrel_imgui_macros.h"})
            fs::copy_file(test_source_dir() + "/sdk/" + h, sdk + "/" + h);
    }
    // Without --write the generator compares the headers in sdk with the list and puts its
    // generated files in out.
    RunResult check() const { return test_run({TD_IMGUI_TABLE_GEN, list, out, sdk}, test_home()); }
};

TEST(ImGuiTableGen, AnyFileEditedAloneFailsTheCheck)
{
    {
        // The untouched copies must pass first; otherwise the failures below would prove nothing
        // about the edits.
        Copy c("unchanged");
        const RunResult r = c.check();
        EXPECT_EQ(r.exit_code, 0) << r.output;
        EXPECT_TRUE(fs::exists(c.out + "/mod_imgui_entries.inc"));
        EXPECT_TRUE(fs::exists(c.out + "/mod_imgui_figures.h"));
    }
    // Paths are relative to the copy's directory. The fingerprint edit inserts a digit after the
    // first 0x, which alters the value but leaves the definition well formed.
    const struct {
        const char *what, *file, *from, *to;
    } edits[] = {
        {"a list row's signature", "mod_imgui_list.h", "(const char* label, ImVec2 size)", "(const char* label, ImVec2 sz)"},
        {"the table header's member", "sdk/tindrel_imgui_table.h", "bool (*ImGui_SmallButton)", "int (*ImGui_SmallButton)"},
        {"the fingerprint", "sdk/tindrel_imgui_table.h", "#define TINDREL_IMGUI_FINGERPRINT \\\n    { 0x",
         "#define TINDREL_IMGUI_FINGERPRINT \\\n    { 0x1"},
        {"the macros header", "sdk/tindrel_imgui_macros.h", "#define ImGui_Button ", "#define ImGui_Buton "},
    };
    for (const auto &e : edits) {
        SCOPED_TRACE(e.what);
        // A fresh copy for each edit, so that every failure has a single cause.
        Copy c("edited");
        replace_once(c.dir + "/" + e.file, e.from, e.to);
        const RunResult r = c.check();
        EXPECT_EQ(r.exit_code, 1) << r.output;
        EXPECT_NE(r.output.find("does not match the slot list"), std::string::npos) << r.output;
        EXPECT_FALSE(fs::exists(c.out + "/mod_imgui_entries.inc")) << "no entries from a failed check";
    }
}

TEST(ImGuiTableGen, WritingTheHeadersAfterAListChange)
{
    Copy c("rewritten");
    // Only a parameter's name changes, not its type, and even that must give a new fingerprint.
    replace_once(c.list, "(const char* label, ImVec2 size)", "(const char* label, ImVec2 sz)");
    const std::string before = test_read_file(c.sdk + "/tindrel_imgui_table.h");
    RunResult r = test_run({TD_IMGUI_TABLE_GEN, c.list, "--write", c.sdk}, test_home());
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const std::string after = test_read_file(c.sdk + "/tindrel_imgui_table.h");
    // Compares 120 characters from the first mention of the fingerprint in each header. If the
    // word were missing, substr would throw for a start beyond the end.
    EXPECT_NE(before.substr(before.find("FINGERPRINT"), 120), after.substr(after.find("FINGERPRINT"), 120))
        << "a changed list has another fingerprint";
    r = c.check();
    EXPECT_EQ(r.exit_code, 0) << r.output;
}

TEST(ImGuiTableGen, MalformedRows)
{
    // The first row has six fields. The second has all seven but lacks the closing parenthesis, so
    // each reaches its own message.
    const struct {
        const char *row, *message;
    } rows[] = {
        {"TD_IMGUI_SLOT(void, ImGui_X, (), ImGui::X(), -, -)\n", "a row has seven fields"},
        {"TD_IMGUI_SLOT(void, ImGui_X, (), ImGui::X(), -, -, -\n", "a row ends with its closing parenthesis"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.row);
        Copy c("malformed");
        // The bad row is added after the complete list, so the rows before it remain well formed.
        test_write_file(c.list, test_read_file(c.list) + row.row);
        const RunResult r = c.check();
        EXPECT_EQ(r.exit_code, 1) << r.output;
        EXPECT_NE(r.output.find(row.message), std::string::npos) << r.output;
    }
}

} // namespace
