// A portable copy of the program, its demo entry built once, handed hostile asset packs and mod
// zips: music and sound-effect WAVs that are FIFOs or hold no samples, pack folders that are no
// folders, texture-pack files whose name's rectangle passes VRAM or whose PNG is refused, a zip
// with a 2 GiB entry, and the partial unpack a killed run left. Each row names its input and the
// line expected once; every run ends by itself at its frame limit with exit 0, the way a normal
// quit ends (a FIFO opened, or a rectangle looped over, would hold it past the test's limit).
#include "tests/support/test_env.h"
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

int occurrences(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

void put32(std::string &s, uint32_t v)
{
    for (int k = 0; k < 4; k++) s += (char)(v >> (8 * k));
}

// A mono 16-bit 44100 Hz WAV with an empty "data" chunk.
std::string wav_without_samples(void)
{
    std::string body = "WAVEfmt ";
    put32(body, 16);
    body += std::string("\x01\x00\x01\x00", 4);
    put32(body, 44100);
    put32(body, 88200);
    body += std::string("\x02\x00\x10\x00", 4);
    body += "data";
    put32(body, 0);
    std::string file = "RIFF";
    put32(file, (uint32_t)body.size());
    return file + body;
}

// A PNG signature and an IHDR of w x h RGBA8, then IEND.
std::string png_header(uint32_t w, uint32_t h)
{
    std::string s("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    for (uint32_t v : {w, h})
        for (int k = 3; k >= 0; k--) s += (char)(v >> (8 * k));
    s += std::string("\x08\x06\0\0\0", 5) + std::string(4, '\0');
    return s + std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12);
}

class HostilePacks : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_home = test_make_dir("hostile-packs");
        s_program = test_install_program(s_home);
        const std::string mods = test_make_dir("hostile-packs-mods");
        const RunResult first = test_run({s_program, "--headless", "--frame-limit", "5", "--mods-dir", mods,
                                          "--ingest", test_demo_dir() + "/demo.cue"},
                                         s_home, env());
        ASSERT_EQ(first.exit_code, 0) << first.output;
    }
    static std::vector<std::string> env(void)
    {
        return {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null", "TINDREL_INPUT_VGAMEPAD=1"};
    }
    // A mods folder of its own holding a copy of the example mod "resound".
    static std::string resound_folder(void)
    {
        const std::string mods = test_make_dir("hostile-packs-resound");
        std::error_code ec;
        fs::copy(test_binary_dir() + "/dist/mods/resound", mods + "/resound", fs::copy_options::recursive, ec);
        EXPECT_FALSE(ec) << ec.message();
        return mods;
    }
    static std::string s_home, s_program;
};
std::string HostilePacks::s_home, HostilePacks::s_program;

// What a run must say: lines exactly once, texts at least once, texts never.
struct Expect {
    std::vector<std::string> once, present, absent;
};
// One hostile input: make() lays it out, fills what the run must say and returns its arguments.
struct Row {
    const char *what;
    std::function<std::vector<std::string>(Expect *e)> make;
};

// Runs each row on top of the base arguments: exit 0 at the frame limit, each line once.
void run_rows(const std::string &program, const std::string &home, const std::vector<std::string> &env,
              const std::vector<std::string> &base, const std::vector<Row> &rows)
{
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        Expect e;
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), base.begin(), base.end());
        const std::vector<std::string> extra = r.make(&e);
        argv.insert(argv.end(), extra.begin(), extra.end());
        const RunResult run = test_run(argv, home, env);
        EXPECT_EQ(run.exit_code, 0) << run.output;
        EXPECT_TRUE(has(run.output, "tindrel-exit: reason=frame-limit ")) << run.output;
        for (const std::string &line : e.once) EXPECT_EQ(occurrences(run.output, line), 1) << line << "\n" << run.output;
        for (const std::string &text : e.present) EXPECT_TRUE(has(run.output, text)) << text << "\n" << run.output;
        for (const std::string &text : e.absent) EXPECT_FALSE(has(run.output, text)) << text << "\n" << run.output;
    }
}

// Sound packs and mod zips, headless, 200 VBLs: the title's music starts and the Start press
// plays the example mod's keyed effect.
TEST_F(HostilePacks, SoundPacksAndZipsAreRefusedByName)
{
    const std::string work = test_make_dir("hostile-packs-sound");
    const std::string file = work + "/file", fifo = work + "/fifo", missing = work + "/missing";
    test_write_file(file, "x");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const std::string none = "\xe2\x80\x94 no base pack";
    // The example mod with one of its files spoiled; the line names the spoiled file.
    auto resound = [](const char *sub, const std::string &bytes, const char *why) {
        return [=](Expect *e) {
            const std::string mods = resound_folder();
            std::string path;
            for (const auto &f : fs::directory_iterator(mods + "/resound/assets/" + sub)) path = f.path().string();
            fs::remove(path);
            if (bytes.empty()) EXPECT_EQ(mkfifo(path.c_str(), 0644), 0);
            else test_write_file(path, bytes);
            e->once.push_back(std::string(strcmp(sub, "sfx") ? "music: wav: " : "sfxpack: ") + path + ": " + why);
            if (strcmp(sub, "sfx")) e->absent.push_back("wav override active");
            return std::vector<std::string>{"--mods-dir", mods, "--mods", "resound"};
        };
    };
    auto sfx_dir = [&](const std::string &path, const char *why) {
        return [=](Expect *e) {
            e->once.push_back("sfxpack: --sfxpack-dir " + path + ": " + why + " " + none);
            return std::vector<std::string>{"--sfxpack-dir", path};
        };
    };
    // Beside the zip a mod that unpacks nothing, so the selection has a folder to speak of.
    const std::string mods_zip = test_make_dir("hostile-packs-zip");
    test_write_file(mods_zip + "/other/mod.toml", "[mod]\nid = \"other\"\nversion = \"1.0\"\n");
    const std::vector<Row> rows = {
        {"the mod's music track is a FIFO", resound("music", "", "not a regular file")},
        {"the mod's music track holds no samples",
         resound("music", wav_without_samples(), "no samples in its \"data\" chunk")},
        {"the mod's sound effect holds no samples",
         resound("sfx", wav_without_samples(), "no samples in its \"data\" chunk")},
        {"a custom level's music is a FIFO",
         [](Expect *e) {
             const std::string mods = test_make_dir("hostile-packs-level");
             test_write_file(mods + "/lake/mod.toml",
                             "[mod]\nid = \"lake\"\nversion = \"1.0\"\ngame = \"kelto-1\"\n\n[[level]]\nname = \"Lake\"\n"
                             "files = \"lake\"\ndonor = \"10\"\nmusic = \"song.wav\"\n");
             test_write_file(mods + "/lake/levels/lake.wad", "WADDATA!");
             const std::string song = mods + "/lake/music/song.wav";
             fs::create_directories(mods + "/lake/music");
             EXPECT_EQ(mkfifo(song.c_str(), 0644), 0);
             e->once.push_back("music: wav: " + song + ": not a regular file");
             return std::vector<std::string>{"--mods-dir", mods, "--mods", "lake"};
         }},
        {"--sfxpack-dir names a missing folder", sfx_dir(missing, "no such folder")},
        {"--sfxpack-dir names a file", sfx_dir(file, "a file, not a folder")},
        {"--sfxpack-dir names a FIFO", sfx_dir(fifo, "a FIFO, not a folder")},
        {"a zip whose entry unpacks to 2 GiB",
         [&](Expect *e) {
             const std::string src = work + "/big";
             test_write_file(src + "/mod.toml", "[mod]\nid = \"big\"\nversion = \"1.0\"\n");
             test_write_file(src + "/big.bin", "");
             std::error_code ec;
             fs::resize_file(src + "/big.bin", 2147483648ull, ec); // sparse: no disk taken
             EXPECT_FALSE(ec) << ec.message();
             const RunResult z =
                 test_run({"/usr/bin/zip", "-q", "-1", mods_zip + "/big.zip", "mod.toml", "big.bin"}, work, {}, src);
             EXPECT_EQ(z.exit_code, 0) << z.output;
             fs::remove_all(src);
             e->once.push_back("big.zip: entry \"big.bin\" unpacks to 2147483648 bytes, over the 1073741824 an "
                              "archive may unpack \xe2\x80\x94 skipped archive");
             // Said by each of the boot's two selection passes, as any selection line is.
             e->absent.push_back("there is no mods/big/ folder");
             e->present.push_back("--mods names \"big\" but big.zip did not unpack (entry \"big.bin\" unpacks to "
                               "2147483648 bytes, over the 1073741824 an archive may unpack) \xe2\x80\x94 skipped");
             return std::vector<std::string>{"--mods-dir", mods_zip, "--mods", "big"};
         }},
        {"the same zip at the next start, its refusal remembered",
         [&](Expect *e) {
             e->once.push_back("big.zip: entry \"big.bin\" unpacks to 2147483648 bytes");
             e->absent.push_back("there is no mods/big/ folder");
             return std::vector<std::string>{"--mods-dir", mods_zip, "--mods", "big"};
         }},
        {"the partial unpack a killed run left",
         [&](Expect *e) {
             test_write_file(mods_zip + "/.unpacked/big.partial-Zq81xa/big.bin", std::string(4096, '\0'));
             e->once.push_back(mods_zip + "/.unpacked: removed 1 unfinished unpack a stopped run left");
             return std::vector<std::string>{"--mods-dir", mods_zip};
         }},
    };
    run_rows(s_program, s_home, env(), {"--headless", "--frame-limit", "200"}, rows);
    std::vector<std::string> left;
    for (const auto &e : fs::directory_iterator(mods_zip + "/.unpacked")) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".lock", "big.refused"})) << "nothing of the archive was written";
}

// Texture packs under the native renderer (Xvfb, lavapipe): one folder of hostile files, each
// said once with the stock textures drawn, and --texpack-dir naming what is no folder.
TEST_F(HostilePacks, TexturePacksAreRefusedByName)
{
    const std::string work = test_make_dir("hostile-packs-textures");
    const std::string file = work + "/file", fifo = work + "/fifo", missing = work + "/missing";
    test_write_file(file, "x");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const std::string pack = work + "/pack";
    const struct {
        std::string name, bytes, why;
    } files[] = {
        {"0000000000001234-0x0+2147483647x2147483647-0000000000000000-4bpp.png", png_header(4, 4),
         "rectangle 0x0+2147483647x2147483647 lies outside VRAM (4096x512 texels at 4 bpp)"},
        {"0000000000001234-0x0+65535x65535-0000000000000000-16bpp.png", png_header(4, 4),
         "rectangle 0x0+65535x65535 lies outside VRAM (1024x512 texels at 16 bpp)"},
        {"damaged.png", std::string("\x89PNG\r\n\x1a\n", 8) + "damaged after the signature", "chunk \"ged \" at byte 8"},
        {"photo.png", std::string("\xff\xd8\xff\xe0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0\xff\xd9", 22),
         "not a PNG (no PNG signature)"},
        {"huge.png", png_header(65535, 65535), "65535x65535 pixels, past 16384 a side or 256 MiB decoded"},
    };
    for (const auto &f : files) test_write_file(pack + "/" + f.name, f.bytes);
    auto tex_dir = [&](const std::string &path, const char *why) {
        return [=](Expect *e) {
            e->once.push_back("[texpack] --texpack-dir " + path + ": " + why + " \xe2\x80\x94 no base pack");
            return std::vector<std::string>{"--texpack-dir", path};
        };
    };
    const std::vector<Row> rows = {
        {"a pack of hostile files",
         [&](Expect *e) {
             for (const auto &f : files) e->once.push_back("[texpack] " + pack + "/" + f.name + ": " + f.why);
             e->absent.push_back("[rhi/vk] validation:");
             return std::vector<std::string>{"--texpack-dir", pack};
         }},
        {"--texpack-dir names a missing folder", tex_dir(missing, "no such folder")},
        {"--texpack-dir names a file", tex_dir(file, "a file, not a folder")},
        {"--texpack-dir names a FIFO", tex_dir(fifo, "a FIFO, not a folder")},
    };
    const std::string mods = test_make_dir("hostile-packs-nomods");
    run_rows(s_program, s_home, env(),
             {"--renderer", "vk", "--window", "320x240", "--frame-limit", "30", "--perf-stats", "off",
              "--version-osd", "off", "--mods-dir", mods},
             rows);
}

} // namespace
