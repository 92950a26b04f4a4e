// RefCore on real GL (llvmpipe through SDL's offscreen driver): present FBO sizing, the
// off-screen target, the read-back into VRAM, the end-of-scene hook, screenshots and the debug
// triangle. Pictures land in <build>/test-pictures/refcore.
#include "refcore/refgpu.h"
#include "refcore/refx.h"
#include "refcore/refx_gpu.h"
#include "refcore/refx_internal.h"
#include "refcore/refx_parser.h"
#include "tests/support/test_env.h"
#include <SDL.h>
#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

std::string picture_dir()
{
    const std::string d = test_binary_dir() + "/test-pictures/refcore";
    std::error_code ec;
    std::filesystem::create_directories(d, ec);
    return d;
}

int g_hook_calls;
void count_hook(void) { g_hook_calls++; }

uint32_t XY(int x, int y) { return (uint32_t)(uint16_t)y << 16 | (uint16_t)x; }

class Gl : public ::testing::Test {
protected:
    void start(int w, int h, int present_override)
    {
        setenv("SDL_VIDEODRIVER", "offscreen", 1);
        g_RefX_NullGPU = 0;
        g_RefX_PresentSizeOverride = present_override;
        testing::internal::CaptureStdout();
        const int ok = RefX_Initialise("refx-gl-test", w, h, 0, 1);
        const std::string log = testing::internal::GetCapturedStdout();
        ASSERT_EQ(ok, 1) << log;
    }
    void TearDown() override
    {
        testing::internal::CaptureStdout();
        RefX_Shutdown();
        testing::internal::GetCapturedStdout();
        g_RefX_PresentSizeOverride = 0;
        GR_SetPresentLimitOverride(0);
    }
    static void envs(int x, int y, int w, int h, int dfe)
    {
        DISPENV d;
        SetDefDispEnv(&d, x, y, w, h);
        PutDispEnv(&d);
        PutDispEnv(&d);
        DRAWENV e;
        SetDefDrawEnv(&e, x, y, w, h);
        e.dfe = (uint8_t)dfe;
        e.dtd = 0;
        PutDrawEnv(&e);
    }
    // One scene of the given packets (each a list of words), chained in order.
    static void scene(const std::vector<std::vector<uint32_t>> &packets)
    {
        std::vector<uint32_t> buf;
        for (const auto &p : packets) buf.insert(buf.end(), p.size() + 3, 0);
        size_t at = 0;
        RefX_OTTag *prev = nullptr, *first = RefX_OTTerminator();
        for (const auto &p : packets) {
            RefX_OTTag *t = (RefX_OTTag *)&buf[at];
            t->next = RefX_OTTerminator();
            t->len = (uint16_t)p.size();
            t->pgxp = 0xFFFF;
            std::copy(p.begin(), p.end(), RefX_PacketWords(t));
            if (prev) prev->next = t;
            else first = t;
            prev = t;
            at += p.size() + 3;
        }
        RefX_BeginScene();
        ClearSplits();
        ParsePrimitivesLinkedListIn(first, 0, buf.data(), buf.size() * 4);
        DrawAllSplits();
        RefX_EndScene();
    }
    static uint16_t at(int x, int y) { return RefX_VRAM[y * VRAM_WIDTH + x]; }
};

TEST_F(Gl, PresentFboFollowsTheDisplayOrTheWindow)
{
    start(400, 300, 1);
    envs(0, 0, 320, 240, 1);
    scene({});
    int w = 0, h = 0;
    EXPECT_EQ(GR_GetPresentSize(&w, &h), 1);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);

    g_RefX_PresentSizeOverride = 0;
    GR_SetPresentLimitOverride(512);
    GR_SetWindowSize(1200, 900);
    testing::internal::CaptureStderr();
    scene({});
    scene({});
    const std::string err = testing::internal::GetCapturedStderr();
    GR_GetPresentSize(&w, &h);
    EXPECT_EQ(w, 512);
    EXPECT_EQ(h, 512);
    EXPECT_NE(err.find("[RefX] present FBO 1200x900 exceeds GL max 512; clamping"), std::string::npos)
        << err;
    EXPECT_EQ(err.find("clamping"), err.rfind("clamping")) << "logged once";

    SDL_Event ev = {};
    ev.type = SDL_WINDOWEVENT;
    ev.window.event = SDL_WINDOWEVENT_RESIZED;
    ev.window.data1 = 200;
    ev.window.data2 = 150;
    RefX_HandleEvent(&ev);
    scene({});
    GR_GetPresentSize(&w, &h);
    EXPECT_EQ(h, 150) << "a resize reaches the present FBO at the next scene";
    EXPECT_EQ(w, 200);
}

// Under the thread split the event handler runs on the main thread while the context is current
// on the simulation thread: a resize keeps the size and makes no GL call there.
TEST_F(Gl, ResizeOnAThreadWithoutTheContextMakesNoGlCall)
{
    start(320, 240, 0);
    SDL_GLContext gl = SDL_GL_GetCurrentContext();
    SDL_Window *window = SDL_GL_GetCurrentWindow();
    ASSERT_NE(gl, nullptr);
    ASSERT_EQ(SDL_GL_MakeCurrent(window, nullptr), 0);
    SDL_ClearError();
    SDL_Event ev = {};
    ev.type = SDL_WINDOWEVENT;
    ev.window.event = SDL_WINDOWEVENT_RESIZED;
    ev.window.data1 = 800;
    ev.window.data2 = 600;
    RefX_HandleEvent(&ev);
    EXPECT_STREQ(SDL_GetError(), "") << "a GL call without the context";
    int w = 0, h = 0;
    GR_GetWindowSizeStored(&w, &h);
    EXPECT_EQ(w, 800);
    EXPECT_EQ(h, 600);
    ASSERT_EQ(SDL_GL_MakeCurrent(window, gl), 0);
    scene({}); // the scene's start sets the swap interval on the context's thread
    EXPECT_STREQ(SDL_GetError(), "");
}

TEST_F(Gl, DisplayedAreaReachesVramTwoScenesLater)
{
    start(320, 240, 1);
    envs(0, 0, 320, 240, 1);
    g_hook_calls = 0;
    RefX_EndSceneHook = count_hook;
    scene({{0x600000FF, XY(0, 0), XY(320, 240)}});
    EXPECT_EQ(at(100, 100), 0);
    scene({});
    EXPECT_EQ(at(100, 100), 0);
    scene({});
    EXPECT_EQ(at(100, 100), 0x001F);
    EXPECT_EQ(g_hook_calls, 3);
    RefX_EndSceneHook = nullptr;
}

TEST_F(Gl, OffScreenResultIsInVramBeforeTheNextDisplaySplit)
{
    start(320, 240, 1);
    RefX_VRAM[256 * VRAM_WIDTH + 520] = 0x03E0; // what the off-screen area held before
    g_RefX_VRAMDirty = 1;
    envs(0, 0, 320, 240, 1);
    // Off-screen: a red 4x4 tile at the clip origin (512, 256) of a 16x16 clip.
    DRAWENV off = *RefX_CurrentDrawEnv();
    off.clip = {512, 256, 16, 16};
    off.dfe = 0;
    DRAWENV disp = *RefX_CurrentDrawEnv();
    RefX_BeginScene();
    ClearSplits();
    PutDrawEnv(&off);
    std::vector<uint32_t> tile = {0, 0, 0, 0x600000FF, XY(0, 0), XY(4, 4)};
    RefX_OTTag *t = (RefX_OTTag *)tile.data();
    t->next = RefX_OTTerminator();
    t->len = 3;
    ParsePrimitivesLinkedListIn(t, 0, tile.data(), tile.size() * 4);
    PutDrawEnv(&disp);
    // Display: a 15-bit sprite of that VRAM area (page x 512, y 256 = 0x118).
    RefX_CurrentDrawEnv()->tpage = 0x118;
    std::vector<uint32_t> spr = {0, 0, 0, 0x64808080, XY(0, 0), 0x00000000, XY(16, 16)};
    RefX_OTTag *s = (RefX_OTTag *)spr.data();
    s->next = RefX_OTTerminator();
    s->len = 4;
    ParsePrimitivesLinkedListIn(s, 0, spr.data(), spr.size() * 4);
    DrawAllSplits();
    EXPECT_EQ(at(512, 256), 0x001F) << "the off-screen draw is in the VRAM image";
    EXPECT_EQ(at(520, 256), 0x03E0) << "undrawn pixels keep what VRAM held";
    RefX_EndScene();
    scene({});
    scene({});
    EXPECT_EQ(at(1, 1), 0x001F) << "the sprite sampled the off-screen result";
    EXPECT_EQ(at(8, 0), 0x03E0);
}

TEST_F(Gl, ScreenshotsAndDebugTriangle)
{
    start(512, 240, 1);
    DISPENV d;
    SetDefDispEnv(&d, 0, 0, 512, 240);
    PutDispEnv(&d);
    PutDispEnv(&d);
    const std::string dir = test_make_dir("shots");
    int w = -1, h = -1;
    refgpu_screenshot((dir + "/early.bmp").c_str(), &w, &h);
    EXPECT_EQ(w, 512) << "without a present FBO: the window size";
    EXPECT_EQ(h, 240);
    for (int i = 0; i < 3; i++) {
        refgpu_debug_triangle_draw();
        RefX_EndScene();
    }
    EXPECT_EQ(at(256, 120), 31 | 8 << 5 | 4 << 10) << "orange triangle";
    EXPECT_EQ(at(10, 10), 8 << 5 | 12 << 10) << "dark-blue area";
    EXPECT_EQ(at(600, 10), 0) << "outside the 512 x 240 area";

    refgpu_debug_triangle_draw(); // the scene stays open: the picture is the presented one
    refgpu_screenshot((dir + "/shot.PNG").c_str(), &w, &h);
    const std::string png = test_read_file(dir + "/shot.PNG");
    ASSERT_GE(png.size(), 8u);
    EXPECT_EQ(png.substr(1, 3), "PNG") << "the extension test ignores case";
    EXPECT_EQ(w, 512);
    EXPECT_EQ(h, 240);
    std::filesystem::copy_file(dir + "/shot.PNG", picture_dir() + "/debug-triangle.png",
                               std::filesystem::copy_options::overwrite_existing);
    refgpu_screenshot((dir + "/shot.bmp").c_str(), nullptr, nullptr);
    EXPECT_EQ(test_read_file(dir + "/shot.bmp").substr(0, 2), "BM");
    RefX_EndScene();
}

// Packets made the way a program's own code makes them: a primitive for DrawPrim and a
// one-entry ordering table for DrawOTag.
struct HostTile {
    uint32_t words[6];
    RefX_OTTag *tag() { return (RefX_OTTag *)words; }
    HostTile(uint32_t colour, int x, int y, int w, int h)
    {
        SetTile(tag());
        RefX_PacketWords(tag())[0] = 0x60000000u | colour;
        RefX_PacketWords(tag())[1] = XY(x, y);
        RefX_PacketWords(tag())[2] = XY(w, h);
        TermPrim(tag());
    }
};

TEST_F(Gl, DrawPrimPixelsAreKeptFromOrderingTableDraws)
{
    start(320, 240, 1);
    envs(0, 0, 320, 240, 1);
    for (int i = 0; i < 3; i++) {
        HostTile red(0x0000FF, 0, 0, 10, 10), green(0x00FF00, 0, 0, 20, 20);
        if (i == 0) DrawPrim(red.tag());
        if (i == 0) DrawOTag(green.tag());
        else RefX_BeginScene();
        RefX_EndScene();
    }
    EXPECT_EQ(at(5, 5), 0x001F);
    EXPECT_EQ(at(15, 15), 0x03E0);
}

// A game that draws every other VBL and syncs in every frame: DrawOTag (its background clear
// marks the read-back pending), DrawSync, then the present. Each picture leaves the GPU once,
// yet reaches VRAM at the read-backs it always reached: at the next present, and again at the
// sync after it, which also puts it back over whatever the game wrote there meanwhile.
TEST_F(Gl, EachPictureIsReadBackOnceAndReachesVramAsBefore)
{
    start(320, 240, 1);
    envs(0, 0, 320, 240, 1);
    RefX_CurrentDrawEnv()->isbg = 1;
    const uint32_t colour[] = {0x0000F8, 0x00F800, 0xF80000, 0xF8F8F8, 0x00F8F8, 0xF800F8};
    const uint16_t vram[] = {0x001F, 0x03E0, 0x7C00, 0x7FFF, 0x03FF, 0x7C1F};
    const int frames = 6;
    const GrReadbackCounts before = GR_DisplayReadbackCounts();
    for (int k = 0; k < frames; k++) {
        SCOPED_TRACE(k);
        HostTile tile(colour[k], 0, 0, 320, 240);
        DrawOTag(tile.tag());
        if (k == 3) {
            const RECT r = {100, 100, 1, 1};
            const uint16_t black = 0;
            LoadImage(&r, &black); // the game writes into the shown area
        }
        DrawSync(0);
        EXPECT_EQ(at(100, 100), k >= 2 ? vram[k - 2] : 0) << "after the sync";
        RefX_EndScene();
        EXPECT_EQ(at(100, 100), k >= 1 ? vram[k - 1] : 0) << "after the present";
    }
    const GrReadbackCounts after = GR_DisplayReadbackCounts();
    EXPECT_EQ(after.steps - before.steps, (uint32_t)(2 * frames - 1)) << "the first sync has none";
    EXPECT_EQ(after.gpu_reads - before.gpu_reads, (uint32_t)frames);
    // Five pictures reached VRAM; the sync after frame 3's write put one back again.
    EXPECT_EQ(after.vram_writes - before.vram_writes, (uint32_t)(frames - 1 + 1));
}

// The present FBO's pixel at console (x, y) as 0xBBGGRR (display size 320 x 240).
uint32_t presented(int x, int y)
{
    std::vector<uint8_t> px(320 * 240 * 4);
    if (!GR_ReadPresentedImage(px.data(), 320, 240, 0x1908 /* GL_RGBA */)) return 0xFFFFFFFFu;
    const uint8_t *p = &px[((size_t)(239 - y) * 320 + x) * 4];
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16;
}

// Run-ahead's led frames: while pictures are held, a replaced picture is never drawn, yet the
// uploads of its frame stay; the last one is drawn when holding ends, on the scene's clear.
TEST_F(Gl, OnlyTheLastHeldPictureIsDrawnAndTheUploadsOfTheOthersStay)
{
    start(320, 240, 1);
    envs(0, 0, 320, 240, 1);
    RefX_CurrentDrawEnv()->isbg = 1;
    RefX_CurrentDrawEnv()->r0 = 0x40;
    const RefX_PictureCounts before = RefX_GetPictureCounts();
    RefX_HoldPictures(1);
    HostTile red(0x0000F8, 0, 0, 320, 240), green(0x00F800, 0, 0, 10, 10);
    DrawOTag(red.tag());
    const RECT r = {600, 0, 1, 1};
    const uint16_t word = 0x1234;
    LoadImage(&r, &word);
    RefX_ReplaceHeldPicture();
    DrawOTag(green.tag());
    RefX_HoldPictures(0);
    EXPECT_EQ(presented(5, 5), 0x00F800u);
    EXPECT_EQ(presented(100, 100), 0x000040u) << "the clear, not the replaced picture";
    EXPECT_EQ(at(600, 0), 0x1234) << "the replaced frame's upload";
    const RefX_PictureCounts after = RefX_GetPictureCounts();
    EXPECT_EQ(after.drawn - before.drawn, 1u);
    EXPECT_EQ(after.replaced - before.replaced, 1u);
    RefX_EndScene();
}

// A held picture samples VRAM as it was when its chain was walked: an upload that would change
// the texture it samples draws it first, even across both VRAM textures.
TEST_F(Gl, AHeldPictureIsDrawnBeforeAnUploadChangesWhatItSamples)
{
    start(320, 240, 1);
    envs(0, 0, 320, 240, 1);
    const RECT page = {512, 0, 16, 16};
    std::vector<uint16_t> texels(16 * 16);
    const auto fill = [&](uint16_t v) {
        std::fill(texels.begin(), texels.end(), v);
        LoadImage(&page, texels.data());
        DrawSync(0);
    };
    fill(0x001F); // red
    RefX_HoldPictures(1);
    RefX_CurrentDrawEnv()->tpage = 0x108; // 15-bit page at x 512, y 0
    std::vector<uint32_t> spr = {0, 0, 0, 0x64808080, XY(0, 0), 0x00000000, XY(16, 16)};
    RefX_OTTag *t = (RefX_OTTag *)spr.data();
    t->next = RefX_OTTerminator();
    t->len = 4;
    RefX_BeginScene();
    ClearSplits();
    ParsePrimitivesLinkedListIn(t, 0, spr.data(), spr.size() * 4);
    DrawAllSplits();
    fill(0x03E0); // green, into the other texture
    fill(0x7C00); // blue, back into the one the picture samples
    RefX_HoldPictures(0);
    EXPECT_EQ(presented(1, 1), 0x0000F8u) << "red, as the chain saw it";
    RefX_EndScene();
}

TEST_F(Gl, DisplayMaskSuppressesDrawing)
{
    start(320, 240, 1);
    envs(0, 0, 320, 240, 1);
    SetDispMask(0);
    for (int i = 0; i < 3; i++) {
        HostTile red(0x0000FF, 0, 0, 10, 10);
        DrawOTag(red.tag());
        RefX_BeginScene();
        RefX_EndScene();
    }
    SetDispMask(1);
    EXPECT_EQ(at(5, 5), 0);
}

TEST_F(Gl, DebugFontDrawsUpperCasedText)
{
    start(320, 240, 1);
    envs(0, 0, 320, 240, 1);
    FntLoad(960, 0);
    ASSERT_EQ(FntOpen(0, 0, 20, 16, 1, 8), 0);
    EXPECT_EQ(FntPrint("hi%s", "!!"), 4);
    EXPECT_EQ(FntPrint("%s", "0123456789"), 8) << "bounded by the stream's size";
    FntFlush();
    RefX_EndScene();
    scene({});
    scene({});
    // "HI" on the first line; the box is 20 wide, so "!!" goes to the second line.
    EXPECT_EQ(at(0, 0), 0x7FFF) << "H, top left";
    EXPECT_EQ(at(1, 0), 0) << "background";
    EXPECT_EQ(at(9, 0), 0x7FFF) << "I, top bar";
    EXPECT_EQ(at(2, 8), 0x7FFF) << "!, on the next line";
    EXPECT_EQ(at(2, 16), 0) << "text stops at the box's bottom";
    for (int i = 1; i < 8; i++) EXPECT_EQ(FntOpen(0, 0, 8, 8, 0, 4), i);
    EXPECT_EQ(FntOpen(0, 0, 8, 8, 0, 4), -1) << "at most 8 streams";
}

TEST(PngWriter, RefusesBadArgumentsAndWritesWhole)
{
    const std::string dir = test_make_dir("png");
    const uint8_t px[8] = {255, 0, 0, 255, 0, 255, 0, 255};
    EXPECT_EQ(png_write_rgba(nullptr, px, 2, 1), 1);
    EXPECT_EQ(png_write_rgba((dir + "/a.png").c_str(), nullptr, 2, 1), 1);
    EXPECT_EQ(png_write_rgba((dir + "/a.png").c_str(), px, 0, 1), 1);
    EXPECT_EQ(png_write_rgba((dir + "/missing/a.png").c_str(), px, 2, 1), 1);
    EXPECT_EQ(png_write_rgba((dir + "/a.png").c_str(), px, 2, 1), 0);
    EXPECT_EQ(test_read_file(dir + "/a.png").substr(1, 3), "PNG");
    EXPECT_FALSE(std::filesystem::exists(dir + "/a.png.tmp"));
}

} // namespace
