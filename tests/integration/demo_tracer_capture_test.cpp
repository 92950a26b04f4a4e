// The sky stage's comets (the stage reached with the movie holding Select at the title) against
// the native tracer path: the guest RAM of stage frames, dumped by the program headless, goes
// into the render-path fixture, where the path's capture copies the demo's tracer entries and
// its feed builds the ribbons; those triangles are held against the demo's own packets of the
// same frame (the range the demo's tracer routine leaves in g_tracer_packets): every triangle
// on both sides paired within 4 px, the colours the same. A one-bit change of a point in the
// dumped records (the negative control) loses pairs.
#include "core/native/native_scene.h"
#include "core/native/native_state.h"
#include "core/native/paths/effects/path_tracer.h"
#include "core/native/paths/render_paths.h"
#include "core/runtime/memory.h"
#include "recomp/src/psx_cpu.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/sky_stage_movie.h"
#include "tests/support/test_env.h"
#include "tests/support/test_triangles.h"
#include <algorithm>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Guest frames inside the stage's effects' time (stage frames 0-299 are about guest frames
// 4-602), the comets at different places along their paths.
const int FRAMES[] = {100, 161, 250, 333, 420};
const uint32_t TRACER_COUNT = 0x80075684u, TRACER_LENGTHS = 0x800772C8u, TRACER_POINTS = 0x80078658u;

uint32_t word(const std::string &ram, uint32_t guest)
{
    uint32_t v = 0;
    memcpy(&v, ram.data() + (guest & 0x1FFFFFu), 4);
    return v;
}

// The demo's ribbon quads (G4, semi-transparent) from first to end as triangles (0, 1, 2) and
// (1, 2, 3); the drawing modes between them are passed over.
std::vector<TestTri> demo_triangles(const std::string &ram, uint32_t first, uint32_t end, int *modes)
{
    std::vector<TestTri> out;
    *modes = 0;
    for (uint32_t p = first; p < end;) {
        const uint32_t len = word(ram, p) >> 24, code = word(ram, p + 4) >> 24;
        if (code == 0xE1) {
            (*modes)++;
        } else {
            EXPECT_EQ(code, 0x3Au) << std::hex << p;
            EXPECT_EQ(len, 8u) << std::hex << p;
            TestVertex v[4];
            for (int k = 0; k < 4; k++) {
                const uint32_t xy = word(ram, p + 8 + 8 * (uint32_t)k);
                v[k] = {(double)(int16_t)(xy & 0xFFFF), (double)(int16_t)(xy >> 16),
                        word(ram, p + 4 + 8 * (uint32_t)k) & 0xFFFFFF};
            }
            out.push_back({{v[0], v[1], v[2]}});
            out.push_back({{v[1], v[2], v[3]}});
        }
        if (!len) break;
        p += 4 * (len + 1);
    }
    return out;
}

class DemoTracerCapture : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string failure;
        ASSERT_TRUE(test_booted_demo("demo-tracer-capture", &s_home, &s_program, &failure)) << failure;
        const std::string movie = test_sky_stage_movie(s_home);
        const RunResult nm = test_run({"/usr/bin/mipsel-linux-gnu-nm", test_demo_dir() + "/demo.elf"}, s_home);
        std::istringstream in(nm.output);
        for (std::string addr, kind, sym; in >> addr >> kind >> sym;)
            if (sym == "g_tracer_packets") s_packets = (uint32_t)std::stoul(addr.substr(addr.size() - 8), nullptr, 16);
        ASSERT_NE(s_packets, 0u) << nm.output;
        for (int f : FRAMES) {
            const std::string ram = s_home + "/ram-" + std::to_string(f) + ".bin";
            const RunResult r = test_run({s_program, test_demo_dir() + "/demo.cue", "--bk2", movie,
                                          "--headless", "--frame-limit", std::to_string(f + 2),
                                          "--ram-dump-on-frame", std::to_string(f), "--ram-dump-output", ram},
                                         s_home, {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"});
            ASSERT_EQ(r.exit_code, 0) << r.output;
            s_rams.push_back(test_read_file(ram));
            ASSERT_EQ(s_rams.back().size(), (size_t)PSX_RAM_BYTES) << r.output;
        }
    }
    // The native ribbons of the tracer entries in one RAM image.
    static std::vector<TestTri> native_triangles(const std::string &ram)
    {
        CPUState *cpu = gf_reset();
        memcpy(psx_ram_base(), ram.data(), PSX_RAM_BYTES);
        // The demo's GTE set-up: OFX 160, OFY 120, H 256.
        cpu->cop2_ctrl[24] = 160u << 16;
        cpu->cop2_ctrl[25] = 120u << 16;
        cpu->cop2_ctrl[26] = 256;
        render_path_reset_for_test();
        tracer_native_reset_for_test();
        g_native.active = g_native.owns_display = 1;
        tracer_native_capture(cpu, 1, 0);
        native_scene_begin_frame((int32_t)++s_scene_frame);
        tracer_native_feed(cpu);
        g_native.active = g_native.owns_display = 0;
        std::vector<TestTri> out;
        for (const SceneTri &t : gf_scene_tris()) {
            if (t.tag != TRACER_SCENE_TAG) continue;
            TestTri tri;
            for (int k = 0; k < 3; k++)
                tri.v[k] = {t.v[k].x, t.v[k].y, t.v[k].rgba & 0xFFFFFF};
            out.push_back(tri);
        }
        return out;
    }
    static std::string s_home, s_program;
    static uint32_t s_packets;
    static inline uint32_t s_scene_frame = 9000;
    static std::vector<std::string> s_rams;
};
std::string DemoTracerCapture::s_home, DemoTracerCapture::s_program;
uint32_t DemoTracerCapture::s_packets;
std::vector<std::string> DemoTracerCapture::s_rams;

TEST_F(DemoTracerCapture, EveryNativeRibbonTriangleIsTheDemos)
{
    ASSERT_EQ(s_rams.size(), std::size(FRAMES));
    for (size_t i = 0; i < s_rams.size(); i++) {
        const std::string &ram = s_rams[i];
        SCOPED_TRACE("guest frame " + std::to_string(FRAMES[i]));
        ASSERT_EQ(word(ram, 0x8007596Cu), 11u) << "the dump is taken on the stage level";
        ASSERT_EQ(word(ram, TRACER_COUNT), 4u) << "three comets and an empty entry";
        int modes = 0;
        const std::vector<TestTri> demo = demo_triangles(ram, word(ram, s_packets), word(ram, s_packets + 4), &modes);
        const std::vector<TestTri> native = native_triangles(ram);
        const TriComparison c = test_tri_compare(native, demo);
        printf("frame %d: native=%zu demo=%zu matched=%zu vertex mean=%.2fpx colour=%zu\n", FRAMES[i], c.native,
               c.demo, c.matched, c.vertex_mean, c.colour_same);
        EXPECT_GT(c.demo, 20u);
        EXPECT_EQ(2 * modes, (int)c.demo) << "a drawing mode a quad";
        EXPECT_EQ(c.matched, c.native) << "every native triangle has its packet";
        EXPECT_EQ(c.matched, c.demo) << "every packet has its native triangle";
        EXPECT_LE(c.vertex_mean, 1.5) << "the GTE's floored pixels against the exact ones";
        EXPECT_EQ(c.colour_same, c.matched);
    }
}

// The negative control: one bit of the first comet's third point (its y, 1024 units) changed in
// the records after the demo drew them moves the native ribbon there away from the packets.
TEST_F(DemoTracerCapture, TheOneBitControlLosesPairs)
{
    ASSERT_FALSE(s_rams.empty());
    std::string ram = s_rams[0];
    const uint32_t first = word(ram, TRACER_POINTS);
    ASSERT_GT(word(ram, TRACER_LENGTHS), 3u);
    const uint32_t y = first + 2 * 28 + 4;
    const uint32_t flipped = word(ram, y) ^ 0x400u;
    memcpy(&ram[y & 0x1FFFFFu], &flipped, 4);
    int modes = 0;
    const std::vector<TestTri> demo = demo_triangles(ram, word(ram, s_packets), word(ram, s_packets + 4), &modes);
    const std::vector<TestTri> native = native_triangles(ram);
    const TriComparison c = test_tri_compare(native, demo);
    printf("control: native=%zu demo=%zu matched=%zu\n", c.native, c.demo, c.matched);
    EXPECT_EQ(c.native, c.demo) << "the counts stay";
    EXPECT_LE(c.matched + 2, c.native) << "the quads beside the point no longer pair";
}

} // namespace
