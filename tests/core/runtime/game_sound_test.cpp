// The game's sound bridges over sound tables built in guest RAM: the set-up checks of the
// sound-name query, descriptors shared by several sound numbers, the voice-pitch range, the
// pack aliases, and the one set-up step SpuInit and SpuWrite share.
#include "core/runtime/game_sound.h"
#include "core/runtime/memory.h"
#include "core/runtime/mods_services.h"
#include "core/runtime/refcore_sound_pads.h"
#include "core/runtime/sdk.h"
#include "recomp/src/psx_runtime.h"
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

const uint32_t DESC_WORD = 0x800761D0, INDEX_WORD = 0x800761D4, VOICES = 0x80075F38;
const uint32_t DESCS = 0x80100000, INDEX = 0x80101000;
const uint32_t SAMPLE_A = 0x1010, SAMPLE_B = 0x2020;

class GameSound : public testing::Test {
  protected:
    CPUState *cpu = psx_cpu_context();
    void SetUp() override
    {
        sdk_spu_set_ops(nullptr);
        psx_cpu_reset(cpu);
        sdk_reset();
    }
    void TearDown() override { mods_services_set_ops(nullptr); }
    void w32(uint32_t addr, uint32_t v) { psx_write32(cpu, addr, v); }
    // Three descriptors (A, B, A); sound 0 -> 0 (A), 1 -> 1 (B), 2 -> 2 (A), 3 -> 7 (past the
    // count), every other sound -> descriptor 1.
    void build_tables(uint32_t count = 3)
    {
        w32(DESC_WORD, DESCS);
        w32(INDEX_WORD, INDEX);
        const uint32_t samples[] = {SAMPLE_A, SAMPLE_B, SAMPLE_A};
        for (uint32_t d = 0; d < 3; d++)
            w32(DESCS + 20 * d, samples[d]);
        for (uint32_t j = 0; j < 256; j++)
            psx_write8(cpu, INDEX + j, 1);
        psx_write8(cpu, INDEX + 0, 0);
        psx_write8(cpu, INDEX + 2, 2);
        psx_write8(cpu, INDEX + 3, 7);
        w32(INDEX + 256, count);
    }
};

TEST_F(GameSound, SoundNamesNeedTheTablesSetUp)
{
    const char *names[4] = {};
    build_tables();
    EXPECT_EQ(kelto_voice_sound_names(SAMPLE_A, names, 0), 0);
    const struct {
        const char *what;
        uint32_t desc, index, count;
    } cases[] = {
        {"descriptors 0", 0, INDEX, 3},       {"index 0", DESCS, 0, 3},
        {"not set up", 0x800778F0, INDEX, 3}, {"count 0", DESCS, INDEX, 0},
        {"count 257", DESCS, INDEX, 257},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        build_tables(c.count);
        w32(DESC_WORD, c.desc);
        w32(INDEX_WORD, c.index);
        EXPECT_EQ(kelto_voice_sound_names(SAMPLE_A, names, 4), 0);
    }
    // An index table whose count word would lie past the end of RAM.
    build_tables();
    w32(INDEX_WORD, 0x801FFF00);
    EXPECT_EQ(kelto_voice_sound_names(SAMPLE_A, names, 4), 0);
}

TEST_F(GameSound, SharedDescriptorGivesEverySoundInOrder)
{
    build_tables();
    const char *names[4] = {};
    ASSERT_EQ(kelto_voice_sound_names(SAMPLE_A, names, 4), 2); // sounds 0 and 2; 3 is past
    const char *first = names[0], *second = names[1];
    EXPECT_STRNE(first, second);
    EXPECT_EQ(kelto_sfx_alias("gem_pickup"), first); // sound 0
    const char *one[1] = {};
    ASSERT_EQ(kelto_voice_sound_names(SAMPLE_A, one, 1), 1);
    EXPECT_EQ(one[0], first);
    const char *many[300] = {};
    EXPECT_EQ(kelto_voice_sound_names(SAMPLE_B, many, 300), 253); // 1 and 4..255
    EXPECT_EQ(kelto_voice_sound_names(0x3030, many, 300), 0);
    // Descriptors at the end of RAM: descriptor 2 lies past it and is not read round from RAM's
    // start (where a matching word waits).
    w32(DESC_WORD, 0x801FFFE0);
    w32(0x801FFFE0, SAMPLE_B);
    w32(0x801FFFF4, SAMPLE_B);
    w32(0x80000008, SAMPLE_A);
    EXPECT_EQ(kelto_voice_sound_names(SAMPLE_A, names, 4), 0);
    // The count limits the descriptors: with 2, sound 2's descriptor is out of range.
    build_tables(2);
    EXPECT_EQ(kelto_voice_sound_names(SAMPLE_A, names, 4), 1);
}

TEST_F(GameSound, VoicePitchRange)
{
    const struct {
        uint32_t voice, word, pitch;
    } cases[] = {
        {0, 0, 0},      {1, 1, 1},        {5, 0x3FFF, 0x3FFF},
        {7, 0x4000, 0}, {23, 4096, 4096}, {2, 0xFFFFFFFF, 0},
    };
    for (const auto &c : cases)
        w32(VOICES + 28 * c.voice, c.word);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.voice);
        EXPECT_EQ(kelto_voice_pitch(c.voice), c.pitch);
    }
    w32(VOICES + 28 * 24, 4096); // the word after the table is no voice's
    EXPECT_EQ(kelto_voice_pitch(24), 0u);
}

TEST_F(GameSound, AliasesAreExactAndCaseSensitive)
{
    build_tables();
    EXPECT_NE(std::string(kelto_sfx_alias("pickup_ding")), "pickup_ding");
    const char *keep[] = {"GEM_PICKUP", "nope", "", "gem_pickup "};
    for (const char *k : keep)
        EXPECT_EQ(kelto_sfx_alias(k), k) << k;
    EXPECT_STRNE(kelto_sfx_alias("menu_cursor"), kelto_sfx_alias("menu_confirm"));
}

int s_pitch_installs, s_name_installs, s_alias_installs;
SfxVoicePitchQuery s_pitch;
SfxSoundNameQuery s_names;
SfxAliasResolver s_alias;
void take_pitch(SfxVoicePitchQuery q)
{
    s_pitch = q, s_pitch_installs++;
}
void take_names(SfxSoundNameQuery q)
{
    s_names = q, s_name_installs++;
}
void take_alias(SfxAliasResolver r)
{
    s_alias = r, s_alias_installs++;
}

TEST_F(GameSound, SpuStartUpInstallsQueriesOnceAndTheResolverEveryCall)
{
    ModServices mods = {};
    mods.sfxpack_set_voice_pitch_query = take_pitch;
    mods.sfxpack_set_sound_name_query = take_names;
    mods.sfx_set_alias_resolver = take_alias;
    mods_services_set_ops(&mods);
    s_pitch_installs = s_name_installs = s_alias_installs = 0;
    psyq_SpuInit(cpu);
    cpu->gpr[4] = 0x80100000, cpu->gpr[5] = 0;
    psyq_SpuWrite(cpu);
    psyq_SpuInit(cpu);
    EXPECT_EQ(s_pitch_installs, 1);
    EXPECT_EQ(s_name_installs, 1);
    EXPECT_EQ(s_alias_installs, 3);
    EXPECT_EQ(s_pitch, &kelto_voice_pitch);
    EXPECT_EQ(s_names, &kelto_voice_sound_names);
    EXPECT_EQ(s_alias, &kelto_sfx_alias);
}

} // namespace
