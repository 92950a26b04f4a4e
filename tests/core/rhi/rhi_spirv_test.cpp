// Override modules against the embedded ones: every embedded module stands in for itself;
// truncated, random and bit-flipped words fail the validator; a module of another stage or
// with other inputs, outputs, descriptors or push constants is refused with its reason.
#include "core/rhi/rhi_spirv.h"
#include "core/rhi/rhi_vulkan_internal.h"
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

// Copies the words out of the shader table; the row's size is in bytes, so it is divided by 4 to
// get the end pointer. A row with null words counts as not found. A miss records a non-fatal
// failure and returns an empty vector, so the calling test keeps running with no words.
std::vector<uint32_t> module(const char *name)
{
    for (const rhi_shader_row &r : rhi_shader_table)
        if (!strcmp(r.name, name) && r.words) return {r.words, r.words + r.size_bytes / 4};
    ADD_FAILURE() << "no embedded " << name;
    return {};
}

// The reason an override of words for the embedded module name is refused ("" when accepted).
std::string refusal(const std::vector<uint32_t> &words, const char *name)
{
    const std::vector<uint32_t> builtin = module(name);
    char why[256] = "";
    const int rc = rhi_spirv_check_override(words.data(), words.size(), builtin.data(),
                                            builtin.size(), why, sizeof why);
    // The return code and the text must agree: an accepted override leaves the reason empty, a
    // refused one has to fill it.
    EXPECT_EQ(rc == 0, why[0] == 0) << why;
    return rc == 0 ? "" : why;
}

// rfind with position 0 can match only at the very start, so the rest of the text is not searched.
bool starts(const std::string &text, const std::string &prefix) { return text.rfind(prefix, 0) == 0; }

TEST(RhiSpirv, EveryEmbeddedModuleStandsInForItself)
{
    int checked = 0;
    for (const rhi_shader_row &r : rhi_shader_table) {
        // Rows without words are skipped because module() would report them as failures.
        if (!r.words) continue;
        SCOPED_TRACE(r.name);
        EXPECT_EQ(refusal(module(r.name), r.name), "");
        checked++;
    }
    // Keeps the test from passing on a table with few or no embedded words, where the loop would
    // check next to nothing.
    EXPECT_GT(checked, 20);
}

TEST(RhiSpirv, InterfaceOfAnEmbeddedModule)
{
    // shaders/quad.frag: vColor at 0, vUV at 1, vQ at 3 in; outColor at 0; no descriptors.
    const std::vector<uint32_t> w = module("quad.frag.spv");
    RhiSpirvInterface in;
    char why[128] = "";
    ASSERT_EQ(rhi_spirv_interface(w.data(), w.size(), &in, why, sizeof why), 0) << why;
    EXPECT_EQ(in.has_main, 1);
    // Execution model 4 is Fragment in SPIR-V; Vertex is 0.
    EXPECT_EQ(in.model, 4u);
    // One bit per location: 0xB is binary 1011, so locations 0, 1 and 3.
    EXPECT_EQ(in.inputs, 0xBull);
    EXPECT_EQ(in.outputs, 0x1ull);
    EXPECT_EQ(in.descriptor_count, 0u);
    EXPECT_EQ(in.push_constants, 0);
    // shaders/blit.frag samples u_tex at set 0, binding 0.
    const std::vector<uint32_t> b = module("blit.frag.spv");
    // The same struct is filled a second time, so nothing of the first module may remain in it.
    ASSERT_EQ(rhi_spirv_interface(b.data(), b.size(), &in, why, sizeof why), 0) << why;
    ASSERT_EQ(in.descriptor_count, 1u);
    EXPECT_EQ(in.descriptors[0].set, 0u);
    EXPECT_EQ(in.descriptors[0].binding, 0u);
    EXPECT_EQ(in.descriptors[0].storage, 0u);
}

TEST(RhiSpirv, BrokenWordsFailTheValidator)
{
    const std::vector<uint32_t> quad = module("quad.frag.spv");
    // A fixed seed gives the same random words on every run, so a failure can be repeated.
    std::mt19937 rng(47);
    std::vector<uint32_t> random(quad.size());
    for (uint32_t &w : random) w = rng();
    std::vector<uint32_t> random_with_header = random;
    // A SPIR-V header is five words, the magic number first. With a good one in front, the refusal
    // has to come from the instructions after it.
    std::copy(quad.begin(), quad.begin() + 5, random_with_header.begin());
    std::vector<uint32_t> huge_bound = quad;
    // Word 3 of the header is the id bound; the rest of the module stays as embedded.
    huge_bound[3] = 0xFFFFFFFFu;
    const struct {
        const char *what;
        std::vector<uint32_t> words;
    } cases[] = {
        {"the header alone", {quad.begin(), quad.begin() + 5}},
        {"half the module", {quad.begin(), quad.begin() + quad.size() / 2}},
        {"all but the last word", {quad.begin(), quad.end() - 1}},
        {"random words", random},
        {"random words after a good header", random_with_header},
        {"an id bound of 2^32 - 1", huge_bound},
        {"no words", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string why = refusal(c.words, "quad.frag.spv");
        // Either form will do for each case, as an empty input may be turned away before the
        // validator sees it. An accepted module gives "" and fails here.
        EXPECT_TRUE(starts(why, "not valid SPIR-V: ") || why == "empty") << why;
    }
}

TEST(RhiSpirv, AnotherInterfaceIsRefused)
{
    const struct {
        const char *what, *module, *stands_in_for, *reason;
    } cases[] = {
        {"a vertex module for a fragment one", "quad.vert.spv", "quad.frag.spv",
         "no entry point \"main\" of the built-in's execution model 4"},
        {"a fragment module for a vertex one", "quad.frag.spv", "quad.vert.spv",
         "no entry point \"main\" of the built-in's execution model 0"},
        {"a texture where the built-in has none", "blit.frag.spv", "quad.frag.spv",
         "uses descriptor set 0 binding 0 (storage class 0), which the built-in does not"},
        {"push constants where the built-in has none", "psx_sample.frag.spv", "blit.frag.spv",
         "uses push constants and the built-in has none"},
        {"leaving the push constants unread is fine", "blit.frag.spv", "psx_sample.frag.spv", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The first module plays the override, the second the built-in. The blit and psx_sample
        // pair runs both ways round: an override may use less than the built-in offers, but not
        // more.
        EXPECT_EQ(refusal(module(c.module), c.stands_in_for), c.reason);
    }
}

TEST(RhiSpirv, WithoutABuiltInOnlyTheValidatorDecides)
{
    const std::vector<uint32_t> quad = module("quad.vert.spv");
    char why[128] = "";
    // With a null built-in of length 0 there is no interface to compare with, so a valid module is
    // accepted as it is.
    EXPECT_EQ(rhi_spirv_check_override(quad.data(), quad.size(), nullptr, 0, why, sizeof why), 0)
        << why;
    EXPECT_EQ(rhi_spirv_check_override(quad.data(), quad.size() / 2, nullptr, 0, why, sizeof why), -1);
    EXPECT_TRUE(starts(why, "not valid SPIR-V: ")) << why;
}

} // namespace
