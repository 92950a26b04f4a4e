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
void *io(void) { return ImGui_GetIO(); }
int storage_int(void) { ImGuiStorage *st = ImGui_GetStateStorage(); return ImGuiStorage_GetInt(st, 1u, 7); }
float convert(void) { ImVec4 v = ImGui_ColorConvertU32ToFloat4(0xffffffffu); return v.x + v.y + v.z + v.w; }
)";

const char *probe_name(int32_t owner) { return owner == 0 ? "probe" : nullptr; }

// One headless frame on its own context.
struct Frame {
    ImGuiContext *ctx;
    Frame()
    {
        ctx = ImGui::CreateContext();
        ImGuiIO &io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(640, 480);
        io.DeltaTime = 1.0f / 60.0f;
        unsigned char *pixels;
        int w, h;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        ImGui::NewFrame();
    }
    ~Frame()
    {
        ImGui::Render();
        ImGui::DestroyContext(ctx);
    }
};

class ModImGuiTable : public ::testing::Test {
  protected:
    static void *s_module;
    static std::string s_object;
    static void SetUpTestSuite()
    {
        const std::string dir = test_make_dir("probe");
        test_write_file(dir + "/probe.c", PROBE_C);
        s_object = dir + "/probe.so";
        const RunResult r = test_run({TD_HOST_CC, "-shared", "-fPIC", "-O1", "-Wall", "-Werror", "-I" TD_SDK_DIR, "-o",
                                      s_object, dir + "/probe.c", TD_SDK_DIR "/tindrel_mod_abi.c"},
                                     test_home());
        ASSERT_EQ(r.exit_code, 0) << r.output;
        char err[512] = "";
        s_module = plat_dl_open(s_object.c_str(), err, sizeof err);
        ASSERT_NE(s_module, nullptr) << err;
        mod_ui_set_name_lookup(probe_name);
    }
    template <class F> F fn(const char *name)
    {
        void *p = plat_dl_sym(s_module, name);
        EXPECT_NE(p, nullptr) << name;
        return (F)p;
    }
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
    ASSERT_EQ(count, (int)mod_imgui_builtin_table()->entry_count);
    for (int first = 0; first < count; first += 32) {
        std::vector<const char *> names;
        std::vector<bool> zeros;
        const std::string log = test_capture_stderr([&] {
            std::thread t([&] {
                for (int i = first; i < first + 32 && i < count; i++) {
                    bool zero = false, again = false;
                    names.push_back(imgui_zero_call(i, &zero));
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
#define TD_STR(x) #x
#define TD_C_RECORD(t) "printf(\"" TD_STR(t) " %zu\\n\", sizeof(" TD_STR(t) "));\n"
#define TD_C_FIELD(t, f) "printf(\"" TD_STR(t) "." TD_STR(f) " %zu\\n\", offsetof(" TD_STR(t) ", " TD_STR(f) "));\n"
#define TD_CXX_RECORD(t) out += std::string(#t " ") + std::to_string(sizeof(t)) + "\n";
#define TD_CXX_FIELD(t, f) out += std::string(#t "." #f " ") + std::to_string(offsetof(t, f)) + "\n";

TEST(ModImGuiTableSdk, CRecordsHaveTheLibrarysLayout)
{
    const std::string dir = test_make_dir("layout");
    test_write_file(dir + "/layout.c", "#include \"tindrel_imgui_c.h\"\n#include <stdio.h>\nint main(void)\n{\n" TD_RECORDS(
                                           TD_C_RECORD, TD_C_FIELD) "return 0;\n}\n");
    RunResult r = test_run({TD_HOST_CC, "-std=c11", "-Wall", "-Werror", "-I" TD_SDK_DIR, "-o", dir + "/layout",
                            dir + "/layout.c"},
                           test_home());
    ASSERT_EQ(r.exit_code, 0) << r.output;
    r = test_run({dir + "/layout"}, test_home());
    ASSERT_EQ(r.exit_code, 0) << r.output;
    std::string out;
    TD_RECORDS(TD_CXX_RECORD, TD_CXX_FIELD)
    EXPECT_EQ(r.output, out);
}

TEST_F(ModImGuiTable, BindAndWindowFlags)
{
    std::string log = test_capture_stderr([&] { EXPECT_EQ(mod_bind_imgui(s_module, "probe", s_object.c_str()), 0); });
    EXPECT_TRUE(has(log, "probe: ImGui bound (1.86, " + std::to_string(mod_imgui_builtin_table()->entry_count) +
                             " entries)"))
        << log;
    EXPECT_EQ(*(const void **)plat_dl_sym(s_module, "tindrel_imgui"), mod_imgui_builtin_table()->table);

    for (int no_input : {0, 1}) {
        SCOPED_TRACE(no_input);
        Frame frame;
        mod_ui_section_begin_ex(0, no_input);
        fn<VoidFn>("win_open")();
        ImGuiWindow *child = ImGui::GetCurrentWindow();
        ASSERT_TRUE(child->Flags & ImGuiWindowFlags_ChildWindow);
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
        EXPECT_EQ(mod_ui_take_call_count(), 7u);
        EXPECT_NE(ImGui::FindWindowByName("probe"), nullptr);
    }
    Frame frame;
    mod_ui_section_begin(0);
    EXPECT_EQ(fn<PtrFn>("io")(), &ImGui::GetIO()) << "the host context's IO record";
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
        EXPECT_EQ(rec_.imgui_calls, 5u);
        EXPECT_EQ(rec_.imgui_errors, 0u);
        EXPECT_NE(ImGui::FindWindowByName("five"), nullptr);
    }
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
        const ImGuiWindow *before = ImGui::GetCurrentWindow();
        const std::string log =
            test_capture_stderr([&] { mod_ui_section_run(&rec_, 0, fn<ModUiSectionFn>(c.section), nullptr, 0); });
        for (const std::string &line : c.lines) EXPECT_EQ(occurrences(log, line), 1) << log;
        EXPECT_EQ(rec_.imgui_errors, c.errors);
        EXPECT_EQ(rec_.imgui_calls, c.calls);
        EXPECT_EQ(ImGui::GetCurrentWindow(), before) << "the section leaves the window stack as it found it";
        EXPECT_EQ(GImGui->ColorStack.Size, 0);
        EXPECT_EQ(GImGui->StyleVarStack.Size, 0);
    }
    // Refusals are remembered per key: the same unbalanced section again logs nothing more, but
    // still counts its errors.
    Frame frame;
    const std::string log =
        test_capture_stderr([&] { mod_ui_section_run(&rec_, 0, fn<ModUiSectionFn>("unbalanced"), nullptr, 0); });
    EXPECT_FALSE(has(log, "without its opening call")) << log;
    EXPECT_EQ(rec_.imgui_errors, 2u);
}

TEST_F(ModImGuiTable, OutsideASectionTheMod)
{
    mod_bind_imgui(s_module, "probe", s_object.c_str());
    std::string log;
    std::thread t([&] {
        log = test_capture_stderr([&] {
            mod_hook_label_set("probe");
            EXPECT_EQ(fn<FloatFn>("convert")(), 0.0f) << "a zero ImVec4";
            EXPECT_EQ(fn<PtrFn>("io")(), nullptr);
            EXPECT_EQ(fn<IntFn>("storage_int")(), 0) << "not the default 7";
            fn<VoidFn>("win_open")();
            mod_hook_label_set(nullptr);
        });
    });
    t.join();
    EXPECT_TRUE(has(log, "probe: ImGui_ColorConvertU32ToFloat4 called outside the mod's UI section")) << log;
    EXPECT_TRUE(has(log, "probe: ImGui_Begin called outside")) << log;
    EXPECT_TRUE(has(log, "probe: ImGui_BeginChild called outside")) << log;
    EXPECT_TRUE(has(log, "probe: ImGuiStorage_GetInt called outside")) << log;
}

} // namespace
