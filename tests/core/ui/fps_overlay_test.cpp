// The frame-rate counter on RefCore's real GL 3.3 context (a window on Xvfb, llvmpipe), with a
// fed clock. The picture lands in <build>/test-pictures/ui/fps-overlay.png.
#include "core/ui/fps_overlay.h"
#include "refcore/gr_gl.h"
#include "refcore/refx.h"
#include "tests/support/test_env.h"
#include <SDL.h>
#include <gtest/gtest.h>
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Draws the counter into a real window and judges it by the pixels read back, by the GL state left
// behind and by the captured log. Time comes from this variable, so a test moves the clock by
// assigning it and then draws. The squares the overlay should light are taken from its own text
// builder and compared with the picture. Clock, log and context are set up again for each test;
// the order within a test is clear, draw, read.
uint64_t g_now;
uint64_t fed_clock(void) { return g_now; }
// Ticks per second of the fed clock, so g_now counts microseconds and half a second is 500000.
const uint64_t HZ = 1000000;

std::string g_log;
void capture_log(void *, int, SDL_LogPriority, const char *message)
{
    g_log += message;
    g_log += '\n';
}

class FpsOverlay : public ::testing::Test {
protected:
    int w = 0, h = 0;
    // The output of the start-up is captured and shown only if it fails. The window's size is
    // asked for afterwards, since every buffer and index below is built from w and h and not from
    // the 320 by 240 requested.
    void SetUp() override
    {
        g_RefX_NullGPU = 0;
        testing::internal::CaptureStdout();
        const int ok = RefX_Initialise("fps-overlay-test", 320, 240, 0, 0);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(ok, 1) << out;
        RefX_GetWindowSize(&w, &h);
        ASSERT_GT(w, 0);
        g_now = 0;
        fps_overlay_set_clock(fed_clock, HZ);
        fps_overlay_reset();
        g_log.clear();
        SDL_LogSetOutputFunction(capture_log, nullptr);
    }
    // The shader sources and the clock are global, so a failing source set by one test must not
    // reach the next. The context is shut down last.
    void TearDown() override
    {
        fps_overlay_set_sources(nullptr, nullptr);
        fps_overlay_set_clock(nullptr, 0);
        testing::internal::CaptureStdout();
        RefX_Shutdown();
        testing::internal::GetCapturedStdout();
    }
    // The window's back buffer cleared to grey, top row first.
    void clear()
    {
        GR_GL.BindFramebuffer(GL_FRAMEBUFFER, 0);
        GR_GL.Viewport(0, 0, w, h);
        // The scissor test limits what glClear touches, so it is switched off to make the whole
        // window grey. The viewport does not limit a clear.
        GR_GL.Disable(GL_SCISSOR_TEST);
        GR_GL.ClearColor(0.5f, 0.5f, 0.5f, 1.0f);
        GR_GL.Clear(GL_COLOR_BUFFER_BIT);
    }
    // GL hands back the bottom row first, so row y of the result is copied from row h - 1 - y. The
    // pack alignment of 1 keeps each row at exactly w * 4 bytes, which the copy relies on.
    std::vector<uint8_t> read()
    {
        std::vector<uint8_t> px((size_t)w * h * 4), flipped(px.size());
        GR_GL.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        GR_GL.ReadBuffer(GL_BACK);
        GR_GL.PixelStorei(GL_PACK_ALIGNMENT, 1);
        GR_GL.ReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
        for (int y = 0; y < h; y++)
            std::copy_n(&px[(size_t)(h - 1 - y) * w * 4], (size_t)w * 4, &flipped[(size_t)y * w * 4]);
        return flipped;
    }
    // Points at the four RGBA bytes of a pixel counted from the top left. There is no range check,
    // and the pointer lives only as long as px.
    const uint8_t *at(const std::vector<uint8_t> &px, int x, int y) { return &px[((size_t)y * w + x) * 4]; }
    // Every lit square of text at (0, 0) and its shadow at (1, 1), from the quads' corners.
    std::vector<std::pair<int, int>> squares(const char *text)
    {
        std::vector<std::pair<int, int>> out;
        const int n = fps_overlay_build_text(text, 0, 0);
        // A lit square takes 12 floats, six corners of x and y for two triangles, and the first
        // corner gives its position. The scratch buffer holds only the text built last.
        for (int i = 0; i < n; i += 12)
            out.emplace_back((int)fps_overlay_scratch()[i], (int)fps_overlay_scratch()[i + 1]);
        return out;
    }
};

TEST_F(FpsOverlay, RateIsZeroUntilHalfASecondThenFramesPerSecond)
{
    clear();
    fps_overlay_draw(); // starts the clock
    // Frame 29 falls at 483333 ticks, still short of 500000, so the rate must remain 0 through the
    // whole loop.
    for (int i = 1; i < 30; i++) {
        g_now = (uint64_t)i * HZ / 60;
        fps_overlay_draw();
        ASSERT_EQ(fps_overlay_rate(), 0) << i;
    }
    // The thirtieth frame after the start lands exactly on half a second: 30 frames in 0.5 s give
    // 60. The picture is cleared again so that it holds this draw alone.
    g_now = HZ / 2;
    clear();
    fps_overlay_draw();
    EXPECT_EQ(fps_overlay_rate(), 60);

    const std::vector<uint8_t> px = read();
    const std::string dir = test_binary_dir() + "/test-pictures/ui";
    std::filesystem::create_directories(dir);
    EXPECT_NE(stbi_write_png((dir + "/fps-overlay.png").c_str(), w, h, 4, px.data(), w * 4), 0);

    const auto text = squares("FPS:60");
    ASSERT_FALSE(text.empty());
    // Marks the squares of the text, so that the loop below can tell where a shadow pixel is
    // covered by another lit square.
    std::vector<char> lit((size_t)w * h, 0);
    for (auto [x, y] : text) lit[(size_t)y * w + x] = 1;
    for (auto [x, y] : text) {
        const uint8_t *p = at(px, x, y);
        EXPECT_TRUE(p[0] == 255 && p[1] == 255 && p[2] >= 60 && p[2] <= 68) << x << "," << y;
        // The shadow lies one pixel right and one down. It is checked only where the text does not
        // cover it, because there the text's colour wins.
        if (!lit[(size_t)(y + 1) * w + x + 1]) {
            const uint8_t *s = at(px, x + 1, y + 1);
            EXPECT_TRUE(s[0] == 0 && s[1] == 0 && s[2] == 0) << "shadow " << x + 1 << "," << y + 1;
        }
    }
    // Beyond the text and its shadow the picture is untouched.
    EXPECT_EQ(at(px, 100, 100)[0], 128);
    EXPECT_EQ(at(px, 0, 0)[0], 128);
}

TEST_F(FpsOverlay, SavedStateIsRestored)
{
    // A program of the test's own, bound together with its own vertex array and buffer. All three
    // names are non-zero, so a draw that leaves 0 bound is noticed.
    GLuint prog = fps_overlay_build_program(), vao = 0, vbo = 0;
    ASSERT_NE(prog, 0u);
    GR_GL.GenVertexArrays(1, &vao);
    GR_GL.GenBuffers(1, &vbo);
    GR_GL.UseProgram(prog);
    GR_GL.BindVertexArray(vao);
    GR_GL.BindBuffer(GL_ARRAY_BUFFER, vbo);
    GR_GL.Viewport(3, 4, 50, 60);
    static const GLenum CAPS[4] = {GL_BLEND, GL_DEPTH_TEST, GL_CULL_FACE, GL_SCISSOR_TEST};
    // Two patterns, so a state forced either way shows.
    for (int pattern = 0; pattern < 2; pattern++) {
        // Pattern 0 switches on the depth and scissor tests, pattern 1 blending and face culling.
        for (int i = 0; i < 4; i++)
            ((i + pattern) % 2 ? GR_GL.Enable : GR_GL.Disable)(CAPS[i]);
        // The very first draw after the reset and the repeated ones must all put the state back.
        fps_overlay_draw();
        fps_overlay_draw();
        GLint p = 0, a = 0, b = 0, vp[4] = {};
        GR_GL.GetIntegerv(GL_CURRENT_PROGRAM, &p);
        GR_GL.GetIntegerv(GL_VERTEX_ARRAY_BINDING, &a);
        GR_GL.GetIntegerv(GL_ARRAY_BUFFER_BINDING, &b);
        GR_GL.GetIntegerv(GL_VIEWPORT, vp);
        EXPECT_EQ((GLuint)p, prog);
        EXPECT_EQ((GLuint)a, vao);
        EXPECT_EQ((GLuint)b, vbo);
        EXPECT_EQ(vp[0], 3);
        EXPECT_EQ(vp[1], 4);
        EXPECT_EQ(vp[2], 50);
        EXPECT_EQ(vp[3], 60);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(GR_GL.IsEnabled(CAPS[i]), (i + pattern) % 2 ? GL_TRUE : GL_FALSE) << i;
    }
    // Unbound before deletion, since GL only marks a program for deletion while it is in use.
    GR_GL.UseProgram(0);
    GR_GL.BindVertexArray(0);
    GR_GL.DeleteProgram(prog);
    GR_GL.DeleteVertexArrays(1, &vao);
    GR_GL.DeleteBuffers(1, &vbo);
}

TEST_F(FpsOverlay, FailedCompileLeavesThePictureAndIsLoggedAtEveryDraw)
{
    fps_overlay_set_sources("#version 330 core\nthis is not glsl\n", nullptr);
    clear();
    // Taken before the failing draws, so comparing the whole picture shows even a single changed
    // pixel.
    const std::vector<uint8_t> before = read();
    for (int i = 0; i < 3; i++) fps_overlay_draw();
    EXPECT_EQ(read(), before);
    size_t count = 0;
    for (size_t at = g_log.find("tindrel fps_overlay: shader compile failed: "); at != std::string::npos;
         at = g_log.find("tindrel fps_overlay: shader compile failed: ", at + 1))
        count++;
    EXPECT_EQ(count, 3u) << g_log;
}

TEST_F(FpsOverlay, LongTextStopsAt8192Floats)
{
    // "8" lights 17 pixels: 60 of them want 12,240 floats.
    const std::string text(60, '8');
    // 8192 floats hold 682 whole squares, that is 8184 floats. Forty eights use 680 squares, so
    // the text ends two squares into the next one. The three checks together allow only 8184: a
    // square is never cut in half.
    const int n = fps_overlay_build_text(text.c_str(), 0, 0);
    EXPECT_LE(n, FPS_OVERLAY_SCRATCH_FLOATS);
    EXPECT_GT(n, FPS_OVERLAY_SCRATCH_FLOATS - 12);
    EXPECT_EQ(n % 12, 0);
    // Other characters are blank and still take their column.
    EXPECT_EQ(fps_overlay_build_text("x y", 0, 0), 0);
    const int one = fps_overlay_build_text("1", 0, 0);
    // The unknown character adds no floats, so the count equals that of "1" alone. This call must
    // come last, because the position checks read the scratch buffer it filled.
    EXPECT_EQ(fps_overlay_build_text("x1", 0, 0), one);
    EXPECT_EQ((int)fps_overlay_scratch()[0], 6 + 12 - 2); // "1" row 1 is bit 2 only
    EXPECT_EQ((int)fps_overlay_scratch()[1], 8);
}

} // namespace
