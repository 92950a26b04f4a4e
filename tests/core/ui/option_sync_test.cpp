// The game option sync on a guest image with settings services of the test's own: the sliders'
// words, the hand-back to the game's options screen, the vibration flag and the music gain.
#include "core/host/base/host_flags.h"
#include "core/host/settings/knob.h"
#include "core/runtime/mods_services.h"
#include "core/ui/option_sync.h"
#include "refcore/refx_spu.h"
#include "refcore/refx_xa.h"
#include "tests/support/guest_fixture.h"
#include <gtest/gtest.h>
#include <vector>

namespace {

// The fixed unsigned type is needed because these guest addresses lie above the range of a signed
// 32-bit int.
enum : uint32_t {
    MUSIC = 0x80075748u,
    MUSIC_DERIVED = 0x80076224u,
    MUSIC_HALVES = 0x80075F18u,
    SFX = 0x80075754u,
    SFX_LEVEL = 0x80076228u,
    SFX_DERIVED = 0x8007622Cu,
    OPTIONS_OPEN = 0x800757C8u,
    OPTIONS_CURSOR = 0x80075720u,
    VIBRATION = 0x800757A4u,
};

struct Host {
    // -1 means the host holds no value and the game's own word stands. The sync writes -1 back
    // through the setters when the player changes an option in the game.
    int music = -1, sfx = -1, vibration = -1;
    // One entry per push of the music volume, so its length shows whether an unchanged tick pushed
    // again.
    std::vector<float> gains;
};
Host s_host;

int music(void) { return s_host.music; }
void set_music(int v) { s_host.music = v; }
int sfx(void) { return s_host.sfx; }
void set_sfx(int v) { s_host.sfx = v; }
int vibration(void) { return s_host.vibration; }
void set_vibration(int v) { s_host.vibration = v; }
void music_volume(float gain) { s_host.gains.push_back(gain); }

class OptionSyncTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gf_reset();
        s_host = Host{};
        // Value initialisation leaves the services not named below null, so the sync has just
        // these six to work with.
        KnobServices k = {};
        k.music_level = music;
        k.set_music_level = set_music;
        k.sfx_level = sfx;
        k.set_sfx_level = set_sfx;
        k.vibration = vibration;
        k.set_vibration = set_vibration;
        knob_set_services(&k);
        ModServices m = {};
        m.musicwav_set_volume = music_volume;
        mods_services_set_ops(&m);
        // The master volume is process-wide and one test lowers it to 0.5, so it is put back
        // before the sync forgets its last state.
        RefX_SPU_SetMasterVolume(1.0f);
        option_sync_reset();
        host_set_speculating(0);
    }
    void TearDown() override
    {
        knob_set_services(nullptr);
        mods_services_set_ops(nullptr);
        host_set_speculating(0);
    }
    // The sliders and the vibration flag have separate entry points; running both here makes one
    // tick cover all the options.
    void tick(void)
    {
        option_sync_tick(gf_cpu());
        option_sync_vibration(gf_cpu());
    }
};

TEST_F(OptionSyncTest, HostLevelsStampTheGameWords)
{
    // Music is multiplied by 2048, so 5 gives 10240 or 0x2800, and the halves word repeats it in
    // both 16-bit halves. The effect level is v * 16383 / 10 and its derived word v * 4096 / 10,
    // both cut to whole numbers: 1 gives 1638 and 409, 2 gives 3276 and 819.
    const struct {
        int music, sfx;
        uint32_t music_derived, music_halves, sfx_level, sfx_derived;
    } cases[] = {
        {5, 10, 10240, 0x28002800u, 16383, 4096},
        {10, 0, 20480, 0x50005000u, 0, 0},
        {0, 1, 0, 0, 1638, 409},
        {1, 2, 2048, 0x08000800u, 3276, 819},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "music " << c.music << " sfx " << c.sfx);
        s_host.music = c.music;
        s_host.sfx = c.sfx;
        tick();
        EXPECT_EQ(gf_read32(MUSIC), (uint32_t)c.music);
        EXPECT_EQ(gf_read32(MUSIC_DERIVED), c.music_derived);
        EXPECT_EQ(gf_read32(MUSIC_HALVES), c.music_halves);
        EXPECT_EQ(gf_read32(SFX), (uint32_t)c.sfx);
        EXPECT_EQ(gf_read32(SFX_LEVEL), c.sfx_level);
        EXPECT_EQ(gf_read32(SFX_DERIVED), c.sfx_derived);
    }
}

TEST_F(OptionSyncTest, TheGameKeepsWhatThePlayerSetAndTheRestIsStampedAgain)
{
    s_host.music = 5;
    tick();
    // A save loaded: the game rewrote its options; the next tick stamps the host value again.
    gf_write32(MUSIC, 8);
    // The derived word is written to match the new level, as the game would leave it, so the
    // host's 5 wins over a consistent set of words and not over a broken one.
    gf_write32(MUSIC_DERIVED, 8 * 2048);
    tick();
    EXPECT_EQ(gf_read32(MUSIC), 5u);
    // The player moves the slider in the options screen.
    gf_write32(OPTIONS_OPEN, 1);
    // Opening the screen does not hand anything over by itself: the host keeps 5 until the word
    // changes while the screen is open.
    tick();
    EXPECT_EQ(s_host.music, 5);
    gf_write32(MUSIC, 7);
    tick();
    EXPECT_EQ(s_host.music, -1);
    gf_write32(OPTIONS_OPEN, 0);
    // With the host at -1 nothing is stamped after the screen closes, so the player's 7 survives.
    tick();
    EXPECT_EQ(gf_read32(MUSIC), 7u);
    // A derived word the game got wrong is mended by a push of the whole slider.
    s_host.music = 3;
    tick();
    // The slider word still holds 3 and the derived word alone is wrong. The tick must notice that
    // too and bring back 3 * 2048 = 6144.
    gf_write32(MUSIC_DERIVED, 0);
    tick();
    EXPECT_EQ(gf_read32(MUSIC_DERIVED), 3u * 2048u);
}

TEST_F(OptionSyncTest, Vibration)
{
    s_host.vibration = 0;
    gf_write32(VIBRATION, 0);
    tick();
    EXPECT_EQ(gf_read32(VIBRATION), 0u);
    // The host value is a strength but the game's word is a flag, so 6 is stamped as 1.
    s_host.vibration = 6;
    tick();
    EXPECT_EQ(gf_read32(VIBRATION), 1u);
    // On the options screen's vibration line the player turns it off: the game keeps it.
    gf_write32(OPTIONS_OPEN, 1);
    // Cursor 3 is the vibration line. The tick that follows sees the flag still at 1 and leaves
    // the host value alone; the change to 0 is what hands it back.
    gf_write32(OPTIONS_CURSOR, 3);
    tick();
    EXPECT_EQ(s_host.vibration, 6);
    gf_write32(VIBRATION, 0);
    tick();
    EXPECT_EQ(s_host.vibration, -1);
    gf_write32(OPTIONS_OPEN, 0);
    tick();
    EXPECT_EQ(gf_read32(VIBRATION), 0u);
}

TEST_F(OptionSyncTest, NothingWhileSpeculating)
{
    // All three values are non-zero, so a stamp made in spite of the flag would show up against
    // the zeroed guest words.
    s_host.music = 5;
    s_host.sfx = 10;
    s_host.vibration = 5;
    host_set_speculating(1);
    tick();
    EXPECT_EQ(gf_read32(MUSIC), 0u);
    EXPECT_EQ(gf_read32(SFX_LEVEL), 0u);
    EXPECT_EQ(gf_read32(VIBRATION), 0u);
    EXPECT_TRUE(s_host.gains.empty());
}

TEST_F(OptionSyncTest, MusicGainFollowsTheSliderOnChangesOnly)
{
    s_host.music = 10;
    tick();
    ASSERT_EQ(s_host.gains.size(), 1u);
    // A full slider gives 0.625 at master volume 1, and the same gain reaches both the music
    // service and the XA volume.
    EXPECT_FLOAT_EQ(s_host.gains[0], 0.625f);
    EXPECT_FLOAT_EQ(RefX_XA_GetVolume(), 0.625f);
    tick();
    tick();
    EXPECT_EQ(s_host.gains.size(), 1u);
    // A new master volume counts as a change although the slider stands still: 0.625 * 0.5 =
    // 0.3125.
    RefX_SPU_SetMasterVolume(0.5f);
    tick();
    ASSERT_EQ(s_host.gains.size(), 2u);
    EXPECT_FLOAT_EQ(s_host.gains[1], 0.3125f);
    s_host.music = 0;
    tick();
    ASSERT_EQ(s_host.gains.size(), 3u);
    EXPECT_FLOAT_EQ(RefX_XA_GetVolume(), 0.0f);
    // A slider word beyond 10 counts as 10.
    s_host.music = -1;
    gf_write32(MUSIC, 40);
    tick();
    EXPECT_FLOAT_EQ(RefX_XA_GetVolume(), 0.3125f);
}

} // namespace
