// tests/core/mods/mods_assets_test.cpp: asset roots over a registry booted from a private mods
// folder (declarative mods, one with an assets folder), the savestate request queue, sound
// replacement through a test resolver and registration, and the movie state.
#include "core/host/base/env_switches.h"
#include "core/mods/mod_assets.h"
#include "core/mods/mod_manifest.h"
#include "core/mods/mod_present.h"
#include "core/mods/mod_runtime.h"
#include "core/mods/mods.h"
#include "core/runtime/memory.h"
#include "tests/core/mods/mods_test_util.h"
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace fs = std::filesystem;

namespace {

// Kept at file scope because the pack hooks are plain function pointers and cannot reach fixture
// members. SetUp clears it, so an empty string means that no registration got as far as the hook.
std::string s_registered; // "mod:name:bytes:pitch" of the last registration
// What test_register hands back. A test sets it to stage a refusal, and SetUp puts it back to 0.
int s_register_result;
// Turns its arguments into one string and leaves the sample bytes unread. The pitch comes out in
// decimal, so mod "b", name "gem", 32 bytes and pitch 0x1000 give "b:gem:32:4096".
int test_register(const char *mod, const char *name, const void *, uint32_t bytes, uint16_t pitch)
{
    s_registered = std::string(mod ? mod : "-") + ":" + name + ":" + std::to_string(bytes) + ":" + std::to_string(pitch);
    return s_register_result;
}
// Answers 2 without looking at the disk, which lets a root that need not exist still report
// textures.
int two_pngs(const char *, const char *) { return 2; }
// SetUp does not clear this one, so a test that expects silence has to clear it first.
std::string s_played; // "path@gain" of the last play
// The 7 differs from both 0 and the -1 of a refusal, so a caller that sees it knows the hook's own
// result came through.
int test_play(const char *path, float gain)
{
    s_played = std::string(path) + "@" + std::to_string(gain);
    return 7;
}
const ModPackOps TEST_PACKS = {test_register, two_pngs, test_play};

const char *test_alias(const char *key) { return !strcmp(key, "gem") ? "GEM_PICKUP" : key; }

// The registry and the pack hooks outlive a single test, so both are reset before and after each
// one. Tests start with no pack hooks and install TEST_PACKS themselves where they need them.
class ModAssets : public ::testing::Test {
  protected:
    void SetUp() override
    {
        mods_reset();
        mods_set_pack_ops(nullptr);
        dir = test_make_dir("mods");
        s_registered.clear();
        s_register_result = 0;
    }
    void TearDown() override
    {
        mods_reset();
        mods_set_pack_ops(nullptr);
    }
    // Declarative mods "a" (with assets, disabled at boot) and "b" (enabled).
    std::string boot(void)
    {
        make_mod(dir, "a");
        fs::create_directories(dir + "/a/assets");
        make_mod(dir, "b");
        // Written before the load, which takes the enabled set from it. Leaving "a" out of the
        // list is what makes it start disabled.
        test_write_file(dir + "/enabled.txt", "b\n");
        const ModsRequest req = {dir.c_str(), nullptr, 0, "kelto-1", nullptr, nullptr, 0}; // windowed: a loads disabled
        return test_capture_stderr([&] { mods_load_all(&req); });
    }
    // Runs one present step, the point where a queued toggle takes effect, and returns what it
    // wrote to stderr.
    std::string tick(void)
    {
        return test_capture_stderr([] { mods_present_step(psx_cpu_context(), 1); });
    }
    std::string dir;
};

TEST_F(ModAssets, ALiveEnableRegistersTheRootOnce)
{
    std::string log = boot();
    ASSERT_TRUE(has(log, "loaded a v1.0 (declarative; disabled)")) << log;
    EXPECT_EQ(mod_asset_root_count(), 0) << "a disabled mod registers nothing at boot";
    ASSERT_EQ(mod_toggle_request("a", 1), 0);
    log = tick();
    EXPECT_EQ(occurrences(log, "asset root registered: " + dir + "/a/assets (a)"), 1) << log;
    // The off request gets a tick of its own, so the mod has really been disabled before it is
    // asked for again.
    ASSERT_EQ(mod_toggle_request("a", 0), 0);
    tick();
    ASSERT_EQ(mod_toggle_request("a", 1), 0);
    log = tick();
    EXPECT_FALSE(has(log, "asset root registered")) << "re-enabling adds no root: " << log;
    // Asserted rather than expected, because the next lookup builds a std::string from the result
    // and a null pointer there would be undefined behaviour.
    ASSERT_EQ(mod_asset_root_count(), 1);
    const char *owner = nullptr;
    EXPECT_EQ(std::string(mod_asset_root_get(0, &owner)), dir + "/a/assets");
    EXPECT_STREQ(owner, "a");
    // owner still points at "a" from the lookup above, so the null check that follows proves a bad
    // index clears it. Index 1 is the first one past the single root.
    EXPECT_EQ(mod_asset_root_get(-1, &owner), nullptr);
    EXPECT_EQ(owner, nullptr);
    EXPECT_EQ(mod_asset_root_get(1, nullptr), nullptr);
}

TEST_F(ModAssets, RootsOfTheirOwnAndTheirTextures)
{
    // Neither refusal uses up an index: the first good root below still gets 0.
    EXPECT_EQ(mod_asset_root_add(nullptr, "x"), -1);
    EXPECT_EQ(mod_asset_root_add("", "x"), -1);
    mods_set_pack_ops(&TEST_PACKS);
    const std::string log = test_capture_stderr([] { EXPECT_EQ(mod_asset_root_add("/somewhere/assets", nullptr), 0); });
    EXPECT_TRUE(has(log, "asset root registered: /somewhere/assets (?)")) << log;
    EXPECT_TRUE(has(log, "asset root /somewhere/assets: 2 own-texture PNG(s)")) << log;
    // The 1500 characters are cut to 1023, which with the terminator makes 1024 bytes. The add
    // still succeeds.
    const std::string long_path(1500, 'p');
    ASSERT_EQ(mod_asset_root_add(long_path.c_str(), nullptr), 0);
    EXPECT_EQ(strlen(mod_asset_root_get(1, nullptr)), 1023u);
}

TEST_F(ModAssets, SavestateRequests)
{
    boot();
    // The rows run in order against one shared queue. The first three are refused and leave it
    // empty, the fourth fills it, and the fifth fails only because the fourth is still waiting. A
    // null line means that no message is checked.
    const struct { int op; uint32_t slot; const char *who; int result; const char *line; } rows[] = {
        {3, 0, "b", -1, nullptr},
        {0, 0, "b", -1, nullptr},
        {1, 10, "b", -1, "b: savestate slot 10 out of range (0..9)"},
        {2, 9, nullptr, 0, "? queued savestate LOAD on slot 9"},
        {1, 3, "b", -1, "b: a savestate op is already pending — request dropped"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.slot);
        const std::string log = test_capture_stderr([&] { EXPECT_EQ(mod_savestate_request(r.op, r.slot, r.who), r.result); });
        if (r.line) {
            EXPECT_TRUE(has(log, r.line)) << log;
        }
    }
    uint32_t slot = 0;
    // Slot 9 comes back and not 3, so the dropped request did not overwrite the waiting one.
    EXPECT_EQ(mod_savestate_take_request(&slot), MOD_SAVESTATE_LOAD);
    EXPECT_EQ(slot, 9u);
    EXPECT_EQ(mod_savestate_take_request(&slot), 0) << "taken once";

    // A requester disabled before the frame loop takes its request.
    static const char a[] = "a";
    // "a" has been off since boot and the request is still accepted. The enabled check is made
    // when the request is taken, and a dropped one returns 0 just like an empty queue.
    ASSERT_EQ(mod_savestate_request(MOD_SAVESTATE_SAVE, 4, a), 0);
    const std::string log = test_capture_stderr([&] { EXPECT_EQ(mod_savestate_take_request(&slot), 0); });
    EXPECT_TRUE(has(log, "a was disabled before its queued savestate SAVE on slot 4 ran — dropped")) << log;
    // Being accepted here shows that the drop above emptied the queue.
    ASSERT_EQ(mod_savestate_request(MOD_SAVESTATE_SAVE, 5, "b"), 0);
    EXPECT_EQ(mod_savestate_take_request(&slot), MOD_SAVESTATE_SAVE);
    EXPECT_EQ(slot, 5u);
}

TEST_F(ModAssets, SoundReplacementThroughTheResolver)
{
    boot();
    ModRecord *b = mod_find("b");
    ASSERT_NE(b, nullptr);
    const uint8_t data[32] = {};
    EXPECT_EQ(sfx_replace(b, "gem", nullptr, 32, 0x1000), -1);
    EXPECT_EQ(sfx_replace(b, "gem", data, 0, 0x1000), -1);
    EXPECT_EQ(sfx_replace(b, nullptr, data, 32, 0x1000), -1);
    EXPECT_EQ(s_registered, "");

    // The arguments are valid now, so the refusal comes from having no pack hooks installed, and
    // this time it is logged.
    std::string log = test_capture_stderr([&] { EXPECT_EQ(sfx_replace(b, "gem", data, 32, 0x1000), -1); });
    EXPECT_TRUE(has(log, "sfx: \"gem\" replacement by b refused (32 bytes)")) << "no sound packs: " << log;

    mods_set_pack_ops(&TEST_PACKS);
    sfx_set_alias_resolver(test_alias);
    log = test_capture_stderr([&] { EXPECT_EQ(sfx_replace(b, "gem", data, 32, 0x1000), 0); });
    EXPECT_EQ(s_registered, "b:GEM_PICKUP:32:4096") << "the alias key is registered under the game's name";
    EXPECT_TRUE(has(log, "sfx: \"GEM_PICKUP\" replaced by b (32 bytes, pitch 0x1000)")) << log;
    EXPECT_EQ(sfx_replace(b, "other", data, 32, 0), 0);
    EXPECT_EQ(s_registered, "b:other:32:0") << "other names pass unchanged";
    // A value other than sfx_replace's own -1, so the result can be traced to the hook. The call
    // also shows that a null mod record is accepted.
    s_register_result = -3;
    EXPECT_EQ(sfx_replace(nullptr, "other", data, 32, 0), -3) << "the pack's refusal is returned";
}

TEST_F(ModAssets, SoundPlaysAreTheModsOwnFiles)
{
    boot();
    ModRecord *b = mod_find("b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(sfx_play(b, "horn", 1.0f), -1) << "no sound playback installed";
    mods_set_pack_ops(&TEST_PACKS);
    s_played.clear();
    // A missing name, a parent step at the start, a parent step in the middle and a missing mod
    // record. The check on s_played after the loop shows that none of them reached the hook.
    const struct { ModRecord *mod; const char *name; int result; } refused[] = {
        {b, nullptr, -1}, {b, "../horn", -1}, {b, "a/../../x", -1}, {nullptr, "horn", -1}};
    for (const auto &r : refused) EXPECT_EQ(sfx_play(r.mod, r.name, 1.0f), r.result) << (r.name ? r.name : "(null)");
    EXPECT_EQ(s_played, "");
    EXPECT_EQ(sfx_play(b, "horn", 0.5f), 7) << "the playback's result is passed on";
    // The bare name "horn" becomes a .wav path under the mod's own folder. std::to_string prints
    // six decimals, hence 0.500000.
    EXPECT_EQ(s_played, std::string(b->folder) + "/assets/sfx/own/horn.wav@0.500000");
}

TEST_F(ModAssets, TheMovieStateIsKeptAsHandedOver)
{
    // Filled with nines so that the 0 in valid must have been written by the call.
    ModMovieState m = {9, 9, 9, 9};
    mods_movie_state(&m);
    EXPECT_EQ(m.valid, 0u);
    mods_set_movie_state(1, 120, 3000, 1);
    mods_movie_state(&m);
    EXPECT_EQ(m.valid, 1u);
    EXPECT_EQ(m.frame, 120);
    EXPECT_EQ(m.length, 3000);
    EXPECT_EQ(m.playing, 1u);
}

} // namespace
