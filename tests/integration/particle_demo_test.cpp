// The particle path on the demo disc, headless: the plumbing stage calls the particle, glow,
// sparkle and star routines every frame, each writing one known packet. With the verification
// and the census on, the call lines give the packet's size, the particle kind dumps once from
// the verification frame on, and the census's exit line counts the ticks.
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <string>

namespace {

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

TEST(ParticleDemo, VerificationAndCensusOnThePlumbingStage)
{
    const std::string home = test_make_dir("particle-demo");
    const std::string program = test_install_program(home);
    const std::vector<std::string> env = {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"};
    RunResult r = test_run({program, "--headless", "--ingest", test_demo_dir() + "/demo.cue",
                            "--frame-limit", "1"},
                           home, env);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    std::vector<std::string> e = env;
    e.insert(e.end(), {"TINDREL_PARTICLE_VERIFY=1", "TINDREL_PARTICLE_VERIFY_FRAME=450",
                       "TINDREL_PARTICLE_PATH_CENSUS=1"});
    r = test_run({program, "--headless", "--frame-limit", "470"}, home, e);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    // The stage's packet: a tag word and four words.
    for (const char *kind : {"particles", "glows", "sparkles"}) {
        SCOPED_TRACE(kind);
        const std::regex call(std::string("\\[") + kind + "-call f=[0-9]+\\] polybuf 20 bytes\n");
        EXPECT_TRUE(std::regex_search(r.output, call)) << r.output;
    }
    EXPECT_EQ(count_of(r.output, "=== [particles-dump f="), 1u) << r.output;
    EXPECT_EQ(count_of(r.output, "=== end particles-dump ==="), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.output, m, std::regex("particle path census: ticks=([0-9]+) ")))
        << r.output;
    EXPECT_GT(std::stoi(m[1]), 0);
}

} // namespace
