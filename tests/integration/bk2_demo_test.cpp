// Movies on the demo disc, headless: a run driven by the virtual gamepad recorded with
// --bk2-record replays without a pad to the same state and screenshot (also after Info-ZIP
// re-packed it), ends with "bk2-end" when asked, records two players, stops recording at a
// state load; archives made by Python's zipfile that the reader refuses end the run with 3.
#include "tests/support/test_env.h"
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

// Compared whole with the entry in the archive, so the order of the fields, the CRLF line ends and
// the final line break all count.
const char HEADER_TEXT[] = "MovieVersion BizHawk v2.0\r\nAuthor tindrel\r\nemuVersion "
                           "tindrel-bk2-record\r\nPlatform PSX\r\nCore Octoshock\r\nrerecordCount 0\r\n";

// One recording, made before the first test, is the reference for the whole suite. Setup does not
// check its exit code, so each test asserts s_record.exit_code first and stops there if the
// recording failed.
class Bk2Demo : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_cue = test_demo_dir() + "/demo.cue";
        std::string failure;
        ASSERT_TRUE(test_booted_demo("bk2-demo", &s_home, &s_program, &failure)) << failure;
        s_out = test_binary_dir() + "/test-pictures/bk2-demo";
        // Clears states, pictures and movies of earlier runs, so that a comparison cannot pass on
        // old files.
        fs::remove_all(s_out);
        fs::create_directories(s_out);
        // The recording: 910 frames driven by the virtual gamepad, a state and a screenshot at 900.
        s_movie = s_out + "/m.bk2";
        // The run goes ten frames past the state and screenshot at 900. The pad comes only from
        // TINDREL_INPUT_VGAMEPAD, which the replays leave out.
        s_record = test_run({s_program, "--headless", "--no-card", "--disc", s_cue, "--frame-limit",
                             "910", "--state-save-on-frame", "900", "--state-save-output",
                             s_out + "/rec900.state", "--screenshot-on-frame", "900",
                             "--screenshot-output", s_out + "/rec.png", "--bk2-record", s_movie},
                            s_home, env({"TINDREL_INPUT_VGAMEPAD=1"}));
    }
    static std::vector<std::string> env(std::vector<std::string> more = {}) { return test_demo_env(more); }
    static RunResult tool(const std::vector<std::string> &argv) { return test_run(argv, s_home); }
    // A replay of movie (its sidecar supplies the rest) with its outputs typed again.
    static RunResult replay(const std::string &movie, const std::string &name,
                            const std::vector<std::string> &extra = {})
    {
        // The sidecar carries the recording's launch arguments, so the output paths are given anew
        // here. Otherwise a replay could write over the files it is to be compared with.
        std::vector<std::string> args = {s_program, "--bk2", movie, "--state-save-output",
                                         s_out + "/" + name + "900.state", "--screenshot-output",
                                         s_out + "/" + name + ".png"};
        args.insert(args.end(), extra.begin(), extra.end());
        return test_run(args, s_home, env());
    }
    // Compares whole files byte for byte. EXPECT_TRUE on == keeps the binary contents out of the
    // failure message, which EXPECT_EQ would print.
    static void expect_like_recording(const std::string &name)
    {
        EXPECT_TRUE(test_read_file(s_out + "/" + name + "900.state") ==
                    test_read_file(s_out + "/rec900.state"))
            << name << "'s state at 900 differs from the recording's";
        EXPECT_TRUE(test_read_file(s_out + "/" + name + "-og.png") == test_read_file(s_out + "/rec-og.png"))
            << name << "'s screenshot at 900 differs from the recording's";
    }
    static std::string s_cue, s_home, s_program, s_out, s_movie;
    static RunResult s_record;
};
std::string Bk2Demo::s_cue, Bk2Demo::s_home, Bk2Demo::s_program, Bk2Demo::s_out, Bk2Demo::s_movie;
RunResult Bk2Demo::s_record;

TEST_F(Bk2Demo, ARecordingIsAnArchiveOfTheRunsPadRows)
{
    ASSERT_EQ(s_record.exit_code, 0) << s_record.output;
    std::smatch m;
    // The frame count captured here is checked further down against the number of rows in the log.
    ASSERT_TRUE(std::regex_search(s_record.output, m, std::regex("wrote (\\d+) frames to " + s_movie)))
        << s_record.output;
    const long frames = std::stol(m[1]);
    EXPECT_GE(frames, 900);
    EXPECT_TRUE(has(s_record.output, "wrote args sidecar " + s_movie + ".args")) << s_record.output;
    EXPECT_TRUE(has(s_record.output, "recording to " + s_movie)) << s_record.output;
    EXPECT_TRUE(has(s_record.output, "frame ")) << "player 1's changes are logged";

    // unzip -t unpacks each entry in memory and checks its CRC, so a reader other than the
    // program's own confirms the archive.
    const RunResult t = tool({"/usr/bin/unzip", "-t", s_movie});
    EXPECT_EQ(t.exit_code, 0) << t.output;
    EXPECT_TRUE(has(t.output, "No errors detected")) << t.output;
    const RunResult names = tool({"/usr/bin/unzip", "-Z1", s_movie});
    // The exact listing also rules out further entries; a two-player movie has a third,
    // SyncSettings.json.
    EXPECT_EQ(names.output, "Header.txt\nInput Log.txt\n");
    EXPECT_EQ(tool({"/usr/bin/unzip", "-p", s_movie, "Header.txt"}).output, HEADER_TEXT);
    const std::string log = tool({"/usr/bin/unzip", "-p", s_movie, "Input Log.txt"}).output;
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    ASSERT_EQ(log.rfind("[Input]\r\nLogKey:#Disc Select|Open|Close|Reset|#P1 LStick X|", 0), 0u) << log.substr(0, 200);
    EXPECT_FALSE(has(log, "P2 ")) << "one player: P1 columns only";
    // "[Input]" and its CRLF take 9 characters, so the search starts at the LogKey line and the
    // rows begin just after that line's CRLF.
    const size_t rows_at = log.find("\r\n", 9) + 2;
    const std::string tail = "[/Input]\r\n";
    // The subtraction cannot wrap below zero: the prefix asserted above is already longer than the
    // 10 characters of the tail.
    ASSERT_EQ(log.compare(log.size() - tail.size(), tail.size(), tail), 0);
    const std::string rows = log.substr(rows_at, log.size() - tail.size() - rows_at);
    // A row has 53 characters: 11 for the disc and console columns, four 6-character stick fields
    // up to 34, sixteen buttons at 35 to 50, a last column that stays '.', and the closing bar.
    // regex_match must cover the whole line, so the rows end in a bare \n; a \r before it would
    // fail.
    const std::regex row("\\|    1,\\.\\.\\.\\|( {2}[ 0-9]{2}[0-9],){4}[UDLRsSQTOXlrLRLR.]{16}\\.\\|");
    long n = 0, pressed = 0;
    for (size_t at = 0; at < rows.size(); n++) {
        const size_t nl = rows.find('\n', at);
        ASSERT_NE(nl, std::string::npos);
        const std::string line = rows.substr(at, nl - at);
        ASSERT_TRUE(std::regex_match(line, row)) << "row " << n << ": " << line;
        // With no button down, the first character from 35 on that is not a dot is the bar at 52,
        // which is not below 51. A button held at column 43 gives 43, and the row counts as
        // pressed.
        if (line.find_first_not_of(".", 35) < 51) pressed++;
        at = nl + 1;
    }
    EXPECT_EQ(n, frames);
    EXPECT_GT(pressed, 0) << "the virtual gamepad pressed buttons";
    const std::string args = test_read_file(s_movie + ".args");
    EXPECT_TRUE(has(args, "# tindrel --bk2-record: launch args auto-captured")) << args;
    // Takes the last line of the sidecar. Starting the search at size - 2 steps over the final
    // newline: in "# a\n--disc x\n" it finds the newline at 3, and the line starts at 4.
    const std::string line = args.substr(args.rfind('\n', args.size() - 2) + 1);
    EXPECT_TRUE(has(line, "--disc " + s_cue)) << args;
    // The search also covers --bk2-record; a replay that inherited that option would start
    // recording again.
    EXPECT_FALSE(has(line, "--bk2")) << args;
}

// Three replays: the movie as recorded, the same texts packed by another tool, and one that must
// stop by itself when the movie ends.
TEST_F(Bk2Demo, AReplayWithoutAPadReachesTheSameStateAndPicture)
{
    ASSERT_EQ(s_record.exit_code, 0) << s_record.output;
    const RunResult r = replay(s_movie, "play");
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "bk2 sidecar " + s_movie + ".args")) << r.output;
    EXPECT_TRUE(std::regex_search(r.output, std::regex("loaded \\d+ frames from " + s_movie +
                                                       ", first input at bk2-frame=\\d+")))
        << r.output;
    EXPECT_TRUE(has(r.output, "bk2_frame=")) << "the movie's button changes are logged";
    expect_like_recording("play");
    // Without the movie the same run goes elsewhere: the pad input is what made the state.
    const RunResult plain = test_run({s_program, "--headless", "--no-card", "--disc", s_cue,
                                      "--frame-limit", "910", "--state-save-on-frame", "900",
                                      "--state-save-output", s_out + "/plain900.state"},
                                     s_home, env());
    ASSERT_EQ(plain.exit_code, 0) << plain.output;
    EXPECT_FALSE(test_read_file(s_out + "/plain900.state") == test_read_file(s_out + "/rec900.state"));

    // Info-ZIP's archive of the same two texts replays the same.
    const std::string dir = s_out + "/repack";
    fs::create_directories(dir);
    ASSERT_EQ(tool({"/usr/bin/unzip", "-o", "-q", s_movie, "-d", dir}).exit_code, 0);
    const std::string repacked = s_out + "/r.bk2";
    // zip adds to an archive that already exists instead of starting a new one.
    fs::remove(repacked);
    // Runs inside the unpacked directory so that the entries get bare names; the reader looks for
    // "Input Log.txt" without a path. -X leaves out extra file attributes.
    const RunResult z = test_run({"/usr/bin/zip", "-q", "-X", repacked, "Header.txt", "Input Log.txt"},
                                 s_home, {}, dir);
    ASSERT_EQ(z.exit_code, 0) << z.output;
    // The sidecar is found by the movie's name plus ".args", so the copy needs one of its own.
    fs::copy_file(s_movie + ".args", repacked + ".args", fs::copy_options::overwrite_existing);
    const RunResult rr = replay(repacked, "repacked");
    ASSERT_EQ(rr.exit_code, 0) << rr.output;
    expect_like_recording("repacked");

    // The limit of 5000 lies far beyond the roughly 910 recorded frames, so it is the end of the
    // movie that stops the run.
    const RunResult end = replay(s_movie, "end", {"--frame-limit", "5000", "--bk2-stop-on-end"});
    EXPECT_EQ(end.exit_code, 0) << end.output;
    EXPECT_TRUE(has(end.output, "tindrel-exit: reason=bk2-end")) << end.output;
}

TEST_F(Bk2Demo, TwoPlayersAndAStateLoadWhileRecording)
{
    ASSERT_EQ(s_record.exit_code, 0) << s_record.output;
    const std::string two = s_out + "/two.bk2";
    const RunResult r2 = test_run({s_program, "--headless", "--no-card", "--frame-limit", "300",
                                   "--bk2-record", two},
                                  s_home, env({"TINDREL_INPUT_VGAMEPAD=2"}));
    ASSERT_EQ(r2.exit_code, 0) << r2.output;
    EXPECT_EQ(tool({"/usr/bin/unzip", "-Z1", two}).output, "Header.txt\nInput Log.txt\nSyncSettings.json\n");
    const std::string log = tool({"/usr/bin/unzip", "-p", two, "Input Log.txt"}).output;
    // MODE closes player 1's columns and player 2's group follows directly.
    EXPECT_TRUE(has(log, "|P1 MODE|#P2 LStick X|")) << log.substr(0, 400);

    const std::string cut = s_out + "/cut.bk2";
    // rec900.state serves only as a valid state to load. The load at frame 400 cuts the movie
    // there although the run goes on to 600, so 400 frames are expected in it.
    const RunResult r = test_run({s_program, "--headless", "--no-card", "--frame-limit", "600",
                                  "--state-load-on-frame", "400", "--state-load-input",
                                  s_out + "/rec900.state", "--bk2-record", cut},
                                 s_home, env({"TINDREL_INPUT_VGAMEPAD=1"}));
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "guest state replaced (savestate load) at frame 400 — finalizing movie "
                              "here; frames after the load are NOT recorded"))
        << r.output;
    EXPECT_TRUE(has(r.output, "wrote 400 frames to " + cut)) << r.output;
}

TEST_F(Bk2Demo, ArchivesTheReaderRefusesEndTheRunWithThree)
{
    ASSERT_EQ(s_record.exit_code, 0) << s_record.output;
    const std::string dir = s_out + "/bad";
    fs::create_directories(dir);
    const std::string script = dir + "/make.py";
    // The raw string passes backslashes on to Python untouched. half.bk2 loses the zip directory,
    // which sits at the end of the file. flip.bk2 is stored uncompressed so that one bit of a
    // stick value in the first row can be changed in place, leaving the sizes right and the CRC
    // wrong. big.bk2 repeats one 54-byte row to just over 320 MiB, above the reader's limit of 256
    // MiB, yet deflates to a small file.
    test_write_file(script, R"PY(import sys, zipfile
d, good = sys.argv[1], sys.argv[2]
data = open(good, "rb").read()
open(d + "/half.bk2", "wb").write(data[: len(data) // 2])
open(d + "/text.bk2", "w").write("not an archive\n")
src = zipfile.ZipFile(good)
log, header = src.read("Input Log.txt"), src.read("Header.txt")
def write(name, entries, method=zipfile.ZIP_DEFLATED):
    with zipfile.ZipFile(d + "/" + name, "w", method) as z:
        for n, t in entries:
            z.writestr(n, t)
write("nolog.bk2", [("Header.txt", header)])
write("dotdot.bk2", [("../Input Log.txt", log)])
write("flip.bk2", [("Header.txt", header), ("Input Log.txt", log)], zipfile.ZIP_STORED)
b = bytearray(open(d + "/flip.bk2", "rb").read())
at = b.find(b"|    1,...|", b.find(b"Input Log.txt"))
b[at + 20] ^= 1
open(d + "/flip.bk2", "wb").write(bytes(b))
row = log.split(b"\n")[2] + b"\n"
big = row * (320 * 1024 * 1024 // len(row) + 1)
write("big.bk2", [("Header.txt", header), ("Input Log.txt", big)])
write("delay.bk2", [("Header.txt", header + b"LoadDelay 3\r\n"), ("Input Log.txt", log)])
)PY");
    const RunResult py = tool({"/usr/bin/python3", script, dir, s_movie});
    ASSERT_EQ(py.exit_code, 0) << py.output;
    // The text for half.bk2 stops before the reason and the one for flip.bk2 before the path;
    // flip.bk2's CRC message is checked separately in the loop.
    const struct {
        const char *file, *line;
    } cases[] = {
        {"half.bk2", "half.bk2 as zip: "},
        {"text.bk2", "text.bk2 as zip: Not a zip archive"},
        {"nolog.bk2", "nolog.bk2 has no 'Input Log.txt' entry: No such file"},
        {"dotdot.bk2", "dotdot.bk2 has no 'Input Log.txt' entry: No such file"},
        {"flip.bk2", "cannot read 'Input Log.txt' in " /* path */},
        {"big.bk2", "big.bk2: 'Input Log.txt' is larger than 268435456 bytes; not loaded"},
        {"delay.bk2", "delay.bk2 was recorded with a load delay of 3 VBL(s); this run uses 0. Pass "
                      "--load-delay 3 to replay it."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = dir + "/" + c.file;
        // time reports the peak resident memory in KiB and passes on the program's exit status, so
        // the 3 still shows. The run starts in dir, where an entry unpacked to the working
        // directory would be found by the last loop.
        const RunResult r = test_run({"/usr/bin/time", "-f", "peak-kb=%M", s_program, "--headless",
                                      "--no-card", "--frame-limit", "30", "--bk2", path},
                                     s_home, env(), dir);
        EXPECT_EQ(r.exit_code, 3) << r.output;
        EXPECT_TRUE(has(r.output, c.line)) << r.output;
        if (std::string(c.file) == "flip.bk2") {
            EXPECT_TRUE(has(r.output, "CRC error")) << r.output;
        }
        // The size must be refused before the log is unpacked. The peak may exceed that of a run
        // without a movie by less than 64 MiB, while holding the whole log would take over 320
        // MiB.
        if (std::string(c.file) == "big.bk2") {
            std::smatch m;
            ASSERT_TRUE(std::regex_search(r.output, m, std::regex("peak-kb=(\\d+)")));
            const RunResult plain = test_run({"/usr/bin/time", "-f", "peak-kb=%M", s_program,
                                              "--headless", "--no-card", "--frame-limit", "30"},
                                             s_home, env(), dir);
            std::smatch p;
            ASSERT_TRUE(std::regex_search(plain.output, p, std::regex("peak-kb=(\\d+)")));
            EXPECT_LT(std::stol(m[1]), std::stol(p[1]) + 64 * 1024) << "peak memory in KiB";
        }
    }
    // Only the home and the working directory are searched. s_out as a whole would not do, since
    // the replay test unpacks an Input Log.txt into s_out/repack.
    for (const auto &e : fs::recursive_directory_iterator(s_home))
        EXPECT_NE(e.path().filename(), "Input Log.txt") << "an entry was written to disk: " << e.path();
    for (const auto &e : fs::directory_iterator(dir))
        EXPECT_NE(e.path().filename(), "Input Log.txt") << e.path();
}

} // namespace
