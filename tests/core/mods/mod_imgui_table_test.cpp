// tests/core/mods/mod_imgui_table_test.cpp: the guarded ImGui table on a headless ImGui context (font
// atlas built, NewFrame and Render, no back end): every slot outside a section, and a mod the test
// compiles against the staged SDK drawing inside sections (window flags read back through
// imgui_internal.h, the call count, refused and left-open calls).
#include "core/mods/mod_imgui_table.h"
#include "core/mods/mod_loader.h"
#include "core/mods/mod_manifest.h"
#include "core/mods/mod_runtime.h"
#include "core/mods/mod_ui_guard.h"
#include "core/platform/dynlib.h"
#include "tests/core/mods/mod_imgui_zero_calls.h"
#include "tests/core/mods/mods_test_util.h"
#include <imgui.h>
#include <imgui_internal.h>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Checks the table of ImGui functions that the host hands to a mod. The C source below is built
// once into a shared object, bound to the table, and its functions are looked up by name and
// called, mostly inside a UI section on a one-frame context. The tests then compare the captured
// log, the call and error counters in the mod's record, and ImGui's internal state. Other tests
// call each slot with no section open, and compile the SDK headers to compare their records with
// the library's. A Frame must be alive before a section begins and must outlive it.
const char PROBE_C[] = R"(#include "tindrel_imgui_macros.h"
#include "tindrel_mod_api.h"
#include "tindrel_mod_ui.h"
TINDREL_IMGUI_DESC_DEFINE();
int tindrel_mod_entry(const ModApi *api, ModRecord *mod) { (void)api; (void)mod; return 0; }
void win_open(void) { ImGui_Begin("probe", NULL, 0); ImGui_BeginChild("kid", (ImVec2){0, 0}, true, 0); }
void win_close(void) { ImGui_EndChild(); ImGui_End(); }
int popup_open(void) { ImGui_OpenPopup("pop", 0); return ImGui_BeginPopup("pop", 0); }
void popup_close(void) { ImGui_EndPopup(); }
void text_int(const ModUiWidgets *w) { (void)w; ImGui_Text("value %d", 42); }
void five(const ModUiWidgets *w) { (void)w; ImGui_Begin("five", NULL, 0); ImGui_Text("a"); ImGui_Button("b"); ImGui_Separator(); ImGui_End(); }
void unbalanced(const ModUiWidgets *w) { (void)w; ImGui_Begin("x", NULL, 0); ImGui_End(); ImGui_End(); ImGui_PopStyleVar(); }
void left_open(const ModUiWidgets *w) { (void)w; ImGui_Begin("y", NULL, 0); ImGui_PushStyleColor(ImGuiCol_Text, 0xff00ff00u); ImGui_TreePush("t"); ImGui_Text("open"); }
void skipped(const ModUiWidgets *w) { (void)w; ImGui_Begin("z", NULL, 0); ImGui_BeginChild("c", (ImVec2){0, 0}, false, 0); ImGui_PushStyleVar(ImGuiStyleVar_Alpha, 0.5f); ImGui_End(); ImGui_PopStyleVar(); }
void wide_table(const ModUiWidgets *w) { (void)w; if (ImGui_BeginTable("t", 100000, 0)) ImGui_EndTable(); }
void neg_inner(const ModUiWidgets *w) { (void)w; if (ImGui_BeginTableEx("t", 2, 0, (ImVec2){0, 0}, -1.0f)) ImGui_EndTable(); }
void row_outside(const ModUiWidgets *w) { (void)w; ImGui_TableNextRow(0); }
void column_past(const ModUiWidgets *w) { (void)w; if (ImGui_BeginTable("c", 2, 0)) { ImGui_TableNextRow(0); ImGui_TableSetColumnIndex(5); ImGui_EndTable(); } }
void setup_many(const ModUiWidgets *w) { (void)w; if (ImGui_BeginTable("s", 1, 0)) { ImGui_TableSetupColumn("a", 0); ImGui_TableSetupColumn("b", 0); ImGui_EndTable(); } }
void setup_late(const ModUiWidgets *w) { (void)w; if (ImGui_BeginTable("l", 1, 0)) { ImGui_TableNextRow(0); ImGui_TableSetupColumnEx("a", 0, 10.0f, 0); ImGui_EndTable(); } }
void bg_target(const ModUiWidgets *w) { (void)w; if (ImGui_BeginTable("b", 1, 0)) { ImGui_TableNextRow(0); ImGui_TableSetBgColor(7, 0u); ImGui_EndTable(); } }
void freeze(const ModUiWidgets *w) { (void)w; if (ImGui_BeginTable("f", 1, 0)) { ImGui_TableSetupScrollFreeze(100, 0); ImGui_EndTable(); } }
void header_early(const ModUiWidgets *w) { (void)w; if (ImGui_BeginTable("h", 1, 0)) { ImGui_TableNextRow(0); ImGui_TableHeader("x"); ImGui_EndTable(); } }
void hide(const ModUiWidgets *w) { (void)w; if (ImGui_BeginTable("hd", 2, 0)) { ImGui_TableSetColumnEnabled(0, false); ImGui_EndTable(); } }
void col_name(const ModUiWidgets *w) { (void)w; if (ImGui_BeginTable("n", 2, 0)) { ImGui_TableGetColumnNameEx(9); ImGui_EndTable(); } }
void old_cols(const ModUiWidgets *w) { (void)w; ImGui_ColumnsEx(0, "oc", false); }
void offset_outside(const ModUiWidgets *w) { (void)w; ImGui_SetColumnOffset(0, 1.0f); }
void width_past(const ModUiWidgets *w) { (void)w; ImGui_ColumnsEx(2, "wp", false); ImGui_GetColumnWidthEx(5); ImGui_ColumnsEx(1, "wp", false); }
void good_table(const ModUiWidgets *w)
{
    (void)w;
    if (!ImGui_BeginTableEx("ok", 3, ImGuiTableFlags_Hideable | ImGuiTableFlags_SizingFixedFit, (ImVec2){0, 0}, 0.0f)) return;
    ImGui_TableSetupColumn("a", 0);
    ImGui_TableSetupColumnEx("b", ImGuiTableColumnFlags_WidthFixed, 40.0f, 0);
    ImGui_TableSetupColumn("c", 0);
    ImGui_TableSetupScrollFreeze(1, 1);
    ImGui_TableHeadersRow();
    ImGui_TableNextRow(0);
    ImGui_TableSetColumnIndex(2);
    ImGui_TableSetBgColorEx(ImGuiTableBgTarget_CellBg, 0xff0000ffu, 1);
    ImGui_TableSetBgColor(ImGuiTableBgTarget_RowBg1, 0xff00ff00u);
    ImGui_TableSetColumnEnabled(1, true);
    ImGui_Text("%s", ImGui_TableGetColumnNameEx(0));
    ImGui_EndTable();
    ImGui_ColumnsEx(2, "cols", false);
    ImGui_SetColumnOffset(1, 50.0f);
    ImGui_Text("%g", ImGui_GetColumnWidthEx(1));
    ImGui_ColumnsEx(1, "cols", false);
}
void *io(void) { return ImGui_GetIO(); }
int storage_int(void) { ImGuiStorage *st = ImGui_GetStateStorage(); return ImGuiStorage_GetInt(st, 1u, 7); }
float convert(void) { ImVec4 v = ImGui_ColorConvertU32ToFloat4(0xffffffffu); return v.x + v.y + v.z + v.w; }
)";

// Owner 0 is the probe, which is why the sections are begun with 0 and the expected lines start
// with "probe:".
const char *probe_name(int32_t owner) { return owner == 0 ? "probe" : nullptr; }

// One headless frame on its own context.
struct Frame {
    ImGuiContext *ctx;
    Frame()
    {
        // ImGui makes a new context current only when there is none, so two Frames must not
        // overlap: the second would set up and draw on the first one's context. The tests keep
        // each Frame in its own scope for that reason.
        ctx = ImGui::CreateContext();
        ImGuiIO &io = ImGui::GetIO();
        // Keeps ImGui from reading or writing its settings file, so window state cannot carry over
        // between runs.
        io.IniFilename = nullptr;
        // NewFrame asserts on a negative display size, and that is the default, so a size has to
        // be given even with nothing to show.
        io.DisplaySize = ImVec2(640, 480);
        io.DeltaTime = 1.0f / 60.0f;
        unsigned char *pixels;
        int w, h;
        // Called for its side effect: it builds the font atlas, which NewFrame insists on. The
        // pixels themselves go unused, as no back end uploads them.
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        ImGui::NewFrame();
    }
    ~Frame()
    {
        // Render also ends the frame, so a window that a section failed to close would trip
        // ImGui's own Begin/End check here, before the context goes away.
        ImGui::Render();
        ImGui::DestroyContext(ctx);
    }
};

// The shared object is built and loaded once for the suite, while googletest makes a new fixture
// object, and with it a zeroed rec_, for each test. Every test binds the module itself, so each
// can be run alone.
class ModImGuiTable : public ::testing::Test {
  protected:
    static void *s_module;
    static std::string s_object;
    static void SetUpTestSuite()
    {
        const std::string dir = test_make_dir("probe");
        test_write_file(dir + "/probe.c", PROBE_C);
        s_object = dir + "/probe.so";
        // Built as C against the staged SDK with warnings as errors, so a header that warns in a
        // mod's build stops the suite before any section runs.
        const RunResult r = test_run({TD_HOST_CC, "-shared", "-fPIC", "-O1", "-Wall", "-Werror", "-I" TD_SDK_DIR, "-o",
                                      s_object, dir + "/probe.c", TD_SDK_DIR "/tindrel_mod_abi.c"},
                                     test_home());
        ASSERT_EQ(r.exit_code, 0) << r.output;
        char err[512] = "";
        s_module = plat_dl_open(s_object.c_str(), err, sizeof err);
        ASSERT_NE(s_module, nullptr) << err;
        mod_ui_set_name_lookup(probe_name);
    }
    // Finds a probe function by its name. F is not checked against anything, so it has to agree
    // with the signature written in PROBE_C.
    template <class F> F fn(const char *name)
    {
        void *p = plat_dl_sym(s_module, name);
        EXPECT_NE(p, nullptr) << name;
        return (F)p;
    }
    // All fields start at zero, so the record's index is 0, the owner that probe_name() knows.
    ModRecord rec_ = [] {
        ModRecord r = {};
        snprintf(r.id, sizeof r.id, "probe");
        return r;
    }();
};
void *ModImGuiTable::s_module;
std::string ModImGuiTable::s_object;

using VoidFn = void (*)(void);
using IntFn = int (*)(void);
using FloatFn = float (*)(void);
using PtrFn = void *(*)(void);

// Outside any section every slot returns its zero value and logs its own name once: fresh threads
// of 32 slots each, every slot called twice, so no thread's memory of 64 keys fills.
TEST(ModImGuiTableSlots, EverySlotOutsideASectionIsDroppedOnce)
{
    const int count = imgui_zero_call_count();
    // Ties the list of test calls to the table: a slot added to the table without a matching call
    // here fails at once instead of going untested.
    ASSERT_EQ(count, (int)mod_imgui_builtin_table()->entry_count);
    // The last batch may be short: 70 slots would run as 32, 32 and 6, which is what the second
    // condition in the inner loop is for.
    for (int first = 0; first < count; first += 32) {
        std::vector<const char *> names;
        std::vector<bool> zeros;
        // The thread is started and joined inside the capture, so all its lines are in the log
        // before the capture ends.
        const std::string log = test_capture_stderr([&] {
            std::thread t([&] {
                for (int i = first; i < first + 32 && i < count; i++) {
                    bool zero = false, again = false;
                    names.push_back(imgui_zero_call(i, &zero));
                    // The second call must return zero as well but log nothing, which is why the
                    // count below is exactly 1 after two calls.
                    imgui_zero_call(i, &again);
                    zeros.push_back(zero && again);
                }
            });
            t.join();
        });
        for (size_t k = 0; k < names.size(); k++) {
            SCOPED_TRACE(names[k]);
            EXPECT_STREQ(names[k], mod_imgui_slot_name((uint32_t)(first + k)));
            EXPECT_TRUE(zeros[k]) << "a dropped call returns its type's zero";
            // The owner reads "mod #-1" because the thread has neither a section nor a hook label
            // to take a name from.
            EXPECT_EQ(occurrences(log, std::string("mod #-1: ") + names[k] +
                                           " called outside the mod's UI section (from a present or tick hook) — dropped\n"),
                      1)
                << log;
        }
    }
}

// Each of the SDK's ImGui headers compiles on its own, as C and as C++.
TEST(ModImGuiTableSdk, EachHeaderCompilesAlone)
{
    const std::string dir = test_make_dir("headers");
    for (const char *h : {"tindrel_imgui.h", "tindrel_imgui_table.h", "tindrel_imgui_macros.h", "tindrel_imgui_c.h"})
        for (const char *lang : {"c", "c++"}) {
            SCOPED_TRACE(std::string(h) + " as " + lang);
            const std::string src = dir + "/one.h";
            test_write_file(src, std::string("#include \"") + h + "\"\n");
            // The language is forced with -x since the .h ending does not settle it. The file
            // holds a single include, so a header that relies on another being included first
            // fails here.
            const RunResult r = test_run({TD_HOST_CC, "-x", lang, "-fsyntax-only", "-Wall", "-Wextra", "-Werror",
                                          "-I" TD_SDK_DIR, src},
                                         test_home());
            EXPECT_EQ(r.exit_code, 0) << r.output;
        }
}

// The records the SDK spells out in C have the library's layout: a C program compiled against the
// staged SDK prints each record's size and its fields' offsets, which must be the library's.
#define TD_RECORDS(R, F)                                                                                              \
    R(ImVec2) F(ImVec2, y) R(ImVec4) F(ImVec4, w) R(ImGuiInputTextCallbackData)                                       \
    F(ImGuiInputTextCallbackData, UserData) F(ImGuiInputTextCallbackData, EventChar)                                   \
    F(ImGuiInputTextCallbackData, EventKey) F(ImGuiInputTextCallbackData, Buf) F(ImGuiInputTextCallbackData, BufSize)  \
    F(ImGuiInputTextCallbackData, BufDirty) F(ImGuiInputTextCallbackData, SelectionEnd) R(ImGuiSizeCallbackData)       \
    F(ImGuiSizeCallbackData, Pos) F(ImGuiSizeCallbackData, DesiredSize) R(ImGuiPayload) F(ImGuiPayload, DataSize)     \
    F(ImGuiPayload, DataFrameCount) F(ImGuiPayload, DataType) F(ImGuiPayload, Preview) F(ImGuiPayload, Delivery)     \
    R(ImGuiTableColumnSortSpecs) F(ImGuiTableColumnSortSpecs, SortOrder) R(ImGuiTableSortSpecs)                       \
    F(ImGuiTableSortSpecs, SpecsCount) F(ImGuiTableSortSpecs, SpecsDirty) R(ImGuiViewport) F(ImGuiViewport, Pos)      \
    F(ImGuiViewport, WorkSize)
// Turns a name into a string literal, so that adjacent literals join into the text of the C
// program.
#define TD_STR(x) #x
// Produces C source, not a call: for ImVec2 it yields a printf of "ImVec2 %zu" with
// sizeof(ImVec2). The doubled backslash leaves the \n escape for the C compiler to read.
#define TD_C_RECORD(t) "printf(\"" TD_STR(t) " %zu\\n\", sizeof(" TD_STR(t) "));\n"
#define TD_C_FIELD(t, f) "printf(\"" TD_STR(t) "." TD_STR(f) " %zu\\n\", offsetof(" TD_STR(t) ", " TD_STR(f) "));\n"
// The host's half of the comparison. It must spell each line exactly as the generated printf does,
// such as "ImVec2 8" for the size and "ImVec2.y 4" for a field, and it needs a string named out in
// scope.
#define TD_CXX_RECORD(t) out += std::string(#t " ") + std::to_string(sizeof(t)) + "\n";
#define TD_CXX_FIELD(t, f) out += std::string(#t "." #f " ") + std::to_string(offsetof(t, f)) + "\n";

TEST(ModImGuiTableSdk, CRecordsHaveTheLibrarysLayout)
{
    const std::string dir = test_make_dir("layout");
    // The whole body of main is one literal, made by expanding the record list with the two C
    // macros.
    test_write_file(dir + "/layout.c", "#include \"tindrel_imgui_c.h\"\n#include <stdio.h>\nint main(void)\n{\n" TD_RECORDS(
                                           TD_C_RECORD, TD_C_FIELD) "return 0;\n}\n");
    RunResult r = test_run({TD_HOST_CC, "-std=c11", "-Wall", "-Werror", "-I" TD_SDK_DIR, "-o", dir + "/layout",
                            dir + "/layout.c"},
                           test_home());
    ASSERT_EQ(r.exit_code, 0) << r.output;
    r = test_run({dir + "/layout"}, test_home());
    ASSERT_EQ(r.exit_code, 0) << r.output;
    std::string out;
    // The same list expanded as statements, which bring their own semicolons. Sharing the list
    // keeps both outputs in the same order, so a plain string comparison is enough.
    TD_RECORDS(TD_CXX_RECORD, TD_CXX_FIELD)
    EXPECT_EQ(r.output, out);
}

TEST_F(ModImGuiTable, BindAndWindowFlags)
{
    std::string log = test_capture_stderr([&] { EXPECT_EQ(mod_bind_imgui(s_module, "probe", s_object.c_str()), 0); });
    EXPECT_TRUE(has(log, "probe: ImGui bound (1.86, " + std::to_string(mod_imgui_builtin_table()->entry_count) +
                             " entries)"))
        << log;
    // The symbol is a pointer variable inside the mod, so the lookup gives its address and one
    // more read gives the table that binding stored there.
    EXPECT_EQ(*(const void **)plat_dl_sym(s_module, "tindrel_imgui"), mod_imgui_builtin_table()->table);

    for (int no_input : {0, 1}) {
        SCOPED_TRACE(no_input);
        Frame frame;
        mod_ui_section_begin_ex(0, no_input);
        fn<VoidFn>("win_open")();
        // win_open() leaves both its windows open, so the current one is the child and its parent
        // is "probe".
        ImGuiWindow *child = ImGui::GetCurrentWindow();
        ASSERT_TRUE(child->Flags & ImGuiWindowFlags_ChildWindow);
        // NoInputs is several bits together. Comparing the masked value with the full set, or with
        // 0, would also catch a window that got just some of them. The mod itself passes flags of
        // 0, so the bits can come from nowhere but the section.
        const ImGuiWindowFlags want = no_input ? ImGuiWindowFlags_NoInputs : 0;
        EXPECT_EQ(child->ParentWindow->Flags & ImGuiWindowFlags_NoInputs, want);
        EXPECT_EQ(child->Flags & ImGuiWindowFlags_NoInputs, want);
        EXPECT_EQ(child->WindowBorderSize, ImGui::GetStyle().ChildBorderSize) << "the border argument reaches BeginChild";
        EXPECT_GT(child->WindowBorderSize, 0.0f);
        ASSERT_EQ(fn<IntFn>("popup_open")(), 1);
        EXPECT_TRUE(ImGui::GetCurrentWindow()->Flags & ImGuiWindowFlags_Popup);
        EXPECT_EQ(ImGui::GetCurrentWindow()->Flags & ImGuiWindowFlags_NoInputs, 0) << "popups keep their flags";
        fn<VoidFn>("popup_close")();
        fn<VoidFn>("win_close")();
        mod_ui_section_end();
        // Begin, BeginChild, OpenPopup, BeginPopup, EndPopup, EndChild and End make 7; the host's
        // own ImGui calls do not count. The second round expects 7 again, so taking the count must
        // also clear it.
        EXPECT_EQ(mod_ui_take_call_count(), 7u);
        EXPECT_NE(ImGui::FindWindowByName("probe"), nullptr);
    }
    Frame frame;
    mod_ui_section_begin(0);
    EXPECT_EQ(fn<PtrFn>("io")(), &ImGui::GetIO()) << "the host context's IO record";
    // Set by the host on the current window. The mod asks for the same key with a default of 7, so
    // getting 3 shows that both sides reach one storage.
    ImGui::GetStateStorage()->SetInt(1u, 3);
    EXPECT_EQ(fn<IntFn>("storage_int")(), 3);
    mod_ui_section_end();
}

TEST_F(ModImGuiTable, SectionsCountRefuseAndClose)
{
    mod_bind_imgui(s_module, "probe", s_object.c_str());
    // The variadic entry formats through the library's va_list call.
    {
        Frame frame;
        // Makes ImGui copy the text it draws into a buffer, where the formatted result can be read
        // back.
        ImGui::LogToBuffer();
        mod_ui_section_run(&rec_, 0, fn<ModUiSectionFn>("text_int"), nullptr, 0);
        EXPECT_STREQ(GImGui->LogBuffer.c_str(), "value 42");
        ImGui::LogFinish();
        EXPECT_EQ(rec_.imgui_calls, 1u);
        EXPECT_EQ(rec_.imgui_errors, 0u);
    }
    {
        Frame frame;
        mod_ui_section_run(&rec_, 0, fn<ModUiSectionFn>("five"), nullptr, 0);
        // Five and not six: the counter holds the calls of the latest section and does not add to
        // the one before.
        EXPECT_EQ(rec_.imgui_calls, 5u);
        EXPECT_EQ(rec_.imgui_errors, 0u);
        EXPECT_NE(ImGui::FindWindowByName("five"), nullptr);
    }
    // The calls column counts what got through and errors what was refused or had to be closed.
    // "unbalanced" makes four calls, of which Begin and the first End pass. "left_open" makes four
    // accepted calls and its three open ones cost a single error between them. In "skipped" that
    // error and the refused pop make two.
    const struct {
        const char *section;
        std::vector<std::string> lines;
        uint32_t errors;
        uint64_t calls;
    } cases[] = {
        {"unbalanced",
         {"probe: ImGui_End without its opening call in the UI section — refused",
          "probe: ImGui_PopStyleVar without its opening call in the UI section — refused"},
         2,
         2},
        {"left_open", {"probe: UI section left 3 call(s) open — closed"}, 1, 4},
        // End passes over the child and the style push: the host closes them first, so the pop that
        // follows is refused (and not logged again: the key is remembered).
        {"skipped", {"probe: UI section left 2 call(s) open — closed"}, 2, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.section);
        Frame frame;
        // NewFrame opens a default window, so there is a current window to return to even before
        // the section starts.
        const ImGuiWindow *before = ImGui::GetCurrentWindow();
        const std::string log =
            test_capture_stderr([&] { mod_ui_section_run(&rec_, 0, fn<ModUiSectionFn>(c.section), nullptr, 0); });
        for (const std::string &line : c.lines) EXPECT_EQ(occurrences(log, line), 1) << log;
        EXPECT_EQ(rec_.imgui_errors, c.errors);
        EXPECT_EQ(rec_.imgui_calls, c.calls);
        EXPECT_EQ(ImGui::GetCurrentWindow(), before) << "the section leaves the window stack as it found it";
        // The stacks are read from the context directly, since a leaked push would otherwise show
        // only in how later windows look.
        EXPECT_EQ(GImGui->ColorStack.Size, 0);
        EXPECT_EQ(GImGui->StyleVarStack.Size, 0);
    }
    // Refusals are remembered per key: the same unbalanced section again logs nothing more, but
    // still counts its errors.
    Frame frame;
    const std::string log =
        test_capture_stderr([&] { mod_ui_section_run(&rec_, 0, fn<ModUiSectionFn>("unbalanced"), nullptr, 0); });
    EXPECT_FALSE(has(log, "without its opening call")) << log;
    // Logging and counting are separate: the lines were already said in the loop above, yet both
    // refusals are counted again.
    EXPECT_EQ(rec_.imgui_errors, 2u);
}

// What ImGui 1.86 asserts on (and would abort the program for) is refused before the call, one
// line each, and the frame goes on; a table that keeps to the rules draws with no refusal.
TEST_F(ModImGuiTable, ArgumentsTheLibraryAssertsOnAreRefused)
{
    mod_bind_imgui(s_module, "probe", s_object.c_str());
    // Each section makes one call that breaks a rule, and the line names the entry point, the
    // offending value and, where there is one, the allowed range. "wide_table" asks for 100000
    // columns where 64 is the most; its BeginTable then returns false, so the mod skips EndTable.
    const struct {
        const char *section, *line;
    } cases[] = {
        {"wide_table", "probe: ImGui_BeginTable with 100000 columns (1 to 64) in the UI section — refused"},
        {"neg_inner", "probe: ImGui_BeginTableEx with inner width -1 (0 or more) in the UI section — refused"},
        {"row_outside", "probe: ImGui_TableNextRow outside a table in the UI section — refused"},
        {"column_past", "probe: ImGui_TableSetColumnIndex with column 5 of a 2-column table in the UI section — refused"},
        {"setup_many", "probe: ImGui_TableSetupColumn once more than the table's 1 columns in the UI section — refused"},
        {"setup_late", "probe: ImGui_TableSetupColumnEx after the table's first row in the UI section — refused"},
        {"bg_target", "probe: ImGui_TableSetBgColor with background target 7 (1 to 3) in the UI section — refused"},
        {"freeze", "probe: ImGui_TableSetupScrollFreeze with 100 columns and 0 rows (0 to 63 and 0 to 127) in the UI "
                   "section — refused"},
        {"header_early", "probe: ImGui_TableHeader before the row's first column in the UI section — refused"},
        {"hide", "probe: ImGui_TableSetColumnEnabled in a table without ImGuiTableFlags_Hideable in the UI section — "
                 "refused"},
        {"col_name", "probe: ImGui_TableGetColumnNameEx with column 9 of a 2-column table in the UI section — refused"},
        {"old_cols", "probe: ImGui_ColumnsEx with 0 columns (1 to 64) in the UI section — refused"},
        {"offset_outside", "probe: ImGui_SetColumnOffset outside columns in the UI section — refused"},
        {"width_past", "probe: ImGui_GetColumnWidthEx with column 5 of 2 columns in the UI section — refused"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.section);
        // A context of its own for each case, so a table or column state from one section cannot
        // affect the next.
        Frame frame;
        const std::string log =
            test_capture_stderr([&] { mod_ui_section_run(&rec_, 0, fn<ModUiSectionFn>(c.section), nullptr, 0); });
        EXPECT_EQ(occurrences(log, c.line), 1) << log;
        EXPECT_GE(rec_.imgui_errors, 1u);
        // A refused call inside a table must not upset the rest of the section: the mod's EndTable
        // still has to close it.
        EXPECT_EQ(GImGui->CurrentTable, nullptr) << "no table left open";
    }
    Frame frame;
    // The counterpart of the cases above: it uses the same guarded calls within their limits, such
    // as freezing one row and one column before the first row and enabling a column in a Hideable
    // table. It shows that the checks do not reject correct use.
    const std::string log =
        test_capture_stderr([&] { mod_ui_section_run(&rec_, 0, fn<ModUiSectionFn>("good_table"), nullptr, 0); });
    EXPECT_FALSE(has(log, "refused")) << log;
    EXPECT_EQ(rec_.imgui_errors, 0u);
}

TEST_F(ModImGuiTable, OutsideASectionTheMod)
{
    mod_bind_imgui(s_module, "probe", s_object.c_str());
    std::string log;
    // A new thread starts with no remembered keys, so the messages are logged even if an earlier
    // test already caused them. There is no Frame in this test, and so no context for a call that
    // slipped through to work on.
    std::thread t([&] {
        log = test_capture_stderr([&] {
            // Names the mod for calls made with no section open, which makes the lines start with
            // "probe:" instead of a bare number.
            mod_hook_label_set("probe");
            // Inside a section, white would convert to four components of 1 and the sum would be
            // 4.
            EXPECT_EQ(fn<FloatFn>("convert")(), 0.0f) << "a zero ImVec4";
            EXPECT_EQ(fn<PtrFn>("io")(), nullptr);
            // Two calls are dropped here: fetching the storage gives null, and the read that is
            // then handed that null must return 0 without touching it.
            EXPECT_EQ(fn<IntFn>("storage_int")(), 0) << "not the default 7";
            fn<VoidFn>("win_open")();
            mod_hook_label_set(nullptr);
        });
    });
    // The log is written by the thread, so it can be read only after the join.
    t.join();
    EXPECT_TRUE(has(log, "probe: ImGui_ColorConvertU32ToFloat4 called outside the mod's UI section")) << log;
    EXPECT_TRUE(has(log, "probe: ImGui_Begin called outside")) << log;
    EXPECT_TRUE(has(log, "probe: ImGui_BeginChild called outside")) << log;
    EXPECT_TRUE(has(log, "probe: ImGuiStorage_GetInt called outside")) << log;
}

} // namespace
