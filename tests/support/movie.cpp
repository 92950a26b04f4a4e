// tests/support/movie.cpp: the demo runs' movies (see movie.h).
#include "tests/support/movie.h"
#include "tests/support/test_env.h"
#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

// Turns button holds into a movie archive: it expands them into one text row per frame, writes the
// header and input log to a <stem>.src folder, then zips both into <stem>.bk2. A hold's column
// indexes both the row's button field and LETTERS, so the two must keep the same order.
const char HEADER[] = "MovieVersion BizHawk v2.0\r\nAuthor tindrel\r\nemuVersion tindrel-tests\r\n"
                      "Platform PSX\r\nCore Octoshock\r\nrerecordCount 0\r\n";
const char LOG_KEY[] = "LogKey:#Disc Select|Open|Close|Reset|#P1 LStick X|P1 LStick Y|P1 RStick X|"
                       "P1 RStick Y|P1 Up|P1 Down|P1 Left|P1 Right|P1 Select|P1 Start|P1 Square|"
                       "P1 Triangle|P1 Circle|P1 Cross|P1 L1|P1 R1|P1 L2|P1 R2|P1 L3|P1 R3|P1 MODE|";
const char LETTERS[] = "UDLRsSQTOXlrLR";

} // namespace

std::string test_movie(const std::string &dir, const std::string &stem, const std::vector<MovieHold> &holds)
{
    const std::string src = dir + "/" + stem + ".src";
    std::filesystem::create_directories(src);
    test_write_file(src + "/Header.txt", HEADER);
    int frames = 0;
    // The last frame is inclusive, so a hold ending at frame 9 gives 10 rows; with no holds the
    // log has none.
    for (const MovieHold &h : holds) frames = std::max(frames, h.last + 1);
    std::string log = std::string("[Input]\r\n") + LOG_KEY + "\r\n";
    for (int i = 0; i < frames; i++) {
        std::string buttons(16, '.');
        // Overlapping holds combine in one row. A column outside LETTERS is ignored; the -1 in its
        // bound discounts the string's terminating zero.
        for (const MovieHold &h : holds)
            if (i >= h.first && i <= h.last && h.column >= 0 && h.column < (int)sizeof LETTERS - 1)
                buttons[(size_t)h.column] = LETTERS[h.column];
        log += "|    1,...|  128,  128,  128,  128," + buttons + "|\r\n";
    }
    log += "[/Input]\r\n";
    test_write_file(src + "/Input Log.txt", log);
    const std::string movie = dir + "/" + stem + ".bk2";
    // zip updates an archive that already exists, so an old one is removed first.
    std::filesystem::remove(movie);
    const RunResult z =
        test_run({"/usr/bin/zip", "-q", "-X", movie, "Header.txt", "Input Log.txt"}, dir, {}, src);
    EXPECT_EQ(z.exit_code, 0) << z.output;
    return z.exit_code == 0 ? movie : "";
}
