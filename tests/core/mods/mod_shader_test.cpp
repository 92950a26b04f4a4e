// tests/core/mods/mod_shader_test.cpp: the mods' shaders with real glslang over mod folders the
// test writes, against the SDK's own shader includes: the cache and its key, the failure logs,
// the include rules, the terrain profile, prebuilt SPIR-V, the hot-reload key; every .spv the
// cache holds checked with spirv-val and against glslangValidator's output.
#include "core/mods/mod_build.h"
#include "core/mods/mod_manifest.h"
#include "core/mods/mod_shader.h"
#include "core/mods/mods.h"
#include "tests/core/mods/mods_test_util.h"
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// Only the two lines that must open a source, not a main function. #version has to come before any
// other code, and the extension is what permits #include, so tests put this in front of the text
// they add.
const char *FRAG_MAIN = "#version 450\n#extension GL_GOOGLE_include_directive : require\n";

// A mod reduced to what shader registration needs: its folder on disk and a zeroed record that
// make() fills in.
struct ShaderMod {
    std::string dir;
    ModRecord rec = {};
};

// Each test gets a program folder of its own holding copies of the SDK's includes, so compiling
// uses the real include files while staying apart from the source tree. The global mod state is
// reset before and after, which lets tests count on handles starting over.
class ModShaderTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        mods_reset();
        program_ = test_make_dir("program");
        std::filesystem::create_directories(program_ + "/sdk/shaders");
        // copy_file throws if a listed include is missing, so an outdated list fails here and not
        // later as a confusing compile error.
        for (const char *inc : MOD_SHADER_SDK_INCLUDES)
            std::filesystem::copy_file(test_source_dir() + "/sdk/shaders/" + inc, program_ + "/sdk/shaders/" + inc);
        mods_set_program_dir(program_.c_str());
    }
    void TearDown() override
    {
        mods_set_program_dir(nullptr);
        mods_reset();
    }
    // A mod folder "<tmp>/<id>" and its record.
    ShaderMod *make(const char *id)
    {
        auto *m = new ShaderMod;
        // Records are held by pointer, so those already handed to a test stay valid when the
        // vector grows.
        mods_.emplace_back(m);
        m->dir = test_make_dir(id);
        snprintf(m->rec.id, sizeof m->rec.id, "%s", id);
        snprintf(m->rec.folder, sizeof m->rec.folder, "%s", m->dir.c_str());
        // The tag goes in front of each logged line, which is why a full line reads "mod:fifo:
        // fifo: shader ..." while most checks look only for the part after it.
        snprintf(m->rec.log_tag, sizeof m->rec.log_tag, "mod:%s", id);
        m->rec.enabled = 1;
        return m;
    }
    // Registers name, with the log.
    int32_t reg(ShaderMod *m, const char *name, std::string *log = nullptr)
    {
        // Starts at -2, which is neither a handle nor the -1 of a refusal, so a call that never
        // assigned a result would show.
        int32_t h = -2;
        const std::string out = test_capture_stderr([&] { h = shader_register(&m->rec, name); });
        if (log) *log = out;
        return h;
    }
    std::string sdk_shaders() const { return program_ + "/sdk/shaders"; }
    std::string program_;
    std::vector<std::unique_ptr<ShaderMod>> mods_;
};

// Callers pass the flattened name, in which a shader's slashes have become underscores.
std::string cache(const ShaderMod *m, const std::string &file) { return m->dir + "/.build/shaders/" + file; }
bool exists(const std::string &p) { return std::filesystem::exists(p); }

// Without a line end, find returns npos and substr then gives the whole text.
std::string first_line(const std::string &text) { return text.substr(0, text.find('\n')); }

// Runs a command line of the test's own paths; its exit status.
int run(const std::string &cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Has no #version of its own, so it needs FRAG_MAIN before it. The weights add up to 1, so white
// stays white, and parameter 0 blends from the original colour at 0 to full grey at 1.
const char *GREY_FRAG = "#include \"tindrel_shader_api.glsl\"\n"
                        "void main() { vec3 c = texture(td_prev_pass, td_uv).rgb;\n"
                        "  float y = dot(c, vec3(0.299, 0.587, 0.114));\n"
                        "  td_color = vec4(mix(c, vec3(y), td_param(0)), 1.0); }\n";

// The cache key covers the source and the .glsl files beside it, whether included or not. It works
// by folder and extension instead of following includes, which is why the unused extra.glsl forces
// a compile while deeper/other.glsl and notes.txt do not.
TEST_F(ModShaderTest, SiblingEditsRecompileAndOtherFoldersDoNot)
{
    ShaderMod *m = make("sib");
    test_write_file(m->dir + "/shaders/a.frag", std::string(FRAG_MAIN) + "#include \"common.glsl\"\n" + GREY_FRAG);
    test_write_file(m->dir + "/shaders/common.glsl", "const float TD_K = 1.0;\n");
    test_write_file(m->dir + "/shaders/deeper/other.glsl", "// one\n");
    test_write_file(m->dir + "/shaders/notes.txt", "one\n");
    // The steps build on each other: each is compared with the cache that the previous one left.
    // An empty file name means that nothing is edited.
    struct Step {
        const char *what;
        std::string file, text;
        bool compiles;
    } steps[] = {
        {"first start", "", "", true},
        {"unchanged", "", "", false},
        {"sibling .glsl edited", "shaders/common.glsl", "const float TD_K = 2.0;\n", true},
        {"file in another folder edited", "shaders/deeper/other.glsl", "// two\n", false},
        {"sibling of another extension edited", "shaders/notes.txt", "two\n", false},
        {"unused sibling .glsl added", "shaders/extra.glsl", "// new\n", true},
    };
    for (const Step &s : steps) {
        if (!s.file.empty()) test_write_file(m->dir + "/" + s.file, s.text);
        std::string log;
        EXPECT_GE(reg(m, "shaders/a.frag", &log), 0) << s.what << "\n" << log;
        // Registration succeeds either way, so the log line is the only sign of whether the cache
        // was used.
        EXPECT_EQ(has(log, "sib: shader shaders/a.frag compiled ("), s.compiles) << s.what << "\n" << log;
    }
}

TEST_F(ModShaderTest, NestedNamesCacheFlatAndFailuresLeaveLogsWithoutHash)
{
    ShaderMod *m = make("flat");
    test_write_file(m->dir + "/shaders/post/bloom.frag", std::string(FRAG_MAIN) + GREY_FRAG);
    ASSERT_GE(reg(m, "shaders/post/bloom.frag"), 0);
    // The subfolder becomes part of the file name, so the cache needs no folders of its own.
    EXPECT_TRUE(exists(cache(m, "shaders_post_bloom.frag.spv")));
    // One byte more than the 64 characters that a key has in the tests below.
    EXPECT_EQ(test_read_file(cache(m, "shaders_post_bloom.frag.hash")).size(), 65u);
    // The two sources fail at different stages, and the log's first line names the stage. The
    // second is valid GLSL that parses, but it has no main, which shows only when linking.
    struct Case {
        const char *what, *source, *first;
    } cases[] = {
        {"syntax error", "#version 450\nvoid main() { this is not glsl }\n", "[parse]"},
        {"no entry point", "#version 450\nlayout(location = 0) out vec4 c;\nvoid helper() { c = vec4(1.0); }\n",
         "[link]"},
    };
    for (const Case &c : cases) {
        test_write_file(m->dir + "/shaders/post/bloom.frag", c.source);
        std::string log;
        EXPECT_EQ(reg(m, "shaders/post/bloom.frag", &log), -1) << c.what;
        EXPECT_TRUE(has(log, "flat: shader shaders/post/bloom.frag: compile FAILED (see " + m->dir +
                                 "/.build/shaders/shaders_post_bloom.frag.log) — effect unavailable"))
            << log;
        EXPECT_EQ(first_line(test_read_file(cache(m, "shaders_post_bloom.frag.log"))), c.first) << c.what;
        // On the first pass the earlier good build had left a hash here, so the failure has to
        // remove it. Without one, the next registration cannot take the cached build as current.
        EXPECT_FALSE(exists(cache(m, "shaders_post_bloom.frag.hash"))) << c.what;
        // The next start compiles again (and fails again): nothing stale is taken from the cache.
        EXPECT_EQ(reg(m, "shaders/post/bloom.frag", &log), -1) << c.what;
        EXPECT_TRUE(has(log, "compile FAILED")) << c.what;
    }
    // This is the text that compiled at the start, yet it must compile again, because the failures
    // in between discarded its hash.
    test_write_file(m->dir + "/shaders/post/bloom.frag", std::string(FRAG_MAIN) + GREY_FRAG);
    std::string log;
    EXPECT_GE(reg(m, "shaders/post/bloom.frag", &log), 0);
    EXPECT_TRUE(has(log, "compiled (")) << log;
}

// What a driver would build whole or what was never read is refused with a line naming the cap;
// storage under it compiles.
TEST_F(ModShaderTest, SourceSizeAndLocalStorageCaps)
{
    ShaderMod *m = make("caps");
    const std::string body = std::string(FRAG_MAIN) + "#include \"tindrel_shader_api.glsl\"\n";
    struct Case {
        const char *what;
        std::string source;
        const char *line; // null: accepted
    } cases[] = {
        {"a private array of 400 MB", body + "float a[100000000];\nvoid main() { a[int(td_uv.x)] = 1.0; td_color = vec4(a[0]); }\n",
         "caps: shader shaders/s.frag: declares 400000"},
        {"a function array past the cap", body + "void main() { float b[20000]; b[int(td_uv.y)] = 2.0; td_color = vec4(b[1]); }\n",
         " bytes of shader-local storage, over the 65536-byte cap — refused"},
        {"a source past 1 MiB", body + "// " + std::string(1 << 20, 'x') + "\nvoid main() { td_color = vec4(1.0); }\n",
         "caps: shader shaders/s.frag: source larger than the 1048576-byte cap — refused"},
        {"a private array of 4 KiB", body + "float a[1024];\nvoid main() { a[int(td_uv.x)] = 1.0; td_color = vec4(a[0]); }\n",
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        test_write_file(m->dir + "/shaders/s.frag", c.source);
        std::string log;
        const int32_t h = reg(m, "shaders/s.frag", &log);
        if (c.line) {
            EXPECT_EQ(h, -1);
            EXPECT_TRUE(has(log, c.line)) << log;
            // A source refused for its size must not be treated as absent, which would lead on to
            // looking for a prebuilt file.
            EXPECT_FALSE(has(log, "no source")) << log;
        } else {
            EXPECT_GE(h, 0) << log;
        }
    }
    // An unreadable module reports the largest possible value, so a comparison with any cap
    // refuses it.
    EXPECT_EQ(mod_spirv_local_storage_bytes(nullptr, 0), UINT64_MAX);
    // A five-word header followed by an instruction whose upper half claims nine words when only
    // two are left. The measuring has to notice this instead of reading past the seventh word.
    const uint32_t truncated[] = {0x07230203u, 0x10000, 0, 8, 0, (9u << 16) | 21u, 1};
    EXPECT_EQ(mod_spirv_local_storage_bytes(truncated, 7), UINT64_MAX);
}

TEST_F(ModShaderTest, IncludeRules)
{
    ShaderMod *m = make("inc");
    // A chain of n includes below the source: i1 includes i2 ... in.
    auto chain = [&](int n) {
        // The last link includes nothing, so the chain ends at exactly n. With n = 3, i1 includes
        // i2, i2 includes i3, and i3 is a lone comment.
        for (int i = 1; i <= n; i++) {
            std::string text = "// link " + std::to_string(i) + "\n";
            if (i < n) text += "#include \"i" + std::to_string(i + 1) + ".glsl\"\n";
            test_write_file(m->dir + "/shaders/i" + std::to_string(i) + ".glsl", text);
        }
        // Clears the link after the end in case a longer chain was written before; removing a file
        // that is not there does nothing.
        std::filesystem::remove(m->dir + "/shaders/i" + std::to_string(n + 1) + ".glsl");
        test_write_file(m->dir + "/shaders/c.frag", std::string(FRAG_MAIN) + "#include \"i1.glsl\"\n" + GREY_FRAG);
    };
    chain(8);
    EXPECT_GE(reg(m, "shaders/c.frag"), 0) << "eight levels deep";
    // Every file of the chain exists, so depth alone can be the cause of this refusal. c.frag
    // keeps its text, but the changed siblings give it a new key and the earlier build is not
    // reused.
    chain(9);
    EXPECT_EQ(reg(m, "shaders/c.frag"), -1) << "nine levels deep";
    // A real and valid file one level above the shaders folder, so that "../x.glsl" is refused for
    // where it points and not for being absent.
    test_write_file(m->dir + "/x.glsl", "const float TD_OUTSIDE = 1.0;\n");
    const char *refused[] = {"../x.glsl", "/etc/hostname", "sub/../../x.glsl"};
    for (const char *name : refused) {
        test_write_file(m->dir + "/shaders/d.frag",
                        std::string(FRAG_MAIN) + "#include \"" + name + "\"\n" + GREY_FRAG);
        EXPECT_EQ(reg(m, "shaders/d.frag"), -1) << name;
        // A refused include shows up as a failure of the parse stage.
        EXPECT_EQ(first_line(test_read_file(cache(m, "shaders_d.frag.log"))), "[parse]") << name;
    }
    // The SDK's folder is looked at before the source's own.
    test_write_file(m->dir + "/shaders/tindrel_shader_api.glsl", "this would not compile\n");
    test_write_file(m->dir + "/shaders/e.frag", std::string(FRAG_MAIN) + GREY_FRAG);
    // Compiles only if the SDK's copy was chosen over the broken file of the same name beside the
    // source.
    EXPECT_GE(reg(m, "shaders/e.frag"), 0);
}

TEST_F(ModShaderTest, StagesAndTheTerrainProfile)
{
    ShaderMod *m = make("stage");
    const std::string material = std::string(FRAG_MAIN) +
                                 "#include \"tindrel_psx_material.glsl\"\nlayout(location = 0) out vec4 o;\n"
                                 "void main() { o = td_terrain_shade(td_stock_color() * td_material_param(0)); }\n";
    // TD_MATERIAL_VERTEX has to be defined before the include, since the header is read with
    // whatever is defined at that point.
    const std::string vertex = std::string(FRAG_MAIN) +
                               "#define TD_MATERIAL_VERTEX 1\n#include \"tindrel_psx_material.glsl\"\n"
                               "layout(location = 0) in vec3 inPos;\nvoid main() { gl_Position = vec4(inPos, 1.0); }\n";
    test_write_file(m->dir + "/shaders/m.frag", material);
    test_write_file(m->dir + "/shaders/m.vert", vertex);
    // The same text as the working fragment shader, so only the extension can cause the refusal.
    test_write_file(m->dir + "/shaders/m.comp", material);
    std::string log;
    const int32_t f = reg(m, "shaders/m.frag", &log);
    ASSERT_GE(f, 0) << log;
    // A material fragment shader is built twice under one handle. The second build carries the
    // .terrain suffix in the log and the cache, and is fetched through its own accessor.
    EXPECT_TRUE(has(log, "stage: shader shaders/m.frag.terrain compiled (")) << log;
    size_t words = 0;
    int32_t stage = -1;
    EXPECT_NE(mod_shader_spirv(f, &words, &stage), nullptr);
    EXPECT_EQ(stage, MOD_SHADER_STAGE_FRAGMENT);
    EXPECT_NE(mod_shader_terrain_spirv(f, &words), nullptr);
    const int32_t v = reg(m, "shaders/m.vert", &log);
    ASSERT_GE(v, 0) << log;
    // Vertex shaders have no terrain build: the accessor gives null and no file is written.
    EXPECT_EQ(mod_shader_terrain_spirv(v, &words), nullptr);
    EXPECT_FALSE(exists(cache(m, "shaders_m.vert.terrain.spv")));
    mod_shader_spirv(v, &words, &stage);
    EXPECT_EQ(stage, MOD_SHADER_STAGE_VERTEX);
    EXPECT_EQ(reg(m, "shaders/m.comp", &log), -1);
    EXPECT_TRUE(has(log, "stage: shader shaders/m.comp: unknown stage (want .vert/.frag)")) << log;
    // The renderer names a shader by either build's words (its refusal lines).
    const uint32_t *frag_words = mod_shader_spirv(f, nullptr, nullptr);
    const uint32_t *terrain_words = mod_shader_terrain_spirv(f, nullptr);
    EXPECT_STREQ(mod_shader_name_of(frag_words), "shaders/m.frag");
    EXPECT_STREQ(mod_shader_name_of(terrain_words), "shaders/m.frag");
    EXPECT_STREQ(mod_shader_name_of(mod_shader_spirv(v, nullptr, nullptr)), "shaders/m.vert");
    EXPECT_EQ(mod_shader_name_of(nullptr), nullptr);
    // Takes the mod's id and drops its shaders with both builds. The word pointers saved above
    // serve from here on only as values to look up, and are not read through by the test.
    mod_shaders_remove("stage");
    EXPECT_EQ(mod_shader_spirv(f, &words, &stage), nullptr);
    EXPECT_EQ(mod_shader_terrain_spirv(f, &words), nullptr);
    EXPECT_EQ(mod_shader_name_of(frag_words), nullptr) << "a removed shader has no name";
}

TEST_F(ModShaderTest, CacheMatchesGlslangValidatorAndPassesTheValidator)
{
    ShaderMod *m = make("same");
    test_write_file(m->dir + "/shaders/grey.frag", std::string(FRAG_MAIN) + GREY_FRAG);
    test_write_file(m->dir + "/shaders/mat.frag",
                    std::string(FRAG_MAIN) +
                        "#include \"tindrel_psx_material.glsl\"\n#include \"psx_key_contest.glsl\"\n"
                        "layout(location = 0) out vec4 o;\n"
                        "void main() { if (td_material_key_loses()) discard;\n"
                        "  o = td_terrain_shade(td_stock_color() + td_time * 0.0); }\n");
    // These registrations fill the cache that the loop below examines.
    ASSERT_GE(reg(m, "shaders/grey.frag"), 0);
    ASSERT_GE(reg(m, "shaders/mat.frag"), 0);
    struct Case {
        const char *source, *cached, *defines;
    } cases[] = {
        {"grey.frag", "shaders_grey.frag.spv", ""},
        {"mat.frag", "shaders_mat.frag.spv", ""},
        {"mat.frag", "shaders_mat.frag.terrain.spv", "-DTD_PROFILE_TERRAIN=1"},
    };
    const std::string out = test_make_dir("validator");
    for (const Case &c : cases) {
        const std::string spv = cache(m, c.cached);
        // Runs the SPIR-V tools' own validator on the cached file; exit status 0 means that it was
        // accepted.
        EXPECT_EQ(run("spirv-val --target-env vulkan1.0 '" + spv + "'"), 0) << c.cached;
        const std::string theirs = out + "/" + c.cached;
        // The include folders are given in the order the engine searches them, the SDK's first and
        // then the source's own.
        ASSERT_EQ(run(std::string("glslangValidator -V --target-env vulkan1.0 ") + c.defines + " -I'" + sdk_shaders() +
                      "' -I'" + m->dir + "/shaders' -o '" + theirs + "' '" + m->dir + "/shaders/" + c.source + "'"),
                  0)
            << c.cached;
        const std::string a = test_read_file(spv), b = test_read_file(theirs);
        if (a == b) continue;
        // Only the generator word may differ: compare the disassembly without it.
        ASSERT_EQ(run("spirv-dis --raw-id '" + spv + "' | grep -v '; Generator' > '" + theirs + ".ours.dis'"), 0);
        ASSERT_EQ(run("spirv-dis --raw-id '" + theirs + "' | grep -v '; Generator' > '" + theirs + ".theirs.dis'"), 0);
        EXPECT_EQ(test_read_file(theirs + ".ours.dis"), test_read_file(theirs + ".theirs.dis")) << c.cached;
    }
}

TEST_F(ModShaderTest, PrebuiltNeedsTheCurrentInterface)
{
    ShaderMod *m = make("pre");
    test_write_file(m->dir + "/shaders/src.frag", std::string(FRAG_MAIN) + GREY_FRAG);
    ASSERT_GE(reg(m, "shaders/src.frag"), 0);
    // A module known to be good, so each refused row below differs from an accepted one in a
    // single respect.
    const std::string good = test_read_file(cache(m, "shaders_src.frag.spv"));
    char ikey[65];
    mod_shader_interface_key(ikey);
    std::string random(good.size(), '\0');
    // Has the same length as the good module, so a size check cannot be what rejects it. The first
    // four bytes come out as 7, 138, 13 and 144, which is not how a SPIR-V module begins.
    for (size_t i = 0; i < random.size(); i++) random[i] = (char)(i * 131 + 7);
    struct Case {
        const char *what;
        std::string spv, sidecar; // "" sidecar: none
        bool accepted;
        const char *line;
    } cases[] = {
        {"matching sidecar with a Windows line end", good, std::string(ikey) + "\r\n", true,
         "pre: shader shaders/p.frag: prebuilt .spv accepted ("},
        {"matching sidecar without a line end", good, ikey, true, "prebuilt .spv accepted"},
        {"no sidecar", good, "", false,
         "pre: shader shaders/p.frag: no source and no shaders/p.frag.spv.ihash sidecar — refusing the prebuilt (unverifiable interface)"},
        {"another interface", good, std::string(64, 'a') + "\n", false,
         "pre: shader shaders/p.frag: prebuilt .spv was built against a DIFFERENT shader interface — refused (re-issue with the current SDK)"},
        {"random words", random, std::string(ikey) + "\n", false,
         "pre: shader shaders/p.frag: missing/malformed shaders/p.frag.spv"},
        {"not a multiple of 4", good.substr(0, good.size() - 2), std::string(ikey) + "\n", false, "missing/malformed"},
        {"shorter than a word", good.substr(0, 3), std::string(ikey) + "\n", false, "missing/malformed"},
    };
    for (const Case &c : cases) {
        test_write_file(m->dir + "/shaders/p.frag.spv", c.spv);
        // Removes the previous row's sidecar, which would otherwise satisfy the row that tests its
        // absence. p.frag itself is never written, so each registration has to fall back to the
        // prebuilt file.
        std::filesystem::remove(m->dir + "/shaders/p.frag.spv.ihash");
        if (!c.sidecar.empty()) test_write_file(m->dir + "/shaders/p.frag.spv.ihash", c.sidecar);
        std::string log;
        const int32_t h = reg(m, "shaders/p.frag", &log);
        EXPECT_EQ(h >= 0, c.accepted) << c.what << "\n" << log;
        EXPECT_TRUE(has(log, c.line)) << c.what << "\n" << log;
        // A prebuilt module comes with a single build, so there is no terrain version to return.
        if (h >= 0) { EXPECT_EQ(mod_shader_terrain_spirv(h, nullptr), nullptr); }
    }
    // The last row's valid sidecar is still in place; a sidecar without its module is not enough.
    std::filesystem::remove(m->dir + "/shaders/p.frag.spv");
    std::string log;
    EXPECT_EQ(reg(m, "shaders/p.frag", &log), -1);
    EXPECT_TRUE(has(log, "missing/malformed")) << log;
}

TEST_F(ModShaderTest, RefusalsAndTheHotReloadKey)
{
    ShaderMod *m = make("key");
    std::string log;
    // Three names refused before any file matters: one that climbs out of the mod's folder, one of
    // 605 characters, and an empty one.
    EXPECT_EQ(reg(m, "../escape.frag"), -1);
    EXPECT_EQ(reg(m, std::string(600, 'a').append(".frag").c_str()), -1);
    EXPECT_EQ(reg(m, ""), -1);
    char key[65], again[65];
    mod_shaders_key(m->dir.c_str(), key);
    // No shader has been written yet, and "-" stands for that state in place of a digest. The
    // buffers hold 64 characters and the terminator.
    EXPECT_STREQ(key, "-");
    test_write_file(m->dir + "/shaders/a.frag", std::string(FRAG_MAIN) + GREY_FRAG);
    mod_shaders_key(m->dir.c_str(), key);
    EXPECT_EQ(strlen(key), 64u);
    test_write_file(m->dir + "/shaders/readme.txt", "not a shader\n");
    mod_shaders_key(m->dir.c_str(), again);
    // The key decides when shaders are reloaded, so a text file in the folder must leave it
    // unchanged.
    EXPECT_STREQ(key, again);
    test_write_file(m->dir + "/shaders/a.frag.spv.ihash", "x\n");
    mod_shaders_key(m->dir.c_str(), again);
    // A prebuilt module's sidecar does count, since it decides whether that module is accepted.
    EXPECT_STRNE(key, again);
}

// A FIFO named as a shader is refused at once: opened for reading it would wait for a writer,
// at the mod's entry (the shaders' key reads every sibling) and at the shader's registration.
TEST_F(ModShaderTest, AFifoIsRefusedWithoutWaiting)
{
    ShaderMod *m = make("fifo");
    test_write_file(m->dir + "/shaders/a.frag", std::string(FRAG_MAIN) + GREY_FRAG);
    // The name ends in .frag, so the key's scan of the folder meets the FIFO as it would a shader.
    ASSERT_EQ(mkfifo((m->dir + "/shaders/x.frag").c_str(), 0644), 0);
    char key[65];
    mod_shaders_key(m->dir.c_str(), key);
    // The key is still a full digest: an odd file in the folder does not make the computation give
    // up.
    EXPECT_EQ(strlen(key), 64u);
    std::string log;
    EXPECT_EQ(reg(m, "shaders/x.frag", &log), -1);
    EXPECT_NE(log.find("mod:fifo: fifo: shader shaders/x.frag: not a regular file — refused"), std::string::npos)
        << log;
    // Handle 0 is the first one given out, so the refused FIFO did not use up a handle.
    EXPECT_EQ(reg(m, "shaders/a.frag"), 0) << "the mod's other shader stays";
}

} // namespace
