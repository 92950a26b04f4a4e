// The moby and hero readers on the kit's guest image: the vertex stream through its window and
// through the callbacks (one stream ending at RAM's last byte), both face walks with their record
// kinds, limits and end kinds, the draw record, the frame table and frame step, the hero part
// matrices (normal and scratch), part offsets, the hero delta reader, the model lookup and the
// game-state predicates.
#include "core/host/base/env_switches.h"
#include "core/native/canon_curves.h"
#include "core/native/canon_curves_internal.h"
#include "core/native/canon_path_ops.h"
#include "core/native/game_objects.h"
#include "core/native/game_profile.h"
#include "core/native/paths/game_models.h"
#include "core/runtime/memory.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/guest_fixture_objects.h"
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

// Feeds hand-packed guest data to the moby and hero readers and checks each decoded field, cursor
// and end condition. The tests write words and halfwords into a freshly reset guest image, call
// one reader directly and compare its output, so the packed constants serve as a worked
// description of the formats. Vertex and face readers take streams, the matrix and offset readers
// combine guest records with a camera or a parent matrix, and the last test checks that the
// operation tables point at these readers. Hooks, stored positions and the scratch switch are
// global, so the fixture clears them round each test.
const uint32_t HERO = 0x80078A58u;
const uint32_t PART_TABLE = 0x800715F4u;

void words(uint32_t addr, const std::vector<uint32_t> &w) { gf_words(addr, w); }
void halves(uint32_t addr, const std::vector<uint16_t> &h) { gf_halves(addr, h); }

class GameModels : public ::testing::Test {
protected:
    CPUState *cpu = nullptr;
    void SetUp() override
    {
        cpu = gf_reset();
        // An empty table removes hooks left by other tests; an anchor hook still installed would
        // replace the angles that the part readers take from guest memory.
        canon_path_ops() = CanonPathOps{};
        canon_positions_clear();
        unsetenv("TINDREL_KELTO_SCRATCH_MAT");
        env_switches_reread();
    }
    void TearDown() override
    {
        // The matrix test turns interpolation on and the rotation test installs a hook; both would
        // otherwise reach whichever test runs next.
        canon_set_interp_on(0);
        canon_path_ops() = CanonPathOps{};
        unsetenv("TINDREL_KELTO_SCRATCH_MAT");
        env_switches_reread();
    }
};

// Two full words, two delta codes (shift 2): a full vertex, two deltas, the second full word.
TEST_F(GameModels, VertexStreamThroughWindowAndCallbacks)
{
    struct V {
        int32_t c0, c1, c2;
        uint32_t more;
    };
    // A code holds three signed 5-bit fields, X in bits 11-15, Y in 6-10 and Z in 1-5, each scaled
    // by 4 here; X is added to c2, Y taken from c0 and Z from c1. 0x17C7 gives X 2, Y -1, Z 3, so
    // (-5, -14, 3) becomes (-1, -26, 11). Bit 0 is the more flag: 1 in 0x17C7, 0 in 0x83E0, after
    // which the next full word is read.
    const V expect[4] = {{-5, -14, 3, 1}, {-1, -26, 11, 1}, {-61, 38, -53, 0}, {0, 0, 0, 0}};
    // Two words and two halfwords take 12 bytes, so the stream at 0x801FFFF4 ends exactly at
    // 0x80200000, the end of the 2 MB of RAM, and must still get a window.
    for (uint32_t stream : {0x80100000u, 0x801FFFF4u}) // the second ends at RAM's last byte
        for (bool window : {true, false}) {
            const uint32_t model = 0x80110000u;
            gf_model(model, stream, {0x007FDFF9u, 0}, {0x17C7, 0x83E0});
            ModelStreamReader r;
            kelto_open_model_stream(cpu, &r, 0, model, 2);
            EXPECT_EQ(r.window != nullptr, true);
            EXPECT_EQ(r.half_cursor, stream + 8);
            // Dropping the window sends the same reads through the CPU callbacks, which have to
            // give identical vertices and cursors.
            if (!window) r.window = nullptr;
            for (uint32_t k = 0; k < 3; k++) {
                EXPECT_EQ(kelto_anim_next_delta(cpu, &r, 0), expect[k].more) << k;
                EXPECT_EQ(r.c0, expect[k].c0) << std::hex << stream << " " << window << " " << k;
                EXPECT_EQ(r.c1, expect[k].c1) << k;
                EXPECT_EQ(r.c2, expect[k].c2) << k;
            }
            EXPECT_EQ(r.half_cursor, stream + 12);
            EXPECT_EQ(kelto_anim_next_delta(cpu, &r, 0), 0u);
            EXPECT_EQ(r.c0, 0);
            // force_full reads the next full word even in the middle of the codes.
            r.word_cursor = stream;
            // With more set, an ordinary call would read a code at the half cursor, which already
            // stands behind the last one. Getting 3 in c2 proves that the first full word was read
            // instead.
            r.more = 1;
            EXPECT_EQ(kelto_anim_next_delta(cpu, &r, 1), 1u);
            EXPECT_EQ(r.c2, 3);
        }
}

// Each vertex index has 9 bits: v0 from bit 22, v1 from bit 13, v2 from bit 4. That leaves bits
// 0-3 for the flags and bit 31 free for the quad mark, which the callers OR in themselves.
uint32_t face_word(uint32_t v0, uint32_t v1, uint32_t v2, uint32_t flags)
{
    return v0 << 22 | v1 << 13 | v2 << 4 | flags;
}
// The third colour is halved and shares its lowest place with the semi bit, so c2 must be a
// multiple of 4: 0x30 becomes 0x18 and 0x19 with semi, while a c2 with bit 1 set would read back
// as semi-transparent.
uint32_t colour_word(uint32_t c0, uint32_t c1, uint32_t c2, uint32_t semi)
{
    return c0 << 17 | c1 << 8 | c2 >> 1 | semi;
}
// A texture page word of x 320, y 256, blend 2, 8 bits; a CLUT word of x 48, y 100.
const uint32_t TPAGE = 0xD5, CLUT = 3 | 100 << 6;

// One stream holds one record of each sort, and the lengths are then varied to stop the walk at
// different places. The special record counts as skipped; the one with bit 3 counts as a record
// but is neither emitted nor skipped.
TEST_F(GameModels, MobyFaceWalk)
{
    const uint32_t s = 0x80120000u;
    words(s + 4, {
                     face_word(5, 6, 7, 1), colour_word(0x10, 0x20, 0x30, 1),        // 8: plain
                     face_word(1, 2, 3, 2), colour_word(4, 8, 12, 0), CLUT << 16 | 0x0201,
                     TPAGE << 16 | 0x0403, 0x08070605,                                 // 20: textured
                     0x80000004u, 0, 0, 0, 0,                                          // 20: special
                     face_word(9, 9, 9, 8), 0,                                         // 8: bit 3
                     0x80000000u | face_word(10, 11, 12, 0), colour_word(0, 4, 8, 0),
                     (13u << 2) | (0x40u << 9),                                        // 12: quad
                 });
    ModelFaceItem items[8];
    FaceWalkResult r;
    // The length counts from s, one word before the first record, and the records take 68 bytes,
    // so 72 ends exactly and gives kind 0. With 68 or 0 the walk stands one word past the end,
    // kind 1. With 40 the third record ends at 52, 12 bytes past, kind 2. A max of 2 limits the
    // items stored but not the records counted.
    struct Case {
        uint32_t length, records, kind;
        int32_t max, items;
    } cases[] = {{72, 5, 0, 8, 3}, {68, 5, 1, 8, 3}, {72, 5, 0, 2, 2}, {0, 0, 1, 8, 0}, {4, 0, 0, 8, 0},
                 {40, 3, 2, 8, 2}};
    for (const Case &c : cases) {
        EXPECT_EQ(kelto_walk_face_stream(cpu, s, c.length, items, c.max, &r), c.items) << c.length;
        EXPECT_EQ(r.records, c.records) << c.length;
        EXPECT_EQ(r.end_kind, c.kind) << c.length;
        // The special record is the third one, so the count is 1 as soon as three records have
        // been walked and does not rise with the bit 3 record after it.
        EXPECT_EQ(r.skipped, c.records >= 3 ? 1u : 0u) << c.length;
    }
    kelto_walk_face_stream(cpu, s, 72, items, 8, &r);
    const ModelFaceItem &a = items[0], &b = items[1], &q = items[2];
    EXPECT_EQ(a.vertex[0], 5);
    EXPECT_EQ(a.vertex[2], 7);
    EXPECT_EQ(a.colour[0], 0x10);
    EXPECT_EQ(a.colour[1], 0x20);
    EXPECT_EQ(a.colour[2], 0x30);
    EXPECT_EQ(a.two_sided, 1);
    EXPECT_EQ(a.semi, 1);
    EXPECT_EQ(a.textured, 0);
    EXPECT_EQ(a.blend, 0);
    EXPECT_EQ(a.depth, 16);
    EXPECT_EQ(b.textured, 1);
    EXPECT_EQ(b.tpage_x, 320);
    EXPECT_EQ(b.tpage_y, 256);
    EXPECT_EQ(b.clut_x, 48);
    EXPECT_EQ(b.clut_y, 100);
    EXPECT_EQ(b.depth, 8);
    EXPECT_EQ(b.blend, 2);
    // The packed bytes alternate u and v, low byte first: 0x0201, 0x0403 and 0x08070605 give u 1,
    // 3, 5, 7 and v 2, 4, 6, 8.
    const uint8_t uv[8] = {1, 3, 5, 7, 2, 4, 6, 8};
    EXPECT_EQ(memcmp(b.u, uv, 4), 0);
    EXPECT_EQ(memcmp(b.v, uv + 4, 4), 0);
    EXPECT_EQ(q.quad, 1);
    // A quad's fourth corner sits in an extra word, vertex from bit 2 and colour from bit 9: 13 <<
    // 2 and 0x40 << 9 come back as 13 and 0x40.
    EXPECT_EQ(q.vertex[3], 13);
    EXPECT_EQ(q.colour[3], 0x40);
}

// One record more than the limit is offered, so the stop comes from the count and not from the
// length. The moby walk reports kind 2 for it, the same as for a bad end.
TEST_F(GameModels, FaceWalksStopAt8192Records)
{
    const uint32_t s = 0x80100000u;
    for (uint32_t i = 0; i < 8193; i++) words(s + 4 + 8 * i, {face_word(1, 2, 3, 8), 0}); // never emitted
    FaceWalkResult r;
    EXPECT_EQ(kelto_walk_face_stream(cpu, s, 8193 * 8, nullptr, 0, &r), 0);
    EXPECT_EQ(r.records, 8192u);
    EXPECT_EQ(r.end_kind, 2u);
    std::vector<ModelFaceItem> items(8192);
    // The hero walk takes 20 bytes per triangle from the same memory. It has no rule for bit 3, so
    // every record is emitted and the item count equals the record count.
    EXPECT_EQ(kelto_player_walk_faces(cpu, s, 8193 * 20, items.data(), 8192, &r), 8192);
    EXPECT_EQ(r.records, 8192u);
}

// Hero faces are textured without a flag: the triangle takes 20 bytes and the quad 24, with the
// fourth-corner word placed before the texture words. Unlike the moby walk, the length here
// excludes the leading word, so 44 is an exact end.
TEST_F(GameModels, HeroFaceWalk)
{
    const uint32_t s = 0x80120000u;
    words(s + 4, {
                     face_word(1, 2, 3, 1), colour_word(4, 8, 12, 1), CLUT << 16 | 0x0201, TPAGE << 16 | 0x0403,
                     0x08070605,                                                             // triangle
                     0x80000000u | face_word(4, 5, 6, 0), colour_word(0, 0, 0, 0), (7u << 2) | (0x24u << 9),
                     CLUT << 16, TPAGE << 16, 0,                                             // quad
                 });
    ModelFaceItem items[4];
    FaceWalkResult r;
    EXPECT_EQ(kelto_player_walk_faces(cpu, s, 44, items, 4, &r), 2);
    EXPECT_EQ(r.records, 2u);
    EXPECT_EQ(r.end_kind, 0u);
    EXPECT_EQ(items[0].textured, 1);
    EXPECT_EQ(items[0].two_sided, 1);
    EXPECT_EQ(items[0].semi, 1);
    // A triangle marks its missing fourth vertex with 0xFFFF and repeats its third colour, 12, in
    // the fourth place.
    EXPECT_EQ(items[0].vertex[3], 0xFFFF);
    EXPECT_EQ(items[0].colour[3], 12);
    EXPECT_EQ(items[0].u[1], 3);
    EXPECT_EQ(items[0].clut_y, 100);
    EXPECT_EQ(items[1].quad, 1);
    EXPECT_EQ(items[1].vertex[3], 7);
    EXPECT_EQ(items[1].colour[3], 0x24);
    EXPECT_EQ(items[1].tpage_x, 320);
    EXPECT_EQ(kelto_player_walk_faces(cpu, s, 0, items, 4, &r), 0);
    EXPECT_EQ(r.records, 0u);
    EXPECT_EQ(r.end_kind, 0u);
    // With 40 the quad overruns the end by one word. The hero walk gives kind 2 for this, where
    // the moby walk has kind 1.
    EXPECT_EQ(kelto_player_walk_faces(cpu, s, 40, items, 4, &r), 2);
    EXPECT_EQ(r.end_kind, 2u);
}

TEST_F(GameModels, DrawRecordAndSmallReaders)
{
    const uint32_t rec = 0x80130000u;
    MobyDrawInfo info;
    // The fill pattern makes any write visible: a record of zeros must return 0 and leave the
    // caller's struct as it was.
    memset(&info, 0x55, sizeof info);
    const MobyDrawInfo untouched = info;
    EXPECT_EQ(kelto_read_moby_record(cpu, rec, &info), 0);
    EXPECT_EQ(memcmp(&info, &untouched, sizeof info), 0);
    // The matrix's fifth word shares offset 44 with the word whose top half is word 19.
    words(rec, {7, 0x80140000u, 11, 12, 100, 200, 300, 0x00020001u, 0x00040003u, 0x00060005u, 0x00080007u,
                0xFFFE0009u, 48, 0x80150000u});
    EXPECT_EQ(kelto_read_moby_record(cpu, rec, &info), 1);
    // The output order differs from the guest's. The pointer at offset 4 fills the first two
    // words, the leading 7 becomes word 4, and the words at offsets 52 and 48 become words 5 and
    // 6. The halfwords are sign-extended, so 0xFFFE ends up as -2.
    const int32_t want[20] = {(int32_t)0x80140000u, (int32_t)0x80140000u, 11, 12, 7, (int32_t)0x80150000u, 48,
                              100, 200, 300, 1, 2, 3, 4, 5, 6, 7, 8, 9, -2};
    EXPECT_EQ(memcmp(info.words, want, sizeof want), 0);

    // The low half of the second word decides: 3 gives a table at offset 12, while 0 gives no
    // table even with the high half set.
    words(0x80160000u, {0, 0x00000003u});
    EXPECT_EQ(kelto_anim_frame_table(cpu, 0, 0, 0x80160000u), 0x8016000Cu);
    gf_write32(0x80160004u, 0xFFFF0000u);
    EXPECT_EQ(kelto_anim_frame_table(cpu, 0, 0, 0x80160000u), 0u);

    halves(0x80160010u, {0xFFFF, 0x7FFF});
    EXPECT_EQ(kelto_read16(cpu, 0x80160010u), -1);
    EXPECT_EQ(kelto_read16(cpu, 0x80160012u), 32767);
    gf_write32(0x80160020u, 0x80000000u);
    EXPECT_EQ(kelto_model_is_plain(cpu, 0x80160020u), 0);
    EXPECT_EQ(kelto_model_is_plain(cpu, 0x80160024u), 1);

    // The step is a quarter of the rise since the previous value, rounded down: (120 - 100) / 4 =
    // 5 and 1023 / 4 = 255. A fall from 100 to 50 gives 0 and no negative step, yet the stored
    // value still moves to 50.
    struct Step {
        int32_t previous;
        uint32_t n, result;
    } steps[] = {{100, 120, 5}, {100, 50, 0}, {0, 3, 0}, {0, 1023, 255}};
    for (const Step &s : steps) {
        // The frame number starts at bit 14. The 14 bits below it are all set to show that they do
        // not leak into the result.
        int32_t prev = s.previous;
        EXPECT_EQ(kelto_player_frame_step(s.n << 14 | 0x3FFFu, &prev), s.result) << s.n;
        EXPECT_EQ(prev, (int32_t)s.n);
    }
}

TEST_F(GameModels, Predicates)
{
    const uint32_t obj = 0x80170000u;
    words(0x800770B8u, {obj, 0, 0}); // the third focus word
    EXPECT_EQ(kelto_is_focus_object(cpu, obj), 1);
    EXPECT_EQ(kelto_is_focus_object(cpu, obj + 88), 0);
    // Scenes 1 and 6 pass in state 8 while 0 and 7 fail, which pins both edges of the range. State
    // 13 fails the actor test even with scene 3, which lies inside it.
    struct Scene {
        uint32_t state, scene;
        int32_t actor, is13;
    } scenes[] = {{8, 1, 1, 0}, {8, 6, 1, 0}, {8, 7, 0, 0}, {8, 0, 0, 0}, {13, 3, 0, 1}};
    for (const Scene &c : scenes) {
        gf_write32(0x800757D8u, c.state);
        gf_write32(0x80077058u, c.scene);
        EXPECT_EQ(kelto_actor_scene(cpu), c.actor) << c.state << " " << c.scene;
        EXPECT_EQ(kelto_game_state_is_13(cpu), c.is13);
    }
    // The exemption follows the object's first word to a class record and reads the 6 at its
    // offset 4. Only the last argument differs between the two calls, 126 and 125, so it alone
    // turns the answer.
    gf_write32(0x8007596Cu, 54);
    gf_write32(obj, 0x80180000u);
    gf_write32(0x80180004u, 6);
    EXPECT_EQ(kelto_moby_exempt(cpu, obj, 126), 1);
    EXPECT_EQ(kelto_moby_exempt(cpu, obj, 125), 0);
    gf_write32(obj, 0x80200000u); // past RAM
    EXPECT_EQ(kelto_moby_exempt(cpu, obj, 126), 0);
}

// The model byte picks a pointer in the hero's class record, in a table from offset 56: byte 2
// gives 56 + 2 * 4, hence the + 8. The model's words at 20 and 24 are then the two results.
TEST_F(GameModels, ModelLookupAndColourFilter)
{
    const GameProfile &p = game_profile();
    const uint32_t model = 0x80190000u, hero_class = 0x80188000u;
    psx_write8(nullptr, HERO + p.hero_model_byte, 2);
    gf_write32(p.class_table, hero_class); // entry 0 names the hero's class record
    gf_write32(hero_class + 56 + 8, model);
    words(model + 20, {0x801A0000u, 0x801B0000u});
    uint32_t out[2] = {};
    ASSERT_EQ(kelto_player_model_lookup(cpu, 0, out, 0), 1);
    EXPECT_EQ(out[0], 0x801A0000u);
    EXPECT_EQ(out[1], 0x801B0000u);
    // A filter value in the top byte replaces the second result by a fixed table address; the
    // first comes from the model as before.
    gf_write32(HERO + p.hero_colour_filter, 0x01000000u);
    ASSERT_EQ(kelto_player_model_lookup(cpu, 0, out, 0), 1);
    EXPECT_EQ(out[1], 0x800719F4u);
    // Without the 0x80 segment byte the model pointer is refused and the lookup returns 0.
    gf_write32(hero_class + 56 + 8, 0x00190000u);
    EXPECT_EQ(kelto_player_model_lookup(cpu, 0, out, 0), 0);
}

TEST_F(GameModels, HeroPartMatrices)
{
    gf_sine_table();
    NativeCamera cam = {};
    const int32_t I[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
    memcpy(cam.matrix, I, sizeof I);
    words(HERO, {100, 200, 300, 0, 0, 0});
    HeroPartMatrix m;
    ASSERT_EQ(kelto_hero_part_matrices(cpu, &cam, 0, nullptr, &m), 1);
    EXPECT_EQ(m.valid, 1u);
    // Guest axes turn into view axes: the rows take -Y, -Z and X, so a hero at (100, 200, 300)
    // with the camera at the origin lands at (-200, -300, 100).
    EXPECT_DOUBLE_EQ(m.translation[0], -200.0);
    EXPECT_DOUBLE_EQ(m.translation[1], -300.0);
    EXPECT_DOUBLE_EQ(m.translation[2], 100.0);
    EXPECT_EQ(memcmp(m.matrix, I, sizeof I), 0);
    // The present's interpolated hero position replaces the guest words.
    const int32_t at[3] = {1000, 2000, 3000};
    canon_set_interp_on(1);
    // The same point is passed for both ends, so the result does not depend on the weight.
    canon_store_lerp_position(HERO, at, at, 0.0);
    ASSERT_EQ(kelto_hero_part_matrices(cpu, &cam, 0, nullptr, &m), 1);
    EXPECT_DOUBLE_EQ(m.translation[0], -2000.0);
    EXPECT_DOUBLE_EQ(m.translation[2], 1000.0);
    // Hero part 3 has no angle word; part 1 without a parent or with an angle word of 0.
    EXPECT_EQ(kelto_hero_part_matrices(cpu, &cam, 3, I, &m), 0);
    EXPECT_EQ(kelto_hero_part_matrices(cpu, &cam, 1, nullptr, &m), 0);
    const int32_t parent[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // An angle word of 0 means no turn, so the parent's matrix must come through unchanged, even
    // one that is no rotation at all.
    ASSERT_EQ(kelto_hero_part_matrices(cpu, &cam, 1, parent, &m), 1);
    EXPECT_EQ(memcmp(m.matrix, parent, sizeof parent), 0);

    // Scratch mode: the part's own matrix and translation from the part table.
    setenv("TINDREL_KELTO_SCRATCH_MAT", "1", 1);
    env_switches_reread();
    // Part records are 68 bytes apart, so this is part 1. The top bit of the first word marks an
    // own matrix; the translation after it is copied as it stands, without the axis change used
    // for part 0.
    const uint32_t rec = PART_TABLE + 68;
    words(rec, {0x80000000u, 7, (uint32_t)-8, 9, 0x00020001u, 0x00040003u, 0x00060005u, 0x00080007u, 9});
    ASSERT_EQ(kelto_hero_part_matrices(cpu, &cam, 1, parent, &m), 1);
    const int32_t own[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(memcmp(m.matrix, own, sizeof own), 0);
    EXPECT_DOUBLE_EQ(m.translation[1], -8.0);
    gf_write32(rec, 1); // present, without the flag: the parent's matrix
    const int32_t other[9] = {9, 9, 9, 9, 9, 9, 9, 9, 9};
    ASSERT_EQ(kelto_hero_part_matrices(cpu, &cam, 1, other, &m), 1);
    EXPECT_EQ(memcmp(m.matrix, other, sizeof other), 0);
    // A first word of 0 means that the part is absent, and the reader returns 0 even with a parent
    // given.
    gf_write32(rec, 0);
    EXPECT_EQ(kelto_hero_part_matrices(cpu, &cam, 1, other, &m), 0);
}

// Angles have 256 steps to a turn, so 64 is a quarter. The second call passes an angle word of 0
// and gets its turn from the hook alone, which shows that the anchor uses the same units and
// replaces the word.
TEST_F(GameModels, PartRotationTakesTheAnchor)
{
    gf_sine_table();
    const int32_t I[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
    int32_t plain[9], anchored[9];
    kelto_part_rotation(cpu, I, 64u << 8, plain, 1); // a quarter turn in bits 8-15
    canon_path_ops().player_native_anchor = [](int32_t part, double out[3]) {
        out[0] = 0;
        out[1] = 64;
        out[2] = 0;
        return part == 1 ? 1 : 0;
    };
    kelto_part_rotation(cpu, I, 0, anchored, 1);
    EXPECT_EQ(memcmp(plain, anchored, sizeof plain), 0);
    // Guards the comparison above, which would also hold if both calls had returned the identity.
    EXPECT_NE(memcmp(plain, I, sizeof I), 0);
}

// The table holds pointers just behind the frame words, and a part's word is read backwards from
// there: part 0 at pointer - 4, part 1 at pointer - 8. The Z field counts double, so 10 becomes
// -20, and the 1 in the translation shows that it is added last.
TEST_F(GameModels, PartOffsetFromTheFrameWords)
{
    const GameProfile &p = game_profile();
    const uint32_t a = 0x801C0000u, b = 0x801D0000u;
    gf_write32(PART_TABLE + p.model_frame_a + 8, a + 8);
    gf_write32(PART_TABLE + p.model_frame_b + 8, b + 8);
    // X 100 (bits 21-31), Y field 50 (bits 10-20), Z field 10 (bits 0-9); B doubles them.
    gf_write32(a + 4, 100u << 21 | 50u << 10 | 10u);
    gf_write32(b + 4, 200u << 21 | 100u << 10 | 20u);
    gf_write32(a, 1u << 21);
    HeroPartMatrix m = {};
    m.matrix[0] = m.matrix[4] = m.matrix[8] = 4096;
    m.translation[0] = 1;
    double out[3];
    // The last number before out switches blending. At 0 the weight of 2048 is ignored and frame A
    // is used alone; at 1 it means half of 4096, so X is midway between 100 and 200.
    kelto_player_part_offset(cpu, &m, 0, 2048, 0, out);
    EXPECT_DOUBLE_EQ(out[0], -50.0 + 1); // row 0 takes Y
    EXPECT_DOUBLE_EQ(out[1], -20.0);     // row 1 takes Z
    EXPECT_DOUBLE_EQ(out[2], 100.0);     // row 2 takes X
    kelto_player_part_offset(cpu, &m, 0, 2048, 1, out);
    EXPECT_DOUBLE_EQ(out[2], 150.0);
    EXPECT_DOUBLE_EQ(out[0], -75.0 + 1);
    kelto_player_part_offset(cpu, &m, 1, 0, 0, out); // back 8
    EXPECT_DOUBLE_EQ(out[2], 1.0);
    // Without a matrix the result is zero. The previous call left 1 in out[0], so the 0 has to
    // have been written.
    kelto_player_part_offset(cpu, nullptr, 0, 0, 0, out);
    EXPECT_DOUBLE_EQ(out[0], 0.0);
}

TEST_F(GameModels, HeroDeltaReader)
{
    const uint32_t base = 0x801E0000u;
    // Mode 0: the byte picks delta-table entry 3 (bit 0 sets mode 1 next).
    gf_write32(KELTO_HERO_DELTA_TABLE + 12, 5u << 21 | 7u << 10 | 3u);
    words(base, {1u << 21, 0});
    psx_write8(nullptr, base + 0x100, 3 << 1 | 1);
    // Mode 1, bit 15 clear: h = x field 2 (bits 2-8), y field 1 (bits 0-3; overlaps), z field 1 (bits 7-13).
    // Then bit 15 set with h2: c2 = bits 3-13 of h, c1 and c0 from h2 and h's low bits.
    halves(base + 0x200, {(uint16_t)(1u << 7 | 2u << 2 | 1u << 14 | 0), (uint16_t)(0x8000u | 16u << 3 | 1u),
                          (uint16_t)(5u | 3u << 10)});
    // The byte cursor, halfword cursor and base word address point into separate areas, so a read
    // through the wrong one finds other data.
    PlayerAnimState s = {base + 0x100, base + 0x200, 0, 0, 0, 0, base};
    kelto_player_anim_next_delta(cpu, &s);
    // The base word contributes X 1 and the table entry X 5, together 6. Y 7 is negated and Z 3
    // negated and doubled, giving -7 and -6.
    EXPECT_EQ(s.c2, 6);
    EXPECT_EQ(s.c1, -6);
    EXPECT_EQ(s.c0, -7);
    EXPECT_EQ(s.mode, 1u);
    kelto_player_anim_next_delta(cpu, &s);
    // h = 0x4088: bits 2-8 = 0x22 (34), bits 0-3 = 8 (-8 as 4 bits), bits 7-13 = 1; w = 0.
    EXPECT_EQ(s.c0, -7 - 34);
    EXPECT_EQ(s.c1, -6 + 64);
    EXPECT_EQ(s.c2, 6 + 1);
    EXPECT_EQ(s.mode, 1u);
    // This step sets the position outright: c2 becomes 16, not 7 + 16, and c1 is -2 * 5 whatever
    // stood there before. Bit 14 is clear in this halfword and set in the last one, in line with
    // the mode changing to 0 only now.
    kelto_player_anim_next_delta(cpu, &s);
    EXPECT_EQ(s.c2, 16);
    EXPECT_EQ(s.c1, -10);
    EXPECT_EQ(s.c0, -(1 << 7 | 6)); // top four bits from h, low seven from bits 9-15 of h2
    EXPECT_EQ(s.mode, 0u);
    // Three halfwords have been read, one by the delta step and two by the full one, while the
    // byte step left this cursor alone.
    EXPECT_EQ(s.half_cursor, base + 0x206);
}

// Swapped entries of the same signature would still compile, so the addresses are compared where
// it matters; the first four readers are only checked for being set.
TEST_F(GameModels, TablesBindTheReaders)
{
    const MobyGameOps &m = moby_game_ops();
    EXPECT_TRUE(m.model_open && m.next_delta && m.face_walk && m.record_read);
    EXPECT_EQ(m.object_key, kelto_object_key);
    EXPECT_EQ(m.is_lead, kelto_is_lead_object);
    EXPECT_EQ(m.hud_inline, kelto_game_state_is_13);
    EXPECT_EQ(m.colour_pairs, 0x8006E44Cu);
    const PlayerGameOps &h = player_game_ops();
    EXPECT_EQ(h.face_decode, kelto_player_walk_faces);
    EXPECT_EQ(h.front_value, 0x7Fu);
    EXPECT_EQ(player_native_model_table_addr(cpu), PART_TABLE);
}

} // namespace
