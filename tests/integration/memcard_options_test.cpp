// The memory-card options on the demo disc, headless, the virtual gamepad saving to the card:
// where each option puts the card or what it makes of it; two programs started on one card;
// a movie replay that must not change the player's card.
#include "tests/support/test_env.h"
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

// The demo's save record on a card image: its magic in the card's first file block.
bool holds_save(const std::string &card)
{
    std::error_code ec;
    if (!fs::is_regular_file(card, ec)) return false;
    const std::string img = test_read_file(card);
    return img.size() == 131072 && img.find("TDSV") != std::string::npos;
}

class MemcardOptions : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_cue = test_demo_dir() + "/demo.cue";
        ASSERT_TRUE(fs::exists(s_cue)) << "the demo disc is built by the normal build: " << s_cue;
        s_home = test_make_dir("memcard-options");
        s_program = test_install_program(s_home);
        s_default_cards = fs::path(s_program).parent_path().string() + "/cards";
        // The first start builds the game module beside the program; the runs below reuse it.
        const RunResult first = run({"--frame-limit", "1"}, false);
        ASSERT_EQ(first.exit_code, 0) << first.output;
    }
    // The demo for 600 frames (it saves within them when the virtual gamepad presses Triangle).
    static RunResult run(std::vector<std::string> args, bool pad = true, int frames = 600)
    {
        std::vector<std::string> argv = {s_program, "--headless", "--disc", s_cue, "--frame-limit",
                                         std::to_string(frames)};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env = {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"};
        if (pad) env.push_back("TINDREL_INPUT_VGAMEPAD=1");
        return test_run(argv, s_home, env);
    }
    static std::string s_cue, s_home, s_program, s_default_cards;
};
std::string MemcardOptions::s_cue, MemcardOptions::s_home, MemcardOptions::s_program,
    MemcardOptions::s_default_cards;

} // namespace

TEST_F(MemcardOptions, EachOptionPlacesOrShapesTheCard)
{
    const std::string d = test_make_dir("card-options");
    const std::string own = d + "/own.mcr", second = d + "/second.mcr", unformatted = d + "/unformatted";
    const std::string dropped = d + "/dropped.mcr", adopt = d + "/adopt";
    const std::string def1 = s_default_cards + "/card1.mcr";
    const struct {
        const char *what;
        std::vector<std::string> args;
        std::function<void()> before;
        std::vector<std::string> lines; // each in the run's output
        std::function<void()> check;
    } cases[] = {
        {"--card-dir", {"--card-dir", d + "/dir"}, [] {}, {"provisioned formatted card 1 at " + d + "/dir/card1.mcr"},
         [&] {
             EXPECT_TRUE(holds_save(d + "/dir/card1.mcr"));
             EXPECT_FALSE(fs::exists(def1));
         }},
        {"--card1", {"--card1", own}, [] {}, {"provisioned formatted card 1 at " + own},
         [&] {
             EXPECT_TRUE(holds_save(own));
             EXPECT_FALSE(fs::exists(def1));
         }},
        {"--card2 (the game saves to card 1; card 2's image is checked at boot)",
         {"--card2", second},
         [&] {
             test_write_file(second, std::string(131072, '\0'));
             test_write_file(second + ".modset", "othermod@1\n");
         },
         {"card 2 is tagged with modset \"othermod@1\" but no mods are active"},
         [&] {
             EXPECT_TRUE(holds_save(def1));
             EXPECT_FALSE(holds_save(second));
         }},
        {"--no-card", {"--no-card"}, [] {}, {}, [&] { EXPECT_FALSE(fs::exists(def1)); }},
        {"--no-card after an explicit card", {"--card1", dropped, "--no-card"}, [] {}, {},
         [&] {
             EXPECT_FALSE(fs::exists(dropped));
             EXPECT_FALSE(fs::exists(def1));
         }},
        {"--card-unformatted (the demo formats the card, then saves)",
         {"--card-unformatted", "--card-dir", unformatted}, [] {},
         {"provisioned unformatted card 1 at " + unformatted + "/card1.mcr"},
         [&] { EXPECT_TRUE(holds_save(unformatted + "/card1.mcr")); }},
        {"--adopt-saves", {"--adopt-saves", "--card-dir", adopt},
         [&] {
             test_write_file(adopt + "/card1.mcr", std::string(131072, '\0'));
             test_write_file(adopt + "/card1.mcr.modset", "othermod@1\n");
         },
         {"card 1: modset tag adopted (\"vanilla\")"},
         [&] { EXPECT_EQ(test_read_file(adopt + "/card1.mcr.modset"), "\n"); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove_all(s_default_cards, ec);
        c.before();
        const RunResult r = run(c.args);
        ASSERT_EQ(r.exit_code, 0) << r.output;
        for (const std::string &line : c.lines) EXPECT_TRUE(has(r.output, line)) << line << "\n" << r.output;
        if (c.lines.empty()) {
            EXPECT_FALSE(has(r.output, "provisioned")) << r.output;
        }
        c.check();
    }
}

// Two programs on one card: the second reads it and saves nothing to it, says so, and exits as
// usual; a program that ends removes its lock files.
TEST_F(MemcardOptions, ASecondProgramOnOneCardReadsItOnly)
{
    const std::string d = test_make_dir("shared-card");
    const std::string card = d + "/card1.mcr", lock = card + ".lock";
    RunResult first;
    // Long enough for the second program to start beside it under any load; ended below.
    std::thread holder([&] { first = run({"--card-dir", d}, true, 20000); });
    // The first program claims the card at its boot (its process id lands in the lock file),
    // then saves, so the second one starts on a card that holds a record.
    std::string pid;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while ((pid.empty() || !holds_save(card)) && std::chrono::steady_clock::now() < give_up) {
        std::error_code ec;
        if (pid.empty() && fs::exists(lock, ec)) {
            pid = test_read_file(lock);
            while (!pid.empty() && pid.back() == '\n') pid.pop_back();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const bool ready = !pid.empty() && holds_save(card);
    RunResult second = {-1, ""};
    if (ready) second = run({"--card-dir", d});
    if (!pid.empty()) kill(std::stoi(pid), SIGTERM);
    holder.join();
    ASSERT_TRUE(ready) << "the first program never claimed the card or saved: " << first.output;

    EXPECT_EQ(second.exit_code, 0) << second.output;
    EXPECT_TRUE(has(second.output, "card 1: " + card + " is in use by another running Tindrel (process " + pid +
                                       ") — this run reads it and does not save to it"))
        << second.output;
    EXPECT_TRUE(has(second.output, "card 1: save refused — another running Tindrel holds " + card))
        << second.output;
    EXPECT_TRUE(has(second.output, "loaded card 1 from " + card)) << second.output;
    EXPECT_EQ(first.exit_code, 0) << first.output;
    EXPECT_FALSE(has(first.output, "in use by another")) << first.output;
    EXPECT_TRUE(holds_save(card));

    // The first program is gone and took its lock files with it; the next one plays as usual
    // and leaves none either.
    std::error_code ec;
    EXPECT_FALSE(fs::exists(lock, ec)) << first.output;
    EXPECT_FALSE(fs::exists(d + "/card2.mcr.lock", ec)) << first.output;
    const RunResult after = run({"--card-dir", d}, true, 60);
    EXPECT_EQ(after.exit_code, 0) << after.output;
    EXPECT_FALSE(has(after.output, "in use by another")) << after.output;
    EXPECT_FALSE(fs::exists(lock, ec)) << after.output;
    EXPECT_FALSE(fs::exists(d + "/card2.mcr.lock", ec)) << after.output;
}

// A replayed movie plays on a copy of the player's card: the card it read stays byte for byte
// as it was, and the copy holds the replay's save.
TEST_F(MemcardOptions, AReplayLeavesThePlayersCardAlone)
{
    const std::string d = test_make_dir("replay-card");
    const std::string card = d + "/card1.mcr", movie = d + "/m.bk2";
    const RunResult rec = run({"--card-dir", d, "--bk2-record", movie});
    ASSERT_EQ(rec.exit_code, 0) << rec.output;
    ASSERT_TRUE(holds_save(card)) << rec.output;
    // The player's card from now on: the recording's save file without its record, and a mark
    // in the card's last block.
    std::string players = test_read_file(card);
    for (size_t at = players.find("TDSV"); at != std::string::npos; at = players.find("TDSV", at))
        players.replace(at, 4, "XXXX");
    players[131072 - 1] = 'M';
    test_write_file(card, players);

    const RunResult replay = test_run({s_program, "--bk2", movie, "--card-dir", d}, s_home,
                                      {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"});
    ASSERT_EQ(replay.exit_code, 0) << replay.output;
    EXPECT_TRUE(has(replay.output, "card 1: the replay plays on a copy of " + card)) << replay.output;
    EXPECT_TRUE(test_read_file(card) == players) << "the replay changed the player's card";
    std::string copy;
    for (const auto &e : fs::recursive_directory_iterator(fs::path(s_program).parent_path() / "cache" / "replay-cards"))
        if (e.path().filename() == "card1.mcr") copy = e.path().string();
    ASSERT_FALSE(copy.empty()) << replay.output;
    const std::string copied = test_read_file(copy);
    EXPECT_TRUE(holds_save(copy)) << "the replay's save is on the copy";
    ASSERT_EQ(copied.size(), players.size());
    EXPECT_EQ(copied.back(), 'M') << "the copy starts from the player's card";
}
