// The moby face sets on the guest image (the static pair and the overflow, invalid lists,
// animated keyframes with their patches, inside and outside a sub-tick present) and the shading
// helpers (the lit colour's glow rule, environment u, the depth-cued colour at a table's end).
#include "core/host/base/env_switches.h"
#include "core/native/paths/moby/moby_faceset.h"
#include "core/native/subtick_view.h"
#include "core/runtime/memory.h"
#include "recomp/src/psx_cpu.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/guest_fixture_objects.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Indices sit nine bits apart, at bits 22, 13 and 4, above four flag bits, so a v1 or v2 of 512 or
// more would spill into its neighbour. face_word(5, 6, 7, 1) is 0x0140C071.
uint32_t face_word(uint32_t v0, uint32_t v1, uint32_t v2, uint32_t flags)
{
    return v0 << 22 | v1 << 13 | v2 << 4 | flags;
}
// c2 loses its low bit to the shift and semi is or-ed over what lands in bit 0, so c2 has to be a
// multiple of four to stay apart from it. 0x10, 0x20, 0x30 and 1 give 0x00202019.
uint32_t colour_word(uint32_t c0, uint32_t c1, uint32_t c2, uint32_t semi)
{
    return c0 << 17 | c1 << 8 | c2 >> 1 | semi;
}

// A list of one plain face: size word 8, the face, its colours.
void one_face_list(uint32_t at, uint32_t colour0 = 0x10)
{
    // The size counts the bytes of the two words after it, which puts the face at offset 4 and the
    // colours at offset 8, where the patch tests write.
    gf_words(at, {8, face_word(5, 6, 7, 1), colour_word(colour0, 0x20, 0x30, 1), 0});
}

// Works out which two-entry pair of the static cache a list falls in: the product wraps at 32
// bits, nine of its bits give 0 to 511, and the last shift drops the bit that tells the two
// entries apart. The overflow test needs this to agree with the cache's own hash.
uint32_t pair_of(uint32_t list)
{
    return ((((list >> 2) * 0x9E3779B1u) >> 14) & 0x1FFu) >> 1;
}

class MobyFaceSets : public ::testing::Test {
  protected:
    void SetUp() override
    {
        gf_reset();
        moby_native_face_set_reset();
        unsetenv("TINDREL_ENV_C2");
        unsetenv("TINDREL_ENV_AZSIGN");
        // The unsets take effect on the switches once they are read again, so this comes last.
        env_switches_reread();
    }
    void TearDown() override
    {
        moby_native_face_set_reset();
        // The environment belongs to the process, so the -1.5 of the environment test would
        // otherwise carry into later tests.
        unsetenv("TINDREL_ENV_C2");
        env_switches_reread();
    }
};

// Two lists fill the pair, 64 more fill the overflow and the last one must be refused.
TEST_F(MobyFaceSets, ThePairThenTheOverflow)
{
    // 67 lists of one pair.
    std::vector<uint32_t> lists;
    const uint32_t want = pair_of(0x80100000u);
    // The 0x20 step keeps the 16-byte lists apart. It gives 30,720 candidates, of which about 120
    // should share one of 256 pairs, enough for 67.
    for (uint32_t a = 0x80100000u; lists.size() < 67 && a < 0x801F0000u; a += 0x20)
        if (pair_of(a) == want) lists.push_back(a);
    ASSERT_EQ(lists.size(), 67u);
    for (uint32_t a : lists)
        one_face_list(a);

    const MobyFaceSet *a = moby_native_face_set_static(gf_cpu(), lists[0]);
    const MobyFaceSet *b = moby_native_face_set_static(gf_cpu(), lists[1]);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(a->face_count, 1);
    EXPECT_EQ(moby_native_face_set_static(gf_cpu(), lists[0]), a) << "both stay cached";
    EXPECT_EQ(moby_native_face_set_static(gf_cpu(), lists[1]), b);
    EXPECT_EQ(moby_native_face_set_stats().static_hits, 2u);

    // Both entries of the pair are in use in this frame, so lists 2 to 65 go to the overflow.
    for (int i = 2; i < 66; i++)
        ASSERT_NE(moby_native_face_set_static(gf_cpu(), lists[i]), nullptr) << i;
    EXPECT_EQ(moby_native_face_set_stats().overflow_used, 64u);
    EXPECT_EQ(moby_native_face_set_static(gf_cpu(), lists[66]), nullptr) << "the 65th overflow";
    EXPECT_EQ(moby_native_face_set_stats().overflow_exhausted, 1u);

    // A new frame: the pair's older entry is refilled.
    moby_native_face_set_frame();
    // Returned pointers name reusable entries: whichever of a and b equals c now describes
    // lists[66] and no longer its first list.
    const MobyFaceSet *c = moby_native_face_set_static(gf_cpu(), lists[66]);
    EXPECT_TRUE(c == a || c == b);
    EXPECT_EQ(c->list, lists[66]);

    // A changed list misses and is refilled.
    gf_write32(lists[66] + 8, colour_word(0x44, 0x20, 0x30, 1));
    const uint32_t misses = moby_native_face_set_stats().static_misses;
    moby_native_face_set_static(gf_cpu(), lists[66]);
    EXPECT_EQ(moby_native_face_set_stats().static_misses, misses + 1);
}

TEST_F(MobyFaceSets, InvalidSizeWords)
{
    // 0 leaves no room for a face and 65537 is one above 2^16; both give nullptr.
    for (uint32_t size : {0u, 65537u}) {
        gf_write32(0x80100000u, size);
        EXPECT_EQ(moby_native_face_set_static(gf_cpu(), 0x80100000u), nullptr) << size;
    }
}

const uint32_t LIST = 0x80100000u, HEADER = 0x80110000u, KEYFRAME = 0x80111000u;
// 64 bytes on, the same distance as the 16 words animated() stores in the keyframe, so the two
// change together.
const uint32_t PATCHES = KEYFRAME + 4 * 16;

// The header's near face list is the patch base (LIST); the keyframe's frame table (16 words
// on) holds the patch records.
void animated(const std::vector<uint32_t> &records)
{
    one_face_list(LIST);
    gf_write32(HEADER + 16 + 4, LIST);
    gf_words(KEYFRAME, {0, 16});
    gf_words(PATCHES, records);
}

std::vector<uint8_t> ram(uint32_t from, uint32_t n)
{
    const uint8_t *p = static_cast<const uint8_t *>(psx_guest_ptr(from));
    return std::vector<uint8_t>(p, p + n);
}

// A patch record is a word count in the top byte over a byte offset into the list, followed by
// that many words; a zero word ends the records.
TEST_F(MobyFaceSets, AnimatedKeyframesArePatchedAndRestored)
{
    // One record: one word at offset 8 (the colour word).
    animated({1u << 24 | 8, colour_word(0x44, 0x20, 0x30, 1), 0});
    const std::vector<uint8_t> before = ram(LIST, 0x200);
    const MobyFaceSet *s = moby_native_face_set_static(gf_cpu(), LIST);
    ASSERT_NE(s, nullptr);
    // Copied now, because a later lookup may refill the entry s points to.
    const uint16_t plain_colour = s->faces[0].colour[0];
    const MobyFaceSet *p = moby_native_face_set(gf_cpu(), 0, LIST, HEADER, KEYFRAME, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_NE(p, s);
    EXPECT_NE(p->faces[0].colour[0], plain_colour) << "walked with the patch";
    EXPECT_EQ(ram(LIST, 0x200), before) << "restored";
    EXPECT_EQ(moby_native_face_set(gf_cpu(), 0, LIST, HEADER, KEYFRAME, 1), p) << "a hit";
    EXPECT_EQ(moby_native_face_set(gf_cpu(), 0, LIST, HEADER, KEYFRAME, 0), s) << "detail 0";

    // 385 words (three records of 127, one of 4): the static set, memory untouched.
    std::vector<uint32_t> big;
    for (uint32_t r = 0; r < 4; r++) {
        // 3 x 127 + 4 = 385 words. The records all start at offset 4 and so overlap; the longest
        // ends at byte 512, inside the 0x1000 bytes compared below.
        const uint32_t k = r < 3 ? 127 : 4;
        big.push_back(k << 24 | 4);
        for (uint32_t j = 0; j < k; j++)
            big.push_back(0xAAAA0000u | j);
    }
    big.push_back(0);
    // Drops the patched set cached above for this same list and keyframe, which could otherwise
    // answer the lookup.
    moby_native_face_set_reset();
    animated(big);
    const std::vector<uint8_t> before_big = ram(LIST, 0x1000);
    const MobyFaceSet *fallback = moby_native_face_set(gf_cpu(), 0, LIST, HEADER, KEYFRAME + 0, 1);
    EXPECT_EQ(fallback, moby_native_face_set_static(gf_cpu(), LIST));
    EXPECT_EQ(ram(LIST, 0x1000), before_big);
}

TEST_F(MobyFaceSets, InASubTickPresentPatchesLandInTheStaging)
{
    animated({1u << 24 | 8, colour_word(0x44, 0x20, 0x30, 1), 0});
    const std::vector<uint8_t> before = ram(LIST, 0x40);
    const uint32_t plain_colour = moby_native_face_set_static(gf_cpu(), LIST)->faces[0].colour[0];
    const uint32_t writes = subtick_view_staged_writes();
    subtick_view_begin(gf_cpu());
    const MobyFaceSet *p = moby_native_face_set(gf_cpu(), 0, LIST, HEADER, KEYFRAME, 1);
    EXPECT_EQ(ram(LIST, 0x40), before) << "gameplay RAM untouched";
    EXPECT_GT(subtick_view_staged_writes(), writes);
    subtick_view_end(gf_cpu());
    // ASSERT returns from the test on failure, so it waits until the sub-tick view is closed.
    ASSERT_NE(p, nullptr);
    EXPECT_NE(p->faces[0].colour[0], plain_colour);
    EXPECT_EQ(ram(LIST, 0x40), before);
}

TEST_F(MobyFaceSets, TheLitColourGlowRule)
{
    const int32_t light[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
    const int32_t row[3] = {100, 50, 25};
    moby_native_set_light_colour(row);
    const struct {
        uint32_t colour;
        int32_t nx;
    } cases[] = {{0x04404040u, 2000}, {0x0C404040u, -4096}, {0x02A0A0A0u, 0}, {0x00FFFFFFu, 10}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.colour);
        const uint32_t plain = moby_native_lit_colour(light, c.nx, 100, 50, c.colour, 0);
        const uint32_t base = c.colour & 0xFFFFFFu;
        // The packed colours are compared as one signed number, so the highest byte decides:
        // 0x00304050 loses to a base of 0x00404040 although its low byte is brighter.
        const uint32_t want = (int32_t)plain < (int32_t)base ? base : plain;
        EXPECT_EQ(moby_native_lit_colour(light, c.nx, 100, 50, c.colour, 1), want)
            << "top nibble 0: the plain result or the brighter base";
    }
    // No light: every channel keeps its base ((b 16 x 255) >> 8 >> 4).
    const int32_t none[3] = {0, 0, 0};
    moby_native_set_light_colour(none);
    // 0x80 gives 2048 x 255 >> 8 = 2040, then >> 4 = 127 (0x7F); 0x40 and 0x20 end at 63 and 31 in
    // the same way.
    EXPECT_EQ(moby_native_lit_colour(light, 0, 0, 0, 0x00804020u, 0), 0x007F3F1Fu);
}

TEST_F(MobyFaceSets, EnvironmentUWrapsBeforeRounding)
{
    const MobyGameOps &o = moby_game_ops();
    // Nine 16-bit elements packed two to a word, low half first, so 0x1000 (1.0) falls on elements
    // 0, 4 and 8.
    gf_words(o.spec_env + 0x18, {0x1000, 0, 0x1000, 0, 0x1000}); // identity
    gf_write32(o.heading, 0);
    moby_native_env_setup(gf_cpu());
    setenv("TINDREL_ENV_C2", "-1.5", 1);
    env_switches_reread();
    int32_t u = -1, v = -1;
    moby_native_env_uv(0, 1, 0, 0, &u, &v); // h = 0, e = 0
    // Rounding -1.5 away from zero before the wrap would give -2 and then 126.
    EXPECT_EQ(u, 127) << "-1.5 + 128 = 126.5, rounded";
    EXPECT_EQ(v, 64);
    EXPECT_EQ(moby_native_shading().light_length, 1.0f) << "a zero light vector";
}

TEST_F(MobyFaceSets, ACueColourPastTheTablesViewReadsGuestMemory)
{
    // A table whose host view ends at the end of guest RAM: offset 0x7FC lies past it.
    const uint32_t table = 0x801FFC00u;
    const uint8_t *view = static_cast<const uint8_t *>(psx_guest_ptr(table));
    gf_write32(table + 0x10, 0x00332211u);
    EXPECT_EQ(moby_native_cue_colour(gf_cpu(), view, 0x400, table, nullptr, 0, 0, nullptr, 0, 0x10),
              0x332211u);
    // 0x801FFC00 + 0x7FC is 0x802003FC, beyond the 0x400-byte view, so the expected value is
    // fetched through the CPU's own read.
    const uint32_t guest = gf_cpu()->read32(gf_cpu(), table + 0x7FC) & 0xFFFFFFu;
    EXPECT_EQ(moby_native_cue_colour(gf_cpu(), view, 0x400, table, nullptr, 0, 0, nullptr, 0, 0x7FC),
              guest);
    // Cued halfway toward a far colour given as R, G, B x 16.
    const int32_t far[3] = {0xFF0, 0, 0};
    const uint32_t cued = moby_native_cue_colour_guest(gf_cpu(), table, 0, far, 2048, 0x10);
    // Red runs from 0x11 toward 0xFF0 / 16 = 0xFF, so 2048 of 4096 should land near 0x88. The
    // expected value comes from the shared helper; the next check confirms the direction without
    // it.
    EXPECT_EQ(cued & 0xFFu, (uint32_t)path_depth_cue(0x11, 0xFF0, 2048));
    EXPECT_GT(cued & 0xFFu, 0x11u);
}

} // namespace
