// tests/support/terrain_stage_movie.cpp: the terrain stage's movie (see terrain_stage_movie.h).
#include "tests/support/terrain_stage_movie.h"
#include "tests/support/test_env.h"
#include <filesystem>
#include <gtest/gtest.h>

namespace {

const char HEADER[] = "MovieVersion BizHawk v2.0\r\nAuthor tindrel\r\nemuVersion tindrel-tests\r\n"
                      "Platform PSX\r\nCore Octoshock\r\nrerecordCount 0\r\n";
const char LOG_KEY[] = "LogKey:#Disc Select|Open|Close|Reset|#P1 LStick X|P1 LStick Y|P1 RStick X|"
                       "P1 RStick Y|P1 Up|P1 Down|P1 Left|P1 Right|P1 Select|P1 Start|P1 Square|"
                       "P1 Triangle|P1 Circle|P1 Cross|P1 L1|P1 R1|P1 L2|P1 R2|P1 L3|P1 R3|P1 MODE|";
const int L1_FIRST = 40, L1_LAST = 55;

} // namespace

std::string test_terrain_stage_movie(const std::string &dir)
{
    const std::string src = dir + "/terrain-stage.src";
    std::filesystem::create_directories(src);
    test_write_file(src + "/Header.txt", HEADER);
    std::string log = std::string("[Input]\r\n") + LOG_KEY + "\r\n";
    for (int i = 0; i <= L1_LAST; i++)
        log += i >= L1_FIRST ? "|    1,...|  128,  128,  128,  128,..........l.....|\r\n"
                             : "|    1,...|  128,  128,  128,  128,................|\r\n";
    log += "[/Input]\r\n";
    test_write_file(src + "/Input Log.txt", log);
    const std::string movie = dir + "/terrain-stage.bk2";
    std::filesystem::remove(movie);
    const RunResult z =
        test_run({"/usr/bin/zip", "-q", "-X", movie, "Header.txt", "Input Log.txt"}, dir, {}, src);
    EXPECT_EQ(z.exit_code, 0) << z.output;
    return z.exit_code == 0 ? movie : "";
}
