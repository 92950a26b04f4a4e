// tests/core/mods/mods_abi_test.cpp: code mods as binary objects the test compiles with the host
// compiler (descriptor checks, entry results, the UI section), a probe mod calling every slot
// of the service table outside and inside the render-pure mark, and the input services over a
// double of the program's input layer.
#include "core/mods/mod_api.h"
#include "core/mods/mod_build.h"
#include "core/mods/mod_loader.h"
#include "core/mods/mod_override.h"
#include "core/mods/mod_present.h"
#include "core/mods/mod_ui_guard.h"
#include "core/mods/mods.h"
#include "core/mods/sdk_symbols.h"
#include "core/platform/dynlib.h"
#include "core/platform/fs.h"
#include "core/runtime/dispatch.h"
#include "core/runtime/memory.h"
#include "sdk/tindrel_mod_api.h"
#include "tests/core/mods/mods_test_util.h"
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The one guest address test_dispatch answers for. The probe's call_addr goes here, and the probe
// puts its overrides at 0x80012340 and 0x80012350, so they do not stand in the way of the call.
const uint32_t CALLED = 0x80012360u;
int s_called;
// Returns 1 when it ran the address and 0 when the address is not its own. s_called is the only
// trace a call leaves, so a test that reads it sets it to 0 first.
int test_dispatch(CPUState *, uint32_t addr)
{
    if (addr != CALLED) return 0;
    s_called++;
    return 1;
}
// Registered anew by the fixture before each test, after mods_reset.
const RecompModuleDescriptor TEST_MODULE = {TINDREL_RECOMP_ABI_VERSION, "test", "", test_dispatch};

// The SDK as the program stages it: sdk/ with recomp/src/psx_cpu.h as psx_runtime.h.
const std::string &sdk_dir(void)
{
    // Staged at the first call and reused for the rest of the run; the empty string means "not
    // staged yet". Returning a reference is fine because the string is static.
    static std::string dir;
    if (dir.empty()) {
        dir = test_make_dir("sdk");
        test_copy_sdk(dir);
    }
    return dir;
}

// Compiles source (with the SDK's descriptor when with_abi) into "<mod folder>/.build/<id>.so".
std::string build_object(const std::string &folder, const std::string &id, const std::string &source, bool with_abi)
{
    // Does nothing when the folder is already there, so a test can build twice into one mod folder
    // and replace the object at the same path.
    fs::create_directories(folder + "/.build");
    test_write_file(folder + "/" + id + ".c", source);
    const std::string object = folder + "/.build/" + id + ".so";
    // The -I lets the mod source include the SDK headers by bare name. The object is a shared
    // library because the loader opens it at run time.
    std::vector<std::string> argv = {TD_HOST_CC, "-shared", "-fPIC", "-O1", "-I" + sdk_dir(), "-o", object,
                                     folder + "/" + id + ".c"};
    // Left out where a test writes its own tindrel_mod_abi or wants an object without one.
    if (with_abi) argv.push_back(sdk_dir() + "/tindrel_mod_abi.c");
    const RunResult r = test_run(argv, test_home());
    // EXPECT and not ASSERT, since ASSERT needs a function returning void. After a failed compile
    // the path is still returned, and the compiler's output is in this failure, ahead of those
    // that follow from the missing object.
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return object;
}

// A record as the boot makes one, for a mod folder of its own.
ModRecord make_record(const std::string &id, std::string *folder)
{
    *folder = test_make_dir(id.c_str());
    // Zeroed first, so started, module and object_path begin empty. The caller fills object_path
    // in once the object is built; mod_load_code reads the object from there.
    ModRecord rec = {};
    snprintf(rec.id, sizeof rec.id, "%s", id.c_str());
    snprintf(rec.version, sizeof rec.version, "1.0");
    snprintf(rec.folder, sizeof rec.folder, "%s", folder->c_str());
    snprintf(rec.log_tag, sizeof rec.log_tag, "mod:%s", id.c_str());
    rec.sim_mutative = -1;
    return rec;
}

// MAGIC, VERSION and SIZE are macros the test defines in front of this text, so one source serves
// every descriptor in the table.
const char DESCRIPTOR[] = "#include \"tindrel_mod_api.h\"\n"
                          "__attribute__((visibility(\"default\"))) const ModAbiDescriptor tindrel_mod_abi = {MAGIC, VERSION, SIZE};\n";
// The smallest entry that loads: a return of 0 is success, any other number in these tests
// disables the mod.
const char ENTRY[] = "#include \"tindrel_mod_api.h\"\nint tindrel_mod_entry(const ModApi *api, ModRecord *mod) { (void)api; (void)mod; return 0; }\n";

// Overrides, hooks and marks live in process-wide state, so it is reset on both sides of each
// test. A failed ASSERT in SetUp keeps the test body from running without its dispatch module.
class ModAbi : public ::testing::Test {
  protected:
    void SetUp() override
    {
        mods_reset();
        ASSERT_EQ(tindrel_recomp_register(&TEST_MODULE), 0);
    }
    void TearDown() override { mods_reset(); }
};

// The engine takes a descriptor of api 11 or 12 whose table is no larger than its own 320 bytes.
// Api 11 with 312 bytes is one 8-byte slot short of that and loads; api 12 with 328 bytes has one
// slot more than the engine can fill and is refused, although the version is equal.
TEST_F(ModAbi, DescriptorChecks)
{
    // magic is text because it is pasted into a #define. result is what mod_load_code returns, 0
    // for loaded and -1 for disabled, and message is a part of the log line. A wrong magic gets
    // the same message as a missing descriptor. The "no descriptor" row's magic and numbers are
    // not used.
    const struct {
        const char *what, *magic;
        unsigned version, size;
        bool descriptor, entry;
        int result;
        const char *message;
    } cases[] = {
        {"api 11 with the older 312-byte table", "0x54444142u", 11, 312, true, true, 0, "loaded m v1.0 ("},
        {"api 12 with 320 bytes", "0x54444142u", 12, 320, true, true, 0, "loaded m v1.0 ("},
        {"api 12 with a 328-byte table is newer", "0x54444142u", 12, 328, true, true, -1,
         "was built for api 12 (struct 328 bytes) but this engine provides api 12 (320 bytes) — a newer object cannot load into an older engine; update tindrel or rebuild the mod against this SDK — disabled"},
        {"api 13", "0x54444142u", 13, 320, true, true, -1, "was built for api 13 (struct 320 bytes) but this engine provides api 12"},
        {"api 10", "0x54444142u", 10, 320, true, true, -1,
         "was built for api 10, but the api struct layout changed at api 11 (entries before it moved); rebuild the mod against this SDK — disabled"},
        {"wrong magic", "0x42414454u", 12, 320, true, true, -1,
         "carries no ABI descriptor — it was built without the SDK's tindrel_mod_abi.c (add <sdk>/tindrel_mod_abi.c to the compile line, or let the engine compile the mod from src/) — disabled"},
        {"no descriptor", "0", 0, 0, false, true, -1, "carries no ABI descriptor"},
        {"no entry", "0x54444142u", 12, 320, true, false, -1, "m: no tindrel_mod_entry symbol — disabled"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string folder;
        ModRecord rec = make_record("m", &folder);
        std::string src = "#include \"tindrel_mod_api.h\"\n";
        if (c.descriptor) {
            src = DESCRIPTOR;
            // The defines go in front because the descriptor's initializer uses them. DESCRIPTOR
            // replaces the bare include above, as it brings its own.
            src = "#define MAGIC " + std::string(c.magic) + "\n#define VERSION " + std::to_string(c.version) +
                  "u\n#define SIZE " + std::to_string(c.size) + "u\n" + src;
        }
        if (c.entry) src += ENTRY;
        // false: the case's own descriptor, or its absence, is what the loader must see.
        const std::string object = build_object(folder, "m", src, false);
        snprintf(rec.object_path, sizeof rec.object_path, "%s", object.c_str());
        // Starts at a value no case expects, so a load that never assigned it would fail the
        // comparison.
        int result = 1;
        const std::string log = test_capture_stderr([&] { result = mod_load_code(&rec, 1); });
        EXPECT_EQ(result, c.result) << log;
        EXPECT_TRUE(has(log, c.message)) << log;
        // A loaded mod has its entry run within the same call, as the second argument is 1; that
        // is what started shows.
        if (c.result == 0) {
            EXPECT_TRUE(has(log, object + ")")) << "the absolute object path: " << log;
            EXPECT_EQ(rec.started, 1u);
        }
    }
}

// A mod exporting the ImGui descriptor gets the host's table before its entry runs, or is
// disabled when it was built against another table.
TEST_F(ModAbi, ImGuiDescriptorBind)
{
    // Its value is never read; the address alone is compared, to tell whether the mod received
    // this table.
    static const int host_table = 0;
    // The bytes after the first four are zero here and in the mod's initializer, so the 32-byte
    // fingerprints are equal and the version is the only difference between the two cases.
    static const uint8_t fingerprint[MOD_IMGUI_FINGERPRINT_BYTES] = {7, 1, 2, 3};
    static const ModImGuiHostTable host = {&host_table, 18600, "1.86", 24, 3, fingerprint};
    mod_imgui_set_host_table(&host);
    // The entry fails while the table pointer is still unbound.
    const auto source = [](unsigned version) {
        // The mod spells out the descriptor's layout itself. 24 bytes for 3 entries matches the
        // host table above. The entry returns 5 while tindrel_imgui is null, so a load that
        // succeeds proves the bind came before the entry.
        return "#include \"tindrel_mod_api.h\"\n"
               "const void *tindrel_imgui;\n"
               "struct { uint32_t magic, version, bytes; uint8_t fingerprint[32]; uint32_t reserved;"
               " const void **table; } tindrel_imgui_desc = {0x54444947u, " +
               std::to_string(version) +
               "u, 24u, {7, 1, 2, 3}, 0, &tindrel_imgui};\n"
               "int tindrel_mod_entry(const ModApi *api, ModRecord *mod) { (void)api; (void)mod;"
               " return tindrel_imgui ? 0 : 5; }\n";
    };
    // Both mods have the same table size and fingerprint: 18600 equals the host's version and
    // binds, 18500 differs and is refused.
    const struct {
        const char *id;
        unsigned version;
        int result;
        const char *line;
    } cases[] = {
        {"good", 18600, 0, "good: ImGui bound (1.86, 3 entries)"},
        {"old", 18500, -1, ".so was built against ImGui version 18500 (table 24 bytes) and this engine has 1.86"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        std::string folder;
        ModRecord rec = make_record(c.id, &folder);
        const std::string object = build_object(folder, c.id, source(c.version), true);
        snprintf(rec.object_path, sizeof rec.object_path, "%s", object.c_str());
        int result = 1;
        const std::string log = test_capture_stderr([&] { result = mod_load_code(&rec, 1); });
        EXPECT_EQ(result, c.result) << log;
        EXPECT_TRUE(has(log, c.line)) << log;
        // Holds for both cases: the good mod's entry found its pointer set, and the old mod's
        // entry, which would have returned 5 on its null pointer, was not reached.
        EXPECT_FALSE(has(log, "tindrel_mod_entry returned")) << log;
        if (c.result == 0) {
            EXPECT_EQ(rec.started, 1u);
            // Looking up a variable gives its address inside the mod, so the result is read
            // through once to get the table pointer the bind wrote.
            EXPECT_EQ(*(const void **)plat_dl_sym(rec.module, "tindrel_imgui"), &host_table);
        }
    }
    // The host table is global to the mod code, so it is taken out again before other tests load
    // mods.
    mod_imgui_set_host_table(nullptr);
}

// Three loads that do not end in a running mod: a file the system loader rejects, an ImGui
// descriptor with a bad magic, and a good mod whose entry is held back. The last is a success and
// returns 0.
TEST_F(ModAbi, LoaderRefusals)
{
    std::string folder;
    ModRecord rec = make_record("junk", &folder);
    fs::create_directories(folder + "/.build");
    // Plain text under the object's name: the path exists, so the refusal comes from dlopen and
    // not from a missing file.
    test_write_file(folder + "/.build/junk.so", "not an object\n");
    snprintf(rec.object_path, sizeof rec.object_path, "%s/.build/junk.so", folder.c_str());
    std::string log = test_capture_stderr([&] { EXPECT_EQ(mod_load_code(&rec, 1), -1); });
    EXPECT_TRUE(has(log, "junk: dlopen failed: ")) << log;
    EXPECT_TRUE(has(log, " — disabled")) << log;

    ModRecord im = make_record("im", &folder);
    // 4 bytes of magic and 52 of filler make 56, the size of the real descriptor on a 64-bit host:
    // three 4-byte numbers, 32 bytes of fingerprint, 4 reserved and an 8-byte pointer. A reader
    // that copies the whole descriptor stays inside the symbol.
    const std::string object =
        build_object(folder, "im", std::string(ENTRY) + "const struct { unsigned magic; char rest[52]; } tindrel_imgui_desc = {1};\n", true);
    snprintf(im.object_path, sizeof im.object_path, "%s", object.c_str());
    log = test_capture_stderr([&] { EXPECT_EQ(mod_load_code(&im, 1), -1); });
    EXPECT_TRUE(has(log, "exports a malformed ImGui descriptor (magic 0x00000001); rebuild the mod against this SDK — disabled")) << log;

    ModRecord later = make_record("later", &folder);
    const std::string deferred = build_object(folder, "later", ENTRY, true);
    snprintf(later.object_path, sizeof later.object_path, "%s", deferred.c_str());
    // With 0 as the second argument the object is opened and checked but the entry is not called,
    // so started stays 0 while the load still reports success.
    log = test_capture_stderr([&] { EXPECT_EQ(mod_load_code(&later, 0), 0); });
    EXPECT_TRUE(has(log, "loaded later v1.0 (" + deferred + "; entry deferred until enabled)")) << log;
    EXPECT_EQ(later.started, 0u);
}

// Registers an override and a present hook before it fails, so the loader has something to take
// back. still_here gives the test a function to call afterwards.
const char FAILING[] = "#include \"tindrel_mod_api.h\"\n"
                       "static void ov(CPUState *c) { (void)c; }\n"
                       "static void hook(const PresentHookInfo *i) { (void)i; }\n"
                       "int still_here(void) { return 42; }\n"
                       "int tindrel_mod_entry(const ModApi *api, ModRecord *mod) {\n"
                       "  api->override_addr(mod, 0x80012360u, ov);\n"
                       "  api->register_present_hook(mod, hook);\n"
                       "  return 5;\n}\n";

// A failed entry undoes the mod's registrations but does not unload its code.
TEST_F(ModAbi, AnEntryReturningFiveIsStoppedAndStaysMapped)
{
    std::string folder;
    ModRecord rec = make_record("five", &folder);
    const std::string object = build_object(folder, "five", FAILING, true);
    snprintf(rec.object_path, sizeof rec.object_path, "%s", object.c_str());
    const std::string log = test_capture_stderr([&] { EXPECT_EQ(mod_load_code(&rec, 1), -1); });
    EXPECT_TRUE(has(log, "five: tindrel_mod_entry returned 5 — disabled")) << log;
    // Shows the override did get registered, so the zero links below mean it was taken off and not
    // that it never existed.
    EXPECT_TRUE(has(log, "override registered at 0x80012360")) << log;
    EXPECT_EQ(mod_override_enabled_links(), 0);
    EXPECT_EQ(mod_present_hook_count(), 0u);
    // The module handle outlives the failure; the lookup and the call below would not work on an
    // unloaded object.
    ASSERT_NE(rec.module, nullptr);
    typedef int (*Fn)(void);
    Fn fn = (Fn)plat_dl_sym(rec.module, "still_here");
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(fn(), 42);
}

// A refused UI section costs the mod its section and nothing else: mod_load_code returns 0 in all
// four cases and the entry runs.
TEST_F(ModAbi, UiSections)
{
    // descriptor is C text pasted into the mod's source, and a null message marks a section that
    // is accepted. A null draw function is reported with the same mismatch line although both abi
    // numbers are 2. With a foreign magic the line gives abi 0, not the 3 written in the
    // descriptor.
    const struct { const char *what, *descriptor; int window; const char *message; } cases[] = {
        {"own window", "{TINDREL_MOD_UI_MAGIC, 2, draw, 1}", 1, nullptr},
        {"inline", "{TINDREL_MOD_UI_MAGIC, 2, draw, 0}", 0, nullptr},
        {"null function", "{TINDREL_MOD_UI_MAGIC, 2, 0, 1}", 0,
         "s: UI section ABI mismatch (mod built for abi 2, engine has 2) — section refused; the mod itself still runs. Rebuild the mod against the current SDK."},
        {"wrong magic", "{0x12345678u, 3, draw, 1}", 0, "(mod built for abi 0, engine has 2)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string folder;
        ModRecord rec = make_record("s", &folder);
        const std::string src = std::string(ENTRY) + "#include \"tindrel_mod_ui.h\"\n"
                                "static void draw(const ModUiWidgets *w) { (void)w; }\n"
                                "__attribute__((visibility(\"default\"))) const ModUiSectionDescriptor tindrel_mod_ui_section = " +
                                c.descriptor + ";\n";
        const std::string object = build_object(folder, "s", src, true);
        snprintf(rec.object_path, sizeof rec.object_path, "%s", object.c_str());
        const std::string log = test_capture_stderr([&] { EXPECT_EQ(mod_load_code(&rec, 1), 0); });
        // A refused section leaves own_window at 0 even where its descriptor asked for 1, as the
        // last two cases do.
        EXPECT_EQ(rec.own_window, (uint32_t)c.window);
        EXPECT_EQ(rec.ui_section != nullptr, c.message == nullptr);
        if (c.message) {
            EXPECT_TRUE(has(log, c.message)) << log;
        }
        EXPECT_EQ(rec.started, 1u) << "the mod runs either way";
    }
}

// The probe calls every slot and writes one result per slot ("-" for the void ones).
const char PROBE[] = R"(#include "tindrel_mod_api.h"
#include <stdio.h>
#include <string.h>
static const ModApi *A; static ModRecord *M;
static void ov(CPUState *c) { (void)c; }
static void tog(CPUState *c, int32_t on) { (void)c; (void)on; }
static void hook(const PresentHookInfo *i) { (void)i; }
static int32_t params(const MaterialParamsQuery *q, void *o, uint32_t n) { (void)q; (void)o; (void)n; return 0; }
int tindrel_mod_entry(const ModApi *api, ModRecord *mod) { A = api; M = mod; return 0; }
void probe_run(CPUState *cpu, char *out, size_t size)
{
    long long r[40]; memset(r, 0, sizeof r);
    char text[16] = "x"; void *host = 0; float g[3] = {1, 1, 1}; int16_t ids[4];
    MaterialSelector sel = {28, -1, -1, -1, -1, -1, 0};
    MouseReadRecord mouse; memset(&mouse, 0, sizeof mouse); mouse.struct_size = 40;
    PadReadRecord pad; memset(&pad, 0, sizeof pad); pad.struct_size = 32;
    r[1] = A->override_addr(M, 0x80012340u, ov);
    r[2] = A->override_name(M, "probe_fn", ov);
    A->base(cpu);
    A->call_addr(cpu, 0x80012360u);
    r[5] = A->guest(0x80010000u) != 0;
    r[6] = A->host_to_guest(A->guest(0x9F800000u));
    r[7] = A->guest_alloc(M, 16, 4, 0, &host);
    r[8] = A->mod_log(M, 2, "probe %d", 8);
    r[9] = A->data_dir(M) != 0;
    r[10] = A->register_toggle_hook(M, tog);
    r[11] = A->config_bool(M, "k", 1);
    r[12] = A->config_int(M, "k", 7);
    r[13] = (long long)(A->config_number(M, "k", 2.5) * 10);
    r[14] = A->config_string(M, "k", "d", text, sizeof text) * 10 + (text[0] == 'd');
    A->ui_status(M, "line %d", 15);
    r[16] = A->register_present_hook(M, hook);
    A->draw_text(1, 2, 1, 0xFFFFFFFFu, "text");
    r[18] = A->shader_register(M, "a.frag");
    r[19] = A->postfx_register(M, 0, 0, 0);
    r[20] = A->postfx_set_enabled(M, 0, 1);
    r[21] = A->postfx_set_params(M, 0, g, sizeof g);
    r[22] = A->sfx_replace(M, "s", g, sizeof g, 0x1000);
    r[23] = A->sfx_play(M, "s", 1.0f);
    r[24] = A->binding_down(M, "nothing");
    r[25] = A->level_data(M, 1, text, sizeof text);
    r[26] = A->set_fog_fit(M, g, g);
    r[27] = A->material_register(M, &sel, 0);
    r[28] = A->material_set_enabled(M, 0, 1);
    r[29] = A->material_set_params(M, 0, g, sizeof g);
    r[30] = A->material_register_fn(M, &sel, 0, params);
    r[31] = A->material_set_selector(M, 0, &sel);
    r[32] = A->class_list(M, ids, 4);
    r[33] = A->vstream_handle(M, 0x80010000u);
    A->toast(M, "k", 1000, "toast %d", 34);
    r[35] = A->mouse_read(M, &mouse);
    r[36] = A->mouse_capture(M, 1);
    r[37] = A->pad_read(M, 0, &pad);
    r[38] = A->pad_rumble(M, 1, 0, 0);
    r[39] = A->disc_path(M, 0) != 0;
    size_t at = 0;
    for (int s = 1; s <= 39 && at < size; s++) {
        const int v = s == 3 || s == 4 || s == 15 || s == 17 || s == 34;
        at += (size_t)snprintf(out + at, size - at, v ? "%s-" : "%s%lld", s > 1 ? " " : "", r[s]);
    }
}
)";

// The same probe runs twice on one loaded record, first as tick code and then under the
// render-pure mark. Each run yields one line of 39 results, compared whole with a line put
// together from the rows below. When a slot is added to the table, the probe, its loop bound and
// the rows have to grow together.
TEST_F(ModAbi, ProbeCallsEverySlotOutsideAndInsideTheMark)
{
    // Gives override_name a name to resolve. The address differs from that of the probe's
    // override_addr call, so the two registrations do not meet.
    const SdkSymbol symbols[] = {{"probe_fn", 0x80012350u, 0}};
    sdk_symbols_install(symbols, 1);
    mods_set_disc_text("game.cue");
    std::string folder;
    ModRecord rec = make_record("probe", &folder);
    const std::string object = build_object(folder, "probe", PROBE, true);
    snprintf(rec.object_path, sizeof rec.object_path, "%s", object.c_str());
    ASSERT_EQ(mod_load_code(&rec, 1), 0);
    typedef void (*ProbeFn)(CPUState *, char *, size_t);
    ProbeFn probe = (ProbeFn)plat_dl_sym(rec.module, "probe_run");
    ASSERT_NE(probe, nullptr);

    // slot: result outside the mark, inside it, and whether the mark's refusal line names it.
    const struct { int slot; const char *outside, *inside; const char *refusal; } rows[] = {
        {1, "0", "-1", "override_addr"}, {2, "0", "-1", "override_name"}, {3, "-", "-", nullptr},
        {4, "-", "-", "call_addr"}, {5, "1", "0", "guest"}, {6, "2675965952", "0", nullptr},
        {7, "2154823680", "0", "guest_alloc"}, {8, "0", "0", nullptr}, {9, "1", "1", nullptr},
        {10, "0", "-1", "register_toggle_hook"}, {11, "1", "1", nullptr}, {12, "7", "7", nullptr},
        {13, "25", "25", nullptr}, {14, "1", "1", nullptr}, {15, "-", "-", nullptr},
        {16, "0", "-1", "register_present_hook"}, {17, "-", "-", nullptr}, {18, "-1", "-1", nullptr},
        {19, "-1", "-1", nullptr}, {20, "-1", "-1", nullptr}, {21, "-1", "-1", nullptr},
        {22, "-1", "-1", nullptr}, {23, "-1", "-1", nullptr}, {24, "0", "0", nullptr},
        {25, "-1", "-1", nullptr}, {26, "0", "0", nullptr}, {27, "-1", "-1", nullptr},
        {28, "-1", "-1", nullptr}, {29, "-1", "-1", nullptr}, {30, "-1", "-1", nullptr},
        {31, "-1", "-1", nullptr}, {32, "0", "0", nullptr}, {33, "1", "0", "vstream_handle"},
        {34, "-", "-", nullptr}, {35, "-1", "-1", nullptr}, {36, "0", "0", nullptr},
        {37, "0", "-1", nullptr}, {38, "0", "-1", "pad_rumble"}, {39, "1", "1", nullptr},
    };
    // Same layout as the probe's snprintf: a space before each result except the first.
    std::string want_out, want_in;
    for (const auto &r : rows) {
        want_out += std::string(r.slot > 1 ? " " : "") + r.outside;
        want_in += std::string(r.slot > 1 ? " " : "") + r.inside;
    }
    char out[1024] = "";
    s_called = 0;
    const std::string log_out = test_capture_stderr([&] { probe(psx_cpu_context(), out, sizeof out); });
    EXPECT_EQ(std::string(out), want_out) << log_out;
    EXPECT_EQ(s_called, 1) << "call_addr ran the guest function";
    EXPECT_FALSE(has(log_out, "render-pure")) << log_out;
    EXPECT_TRUE(has(log_out, "base() called outside an override — ignored")) << log_out;
    EXPECT_TRUE(has(log_out, "mod:probe: probe 8")) << log_out;
    EXPECT_TRUE(has(log_out, "mod:probe: binding \"nothing\" not declared in mod.toml")) << log_out;
    EXPECT_TRUE(has(log_out, "mod:probe: pad_read: slot 0 absent — no device assigned")) << log_out;
    EXPECT_TRUE(has(log_out, "mod:probe: present hook registered")) << log_out;
    // The probe formats "line %d" with 15, its slot number, and the record keeps the finished
    // text.
    EXPECT_EQ(rec.status_count, 1u);
    EXPECT_STREQ(rec.status[0], "line 15");
    EXPECT_TRUE(fs::is_directory(folder + "/data"));

    // The mark is global, so it is cleared right after the probe and before any check; left set,
    // it would fence the calls of later tests.
    mod_render_pure_set(1);
    const std::string log_in = test_capture_stderr([&] { probe(psx_cpu_context(), out, sizeof out); });
    mod_render_pure_set(0);
    EXPECT_EQ(std::string(out), want_in) << log_in;
    // The counter was not reset between the runs, so 1 is still the call of the first run.
    EXPECT_EQ(s_called, 1) << "call_addr is fenced";
    // The results alone would not prove the fence, since a second registration by the same mod
    // could fail for another reason. The refusal line naming the service does.
    for (const auto &r : rows) {
        if (!r.refusal) continue;
        SCOPED_TRACE(r.slot);
        EXPECT_EQ(occurrences(log_in, std::string(r.refusal) +
                                          " refused inside a present hook (render-pure context) — move sim-affecting work to a tick hook"),
                  r.slot == 5 ? 2 : 1) // slot 6 asks guest() too
            << log_in;
    }
    // base() returns nothing, so its row holds no result to compare and the line is the evidence
    // that it was refused.
    EXPECT_TRUE(has(log_in, "base() refused inside a present hook (render-pure context)")) << log_in;
    // The graphics services give reasons of their own.
    for (const char *line : {"probe: shader_register refused inside a present hook (file IO; register at entry)",
                             "probe: postfx_register refused inside a present hook (register at entry)",
                             "probe: material_register refused inside a present hook — register at entry"})
        EXPECT_TRUE(has(log_in, line)) << line << "\n" << log_in;
    // One from material_register and one from material_register_fn, which refuses in the same
    // words.
    EXPECT_EQ(occurrences(log_in, "material_register refused inside a present hook"), 2) << log_in;
    EXPECT_TRUE(has(log_in, "pad_read refused inside a present hook: the staged pad record belongs to the tick")) << log_in;
    // The list is a local of this test, so it is taken out before it goes out of scope.
    sdk_symbols_install(nullptr, 0);
}

// The table the loader hands to entries, called here directly, without a compiled mod in between.
const ModApi *api() { return mod_api_table(); }

TEST_F(ModAbi, TableLayoutAndGuestAddresses)
{
    EXPECT_EQ(api()->api_version, 12u);
    EXPECT_EQ(api()->reserved, 0u);
    // The slots begin after two 4-byte numbers, api_version and reserved. 8 bytes and 39 pointers
    // of 8 make the 320 bytes the descriptor checks expect, so a slot added or removed changes
    // both this count and the size there.
    const void *const *slots = (const void *const *)((const char *)api() + 8);
    for (int s = 0; s < 39; s++) EXPECT_NE(slots[s], nullptr) << "slot " << s + 1;

    // 0x80010000 is the first RAM address a mod may use; one byte lower is refused below.
    EXPECT_EQ(api()->guest(0x80010000u), psx_ram_base() + 0x10000);
    const std::string log = test_capture_stderr([] {
        // All six give null, but the kernel-area line is written once for the whole loop, for the
        // first address. 0x8000FFFF and 0x0000FFFF are the same RAM byte with and without the
        // segment bits.
        for (uint32_t a : {0x8000FFFFu, 0x0000FFFFu, 0xA0000000u, 0xC0000000u, 0x10000000u, 0u})
            EXPECT_EQ(api()->guest(a), nullptr) << std::hex << a;
    });
    EXPECT_EQ(occurrences(log, "the kernel area is the stream-handle range — no mod data may live below 0x10000; refused (NULL)"), 1) << log;
    EXPECT_TRUE(has(log, "guest(0x8000FFFF)")) << log;
    // The way back from host to guest: the scratchpad's base, the last byte of the 2 MiB of RAM
    // (0x1FFFFF becomes 0x801FFFFF), and 0 for a null pointer or for host memory outside the
    // guest's, such as a local.
    EXPECT_EQ(api()->host_to_guest(psx_scratchpad_base()), 0x9F800000u);
    EXPECT_EQ(api()->host_to_guest(psx_ram_base() + 0x1FFFFF), 0x801FFFFFu);
    EXPECT_EQ(api()->host_to_guest(nullptr), 0u);
    int local = 0;
    EXPECT_EQ(api()->host_to_guest(&local), 0u);
}

// The input layer's double: one pad on slot 1, a mouse whose totals the test moves.
ModMouseSnapshot s_mouse;
// Counts every rumble call that reaches the host, those the loader makes on its own account
// included.
int s_rumbles;
// Returns 1 when a pad is staged on the slot and 0 when there is none.
int pad_double(uint32_t slot, ModPadStaged *out)
{
    if (slot != 1) return 0;
    *out = ModPadStaged{77, 0xFFFE, {1, 2, 3, 4}};
    return 1;
}
// Unlike the pad's double it returns 0 with the snapshot filled in, and mouse_read takes that as
// success. The snapshot holds running totals; mouse_read makes the differences.
int mouse_double(ModMouseSnapshot *out)
{
    *out = s_mouse;
    return 0;
}
void rumble_double(uint32_t, uint8_t, uint8_t) { s_rumbles++; }
// Filled by position, so the order must follow ModHostOps; the services this test does not use
// stay null.
const ModHostOps INPUT_DOUBLE = {pad_double, mouse_double, nullptr, rumble_double, nullptr, nullptr};

TEST_F(ModAbi, PadsRumbleAndMouseOverTheInputLayer)
{
    mods_set_host_ops(&INPUT_DOUBLE);
    std::string folder;
    ModRecord rec = make_record("in", &folder);
    PadReadRecord pad = {};
    // The caller states the size of its record before the call; a number other than the engine's
    // 32 is refused, as the 28 below shows.
    pad.struct_size = 32;
    ASSERT_EQ(api()->pad_read(&rec, 1, &pad), 0);
    EXPECT_EQ(pad.connected, 1u);
    EXPECT_EQ(pad.frame, 77u);
    EXPECT_EQ(pad.buttons, 0xFFFEu);
    // The reply is built from the staged pad: the buttons 0xFFFE go low byte first as FE FF, and
    // the four staged stick bytes 1, 2, 3, 4 come out with the second pair first.
    const uint8_t reply[8] = {0x00, 0x73, 0xFE, 0xFF, 3, 4, 1, 2};
    EXPECT_EQ(memcmp(pad.reply, reply, 8), 0);
    std::string log = test_capture_stderr([&] {
        EXPECT_EQ(api()->pad_read(&rec, 4, &pad), -1);
        pad.struct_size = 28;
        EXPECT_EQ(api()->pad_read(&rec, 1, &pad), -1);
        pad.struct_size = 32;
        mod_render_pure_set(1);
        // Three refusals and one line: the message is not repeated for a mod that polls every
        // frame. The rumble refusals for slot 0 below behave the same way.
        for (int i = 0; i < 3; i++) EXPECT_EQ(api()->pad_read(&rec, 1, &pad), -1);
        mod_render_pure_set(0);
        for (int i = 0; i < 3; i++) EXPECT_EQ(api()->pad_rumble(&rec, 0, 1, 1), -1);
        EXPECT_EQ(api()->pad_rumble(&rec, 4, 1, 1), -1);
        // The one rumble call that passes the checks. It reaches the host although the pad double
        // has no pad on slot 2, so s_rumbles goes to 1.
        EXPECT_EQ(api()->pad_rumble(&rec, 2, 1, 1), 0);
    });
    EXPECT_TRUE(has(log, "pad_read: slot 4 out of range (0..3)")) << log;
    EXPECT_TRUE(has(log, "pad_read: struct_size 28, engine expects 32 (rebuild against this SDK)")) << log;
    EXPECT_EQ(occurrences(log, "pad_read refused inside a present hook"), 1) << log;
    EXPECT_EQ(occurrences(log, "pad_rumble: slot 0 is the game's own actuator table — a second writer would fight it; drive slots 1..3"), 1) << log;
    EXPECT_TRUE(has(log, "pad_rumble: slot 4 out of range (1..3)")) << log;
    EXPECT_EQ(s_rumbles, 1);
    // Only slot 2 was driven, so stopping the mod adds exactly one host call.
    mod_stop(&rec);
    EXPECT_EQ(s_rumbles, 2) << "stop clears the rumble of the slot it drove";

    MouseReadRecord m = {};
    m.struct_size = 40;
    // Motion starts at 100 and the wheel at 256, totals from before the mod's first read. That
    // read must not report them as movement.
    s_mouse = ModMouseSnapshot{10, 20, 30, 40, 100, 200, 256, 1, 1, 0, 0};
    ASSERT_EQ(api()->mouse_read(&rec, &m), 0);
    EXPECT_EQ(m.dx, 0.0f) << "the first read seeds";
    s_mouse.motion_x = 105;
    // 256 units of the wheel total are one step: (512 - 256) / 256 gives the 1.0 expected below,
    // and 105 - 100 gives the 5.
    s_mouse.wheel_256 = 512;
    // Reads under the mark keep a baseline apart from the tick's. With one shared baseline this
    // read would use up the motion, and the tick read after it would see 0 instead of 5.
    mod_render_pure_set(1);
    ASSERT_EQ(api()->mouse_read(&rec, &m), 0); // seeds the present baseline
    mod_render_pure_set(0);
    ASSERT_EQ(api()->mouse_read(&rec, &m), 0);
    EXPECT_EQ(m.dx, 5.0f) << "the present read took nothing from the tick";
    EXPECT_EQ(m.wheel, 1.0f);
    ASSERT_EQ(api()->mouse_read(&rec, &m), 0);
    EXPECT_EQ(m.dx, 0.0f) << "a second read in the tick: the motion once";
    s_mouse.motion_x = 110;
    // The total moved by 5 again, but while the host interface owns the mouse the mod is given
    // neither motion nor buttons.
    s_mouse.host_owns = 1;
    ASSERT_EQ(api()->mouse_read(&rec, &m), 0);
    EXPECT_EQ(m.dx, 0.0f) << "a host interface owns the mouse";
    EXPECT_EQ(m.buttons, 0u);
    m.struct_size = 36;
    log = test_capture_stderr([&] { EXPECT_EQ(api()->mouse_read(&rec, &m), -1); });
    EXPECT_TRUE(has(log, "mouse_read: struct_size 36, engine expects 40 (rebuild against this SDK)")) << log;
    // Takes the doubles out, so that later tests do not reach them through the host services.
    mods_set_host_ops(nullptr);
}

} // namespace

namespace {

// Where the load clock stood at each call from a test mod's entry (through TD_TEST_PROBE).
std::vector<int64_t> s_since;
// Records the start time of the load in progress. Outside a load mod_loading_now returns null and
// nothing is added, so the length of s_since also tells how many calls fell within one.
void probe_since(void)
{
    int64_t since = 0;
    if (mod_loading_now(&since)) s_since.push_back(since);
}

// The mod is not linked to the test program, so it gets probe_since's address as hex text from the
// environment. It calls it just before and just after shader_register, and fails its load when the
// shader gets no handle.
const char SHADER_ENTRY[] = "#include \"tindrel_mod_api.h\"\n#include <stdlib.h>\n"
                            "int tindrel_mod_entry(const ModApi *api, ModRecord *mod) {\n"
                            "  void (*probe)(void) = (void (*)(void))strtoull(getenv(\"TD_TEST_PROBE\"), 0, 16);\n"
                            "  probe();\n  const int h = api->shader_register(mod, \"shaders/a.frag\");\n  probe();\n"
                            "  return h >= 0 ? 0 : 1;\n}\n";

std::vector<std::string> s_toasts;
// Joins source, key and text with spaces, so one string comparison covers all three; the number is
// left out.
void toast_double(const char *source, const char *key, int, const char *text)
{
    s_toasts.push_back(std::string(source) + " " + key + " " + text);
}
// Names its one member and leaves the others null, so here the order of ModHostOps does not
// matter.
const ModHostOps TOAST_DOUBLE = {.toast_post = toast_double};

} // namespace

// The shader compile an entry asks for is the host's time: the load's clock moves on by it, so
// the load guard does not charge it to the mod.
TEST_F(ModAbi, AShaderCompileInTheEntryIsNotChargedToTheLoad)
{
    const std::string program = test_make_dir("program");
    fs::create_directories(program + "/sdk/shaders");
    mods_set_program_dir(program.c_str());
    std::string folder;
    ModRecord rec = make_record("shady", &folder);
    // The entry names the shader relative to the mod's folder, so it is written there and not in
    // the program's.
    test_write_file(folder + "/shaders/a.frag",
                    "#version 450\nlayout(location = 0) out vec4 c;\nvoid main() { c = vec4(0.5); }\n");
    const std::string object = build_object(folder, "shady", SHADER_ENTRY, true);
    snprintf(rec.object_path, sizeof rec.object_path, "%s", object.c_str());
    char address[32];
    // Hex without a prefix, to match the strtoull with base 16 in the entry.
    snprintf(address, sizeof address, "%llx", (unsigned long long)(uintptr_t)&probe_since);
    // Set before the load, because the entry reads it while mod_load_code runs.
    setenv("TD_TEST_PROBE", address, 1);
    s_since.clear();
    const std::string log = test_capture_stderr([&] { EXPECT_EQ(mod_load_code(&rec, 1), 0); });
    unsetenv("TD_TEST_PROBE");
    mods_set_program_dir(nullptr);
    EXPECT_TRUE(has(log, "shady: shader shaders/a.frag compiled (")) << log;
    // Both probes ran inside the load; the comparison below needs the pair.
    ASSERT_EQ(s_since.size(), 2u);
    // If a load began at 100 and the compile took 30, the second reading would be about 130, and
    // the time counted against the mod leaves the compile out.
    EXPECT_GT(s_since[1], s_since[0]) << "the compile's time moved the load's start on";
    // No load is open any more once mod_load_code has returned.
    EXPECT_EQ(mod_loading_now(nullptr), nullptr);
}

// A marker an earlier start left (the mod crashed or hung while loading) disables the mod with a
// line and a notification naming it and what brings it back; one another instance holds while
// it loads is not a crash; a changed object loads again.
TEST_F(ModAbi, AnEarlierStartsMarkerDisablesWithALineAndANotification)
{
    std::string folder;
    ModRecord rec = make_record("hung", &folder);
    // The marker and the object are named by the mod's folder.
    const std::string name = fs::path(folder).filename().string();
    const std::string object = build_object(folder, name, ENTRY, true);
    snprintf(rec.object_path, sizeof rec.object_path, "%s", object.c_str());
    char identity[64];
    // The identity is the object's size and last write time as one text line, taken after the
    // build. The marker counts against the mod while this still describes the object on disk.
    snprintf(identity, sizeof identity, "%llu %lld\n", (unsigned long long)fs::file_size(object),
             (long long)fs::last_write_time(object).time_since_epoch().count());
    const std::string marker = folder + "/.build/" + name + ".loading";
    // Stands in for an earlier start that wrote its marker and never came back to remove it.
    test_write_file(marker, identity);
    mods_set_host_ops(&TOAST_DOUBLE);
    s_toasts.clear();
    std::string log = test_capture_stderr([&] { EXPECT_EQ(mod_load_code(&rec, 1), -1); });
    mods_set_host_ops(nullptr);
    EXPECT_TRUE(has(log, "mod hung: disabled — it crashed or did not return while loading at an earlier start; it "
                         "loads again once its files change (or " + marker + " is removed)"))
        << log;
    // Two notifications under separate keys, one with what happened and one with what to do about
    // it. Each string is source, key and text as toast_double joins them.
    ASSERT_EQ(s_toasts.size(), 2u);
    EXPECT_EQ(s_toasts[0], "mods hung/disabled mod hung disabled: it crashed or hung last start");
    EXPECT_EQ(s_toasts[1], "mods hung/how change its files or delete its .loading file");

    // The same marker while another instance is loading the mod (it holds the marker's lock)
    // is that load's, not a crash: the mod loads, and the marker's lock stays the other's.
    const int other = plat_lock_file(marker.c_str());
    ASSERT_GE(other, 0);
    ASSERT_EQ(plat_lock_file_note(other, identity), 0);
    s_toasts.clear();
    mods_set_host_ops(&TOAST_DOUBLE);
    log = test_capture_stderr([&] { EXPECT_EQ(mod_load_code(&rec, 1), 0); });
    mods_set_host_ops(nullptr);
    EXPECT_TRUE(has(log, "mod hung: another instance is loading it now; its marker is not a crash")) << log;
    EXPECT_FALSE(has(log, "disabled")) << log;
    EXPECT_TRUE(s_toasts.empty());
    // Released before the last part, where the marker must again look like one that nobody holds.
    plat_unlock_file(other);

    // The copy keeps object_path, which stays right because the rebuild writes to the same path.
    ModRecord again = rec;
    // The extra variable makes it a different object, written later, so its size and time no
    // longer give the identity taken above.
    const std::string rebuilt = build_object(folder, name, std::string(ENTRY) + "int more;\n", true);
    // The old identity is written again: this marker describes the object before the rebuild, so
    // it does not hold the new one back.
    test_write_file(marker, identity);
    log = test_capture_stderr([&] { EXPECT_EQ(mod_load_code(&again, 1), 0); });
    EXPECT_TRUE(has(log, "loaded hung v1.0")) << log;
    EXPECT_FALSE(fs::exists(marker)) << "a load that returns leaves no marker";
}
