// The terrain path on the demo disc in the native window (lavapipe, validation on): the plumbing
// stage's terrain draw runs under the terrain hook on the title and in level 10, the build and
// the feed run from real guest code, and TINDREL_TERRAIN_TRIDUMP writes its one dump of the
// (empty: those levels hold no terrain records) triangle list; headless, the verification report
// compares that empty build with the plumbing stage's packet; level 10's floor, more sectors
// than the sector cache's slots hold, fans out on every build without an eviction conflict and
// is decoded once: once the view settles every lookup hits.
#include "core/host/base/profiler.h"
#include "tests/support/test_env.h"
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool has(const std::string &s, const std::string &what)
{
    return s.find(what) != std::string::npos;
}

TEST(TerrainDemo, TheTriangleDumpOfARealRun)
{
    const std::string home = test_make_dir("terrain-demo");
    const std::string program = test_install_program(home);
    const std::vector<std::string> env = {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"};
    const RunResult ingest = test_run(
        {program, "--headless", "--frame-limit", "1", "--ingest", test_demo_dir() + "/demo.cue"},
        home, env);
    ASSERT_EQ(ingest.exit_code, 0) << ingest.output;

    const std::string dump = home + "/tri.txt";
    std::vector<std::string> run_env = env;
    run_env.push_back("TINDREL_TERRAIN_TRIDUMP=1," + dump);
    const RunResult r = test_run({program, test_demo_dir() + "/demo.cue", "--renderer", "vk",
                                  "--window", "640x480", "--frame-limit", "500"},
                                 home, run_env);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_FALSE(has(r.output, "[rhi/vk] validation:")) << r.output;
    ASSERT_TRUE(fs::exists(dump)) << r.output;
    EXPECT_EQ(fs::status(dump).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    std::istringstream in(test_read_file(dump));
    std::string first, second, third;
    std::getline(in, first);
    std::getline(in, second);
    EXPECT_EQ(first.rfind("# frame=", 0), 0u) << first;
    EXPECT_TRUE(first.size() > 12 && first.substr(first.size() - 4) == " n=0") << first;
    EXPECT_EQ(second, "# sec,face,tier,fill,blend,textured,slots,x0,y0,vz0,x1,y1,vz1,x2,y2,vz2,"
                      "otkey,nearband  (vz/otkey true world units)");
    EXPECT_FALSE(std::getline(in, third)) << "no triangle: " << third;
}

int count_of(const std::string &s, const std::string &what)
{
    int n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        n++;
    return n;
}

TEST(TerrainDemo, TheVerificationReportOfAHeadlessRun)
{
    const std::string home = test_make_dir("terrain-demo-verify");
    const std::string program = test_install_program(home);
    const std::vector<std::string> env = {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"};
    const RunResult ingest = test_run(
        {program, "--headless", "--frame-limit", "1", "--ingest", test_demo_dir() + "/demo.cue"},
        home, env);
    ASSERT_EQ(ingest.exit_code, 0) << ingest.output;
    std::vector<std::string> run_env = env;
    run_env.push_back("TINDREL_TERRAIN_VERIFY=1");
    const RunResult r = test_run(
        {program, test_demo_dir() + "/demo.cue", "--headless", "--frame-limit", "500"}, home,
        run_env);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const int headers = count_of(r.output, "[terrain] frame=");
    EXPECT_GE(headers, 1) << r.output;
    EXPECT_LE(headers, 8) << r.output;
    EXPECT_EQ(count_of(r.output, "[terrain-ab] native=0 captured="), headers) << r.output;
    EXPECT_EQ(count_of(r.output, " (no compare)"), headers) << r.output;
    EXPECT_EQ(count_of(r.output, "[terrain-ab] sectors="), 0) << r.output;
}

// A symbolic link at the dump's path is not followed: the file it names stays as it was.
TEST(TerrainDemo, ADumpPathThatIsALinkIsSkipped)
{
    const std::string home = test_make_dir("terrain-demo-link");
    const std::string program = test_install_program(home);
    const std::vector<std::string> env = {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"};
    const RunResult ingest = test_run(
        {program, "--headless", "--frame-limit", "1", "--ingest", test_demo_dir() + "/demo.cue"},
        home, env);
    ASSERT_EQ(ingest.exit_code, 0) << ingest.output;
    const std::string target = home + "/precious.txt", link = home + "/tri.txt";
    {
        FILE *f = fopen(target.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("keep\n", f);
        fclose(f);
    }
    fs::create_symlink(target, link);
    std::vector<std::string> run_env = env;
    run_env.push_back("TINDREL_TERRAIN_TRIDUMP=1," + link);
    const RunResult r = test_run({program, test_demo_dir() + "/demo.cue", "--renderer", "vk",
                                  "--window", "640x480", "--frame-limit", "120"},
                                 home, run_env);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(test_read_file(target), "keep\n");
}

// The values of one counter in a profiler trace, in record order.
std::vector<uint64_t> trace_counter(const std::string &t, const std::string &name)
{
    std::vector<uint64_t> values;
    int id = -1;
    for (size_t at = 32; at < t.size();) {
        const uint8_t kind = (uint8_t)t[at];
        if (kind == TD_PROF_REC_NAME) {
            uint16_t n, len;
            if (at + 5 > t.size()) break;
            memcpy(&n, t.data() + at + 1, 2);
            memcpy(&len, t.data() + at + 3, 2);
            if (t.compare(at + 5, len, name) == 0 && len == name.size()) id = n;
            at += 5u + len;
            continue;
        }
        if (at + TD_PROF_RECORD_BYTES > t.size()) break;
        uint16_t n;
        memcpy(&n, t.data() + at + 2, 2);
        if (kind == TD_PROF_REC_COUNTER && n == id) {
            uint64_t v;
            memcpy(&v, t.data() + at + 8, 8);
            values.push_back(v);
        }
        at += TD_PROF_RECORD_BYTES;
    }
    return values;
}

// Level 10's floor shows more sectors than the sector cache holds: the parallel pass walks the
// positions whose slots a later lookup takes before that lookup, so no build falls back to
// the serial pass and the walk fans out over the pool. The level's camera stands still, so its
// in-between presents keep the tick's build: the run is long enough for over 100 ticks' builds.
TEST(TerrainDemo, LevelTensFloorFansOutWithoutAConflict)
{
    const std::string home = test_make_dir("terrain-demo-fanout");
    const std::string program = test_install_program(home);
    const std::vector<std::string> env = {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"};
    const RunResult ingest = test_run(
        {program, "--headless", "--frame-limit", "1", "--ingest", test_demo_dir() + "/demo.cue"},
        home, env);
    ASSERT_EQ(ingest.exit_code, 0) << ingest.output;
    const std::string trace = home + "/trace.tdpr";
    const RunResult r = test_run({program, test_demo_dir() + "/demo.cue", "--renderer", "vk",
                                  "--window", "640x480", "--frame-limit", "600", "--profile-out",
                                  trace},
                                 home, env);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_FALSE(has(r.output, "tsc eviction conflict")) << r.output;
    const std::string t = test_read_file(trace);
    ASSERT_EQ(t.substr(0, 4), "TDPR");
    const std::vector<uint64_t> faces = trace_counter(t, "ter.faces"),
                                fanned = trace_counter(t, "ter.par");
    ASSERT_EQ(faces.size(), fanned.size());
    int level_builds = 0, fanned_builds = 0;
    for (size_t i = 0; i < faces.size(); i++) {
        if (!faces[i]) continue; // the title's builds
        level_builds++;
        fanned_builds += fanned[i] == 1;
    }
    EXPECT_GT(level_builds, 100);
    EXPECT_EQ(fanned_builds, level_builds);
}

// Level 10's floor cycles its sectors through the cache's slots on every build: the records the
// slots give up are kept, so after the level's first builds decoded them the cache's window
// lines ("[ter-cache]", every 120 builds) count hits only.
TEST(TerrainDemo, LevelTensFloorIsDecodedOnce)
{
    const std::string home = test_make_dir("terrain-demo-decodes");
    const std::string program = test_install_program(home);
    const std::string disc = test_demo_dir() + "/demo.cue";
    const std::vector<std::string> quiet = {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"};
    ASSERT_EQ(test_run({program, "--headless", "--frame-limit", "1", "--ingest", disc}, home, quiet)
                  .exit_code,
              0);
    const RunResult r = test_run(
        {program, disc, "--renderer", "vk", "--window", "640x480", "--frame-limit", "600"}, home,
        {quiet[0], quiet[1], "TINDREL_TERRAIN_CACHE_DBG=1"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    std::vector<std::pair<long, long>> windows; // hits, misses
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
        long hits = 0, misses = 0;
        if (sscanf(line.c_str(), "[ter-cache] hit=%ld miss=%ld", &hits, &misses) == 2)
            windows.emplace_back(hits, misses);
    }
    size_t first = 0; // the level's first window: its first decodes
    while (first < windows.size() && !windows[first].first)
        first++;
    ASSERT_LT(first + 1, windows.size()) << "no settled window of level 10\n" << r.output;
    EXPECT_GE(windows[first].second, 600) << "the floor's first decodes";
    for (size_t i = first + 1; i < windows.size(); i++) {
        EXPECT_GT(windows[i].first, 0) << "window " << i;
        EXPECT_EQ(windows[i].second, 0) << "window " << i << "\n" << r.output;
    }
}

} // namespace
