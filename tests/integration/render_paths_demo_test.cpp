// The render-path isolation on the demo disc, headless but for one run in the native window:
// the ordering tables DrawOTag hands the reference renderer on a title frame and a level-10
// frame (TINDREL_OT_DUMP_FRAMES). The functions that draw the scene there (the sky, the regular
// moby draw, the terrain, the UI sprites' add routine) write the scene's own packets; the others
// each write one known packet (command 0x205A0000 | the function's address & 0xFFFF) through the
// game's primitive cursor. With --render-paths P the drawing packets left are the scene's own in
// P's intervals, as many as P's verification lines count, and the known packets of P's other
// hooks; without a list every packet stays. The UI sprites, which no list names, are counted in
// the native window, where their path takes the add routine's packets: its census against the
// sprite packets kept without a list. The trampoline rows' packets show the module's trampolines
// reaching the recompiled demo code. The hero verification's lines appear only with its switch.
#include "tests/support/test_env.h"
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool has(const std::string &s, const std::string &what)
{
    return s.find(what) != std::string::npos;
}

const int TITLE_FRAME = 100, LEVEL_FRAME = 390;
const char ALL_PATHS[] =
    "cyclorama,kelto,moby,terrain,shadow,flame,particles,tracer,transition,portal,glow,sparkle";

// The drawing packets of one dumped frame: the known packets' address suffixes, and a count of
// the demo's own.
struct FramePackets {
    std::set<std::string> known;
    int own = 0;
    int sprites = 0; // of the own: sprite packets, which only the UI add routine writes here
};

std::map<int, FramePackets> read_dump(const std::string &path)
{
    std::map<int, FramePackets> frames;
    std::istringstream in(test_read_file(path));
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string x; std::getline(fields, x, ',');)
            f.push_back(x);
        if (f.size() < 7) continue;
        FramePackets &p = frames[std::stoi(f[0])];
        const unsigned code = (unsigned)std::stoul(f[5], nullptr, 16);
        if (code < 0x20 || code > 0x7F) continue; // environment words are always kept
        if (f[6].rfind("205A", 0) == 0)
            p.known.insert(f[6].substr(4));
        else {
            p.own++;
            if (code >= 0x64 && code <= 0x67) p.sprites++;
        }
    }
    return frames;
}

class RenderPathsDemo : public testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        s_home = test_make_dir("render-paths-demo");
        s_program = test_install_program(s_home);
        const RunResult r =
            run({"--ingest", test_demo_dir() + "/demo.cue", "--frame-limit", "1"}, {});
        ASSERT_EQ(r.exit_code, 0) << r.output;
    }
    // Headless, or with window: in the native window, which then owns the display.
    static RunResult run(std::vector<std::string> args, const std::vector<std::string> &env,
                         const char *window = nullptr)
    {
        if (window)
            args.insert(args.begin(), {s_program, "--window", window, "--renderer", "vk",
                                       "--perf-stats", "off", "--version-osd", "off"});
        else
            args.insert(args.begin(), {s_program, "--headless"});
        std::vector<std::string> e = {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"};
        e.insert(e.end(), env.begin(), env.end());
        return test_run(args, s_home, e);
    }
    // A run to the level frame with the two frames' tables dumped; the output and the packets.
    // expect_frames: both frames keep a packet (a list of no path keeps none on the title).
    static std::map<int, FramePackets> play(const char *list, RunResult *result,
                                            const std::vector<std::string> &env = {},
                                            bool expect_frames = true)
    {
        static int n;
        const std::string dump = s_home + "/ot-" + std::to_string(++n) + ".txt";
        std::vector<std::string> args = {"--frame-limit", std::to_string(LEVEL_FRAME + 2)};
        if (list) args.insert(args.end(), {"--render-paths", list});
        std::vector<std::string> e = {"TINDREL_OT_DUMP_FRAMES=" + std::to_string(TITLE_FRAME) +
                                          "-" + std::to_string(LEVEL_FRAME),
                                      "TINDREL_OT_DUMP_PATH=" + dump};
        e.insert(e.end(), env.begin(), env.end());
        *result = run(args, e);
        EXPECT_EQ(result->exit_code, 0) << result->output;
        EXPECT_TRUE(has(result->output, "demo: scene 10")) << "the title times out into level 10";
        std::map<int, FramePackets> frames = read_dump(dump);
        if (expect_frames) {
            EXPECT_EQ(frames.count(TITLE_FRAME), 1u) << result->output;
            EXPECT_EQ(frames.count(LEVEL_FRAME), 1u) << result->output;
        }
        return frames;
    }
    static std::string s_home, s_program;
};
std::string RenderPathsDemo::s_home, RenderPathsDemo::s_program;

// The game primitives a path's verification line counts in its interval on a frame: the sky's
// decoded triangles, the regular moby draw's captured primitives, the terrain's captured
// primitives; -1 without the line.
int counted(const std::string &out, const std::string &head, const std::string &field)
{
    const size_t at = out.find(head);
    if (at == std::string::npos) return -1;
    const size_t f = out.find(field, at);
    return f == std::string::npos ? -1 : std::atoi(out.c_str() + f + field.size());
}
int sky_triangles(const std::string &out, int frame)
{
    return counted(out, "[cyc-verify f=" + std::to_string(frame) + "] ", " gte=");
}
int moby_primitives(const std::string &out, int frame)
{
    return counted(out, "[moby-verify vbl=" + std::to_string(frame) + "] recs=", " prims=");
}
int terrain_primitives(const std::string &out, int frame)
{
    return counted(out, "[terrain] frame=" + std::to_string(frame) + " ", "prims: total=");
}

// The title and level 10 draw their sky (title), mobys (both) and terrain (level 10) through the
// paths' functions: isolated to such a path a frame keeps the scene's own packets, as many as the
// path's verification line counts, and the known packets of the path's other functions; every
// other path keeps exactly its functions' known packets.
TEST_F(RenderPathsDemo, EachPathKeepsExactlyItsKnownPackets)
{
    // The moby verification runs a window of frames, up to a number of passes: one run a frame.
    auto moby_verify = [](int frame) {
        return std::vector<std::string>{"TINDREL_MOBY_VERIFY=" + std::to_string(frame) + "-" + std::to_string(frame + 1)};
    };
    const struct {
        const char *path;
        std::set<std::string> title, level;
        int (*own)(const std::string &, int); // the scene's own packets on a frame, or null: none
        bool title_own, level_own;
        std::vector<std::string> env;
        int counted_frame; // the frame whose own packets the verification counts (0: both)
    } cases[] = {
        {"cyclorama", {}, {"EBA8"}, sky_triangles, true, false,
         {"TINDREL_CYC_VERIFY=1", "TINDREL_CYC_VERIFY_FRAME=" + std::to_string(TITLE_FRAME)}, 0},
        {"kelto", {"3AC4"}, {"3AC4"}, nullptr, false, false, {}, 0},
        {"moby", {"0F34", "2A2C"}, {"0F34", "2A2C"}, moby_primitives, true, true, moby_verify(TITLE_FRAME),
         TITLE_FRAME},
        {"moby", {"0F34", "2A2C"}, {"0F34", "2A2C"}, moby_primitives, true, true, moby_verify(LEVEL_FRAME),
         LEVEL_FRAME},
        {"terrain", {"58F0"}, {}, terrain_primitives, false, true,
         {"TINDREL_TERRAIN_VERIFY=1", "TINDREL_TERRAIN_VERIFY_FRAME=" + std::to_string(LEVEL_FRAME)}, 0},
        {"shadow", {"9F8C", "9A48"}, {"9F8C", "9A48"}, nullptr, false, false, {}, 0},
        {"flame", {"8D64"}, {"8D64"}, nullptr, false, false, {}, 0},
        {"particles", {"73C8"}, {"73C8"}, nullptr, false, false, {}, 0}, // not the star's 8864
        {"tracer", {"89F0"}, {"89F0"}, nullptr, false, false, {}, 0},
        // Drawn inside the freeze, whose own packet goes.
        {"transition", {"F000"}, {"F000"}, nullptr, false, false, {}, 0},
        // The three draws record their packets; the renderer's own lies in no interval.
        {"portal", {"0240", "F4BC", "FEA0"}, {"0240", "F4BC", "FEA0"}, nullptr, false, false, {}, 0},
        {"glow", {"80F4"}, {"80F4"}, nullptr, false, false, {}, 0},
        {"sparkle", {"84C4"}, {"84C4"}, nullptr, false, false, {}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        RunResult r;
        const std::map<int, FramePackets> frames = play(c.path, &r, c.env, false);
        EXPECT_TRUE(has(r.output, std::string("[render-paths] isolating: ") + c.path + "\n"))
            << r.output;
        for (int f : {TITLE_FRAME, LEVEL_FRAME}) {
            SCOPED_TRACE(f);
            const bool title = f == TITLE_FRAME;
            const auto it = frames.find(f);
            if (it == frames.end()) {
                // A frame that kept no packet at all (the title draws no environment words).
                EXPECT_TRUE((title ? c.title : c.level).empty() && !(title ? c.title_own : c.level_own))
                    << r.output.substr(0, 4000);
                continue;
            }
            EXPECT_EQ(it->second.known, title ? c.title : c.level);
            if (!(title ? c.title_own : c.level_own)) {
                EXPECT_EQ(it->second.own, 0) << "the demo's own draws lie in no interval";
                continue;
            }
            EXPECT_GT(it->second.own, 0);
            if (c.counted_frame && c.counted_frame != f) continue;
            const int expected = c.own(r.output, f);
            printf("%s frame %d: %d packets of the scene's own, %d counted by the verification\n", c.path, f,
                   it->second.own, expected);
            EXPECT_EQ(it->second.own, expected) << r.output.substr(0, 4000);
        }
    }
}

// Without a list every packet stays: the known packets of the functions that draw nothing of the
// scene's, and the scene's own (the sky, mobys and the title's text on the title; the mobys, the
// terrain and the HUD's UI sprites in level 10; the text functions write none).
TEST_F(RenderPathsDemo, WithoutAListEveryPacketStays)
{
    const std::set<std::string> all = {
        "68DC", "7FE4", "81AC", "8880", "89F0", "90D4", "C694", "F798", "0F34",
        "2A2C", "3AC4", "58F0", "EBA8", "F000", "F4BC", "FEA0", "0240", "0BE0",
        "73C8", "80F4", "84C4", "8864", "8D64", "9A48", "9F8C",
    };
    ASSERT_EQ(all.size(), 25u);
    const struct {
        int frame;
        std::set<std::string> own;
    } cases[] = {{TITLE_FRAME, {"EBA8", "F798", "7FE4", "81AC", "8880"}},
                 {LEVEL_FRAME, {"F798", "58F0", "68DC", "7FE4", "81AC", "8880"}}};
    RunResult r;
    const std::map<int, FramePackets> frames = play(nullptr, &r);
    EXPECT_FALSE(has(r.output, "[render-paths]")) << r.output;
    EXPECT_FALSE(has(r.output, "[kelto-")) << "no hero verification without its switch";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.frame);
        const auto it = frames.find(c.frame);
        if (it == frames.end()) continue;
        std::set<std::string> known;
        for (const std::string &k : all)
            if (!c.own.count(k)) known.insert(k);
        EXPECT_EQ(it->second.known, known);
        EXPECT_GT(it->second.own, 0) << "the scene's own draws";
    }
}

// Level 10's HUD through the UI sprite path. The path has no name in the list, so its packets
// stay only without one, and it takes the add routine's packets only while the native renderer
// owns the display: a windowed run, every packet kept. Between two lines of the path's census
// the sprites it counts are the sprite packets the tables held in those frames: none on the
// title, the level's HUD from level 10's first frame on. Every release ranks its sprites by the
// chain of the table being submitted, all of them found there.
TEST_F(RenderPathsDemo, TheLevelsUiSpritesAreTheCensusCount)
{
    const int last = LEVEL_FRAME + 20;
    const std::string dump = s_home + "/ot-ui.txt";
    const std::string range = std::to_string(TITLE_FRAME) + "-" + std::to_string(last);
    const RunResult r = run({"--frame-limit", std::to_string(last)},
                            {"TINDREL_UISPRITE_CENSUS=1", "TINDREL_OT_DUMP_FRAMES=" + range,
                             "TINDREL_OT_DUMP_PATH=" + dump, "TINDREL_UISPRITE_TRACE=1",
                             "TINDREL_OT_RING_PROBE=1"},
                            "640x480");
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_FALSE(has(r.output, "[rhi/vk] validation:")) << r.output;
    EXPECT_TRUE(has(r.output, "demo: scene 10")) << "the title times out into level 10";
    const std::map<int, FramePackets> frames = read_dump(dump);
    ASSERT_TRUE(frames.count(LEVEL_FRAME)) << r.output.substr(0, 4000);
    EXPECT_GT(frames.at(LEVEL_FRAME).sprites, 0) << "the HUD's sprites in the level frame";

    // The census's sprite totals by frame, each line in a frame whose table was submitted.
    std::vector<std::pair<int, int>> census;
    const std::regex line("\\[census f=(\\d+) UI-SPRITE\\] fed=\\d+ sprt=(\\d+) ");
    for (const std::string &l : test_lines_with(r.output, "[census f=")) {
        std::smatch m;
        if (std::regex_search(l, m, line)) census.push_back({std::stoi(m[1]), std::stoi(m[2])});
    }
    int pairs = 0, level_pairs = 0;
    for (size_t i = 1; i < census.size(); i++) {
        const auto [from, before] = census[i - 1];
        const auto [to, after] = census[i];
        if (from < TITLE_FRAME || to > last) continue;
        SCOPED_TRACE(testing::Message() << "census f=" << from << " to f=" << to);
        int packets = 0;
        for (auto it = frames.upper_bound(from); it != frames.end() && it->first <= to; ++it)
            packets += it->second.sprites;
        printf("frames %d-%d: %d sprite packets, %d sprites counted by the census\n", from + 1, to,
               packets, after - before);
        EXPECT_EQ(after - before, packets);
        pairs++;
        if (packets > 0) level_pairs++;
    }
    EXPECT_GE(pairs, 2) << r.output;
    EXPECT_GE(level_pairs, 1) << "no census span in level 10\n" << r.output;

    const std::regex rank("\\[uirank f=\\d+\\] chain=\\d+ ranked=(\\d+)");
    const std::vector<std::string> releases = test_lines_with(r.output, "[uirank f=");
    int ranked = 0;
    for (const std::string &l : releases) {
        std::smatch m;
        if (std::regex_search(l, m, rank) && std::stoi(m[1]) > 0) ranked++;
    }
    printf("%d release(s) ranked of %zu\n", ranked, releases.size());
    EXPECT_GT(releases.size(), 0u) << r.output.substr(0, 4000);
    EXPECT_EQ((size_t)ranked, releases.size());
    EXPECT_FALSE(has(r.output, "[otmiss f=")) << "a sprite missing from the submitted table";
}

TEST_F(RenderPathsDemo, AListOfNoPathKeepsNothing)
{
    RunResult r;
    const std::map<int, FramePackets> frames = play("nonsense", &r, {}, false);
    EXPECT_TRUE(has(r.output,
                    "[render-paths] unknown path 'nonsense' (known: cyclorama,kelto,moby,"
                    "terrain,shadow,flame,particles,tracer,transition,portal,glow,sparkle)\n"))
        << r.output;
    EXPECT_TRUE(has(r.output, "[render-paths] isolating: (none matched — nothing will render)\n"))
        << r.output;
    for (const auto &[f, p] : frames) {
        SCOPED_TRACE(f);
        EXPECT_TRUE(p.known.empty());
        EXPECT_EQ(p.own, 0);
    }
}

// The demo's hero function writes one packet and the demo has no hero model: the hero
// verification finds no native vertices, every frame, and gives its exit report.
TEST_F(RenderPathsDemo, HeroVerificationWithoutAModel)
{
    const RunResult r = run({"--frame-limit", "120"}, {"TINDREL_KELTO_VERIFY=1"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "] no data (proj=0 prim=1)\n")) << r.output;
    EXPECT_TRUE(has(r.output, "[kelto-verify f=")) << r.output;
    for (const char *line : {"[kelto-agg FINAL] frames=", "[kelto-walk FINAL] frames=", "[kelto-mat FINAL] frames="})
        EXPECT_TRUE(has(r.output, line)) << line << "\n" << r.output;
}

TEST_F(RenderPathsDemo, CensusAndIntervalsOfEveryPath)
{
    RunResult r;
    const std::string census = std::to_string(TITLE_FRAME + 1);
    play(ALL_PATHS, &r,
         {"TINDREL_RP_CENSUS=" + census,
          "TINDREL_RENDER_PATH_IVDUMP=" + std::to_string(TITLE_FRAME)});
    // The portal path's three draws record their intervals, so it is drawn without the native
    // renderer owning the display too.
    EXPECT_TRUE(
        has(r.output, "[rp-census f=" + census +
                          " CANON] drawn: cyclorama kelto moby terrain shadow flame particles "
                          "tracer transition portal glow sparkle | tris:"))
        << r.output;
    EXPECT_FALSE(has(r.output, "[rp-census f=" + std::to_string(TITLE_FRAME + 3))) << "one frame";
    // Every path records an interval of its known packet (20 bytes), the trampoline rows among
    // them: the hook ran the compiled function through the module's trampoline.
    for (const char *path : {"cyclorama", "kelto", "moby", "terrain", "shadow", "flame",
                             "particles", "tracer", "transition", "portal", "glow", "sparkle"}) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(has(r.output, "[render-paths] ivdump f=" + std::to_string(TITLE_FRAME) +
                                      " path=" + path + " [0x"))
            << r.output;
    }
}

// The shadow and flame verification on the plumbing stage, whose three draws write one untextured
// packet each and no records: each dump once, and lines with nothing native to compare.
TEST_F(RenderPathsDemo, ShadowAndFlameVerificationOnThePlumbingStage)
{
    RunResult r;
    play(nullptr, &r, {"TINDREL_SHADOW_VERIFY=1", "TINDREL_FLAME_VERIFY=1"});
    auto count = [&](const std::string &what) {
        size_t n = 0;
        for (size_t at = r.output.find(what); at != std::string::npos; at = r.output.find(what, at + 1))
            n++;
        return n;
    };
    EXPECT_EQ(count("=== [shadow-moby-dump f="), 1u) << r.output;
    EXPECT_EQ(count("=== [shadow-kelto-dump f="), 1u);
    EXPECT_EQ(count("=== [flame-dump f="), 1u);
    EXPECT_GT(count("] VACUOUS native=0 FT3="), 0u) << r.output;
    EXPECT_GT(count("] VACUOUS native=0 G3="), 0u);
    EXPECT_LE(count("[shadow-moby f="), 60u);
    EXPECT_LE(count("[shadow-kelto f="), 60u);
    EXPECT_GT(count("] quads native=0 prims(GT4)="), 0u);
    EXPECT_GT(count("] caps native=0 prims(G3)="), 0u);
    EXPECT_LE(count("[flame-strip f="), 200u);
}

// The moby hooks on the plumbing stage with a verification window: the regular and specular
// draws run from the stage's guest code, and each window frame prints the packet they wrote.
TEST_F(RenderPathsDemo, MobyWindowLinesOfTheVerificationFrames)
{
    const RunResult r = run({"--frame-limit", "480"}, {"TINDREL_MOBY_VERIFY=450-470"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    for (const char *pass : {"REG", "SPEC"}) {
        SCOPED_TRACE(pass);
        const std::regex line(std::string("\\[moby-window ") + pass +
                              " vbl=(\\d+)\\] polybuf \\[([0-9A-F]{8}),([0-9A-F]{8})\\) (\\d+) bytes\n");
        int lines = 0;
        for (std::sregex_iterator it(r.output.begin(), r.output.end(), line), end; it != end; ++it) {
            const std::smatch &m = *it;
            const unsigned vbl = (unsigned)std::stoul(m[1]);
            EXPECT_GE(vbl, 450u);
            EXPECT_LE(vbl, 470u);
            const unsigned long b = std::stoul(m[2], nullptr, 16), e = std::stoul(m[3], nullptr, 16);
            EXPECT_EQ(std::stoul(m[4]), e - b);
            EXPECT_GT(e, b) << "the stage's packet";
            lines++;
        }
        EXPECT_GT(lines, 0) << r.output;
    }
}

} // namespace

// The portal dumps on the title and level 10: the plumbing stage's RenderPortals calls the three
// draw functions each frame, and the portal hooks run them all with the native renderer off.
TEST_F(RenderPathsDemo, PortalDumpsShowRenderPortalsAndItsThreeDraws)
{
    RunResult r;
    play(nullptr, &r, {"TINDREL_PORTAL_DUMP=1", "TINDREL_PORTAL_FRAME=0"});
    EXPECT_TRUE(has(r.output, "] RenderPortals: g_PortalCount=0")) << r.output;
    for (const char *name : {"FEA0(close)", "F4BC(secondary)", "50240(blended)"})
        EXPECT_TRUE(has(r.output, std::string("] ") + name + " a0=")) << name;
    EXPECT_TRUE(has(r.output, "[portal-dump f=")) << r.output;
}
