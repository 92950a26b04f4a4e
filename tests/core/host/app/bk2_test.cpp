// The movie reader and writer: player fields and log rows from the format's edge cases,
// archives written and read back, and archives the reader refuses with their lines.
#include "core/host/app/bk2.h"
#include "core/host/app/input.h"
#include "tests/support/test_env.h"
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <zip.h>

namespace fs = std::filesystem;

namespace {

bool has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

// Four stick numbers, each closed by a comma, then the button columns, where a dot means released.
// 128 is the centre of a stick.
const char P1_NEUTRAL[] = "  128,  128,  128,  128,................";

TEST(Bk2ParsePad, NumbersClampAndAnyLetterPresses)
{
    // Each case gives the text, the return code and the pad expected afterwards. Up is the first
    // button column and clears 0x0010; Cross is the tenth and clears 0x4000. The refused cases all
    // expect the same neutral pad, 0xFFFF with centred sticks, even when some of their numbers
    // could be read.
    const struct {
        const char *what;
        std::string text;
        int rc;
        uint16_t buttons;
        uint8_t s0, s1, s2, s3;
    } cases[] = {
        {"neutral", P1_NEUTRAL, 0, 0xFFFF, 128, 128, 128, 128},
        {"300 with blanks is 255, -5 is 0, +12 is 12", "  300,-5,+12,\t7,................", 0,
         0xFFFF, 255, 0, 12, 7},
        {"a huge number saturates", "99999999999999999999,0,0,0,................", 0, 0xFFFF, 255,
         0, 0, 0},
        {"text up to the comma is skipped", "1x,2 y ,3,4zz,................", 0, 0xFFFF, 1, 2, 3,
         4},
        {"Up and Cross in their columns", "0,0,0,0,U........X......", 0, 0xFFFF & ~0x0010 & ~0x4000,
         0, 0, 0, 0},
        {"any letter presses", "0,0,0,0,zzzzzzzzzzzzzzzz.", 0, 0x0000, 0, 0, 0, 0},
        {"MODE and beyond ignored", "0,0,0,0,................XYZ", 0, 0xFFFF, 0, 0, 0, 0},
        {"a NUL in a button column", std::string("0,0,0,0,.....\0..........", 24), -1, 0xFFFF,
         128, 128, 128, 128},
        {"a digit in a button column", "0,0,0,0,X.......1.......", -1, 0xFFFF, 128, 128, 128, 128},
        {"a blank in a button column", "0,0,0,0,....... ........", -1, 0xFFFF, 128, 128, 128, 128},
        {"15 button characters", "0,0,0,0,...............", -1, 0xFFFF, 128, 128, 128, 128},
        {"three numbers", "0,0,0,................", -1, 0xFFFF, 128, 128, 128, 128},
        {"no digits", "0,0,-,0,................", -1, 0xFFFF, 128, 128, 128, 128},
        {"no comma after the last number", "0,0,0,0", -1, 0xFFFF, 128, 128, 128, 128},
        {"empty", "", -1, 0xFFFF, 128, 128, 128, 128},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Preset to values no refused case expects, so the check fails if the parser returns -1
        // without writing a neutral pad.
        PadFrame f = {0, {1, 2, 3, 4}};
        // The length is passed explicitly, so the text with a NUL in it reaches the parser whole
        // instead of ending at that byte.
        EXPECT_EQ(bk2_parse_pad(c.text.data(), c.text.size(), &f), c.rc);
        EXPECT_EQ(f.buttons, c.buttons);
        EXPECT_EQ(f.sticks[0], c.s0);
        EXPECT_EQ(f.sticks[1], c.s1);
        EXPECT_EQ(f.sticks[2], c.s2);
        EXPECT_EQ(f.sticks[3], c.s3);
    }
}

std::string row(const std::string &p1, const std::string &p2 = "")
{
    // The first field stands for the console's own columns; each player's field follows and is
    // closed by a bar. An empty p2 leaves its field out altogether, which is what makes a
    // one-player row: row("A") gives "|    1,...|A|" and a line end.
    return "|    1,...|" + p1 + "|" + (p2.empty() ? "" : p2 + "|") + "\r\n";
}

TEST(Bk2ParseInputLog, PlayersMalformedRowsAndFirstInput)
{
    const std::string head = "[Input]\r\nLogKey:#Disc Select|Open|Close|Reset|#P1 Up|\r\n";
    const std::string press = "  128,  128,  128,  128,.........X......";
    // One player; a two-player row makes two; "|[" and other lines are no frames.
    {
        // Of the six lines, two start with a bar and count as frames: the neutral row is frame 0
        // and the Cross row is frame 1, hence first_input_frame 1.
        const std::string log = head + row(P1_NEUTRAL) + row(press) + "\r\n" + "[/Input]\r\n";
        Bk2Movie m;
        ASSERT_EQ(bk2_parse_input_log(log.data(), log.size(), &m), 0);
        EXPECT_EQ(m.frame_count, 2);
        EXPECT_EQ(m.second_player, 0);
        EXPECT_EQ(m.first_input_frame, 1);
        EXPECT_EQ(m.p1[1].buttons, 0xFFFF & ~0x4000);
        // The second player's array is filled with released pads even in a one-player movie, so p2
        // can be indexed without checking second_player first.
        EXPECT_EQ(m.p2[1].buttons, 0xFFFF);
        bk2_free(&m);
        // bk2_free also clears the pointer, so the freed movie does not keep a dangling p1.
        EXPECT_EQ(m.p1, nullptr);
    }
    {
        // Player 2 presses Cross on the first row, yet first_input_frame comes out as 2: the
        // search looks at player 1 alone. The unreadable second field does not spoil its row; that
        // player just reads as released there.
        const std::string log = row(P1_NEUTRAL, press) + row(P1_NEUTRAL, "bad");
        Bk2Movie m;
        ASSERT_EQ(bk2_parse_input_log(log.data(), log.size(), &m), 0);
        EXPECT_EQ(m.second_player, 2);
        EXPECT_EQ(m.p2[0].buttons, 0xFFFF & ~0x4000);
        EXPECT_EQ(m.p2[1].buttons, 0xFFFF) << "a second player that does not parse is neutral";
        EXPECT_EQ(m.first_input_frame, 2) << "player 1 neutral everywhere: the frame count";
        bk2_free(&m);
    }
    // A bar alone and a short button field are malformed: logged for the first three, counted,
    // neutral, and still take their places.
    {
        const std::string shortp = "  0,  0,  0,  0,.....";
        // The rows land at these indexes: 0 a bar, 1 the short field, 2 a bar, 3 "|x|", 4 the
        // Cross row, 5 a bar, 6 to 9 neutral. That is five malformed out of ten, exactly half,
        // which is still accepted.
        const std::string log = std::string("|\n") + row(shortp) + "|\n|x|\n" + row(press) + "|\n" +
                                row(P1_NEUTRAL) + row(P1_NEUTRAL) + row(P1_NEUTRAL) + row(P1_NEUTRAL);
        Bk2Movie m;
        const std::string err = test_capture_stderr(
            [&] { ASSERT_EQ(bk2_parse_input_log(log.data(), log.size(), &m), 0); });
        EXPECT_EQ(m.frame_count, 10) << "half the frames malformed still plays";
        // Malformed rows keep their index as neutral frames. Dropping them would shift the later
        // input: Cross would move from frame 4 to frame 0.
        for (int i : {0, 1, 2, 3, 5}) {
            EXPECT_EQ(m.p1[i].buttons, 0xFFFF) << i;
            EXPECT_EQ(m.p1[i].sticks[0], 0x80) << i;
        }
        EXPECT_EQ(m.first_input_frame, 4);
        EXPECT_TRUE(has(err, "malformed frame at index 0 (skipped)")) << err;
        EXPECT_TRUE(has(err, "malformed frame at index 2 (skipped)")) << err;
        // Index 3 is the fourth malformed row, past the three that get a line of their own; it
        // still counts in the total of 5.
        EXPECT_FALSE(has(err, "malformed frame at index 3")) << err;
        EXPECT_TRUE(has(err, "5 malformed frame(s) total")) << err;
        bk2_free(&m);
    }
    // A row whose button columns hold NUL bytes is malformed, not every button held.
    {
        // The NULs are held by a std::string and passed with its size, so the row is seen at full
        // length. Read as "not a dot, so pressed", those columns would hold every button down.
        const std::string log = row(press) + row("  128,  128,  128,  128," + std::string(17, '\0'));
        Bk2Movie m;
        const std::string err = test_capture_stderr(
            [&] { ASSERT_EQ(bk2_parse_input_log(log.data(), log.size(), &m), 0); });
        EXPECT_EQ(m.frame_count, 2);
        EXPECT_EQ(m.p1[1].buttons, 0xFFFF);
        EXPECT_TRUE(has(err, "malformed frame at index 1 (skipped)")) << err;
        bk2_free(&m);
    }
    // Three logs without a frame: nothing at all, the heading lines alone, and a line starting
    // with "|[", which is not taken for a row despite its bar.
    for (const std::string &log : {std::string(), head + "[/Input]\r\n", std::string("|[x]\n")}) {
        Bk2Movie m;
        const std::string err =
            test_capture_stderr([&] { EXPECT_EQ(bk2_parse_input_log(log.data(), log.size(), &m), -1); });
        EXPECT_TRUE(has(err, "no input frames found in Input Log.txt")) << err;
        EXPECT_EQ(m.p1, nullptr);
    }
}

PsxPadRecord pad(uint16_t buttons, uint8_t a = 0x80, uint8_t b = 0x80, uint8_t c = 0x80,
                 uint8_t d = 0x80, uint8_t valid = 1)
{
    // The defaults describe a connected pad with centred sticks. Passing 0 for the last argument
    // gives a port with no pad, the state the writer tests use for unused ports.
    return PsxPadRecord{buttons, {a, b, c, d}, valid, 0};
}

TEST(Bk2FormatRow, ColumnsInOrderAndSticksInRecordOrder)
{
    const PsxPadRecord released = pad(0xFFFF, 0x80, 0x80, 0x80, 0x80, 0);
    // Record 0 clears 0x0010, 0x8000 and 0x0004, giving 0x7FEB. In the row these become U in the
    // first column, Q in the seventh and R in the sixteenth, so the column order is not the bit
    // order.
    PsxPadRecord entry[4] = {pad(0xFFFF & ~0x0010 & ~0x8000 & ~0x0004, 0, 7, 255, 128),
                             pad(0x0000, 1, 2, 3, 4), released, released};
    char out[BK2_ROW_MAX_BYTES];
    // The last argument is the number of players to print; record 1 is ignored here and appears in
    // the second call. The text is compared by the returned length, without relying on a
    // terminator.
    const size_t n1 = bk2_format_row(out, entry, 1);
    EXPECT_EQ(std::string(out, n1), "|    1,...|    0,    7,  255,  128,U.....Q........R.|\n");
    const size_t n2 = bk2_format_row(out, entry, 2);
    // With every button held, sixteen letters appear and the last column, MODE, stays a dot, since
    // the record has no bit for it.
    EXPECT_EQ(std::string(out, n2), "|    1,...|    0,    7,  255,  128,U.....Q........R.|"
                                    "    1,    2,    3,    4,UDLRsSQTOXlrLRLR.|\n");
    char letters[32], names[160];
    // Here a set bit means a listed button, the opposite of the pad record: 0xFFFF lists them all.
    // The last argument picks single letters (0) or names separated by blanks (1).
    bk2_button_list(letters, sizeof letters, 0xFFFF, 0);
    EXPECT_STREQ(letters, "UDLRsSQTOXlrLRLR");
    bk2_button_list(names, sizeof names, 0x4010, 1);
    EXPECT_STREQ(names, "Up Cross");
    // A buffer of 4 bytes holds three characters and the terminator, so the list is cut to "Up "
    // and still ends properly.
    bk2_button_list(names, 4, 0xFFFF, 1);
    EXPECT_STREQ(names, "Up ");
}

// The entries of an archive on disk: name -> text.
std::vector<std::pair<std::string, std::string>> entries_of(const std::string &path)
{
    std::vector<std::pair<std::string, std::string>> out;
    int code = 0;
    // ZIP_CHECKCONS has libzip compare the headers with the directory, so an archive that is
    // inconsistent in itself fails here even if a lenient reader would take it.
    zip_t *za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    // EXPECT rather than ASSERT, because gtest's fatal checks need a function returning void; the
    // early return below takes over that role.
    EXPECT_NE(za, nullptr) << path << " code " << code;
    if (!za) return out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); i++) {
        zip_stat_t st;
        zip_stat_index(za, (zip_uint64_t)i, 0, &st);
        std::string text(st.size, '\0');
        zip_file_t *zf = zip_fopen_index(za, (zip_uint64_t)i, 0);
        EXPECT_EQ(zip_fread(zf, text.data(), st.size), (zip_int64_t)st.size);
        zip_fclose(zf);
        out.emplace_back(st.name, text);
    }
    // The archive was opened just to read it, so it is closed without writing anything back.
    zip_discard(za);
    return out;
}

// Compared byte for byte, line ends included. A load delay other than 0 adds one more line after
// this text; a delay of 0 adds none.
const char HEADER_TEXT[] = "MovieVersion BizHawk v2.0\r\nAuthor tindrel\r\nemuVersion "
                           "tindrel-bk2-record\r\nPlatform PSX\r\nCore Octoshock\r\nrerecordCount 0\r\n";

std::string log_key(int p)
{
    std::string k;
    // The names must stay in the order of the columns in a row: four stick axes, then the buttons
    // as bk2_format_row prints them, MODE last. Each player's group opens with its own "#", so for
    // p = 1 the result starts "#P1 LStick X|P1 LStick Y|".
    for (const char *c : {"LStick X", "LStick Y", "RStick X", "RStick Y", "Up", "Down", "Left",
                          "Right", "Select", "Start", "Square", "Triangle", "Circle", "Cross", "L1",
                          "R1", "L2", "R2", "L3", "R3", "MODE"})
        k += "P" + std::to_string(p) + " " + c + "|";
    return "#" + k;
}

TEST(Bk2Write, ArchivesReadBackWithTheirEntries)
{
    const std::string dir = test_make_dir("bk2-write");
    // Zero ticks: a valid archive with the header and no rows.
    {
        const std::string path = dir + "/empty.bk2";
        ASSERT_EQ(bk2_write(path.c_str(), nullptr, 0, 0), 0);
        const auto e = entries_of(path);
        ASSERT_EQ(e.size(), 2u);
        EXPECT_EQ(e[0].first, "Header.txt");
        EXPECT_EQ(e[0].second, HEADER_TEXT);
        EXPECT_EQ(e[1].first, "Input Log.txt");
        EXPECT_EQ(e[1].second, "[Input]\r\nLogKey:#Disc Select|Open|Close|Reset|" + log_key(1) +
                                   "\r\n[/Input]\r\n");
        Bk2Movie m;
        // An empty movie can be written but not loaded back: the archive is valid, while the
        // parser refuses a log without frames.
        const std::string err = test_capture_stderr([&] { EXPECT_EQ(bk2_load(path.c_str(), &m), -1); });
        EXPECT_TRUE(has(err, "no input frames found")) << err;
    }
    // One player with a load delay, read back; two players add SyncSettings.json and P2.
    const PsxPadRecord off = pad(0xFFFF, 0x80, 0x80, 0x80, 0x80, 0);
    // Two ticks of four records each. Index 4 opens the second tick, where 0xBFEF holds Up and
    // Cross, so the first input is on frame 1.
    const std::vector<PsxPadRecord> one = {pad(0xFFFF), off, off, off,
                                           pad(0xBFEF, 1, 2, 3, 4), off, off, off};
    {
        const std::string path = dir + "/one.bk2";
        // The arguments after the records are the number of ticks, not of records, and the load
        // delay, which returns through the LoadDelay header line.
        ASSERT_EQ(bk2_write(path.c_str(), one.data(), 2, 3), 0);
        const auto e = entries_of(path);
        ASSERT_EQ(e.size(), 2u);
        EXPECT_EQ(e[0].second, std::string(HEADER_TEXT) + "LoadDelay 3\r\n");
        Bk2Movie m;
        ASSERT_EQ(bk2_load(path.c_str(), &m), 0);
        EXPECT_EQ(m.frame_count, 2);
        EXPECT_EQ(m.load_delay, 3);
        EXPECT_EQ(m.second_player, 0);
        EXPECT_EQ(m.first_input_frame, 1);
        EXPECT_EQ(m.p1[1].buttons, 0xBFEF);
        EXPECT_EQ(m.p1[1].sticks[0], 1);
        EXPECT_EQ(m.p1[1].sticks[3], 4);
        bk2_free(&m);
    }
    {
        std::vector<PsxPadRecord> two = one;
        // Index 5 is the second pad of tick 1. That pad is not valid in tick 0, so a single valid
        // record is enough to make the whole movie a two-player one.
        two[5] = pad(0x7FFF, 9, 9, 9, 9);
        const std::string path = dir + "/two.bk2";
        ASSERT_EQ(bk2_write(path.c_str(), two.data(), 2, 0), 0);
        const auto e = entries_of(path);
        ASSERT_EQ(e.size(), 3u);
        EXPECT_EQ(e[2].first, "SyncSettings.json");
        EXPECT_EQ(e[2].second, "{\"EnableLEC\":false,\"FIOConfig\":{\"Multitaps\":[false,false],"
                               "\"Memcards\":[true,false],\"Devices8\":[2,0,0,0,2,0,0,0]}}");
        // With two players the key lists both groups one after the other, in the same order as the
        // fields of a row.
        EXPECT_TRUE(has(e[1].second, log_key(1) + log_key(2) + "\r\n")) << e[1].second;
        Bk2Movie m;
        ASSERT_EQ(bk2_load(path.c_str(), &m), 0);
        EXPECT_EQ(m.second_player, 2);
        EXPECT_EQ(m.p2[1].buttons, 0x7FFF);
        EXPECT_EQ(m.p2[1].sticks[2], 9);
        bk2_free(&m);
    }
    // A path that cannot be written leaves nothing.
    const std::string bad = dir + "/no-such-dir/x.bk2";
    const std::string err =
        test_capture_stderr([&] { EXPECT_EQ(bk2_write(bad.c_str(), one.data(), 2, 0), -1); });
    EXPECT_TRUE(has(err, "cannot write " + bad + ": ")) << err;
    // The writer does not create the missing directory, so neither it nor a partial archive is
    // there afterwards.
    EXPECT_FALSE(fs::exists(dir + "/no-such-dir"));
}

// An archive of the given entries made with libzip (stored: method 0, or deflated).
std::string make_zip(const std::string &path, const std::vector<std::pair<std::string, std::string>> &entries,
                     bool stored)
{
    int code = 0;
    zip_t *za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    EXPECT_NE(za, nullptr);
    for (const auto &e : entries) {
        // With 0 as its last argument libzip neither copies nor frees the buffer. The strings in
        // entries must therefore stay alive and unchanged until zip_close, which is when the data
        // is read and written.
        zip_source_t *src = zip_source_buffer(za, e.second.data(), e.second.size(), 0);
        const zip_int64_t i = zip_file_add(za, e.first.c_str(), src, 0);
        // Storing keeps the text readable in the archive's bytes, which lets a test find and
        // change a single character of it.
        if (stored) zip_set_file_compression(za, (zip_uint64_t)i, ZIP_CM_STORE, 0);
    }
    // The file does not exist in full until this succeeds, so the bytes are read back after it.
    EXPECT_EQ(zip_close(za), 0);
    return test_read_file(path);
}

TEST(Bk2Load, RefusedArchivesSayWhy)
{
    const std::string dir = test_make_dir("bk2-load");
    const std::string log = row(P1_NEUTRAL) + row("  0,  0,  0,  0,X...............");
    // Stored, not deflated: the search for "X..." below runs over the raw archive bytes.
    const std::string good = make_zip(dir + "/good.bk2", {{"Header.txt", "LoadDelay 2\r\n"},
                                                          {"Input Log.txt", log}}, true);
    std::string flipped = good;
    const size_t at = flipped.find("X...");
    ASSERT_NE(at, std::string::npos);
    // Any letter presses a button, so a Y would parse exactly like the X. The checksum is the one
    // thing that gives this change away.
    flipped[at] = 'Y';
    // The label also serves as the archive name passed to the loader, which is why it appears
    // inside the expected message.
    const struct {
        const char *what;
        std::string bytes;
        const char *line;
    } cases[] = {
        {"half of a good one", good.substr(0, good.size() / 2), "cannot open half of a good one as zip: "},
        {"a text file", "hello, this is not a zip\n", "cannot open a text file as zip: Not a zip archive"},
        {"no input log", make_zip(dir + "/a.bk2", {{"Header.txt", "x"}}, false),
         "no input log has no 'Input Log.txt' entry: No such file"},
        {"only ../Input Log.txt", make_zip(dir + "/b.bk2", {{"../Input Log.txt", log}}, false),
         "only ../Input Log.txt has no 'Input Log.txt' entry"},
        {"another case", make_zip(dir + "/c.bk2", {{"input log.txt", log}}, false),
         "another case has no 'Input Log.txt' entry"},
        {"a flipped byte", flipped, "cannot read 'Input Log.txt' in a flipped byte: CRC error"},
        {"no header", make_zip(dir + "/d.bk2", {{"Input Log.txt", log}}, false),
         "no header has no 'Header.txt' entry: No such file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Bk2Movie m = {};
        const std::string err = test_capture_stderr(
            [&] { EXPECT_EQ(bk2_load_buffer(c.bytes.data(), c.bytes.size(), c.what, &m), -1); });
        EXPECT_TRUE(has(err, c.line)) << err;
        EXPECT_EQ(m.p1, nullptr);
        EXPECT_EQ(m.frame_count, 0);
    }
    Bk2Movie m;
    // The same bytes that were halved and flipped above load without trouble when left whole, so
    // those refusals come from the damage and not from the archive's make-up.
    ASSERT_EQ(bk2_load_buffer(good.data(), good.size(), "good", &m), 0);
    EXPECT_EQ(m.load_delay, 2);
    EXPECT_EQ(m.frame_count, 2);
    EXPECT_EQ(m.first_input_frame, 1);
    bk2_free(&m);
}

// A movie that would replay as another run is refused: another platform, a savestate start,
// more than half its frames malformed, a load delay that is not a whole number --load-delay
// takes. Another core is only warned about.
TEST(Bk2Load, HeaderAndFramesThatReplayAnotherRun)
{
    const std::string dir = test_make_dir("bk2-header");
    const std::string good = row("  0,  0,  0,  0,X...............");
    // Builds a log with a chosen share of malformed rows, since a bar alone is a frame that cannot
    // be read. rows(2, 3) gives five frames, three of them malformed.
    auto rows = [&](int good_rows, int bad_rows) {
        std::string t;
        for (int i = 0; i < good_rows; i++) t += good;
        for (int i = 0; i < bad_rows; i++) t += "|\n";
        return t;
    };
    // The limit on malformed frames is strict: 250 of 500 plays with a count in the log, while 3
    // of 5 is refused. For the delay, 2147483647 is the largest accepted value, and 2147483648 is
    // refused rather than clamped.
    const struct {
        const char *what;
        std::string header, log;
        int rc;
        std::string line; // "" none
        int load_delay;
    } cases[] = {
        {"our own header", HEADER_TEXT, rows(1, 0), 0, "", 0},
        {"another platform", "Platform NES\r\nCore QuickNes\r\n", rows(1, 0), -1,
         "m is a movie of platform \"NES\", not PSX — not loaded", 0},
        {"the platform in another case", "Platform psx\r\n", rows(1, 0), 0, "", 0},
        {"a savestate start", "Platform PSX\r\nStartsFromSavestate True\r\n", rows(1, 0), -1,
         "m starts from a savestate, which cannot be restored here — not loaded", 0},
        {"a power-on start said so", "StartsFromSavestate False\r\n", rows(1, 0), 0, "", 0},
        {"another PSX core", "Platform PSX\r\nCore Other\r\n", rows(1, 0), 0,
         "m was recorded with core \"Other\"; it replays as an Octoshock movie", 0},
        {"half the frames malformed", "", rows(250, 250), 0, "250 malformed frame(s) total", 0},
        {"498 of 500 malformed", "", rows(2, 498), -1,
         "498 of 500 frame(s) are malformed (more than half) — not loaded", 0},
        {"one more than half", "", rows(2, 3), -1, "3 of 5 frame(s) are malformed", 0},
        {"the largest load delay read whole", "LoadDelay 2147483647\r\n", rows(1, 0), 0, "",
         2147483647},
        {"a load delay with trailing blanks", "LoadDelay 12 \r\n", rows(1, 0), 0, "", 12},
        {"one past the largest", "LoadDelay 2147483648\r\n", rows(1, 0), -1,
         "m: LoadDelay \"2147483648\" is not a whole number of VBLs 0..2147483647 — not loaded", 0},
        {"a negative load delay", "LoadDelay -3\r\n", rows(1, 0), -1,
         "m: LoadDelay \"-3\" is not a whole number of VBLs 0..2147483647 — not loaded", 0},
        {"a load delay with text", "LoadDelay 5x\r\n", rows(1, 0), -1, "LoadDelay \"5x\" is not", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bytes =
            make_zip(dir + "/m.bk2", {{"Header.txt", c.header}, {"Input Log.txt", c.log}}, false);
        Bk2Movie m;
        const std::string err = test_capture_stderr(
            [&] { EXPECT_EQ(bk2_load_buffer(bytes.data(), bytes.size(), "m", &m), c.rc); });
        // Cases without an expected line check the return code and the delay; they do not demand
        // that nothing was printed.
        if (!c.line.empty()) {
            EXPECT_TRUE(has(err, c.line)) << err;
        }
        if (c.rc == 0) {
            EXPECT_EQ(m.load_delay, c.load_delay);
        } else {
            EXPECT_EQ(m.p1, nullptr);
        }
        // Runs for the refused movies as well, whose p1 is null at this point.
        bk2_free(&m);
    }
}

// A log whose declared size is over the cap is refused before anything is inflated; a long
// header is cut, not refused.
TEST(Bk2Load, SizeCaps)
{
    const std::string dir = test_make_dir("bk2-caps");
    // One byte over the cap, the smallest log that must be refused.
    std::string big(BK2_INPUT_LOG_MAX_BYTES + 1, '.');
    // Makes the log begin with a real row, so that its size, not a lack of frames, is the reason
    // to refuse it.
    memcpy(&big[0], "|    1,...|  0,0,0,0,X...............|\n", 40);
    const std::string bytes = make_zip(dir + "/big.bk2", {{"Input Log.txt", big}}, false);
    // make_zip has closed the archive, so the text is no longer needed. clear alone keeps the
    // capacity; shrink_to_fit asks for that memory back before the loader runs.
    big.clear();
    big.shrink_to_fit();
    Bk2Movie m;
    const std::string err = test_capture_stderr(
        [&] { EXPECT_EQ(bk2_load_buffer(bytes.data(), bytes.size(), "big", &m), -1); });
    EXPECT_TRUE(has(err, "big: 'Input Log.txt' is larger than 268435456 bytes; not loaded")) << err;

    // The LoadDelay line starts at 10 + BK2_HEADER_MAX_BYTES + 1, beyond the part that is kept.
    // The movie therefore loads as if its header named no delay.
    std::string header = "Author x\r\n" + std::string(BK2_HEADER_MAX_BYTES, 'h') + "\nLoadDelay 5\r\n";
    const std::string h = make_zip(dir + "/h.bk2", {{"Header.txt", header},
                                                    {"Input Log.txt", row(P1_NEUTRAL)}}, false);
    ASSERT_EQ(bk2_load_buffer(h.data(), h.size(), "h", &m), 0);
    EXPECT_EQ(m.load_delay, 0) << "the LoadDelay line past 64 KiB is never read";
    bk2_free(&m);
    const std::string hd = make_zip(dir + "/hd.bk2", {{"Header.txt", "LoadDelay 5\r\nLoadDelay 7\r\n"},
                                                      {"Input Log.txt", row(P1_NEUTRAL)}}, false);
    ASSERT_EQ(bk2_load_buffer(hd.data(), hd.size(), "hd", &m), 0);
    // When the header repeats LoadDelay, the first line wins: 5, not 7.
    EXPECT_EQ(m.load_delay, 5);
    bk2_free(&m);
}

// Sets the uncompressed size an archive declares for its entry `name` (the local header and the
// central directory both), as a hostile archive would.
void declare_size(std::string &zip, const std::string &name, uint32_t size)
{
    // Zip fields are little-endian: a size of 100 is written as the bytes 0x64, 0, 0, 0.
    const auto put32 = [&](size_t at) {
        for (int k = 0; k < 4; k++) zip[at + (size_t)k] = (char)(size >> (8 * k) & 0xFF);
    };
    int patched = 0;
    // 46 bytes is the fixed part of a central directory header, the longer of the two kinds. This
    // bound keeps the fields read below inside the string, and keeps name_at from passing its end,
    // where compare would throw.
    for (size_t at = 0; at + 46 <= zip.size(); at++) {
        const bool local = zip.compare(at, 4, "PK\3\4") == 0, central = zip.compare(at, 4, "PK\1\2") == 0;
        if (!local && !central) continue;
        // The name follows the fixed part, which is 30 bytes in a local header and 46 in a central
        // one. The length and size fields also sit two bytes later in the central one.
        const size_t name_at = at + (local ? 30 : 46);
        const size_t name_len = (uint8_t)zip[at + (local ? 26 : 28)] | (size_t)(uint8_t)zip[at + (local ? 27 : 29)] << 8;
        // The scan goes byte by byte and may meet a signature inside compressed data, or the
        // header of another entry; comparing the name's length and text skips those.
        if (name_len != name.size() || zip.compare(name_at, name_len, name) != 0) continue;
        put32(at + (local ? 22 : 24));
        patched++;
    }
    // One local and one central header must have been changed. With just one of them patched, the
    // two would disagree about the size, which is another case than the one under test.
    ASSERT_EQ(patched, 2) << name;
}

// An entry that declares a small size and inflates to more is held to the cap as it streams:
// the log is refused once it passes the cap, the header is cut at its cap.
TEST(Bk2Load, SizeCapsHoldWhenAnEntryLiesAboutItsSize)
{
    const std::string dir = test_make_dir("bk2-lies");
    std::string big(BK2_INPUT_LOG_MAX_BYTES + 1, '.');
    memcpy(&big[0], "|    1,...|  0,0,0,0,X...............|\n", 40);
    std::string bytes = make_zip(dir + "/big.bk2", {{"Input Log.txt", big}}, false);
    big.clear();
    big.shrink_to_fit();
    // 100 is far below the cap, so a check of the declared size lets this entry through and the
    // refusal has to come from counting the bytes as they are inflated.
    declare_size(bytes, "Input Log.txt", 100);
    Bk2Movie m = {};
    const std::string err = test_capture_stderr(
        [&] { EXPECT_EQ(bk2_load_buffer(bytes.data(), bytes.size(), "big", &m), -1); });
    EXPECT_TRUE(has(err, "big: 'Input Log.txt' is larger than 268435456 bytes; not loaded")) << err;
    EXPECT_EQ(m.p1, nullptr);

    // "LoadDelay " ends at the cap: the digit after it is the first byte past the cap.
    const std::string header =
        "Author x\r\n" + std::string(BK2_HEADER_MAX_BYTES - 21, 'h') + "\nLoadDelay 7\r\n";
    // Guards that sum. If the cap or the text changed, the digit could slip inside the kept part
    // and the test would no longer check the cut.
    ASSERT_EQ(header.find("LoadDelay ") + 10, BK2_HEADER_MAX_BYTES);
    std::string h = make_zip(dir + "/h.bk2", {{"Header.txt", header}, {"Input Log.txt", row(P1_NEUTRAL)}}, false);
    // The declared 10 bytes would end before the LoadDelay line. The message expected below, with
    // an empty value, shows that reading goes on past the declared size and stops at the cap.
    declare_size(h, "Header.txt", 10);
    // Read past the cap, the value would be 7 and the movie would load; cut there, it is empty,
    // which the header check refuses.
    const std::string cut = test_capture_stderr(
        [&] { EXPECT_EQ(bk2_load_buffer(h.data(), h.size(), "h", &m), -1); });
    EXPECT_TRUE(has(cut, "h: LoadDelay \"\" is not a whole number of VBLs")) << cut;
    EXPECT_EQ(m.p1, nullptr);
}

} // namespace
