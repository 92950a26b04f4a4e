// The framebuffer snapshots: their bookkeeping as tables of cases (areas, moves, crops, quad
// matches, deliveries), then the whole way through the runtime on a headless lavapipe device
// with the validation layer on: the game's PutDrawEnv and MoveImage on a test guest, the
// capture of the off-screen area's scene, and a quad that samples the captured window.
// Pictures land in <build>/test-pictures/native-fbsnap/.
#include "core/host/base/env_switches.h"
#include "core/native/fbsnap.h"
#include "core/native/native_compose.h"
#include "core/native/native_draw.h"
#include "core/native/native_frame.h"
#include "core/native/native_hd_cache.h"
#include "core/native/native_layout.h"
#include "core/native/native_mod_services.h"
#include "core/native/native_prepass.h"
#include "core/native/native_scene.h"
#include "core/native/native_screenshot.h"
#include "core/native/native_settings.h"
#include "core/native/native_state.h"
#include "core/native/vram_mirror.h"
#include "core/runtime/memory.h"
#include "core/runtime/native_services.h"
#include "core/runtime/sdk_gpu.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_runtime.h"
#include "refcore/refgpu.h"
#include "refcore/refx.h"
#include "refcore/refx_gpu.h"
#include "tests/core/native/native_test_rig.h"
#include "tests/support/test_env.h"
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// A malloc'ed w x h RGBA image whose pixel (x, y) is (x, y, 7, 255) (low bytes).
uint8_t *pattern(int32_t w, int32_t h)
{
    // The buffer comes from malloc because the snapshot functions take ownership of what they are
    // given and free it, even when they reject it.
    uint8_t *px = (uint8_t *)malloc((size_t)w * h * 4);
    for (int32_t y = 0; y < h; y++)
        for (int32_t x = 0; x < w; x++) {
            uint8_t *p = px + ((size_t)y * w + x) * 4;
            // Coordinates wrap at 256, so column 300 stores 44. Checks against this pattern have
            // to cast their expected value to uint8_t in the same way.
            p[0] = (uint8_t)x;
            p[1] = (uint8_t)y;
            p[2] = 7;
            p[3] = 255;
        }
    return px;
}

// A drawing environment in VRAM coordinates: the clip rectangle, then the drawing offset that is
// added to every vertex. Subtracting the offset from a VRAM position gives the drawing coordinates
// that capture requests use.
struct Clip {
    int x, y, w, h, ofs_x, ofs_y;
};
const Clip TOP = {0, 0, 320, 240, 0, 0}, BOTTOM = {0, 240, 320, 240, 0, 240};
// An off-screen drawing area below the display buffers, drawn with its own offset.
const Clip OFFSCREEN = {320, 256, 128, 128, 320, 256};

// The environment noted last becomes the current area, so the order of calls in a test decides
// whether a later move crops a stored image or asks for a capture.
void note(const Clip &c, int isbg = 0)
{
    fbsnap_note_draw_env(c.x, c.y, c.w, c.h, c.ofs_x, c.ofs_y, isbg);
}

// The frame a request made now is stamped with.
uint32_t request_frame(void)
{
    // A scene frame of -1 means no scene frame has begun, and the stamp then falls back to the
    // runtime's frame counter.
    const int32_t f = native_scene_frame();
    return f == -1 ? tindrel_frame : (uint32_t)f;
}

// One capture the module asks for: the slot to deliver to, the scene frame to draw, and the
// rectangle in drawing coordinates.
struct Request {
    uint32_t slot, frame;
    int32_t x, y, w, h;
};
// Reading requests consumes them. After this call fbsnap_pending() no longer counts area requests,
// so a test has to keep the returned list if it needs it twice.
std::vector<Request> area_requests(void)
{
    std::vector<Request> out;
    Request r;
    while (fbsnap_next_area_request(&r.slot, &r.x, &r.y, &r.w, &r.h, &r.frame))
        out.push_back(r);
    return out;
}
// Like area_requests(), this drains its queue, and it leaves area requests untouched. For windows
// the slot is also the image index, whereas area n has its image at index 4 + n.
std::vector<Request> window_requests(void)
{
    std::vector<Request> out;
    Request r;
    while (fbsnap_next_window_request(&r.slot, &r.x, &r.y, &r.w, &r.h, &r.frame))
        out.push_back(r);
    return out;
}

// Bookkeeping tests without a device. The module's state is global, so it is reset on both sides
// of each test, and the switches are reread after every change to the environment because they are
// not looked up afresh on each use.
class Fbsnap : public ::testing::Test {
  protected:
    void SetUp() override
    {
        test_setenv("TINDREL_FBSNAP", nullptr);
        test_setenv("TINDREL_FBSNAP_CENSUS", "1");
        env_switches_reread();
        fbsnap_reset();
    }
    void TearDown() override
    {
        fbsnap_reset();
        test_setenv("TINDREL_FBSNAP", nullptr);
        test_setenv("TINDREL_FBSNAP_CENSUS", nullptr);
        env_switches_reread();
    }
};

// Areas are keyed by clip rectangle alone: the third case has BOTTOM's clip with another offset
// and lands in area 0 again. Once areas 0 to 3 are taken, the next new clips replace area 0 and
// then area 1.
TEST_F(Fbsnap, DrawEnvironmentsShareAreasByClipAndTakeTheRoundRobinAreaWhenAllAreInUse)
{
    struct Case {
        Clip clip;
        int isbg;
        const char *line;
    } cases[] = {
        {BOTTOM, 1, "[fbsnap] drawenv area 0 clip=0,240 320x240 ofs=0,240 isbg=1 had_px=0\n"},
        {TOP, 1, "[fbsnap] drawenv area 1 clip=0,0 320x240 ofs=0,0 isbg=1 had_px=0\n"},
        {{0, 240, 320, 240, 8, 248},
         0,
         "[fbsnap] drawenv area 0 clip=0,240 320x240 ofs=8,248 isbg=0 had_px=0\n"},
        {OFFSCREEN, 0,
         "[fbsnap] drawenv area 2 clip=320,256 128x128 ofs=320,256 isbg=0 had_px=0\n"},
        {{512, 0, 64, 64, 0, 0},
         0,
         "[fbsnap] drawenv area 3 clip=512,0 64x64 ofs=0,0 isbg=0 had_px=0\n"},
        {{640, 0, 64, 64, 0, 0},
         0,
         "[fbsnap] drawenv area 0 clip=640,0 64x64 ofs=0,0 isbg=0 had_px=0\n"},
        {{768, 0, 64, 64, 0, 0},
         0,
         "[fbsnap] drawenv area 1 clip=768,0 64x64 ofs=0,0 isbg=0 had_px=0\n"},
        {{0, 0, 0, 240, 0, 0}, 1, ""}, // no clip: nothing
    };
    // The cases build on each other's state, so their order is part of the test. Moving or
    // removing one changes the area numbers expected after it.
    for (const Case &c : cases) {
        const std::string out = test_capture_stderr([&] { note(c.clip, c.isbg); });
        EXPECT_EQ(out, c.line) << c.clip.x << "," << c.clip.y;
    }
    // The lookup succeeds when the asked rectangle lies within an area's clip. A width of 65
    // reaches one column past the 64-wide clip, so the last lookup below finds nothing.
    const FbsnapArea *a = fbsnap_find_area(640, 0, 64, 64);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->ofs_x, 0);
    EXPECT_EQ(fbsnap_find_area(0, 240, 320, 240), nullptr) << "area 0 was taken over";
    EXPECT_EQ(fbsnap_find_area(640, 0, 65, 64), nullptr) << "not contained";
}

// TOP becomes area 0 and BOTTOM area 1, so their images are at indices 4 and 5, after the four
// windows.
TEST_F(Fbsnap, ABackgroundClearFreesTheAreasImageAndRequest)
{
    note(TOP);
    note(BOTTOM);
    fbsnap_store_area(0, pattern(320, 240), 320, 240);
    ASSERT_NE(fbsnap_image(4, nullptr, nullptr), nullptr);
    // had_px reports the state before the clear: the line says 1 although the image is gone once
    // the call returns.
    std::string out = test_capture_stderr([] { note(TOP, 1); });
    EXPECT_NE(out.find("isbg=1 had_px=1"), std::string::npos) << out;
    // Starting at -1 shows that a failed lookup writes zeros to the sizes instead of leaving them
    // alone.
    int32_t w = -1, h = -1;
    EXPECT_EQ(fbsnap_image(4, &w, &h), nullptr);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);

    // Copies between two areas without images ask for both; a clear withdraws the cleared one's.
    EXPECT_FALSE(fbsnap_on_move(0, 0, 320, 240, 0, 240));
    EXPECT_TRUE(fbsnap_pending());
    // Clearing BOTTOM withdraws only area 1's request, so the list below holds area 0's alone.
    note(BOTTOM, 1);
    const std::vector<Request> left = area_requests();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].slot, 0u);
    EXPECT_FALSE(fbsnap_pending());
}

// A move whose destination is exactly another area's clip is followed as a copy between areas.
// fbsnap_on_move returns false for it all the same, because true is kept for moves that end in a
// window.
TEST_F(Fbsnap, AreaToAreaMovesCopyTheImageOrAskForBothCaptures)
{
    note(TOP);
    note(BOTTOM);
    // Neither holds an image: both captures, stamped with the scene frame.
    EXPECT_FALSE(fbsnap_on_move(0, 0, 320, 240, 0, 240));
    const std::vector<Request> asked = area_requests();
    ASSERT_EQ(asked.size(), 2u);
    const uint32_t frame = request_frame();
    // Both rectangles start at (0, 0) because each area's own offset is subtracted: BOTTOM's clip
    // begins at row 240 and its offset is 240 as well.
    const Request want[2] = {{0, frame, 0, 0, 320, 240}, {1, frame, 0, 0, 320, 240}};
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(asked[i].slot, want[i].slot) << i;
        EXPECT_EQ(asked[i].frame, want[i].frame) << i;
        EXPECT_EQ(asked[i].x, want[i].x) << "drawing coordinates " << i;
        EXPECT_EQ(asked[i].y, want[i].y) << i;
        EXPECT_EQ(asked[i].w, 320) << i;
        EXPECT_EQ(asked[i].h, 240) << i;
    }
    EXPECT_TRUE(window_requests().empty());

    // The source holds an image: the destination gets a copy of its own under a new id.
    fbsnap_store_area(0, pattern(320, 240), 320, 240);
    // Areas follow the four windows in the image index, so 4 is area 0 (TOP) and 5 is area 1
    // (BOTTOM).
    const uint64_t src_id = fbsnap_image_id(4);
    EXPECT_FALSE(fbsnap_on_move(0, 0, 320, 240, 0, 240));
    int32_t w = 0, h = 0;
    const uint8_t *copy = fbsnap_image(5, &w, &h);
    const uint8_t *src = fbsnap_image(4, nullptr, nullptr);
    ASSERT_NE(copy, nullptr);
    // The copy has to be a buffer of its own. Sharing the pointer would leave one area dangling
    // when a background clear frees the other's image.
    EXPECT_NE(copy, src);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);
    EXPECT_EQ(memcmp(copy, src, (size_t)320 * 240 * 4), 0);
    // A new id tells the copy apart from the source's picture even though the bytes match. Zero is
    // the id of a slot that holds nothing.
    EXPECT_NE(fbsnap_image_id(5), src_id);
    EXPECT_NE(fbsnap_image_id(5), 0u);
    EXPECT_FALSE(fbsnap_pending());

    // A destination that is no area of exactly that clip: untracked, nothing changes.
    EXPECT_FALSE(fbsnap_on_move(0, 0, 320, 240, 0, 248));
    // The corner matches BOTTOM's but the size is 100 x 100 instead of 320 x 240, so the move does
    // not count as a copy into that area.
    EXPECT_FALSE(fbsnap_on_move(0, 0, 100, 100, 0, 240));
    EXPECT_EQ(fbsnap_image(5, nullptr, nullptr), copy);
    // The counter starts at 9 so that the zero must come from the call. Copies between areas are
    // not counted as moves.
    uint32_t moves = 9;
    fbsnap_counters(&moves, nullptr, nullptr);
    EXPECT_EQ(moves, 0u);
}

TEST_F(Fbsnap, MovesIntoTheTextureAreaCropScaledImagesOrAskForACapture)
{
    // A tracked case is either cropped at once from an area's image or left as a capture request.
    // The crop columns are read only for the first kind and the source columns only for the
    // second.
    struct Case {
        const char *name;
        int sx, sy, w, h, dx, dy;
        bool tracked, cropped;
        int32_t crop_w, crop_h, crop_x, crop_y; // in the area's image
        int32_t src_x, src_y;                   // the window's source position
    } cases[] = {
        // The off-screen area holds a 2x image and is not the current area.
        {"a 2x image's crop", 352, 272, 32, 16, 640, 0, true, true, 64, 32, 64, 32, 32, 16},
        {"the whole area", 320, 256, 128, 128, 704, 0, true, true, 256, 256, 0, 0, 0, 0},
        // No area: the source's y within its 256-row half, and a capture.
        {"no area, lower half", 0, 300, 16, 16, 768, 0, true, false, 0, 0, 0, 0, 0, 44},
        {"no area, upper half", 480, 10, 32, 16, 768, 64, true, false, 0, 0, 0, 0, 480, 10},
        {"no area across row 256", 0, 250, 16, 16, 768, 0, false, false, 0, 0, 0, 0, 0, 0},
        {"past column 511", 500, 0, 16, 16, 768, 0, false, false, 0, 0, 0, 0, 0, 0},
        {"no area, into the drawing columns", 0, 300, 16, 16, 400, 0, false, false, 0, 0, 0, 0, 0,
         0},
        {"empty", 0, 300, 0, 16, 768, 0, false, false, 0, 0, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        // Each case starts from an empty module, so the window is slot 0 every time and the
        // counters cover a single move.
        fbsnap_reset();
        note(OFFSCREEN);
        note(TOP); // the current area is another one
        // OFFSCREEN is area 0, and 256 pixels for a 128-wide clip make the scale 2. The first case
        // starts at (352 - 320, 272 - 256) = (32, 16) in the clip, which is pixel (64, 32) of the
        // image, and its 32 x 16 source becomes a 64 x 32 crop.
        fbsnap_store_area(0, pattern(256, 256), 256, 256);
        std::string out;
        bool tracked = false;
        out = test_capture_stderr(
            [&] { tracked = fbsnap_on_move(c.sx, c.sy, c.w, c.h, c.dx, c.dy); });
        EXPECT_EQ(tracked, c.tracked) << c.name;
        int32_t w = 0, h = 0;
        const uint8_t *px = fbsnap_image(0, &w, &h);
        const std::vector<Request> asked = window_requests();
        uint32_t moves = 0, resolved = 0;
        fbsnap_counters(&moves, &resolved, nullptr);
        // Moves counts what was tracked, whether cropped or only requested. Resolved rises only
        // once a window has its image, so a crop scores both at once.
        EXPECT_EQ(moves, c.tracked ? 1u : 0u) << c.name;
        if (!c.tracked) {
            EXPECT_EQ(px, nullptr) << c.name;
            EXPECT_TRUE(asked.empty()) << c.name;
            continue;
        }
        if (c.cropped) {
            ASSERT_NE(px, nullptr) << c.name;
            EXPECT_EQ(w, c.crop_w) << c.name;
            EXPECT_EQ(h, c.crop_h) << c.name;
            EXPECT_EQ(px[0], (uint8_t)c.crop_x) << c.name;
            EXPECT_EQ(px[1], (uint8_t)c.crop_y) << c.name;
            // Checking the last pixel along with the first catches a wrong row stride or scale. In
            // the first case it is (64 + 64 - 1, 32 + 32 - 1) = (127, 63).
            const uint8_t *last = px + ((size_t)(h - 1) * w + (w - 1)) * 4;
            EXPECT_EQ(last[0], (uint8_t)(c.crop_x + w - 1)) << c.name;
            EXPECT_EQ(last[1], (uint8_t)(c.crop_y + h - 1)) << c.name;
            EXPECT_TRUE(asked.empty()) << c.name;
            EXPECT_EQ(resolved, 1u) << c.name;
            EXPECT_NE(out.find("from area clip=320,256 image="), std::string::npos) << out;
            EXPECT_NE(out.find("hits=1"), std::string::npos) << out;
            EXPECT_NE(out.find("[fbsnap] window slot 0 rect="), std::string::npos) << out;
        } else {
            // Until the capture is delivered the window has no image, only the request. In the
            // lower half the source row is 300 - 256 = 44.
            EXPECT_EQ(px, nullptr) << c.name;
            ASSERT_EQ(asked.size(), 1u) << c.name;
            EXPECT_EQ(asked[0].slot, 0u) << c.name;
            EXPECT_EQ(asked[0].x, c.src_x) << c.name;
            EXPECT_EQ(asked[0].y, c.src_y) << c.name;
            EXPECT_EQ(asked[0].w, c.w) << c.name;
            EXPECT_EQ(asked[0].h, c.h) << c.name;
        }
    }
}

// The same move is cropped when OFFSCREEN is not the current area. Here it was noted last, so the
// stored image is passed over and the scene is asked for instead.
TEST_F(Fbsnap, AMoveOfTheCurrentAreaAsksForACaptureInsteadOfCropping)
{
    note(TOP);
    note(OFFSCREEN);
    fbsnap_store_area(1, pattern(128, 128), 128, 128);
    EXPECT_TRUE(fbsnap_on_move(352, 272, 32, 16, 640, 0));
    EXPECT_EQ(fbsnap_image(0, nullptr, nullptr), nullptr);
    const std::vector<Request> asked = window_requests();
    ASSERT_EQ(asked.size(), 1u);
    // The offset (320, 256) is taken from the source (352, 272), which leaves (32, 16).
    EXPECT_EQ(asked[0].x, 32) << "drawing coordinates: minus the area's offset";
    EXPECT_EQ(asked[0].y, 16);
    EXPECT_EQ(asked[0].frame, request_frame());
}

TEST_F(Fbsnap, WindowsKeepTheirDestinationThenTakeAFreeSlotThenSlotZero)
{
    // The fifth destination finds all four slots busy and takes slot 0 from (640, 0). The sixth
    // repeats (704, 0), which still owns slot 1, so it goes there and not to a fresh choice.
    const int dests[][2] = {{640, 0}, {704, 0}, {768, 0}, {832, 0}, {896, 0}, {704, 0}};
    const uint32_t want[] = {0, 1, 2, 3, 0, 1};
    for (size_t i = 0; i < 6; i++) {
        EXPECT_TRUE(fbsnap_on_move(0, 300, 16, 16, dests[i][0], dests[i][1]));
        const std::vector<Request> asked = window_requests();
        ASSERT_EQ(asked.size(), 1u) << i;
        EXPECT_EQ(asked[0].slot, want[i]) << i;
        // Keep the slot busy so that the next destination needs another.
        fbsnap_deliver(asked[0].slot, pattern(4, 4), 4, 4);
    }
}

// A match returns the image index with a scale and offset per axis, so that image texel = u * su +
// ou, and v likewise with sv and ov.
TEST_F(Fbsnap, QuadsMatchWindowsAndAreasAt16BitsOnly)
{
    // Window 0 at (640, 0) 64 x 32 with a 128 x 64 image; the top area with a 640 x 480 image.
    EXPECT_TRUE(fbsnap_on_move(0, 300, 64, 32, 640, 0));
    // The request is drained and dropped. The delivery below addresses slot 0 directly, and 128 x
    // 64 pixels for a 64 x 32 window give a scale of 2.
    window_requests();
    fbsnap_deliver(0, pattern(128, 64), 128, 64);
    note({640, 256, 320, 240, 0, 0});
    fbsnap_store_area(0, pattern(640, 480), 640, 480);
    // At 16 bits one texel is one VRAM column, so page 576 with u = 64 points at column 640, the
    // window's left edge. Its offset is (576 - 640) * 2 = -128, and u = 64 maps to 64 * 2 - 128 =
    // 0. The end coordinates are exclusive: u1 = 64 still fits the window and 65 does not.
    struct Case {
        const char *name;
        int32_t page_x, page_y, bpp, u0, v0, u1, v1;
        int32_t slot;
        float su, sv, ou, ov;
    } cases[] = {
        {"inside the window", 640, 0, 16, 8, 4, 40, 20, 0, 2, 2, 0, 0},
        {"the window from the page to its left", 576, 0, 16, 64, 4, 100, 32, 0, 2, 2, -128, 0},
        {"the window at its edges", 640, 0, 16, 0, 0, 64, 32, 0, 2, 2, 0, 0},
        {"8 bits never match", 640, 0, 8, 8, 4, 40, 20, -1, 0, 0, 0, 0},
        {"4 bits never match", 640, 0, 4, 8, 4, 40, 20, -1, 0, 0, 0, 0},
        {"past the window's right edge", 640, 0, 16, 8, 4, 65, 20, -1, 0, 0, 0, 0},
        {"an area's clip", 640, 256, 16, 0, 40, 100, 90, 4, 2, 2, 0, 0},
        {"an area's clip from the page to its left", 576, 256, 16, 64, 0, 100, 90, 4, 2, 2, -128,
         0},
    };
    for (const Case &c : cases) {
        float su = 0, sv = 0, ou = 0, ov = 0;
        EXPECT_EQ(fbsnap_match_quad(c.page_x, c.page_y, c.bpp, c.u0, c.v0, c.u1, c.v1, &su, &sv,
                                    &ou, &ov),
                  c.slot)
            << c.name;
        // On a miss only the return value is checked, so the scale and offset columns of those
        // rows are never read.
        if (c.slot < 0) continue;
        EXPECT_FLOAT_EQ(su, c.su) << c.name;
        EXPECT_FLOAT_EQ(sv, c.sv) << c.name;
        EXPECT_FLOAT_EQ(ou, c.ou) << c.name;
        EXPECT_FLOAT_EQ(ov, c.ov) << c.name;
    }
    uint32_t quads = 0;
    // Only matches count: three window rows and two area rows. The three misses add nothing.
    fbsnap_counters(nullptr, nullptr, &quads);
    EXPECT_EQ(quads, 5u);
}

// Valid image indices are 0 to 3 for windows and 4 to 7 for areas. Anything outside reads as no
// image, id 0 and size zero.
TEST_F(Fbsnap, SlotsOutOfRangeAndInvalidDeliveriesHoldNothing)
{
    int32_t w = 5, h = 5;
    EXPECT_EQ(fbsnap_image(8, &w, &h), nullptr);
    EXPECT_EQ(fbsnap_image(-1, &w, &h), nullptr);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(fbsnap_image_id(9), 0u);
    EXPECT_EQ(fbsnap_image_id(-1), 0u);
    // Each is freed (the sanitizer's leak check holds these to it) and nothing is stored.
    fbsnap_deliver(4, pattern(4, 4), 4, 4);
    fbsnap_deliver(0, pattern(4, 4), 0, 4);
    fbsnap_deliver(1, pattern(4, 4), 4, -1);
    fbsnap_deliver(2, nullptr, 4, 4);
    fbsnap_store_area(4, pattern(4, 4), 4, 4);
    fbsnap_store_area(0, pattern(4, 4), 4, 0);
    // The slot is unsigned here, so a -1 passed by mistake arrives as this huge value and must
    // fail the upper bound check.
    fbsnap_store_window(0xFFFFFFFFu, pattern(4, 4), 4, 4);
    for (int32_t s = 0; s < FBSNAP_SLOTS; s++) {
        EXPECT_EQ(fbsnap_image(s, nullptr, nullptr), nullptr) << s;
        EXPECT_EQ(fbsnap_image_id(s), 0u) << s;
    }
    // Rejected deliveries must not count as resolved. The starting 9 shows that the counter was
    // really written.
    uint32_t resolved = 9;
    fbsnap_counters(nullptr, &resolved, nullptr);
    EXPECT_EQ(resolved, 0u);
}

// Both results are written even when there is no image or no pixel, so a caller may print them
// without checking first. The zero width also covers the division by the pixel count.
TEST_F(Fbsnap, LumaStatsOfEmptyAndTwoToneImages)
{
    float mean = 1, spread = 1;
    fbsnap_luma_stats(nullptr, 4, 4, &mean, &spread);
    EXPECT_EQ(mean, 0.0f);
    EXPECT_EQ(spread, 0.0f);
    // One opaque black pixel and one white. The mean is (0 + 255) / 2 = 127.5 and each pixel is
    // 127.5 away from it, which is the spread. Alpha is 255 in both and must not enter the luma.
    const uint8_t two[8] = {0, 0, 0, 255, 255, 255, 255, 255};
    fbsnap_luma_stats(two, 0, 1, &mean, &spread);
    EXPECT_EQ(mean, 0.0f);
    EXPECT_EQ(spread, 0.0f);
    fbsnap_luma_stats(two, 2, 1, &mean, &spread);
    EXPECT_FLOAT_EQ(mean, 127.5f);
    EXPECT_FLOAT_EQ(spread, 127.5f);
}

// With the switch off, the same move that gets a window in the other tests returns false, and
// nothing is logged even though the census is on.
TEST_F(Fbsnap, SwitchedOffNothingIsNotedTrackedOrMatched)
{
    test_setenv("TINDREL_FBSNAP", "0");
    env_switches_reread();
    fbsnap_reset();
    const std::string out = test_capture_stderr([] {
        note(TOP, 1);
        EXPECT_FALSE(fbsnap_on_move(0, 300, 16, 16, 640, 0));
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(fbsnap_find_area(0, 0, 1, 1), nullptr);
    EXPECT_FALSE(fbsnap_pending());
    // A delivery still hands over its buffer while the switch is off, and the match below must not
    // find it.
    fbsnap_deliver(0, pattern(16, 16), 16, 16);
    float s = 0;
    EXPECT_EQ(fbsnap_match_quad(640, 0, 16, 0, 0, 8, 8, &s, &s, &s, &s), -1);
}

// ---- Through the runtime and the renderer ----

struct Picture {
    int32_t w = 0, h = 0;
    std::vector<uint8_t> rgba;
    // The pixel at (x, y) of an image, top row first.
    const uint8_t *px(int32_t x, int32_t y) const { return &rgba[((size_t)y * w + x) * 4]; }
    // The pixel under PSX screen point (x, y) of the 512 x 224 display at 640 x 448.
    const uint8_t *at(float x, float y) const
    {
        // The display's first visible row is PSX row 8, so 8 is subtracted before scaling. At 640
        // x 448, point (330, 100) becomes column 330 * 640 / 512 = 412 and row 92 * 448 / 224 =
        // 184. There is no bounds check: y has to lie from 8 up to but not including 232.
        return px((int32_t)(x * w / 512.0f), (int32_t)((y - 8) * h / 224.0f));
    }
};

void save(const char *name, const uint8_t *rgba, int32_t w, int32_t h)
{
    const std::string dir = test_binary_dir() + "/test-pictures/native-fbsnap";
    std::error_code ec;
    // The error code overload keeps a directory that cannot be created from throwing, so saving a
    // picture does not by itself end a test.
    std::filesystem::create_directories(dir, ec);
    png_write_rgba((dir + "/" + name + ".png").c_str(), rgba, w, h);
}

int close(const uint8_t *a, const uint8_t *b, int tolerance)
{
    // Only red, green and blue are compared, and a difference equal to the tolerance still passes.
    // Alpha is ignored.
    for (int c = 0; c < 3; c++)
        if (abs((int)a[c] - (int)b[c]) > tolerance) return 0;
    return 1;
}

// One frame of the selected scene into the native render target, as the screenshot writer
// draws it, read back and saved.
Picture one_frame(const char *name)
{
    Picture p;
    const std::string out = native_rig_draw_scene_frame(&p.rgba, &p.w, &p.h);
    // With nothing read back the picture stays empty and is not saved. Callers assert on rgba
    // before they sample it, since px() would index an empty vector.
    if (!p.rgba.empty()) save(name, p.rgba.data(), p.w, p.h);
    return p;
}

// An untextured (bpp 0) or textured quad over screen (x, y, w, h) with texels (u0, v0)-(u0 + tw,
// v0 + th).
void add_quad(float x, float y, float w, float h, uint32_t rgba, int bpp = 0, int tpage_x = 0,
              float u0 = 0, float v0 = 0, float tw = 0, float th = 0)
{
    // The quad is split along the diagonal from top right to bottom left: the first triangle has
    // the top left corner, the second the bottom right one, and both wind the same way.
    const float xs[2][3] = {{x, x + w, x}, {x + w, x + w, x}};
    const float ys[2][3] = {{y, y, y + h}, {y, y + h, y + h}};
    for (int k = 0; k < 2; k++) {
        SceneTri t;
        memset(&t, 0, sizeof t);
        for (int v = 0; v < 3; v++) {
            t.v[v].x = xs[k][v];
            t.v[v].y = ys[k][v];
            t.v[v].z = 0.5f;
            // A vertex to the right of x gets the far texel column and the others the near one.
            // The row below does the same with y, so both triangles agree along the shared
            // diagonal.
            t.v[v].u = u0 + (xs[k][v] > x ? tw : 0.0f);
            t.v[v].v = v0 + (ys[k][v] > y ? th : 0.0f);
            // Red is the lowest byte: 0xFF0000FF is opaque red and 0xFFFF0000 opaque blue.
            t.v[v].rgba = rgba;
        }
        t.textured = bpp != 0;
        t.bpp = bpp;
        t.tpage_x = tpage_x;
        native_scene_add_tri(&t, SCENE_CAT_WORLD, SCENE_KIND_DEFAULT);
    }
}

// The boot's render note for the snapshots; the other notes keep their idle answers, so the
// game's layout stays the rig's.
const NativeServices SNAPSHOT_NOTES = {.fbsnap_note_draw_env = fbsnap_note_draw_env};

// The guest's records.
constexpr uint32_t SP = 0x801FFF00u, DRAWENV_AT = 0x80003000u, RECT_AT = 0x80001000u;

// Writes the guest's RECT: four 16-bit halfwords in the order x, y, w, h, eight bytes in all.
void guest_rect(CPUState *cpu, uint32_t at, int x, int y, int w, int h)
{
    cpu->write16(cpu, at, (uint16_t)x);
    cpu->write16(cpu, at + 2, (uint16_t)y);
    cpu->write16(cpu, at + 4, (uint16_t)w);
    cpu->write16(cpu, at + 6, (uint16_t)h);
}

// The game installs a drawing environment: clip, offset and the background clear.
void put_draw_env(CPUState *cpu, const Clip &c, int isbg)
{
    // The 23 words are the 92 bytes of a DRAWENV. Zeroing them first keeps fields from an earlier
    // call out of this one.
    for (uint32_t i = 0; i < 23; i++)
        cpu->write32(cpu, DRAWENV_AT + 4 * i, 0);
    guest_rect(cpu, DRAWENV_AT, c.x, c.y, c.w, c.h);
    cpu->write16(cpu, DRAWENV_AT + 8, (uint16_t)c.ofs_x);
    cpu->write16(cpu, DRAWENV_AT + 10, (uint16_t)c.ofs_y);
    // The isbg byte is at offset 24, after the clip, the offset, the texture window, the texture
    // page and two flag bytes.
    cpu->write8(cpu, DRAWENV_AT + 24, (uint8_t)isbg);
    // Registers 4 to 6 carry a MIPS call's first three arguments, so the routine reads its pointer
    // from here just as it would when called by the game.
    cpu->gpr[4] = DRAWENV_AT;
    psyq_PutDrawEnv(cpu);
}

// Only the source rectangle goes through guest memory. The destination is passed by value in
// registers 5 and 6.
void move_image(CPUState *cpu, int sx, int sy, int w, int h, int dx, int dy)
{
    guest_rect(cpu, RECT_AT, sx, sy, w, h);
    cpu->gpr[4] = RECT_AT;
    cpu->gpr[5] = (uint32_t)dx;
    cpu->gpr[6] = (uint32_t)dy;
    psyq_MoveImage(cpu);
}

// Tests that need a device. The rig is brought up once for the suite, while module, scene and
// guest state are reset before each test.
class FbsnapRuntime : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        native_rig_bring_up();
        native_rig_note_layout();
        uint8_t *px = nullptr;
        int32_t w = 0, h = 0;
        // A screenshot is taken once here with its stderr captured, which keeps its log lines out
        // of the output that the tests examine. Its pixels are the caller's to free.
        test_capture_stderr([&] { native_screenshot_write(nullptr, &px, &w, &h); });
        free(px);
    }
    static void TearDownTestSuite()
    {
        // The cache is emptied while the rig is still up, before the shutdown takes the device
        // away.
        native_hd_cache_reset_for_tests();
        native_rig_shut_down();
    }
    void SetUp() override
    {
        test_setenv("TINDREL_FBSNAP", nullptr);
        test_setenv("TINDREL_FBSNAP_CENSUS", "1");
        env_switches_reread();
        fbsnap_reset();
        // Without these notes installed, psyq_PutDrawEnv would not reach the snapshot module and
        // no area would exist for a later move.
        native_services_set_ops(&SNAPSHOT_NOTES);
        cpu_ = psx_cpu_context();
        psx_cpu_reset(cpu_);
        // The stack pointer is set after the CPU reset, so the reset cannot overwrite it.
        cpu_->gpr[29] = SP;
        g_RefX_NullGPU = 1;
        sdk_gpu_reset();
        native_hd_cache_reset_for_tests();
        native_texsel_pending_clear();
        native_scene_reset_for_tests();
        native_draw_reset_for_tests();
        native_rig_note_layout();
        native_layout_select();
        // The scene, draw and layout state has to be fresh before the frame opens, because
        // triangles added by the test belong to this frame number.
        native_scene_begin_frame(++frame_);
    }
    void TearDown() override
    {
        native_services_set_ops(nullptr);
        native_draw_reset_for_tests();
        native_hd_cache_reset_for_tests();
        native_texsel_pending_clear();
        fbsnap_reset();
        test_setenv("TINDREL_FBSNAP_CENSUS", nullptr);
        env_switches_reread();
    }
    CPUState *cpu_ = nullptr;
    // Static because GoogleTest builds a new fixture object for each test. The number keeps rising
    // through the suite, so a request stamped in one test cannot match a frame of another.
    static int32_t frame_;
};
int32_t FbsnapRuntime::frame_ = 0;

TEST_F(FbsnapRuntime, AnOffScreenPictureMovedIntoTheTextureAreaIsCapturedAndDrawnFromItsImage)
{
    const uint8_t red[3] = {255, 0, 0}, blue[3] = {0, 0, 255}, black[3] = {0, 0, 0};
    // The game draws off screen under its own environment: red then blue, in the drawing
    // coordinates of the area (offset 0, 256), then copies rows 8-127 of it into (640, 0).
    const Clip area = {0, 256, 128, 128, 0, 256};
    std::string out = test_capture_stderr([&] { put_draw_env(cpu_, area, 1); });
    EXPECT_NE(out.find("[fbsnap] drawenv area 0 clip=0,256 128x128 ofs=0,256 isbg=1 had_px=0"),
              std::string::npos)
        << out;
    // The two quads cover rows 8 to 127 in drawing coordinates, red in columns 0 to 63 and blue in
    // 64 to 127. They are added before the move, so the scene already holds them when the capture
    // is drawn.
    add_quad(0, 8, 64, 120, 0xFF0000FFu);
    add_quad(64, 8, 64, 120, 0xFFFF0000u);
    // Source row 264 less the offset 256 is row 8, the first row the display shows, so the
    // requested rectangle is (0, 8) with 128 x 120.
    move_image(cpu_, 0, 264, 128, 120, 640, 0);
    ASSERT_TRUE(fbsnap_pending()) << "the current area's picture is captured, not cropped";

    // This services the pending request: it draws the stamped frame's scene for that rectangle and
    // delivers the image to window 0. It has to run while that scene is still there, before the
    // reset further down.
    out = test_capture_stderr([] { native_fbsnap_frame(); });
    EXPECT_EQ(out.find("[rhi/vk] validation:"), std::string::npos) << out;
    EXPECT_NE(out.find("[fbsnap] window slot 0 rect=0,8 128x120 image=160x240"), std::string::npos)
        << out;
    EXPECT_NE(out.find("[fbsnap] f="), std::string::npos) << out;
    EXPECT_NE(out.find(" taken=1 resolved=1 quads=0"), std::string::npos) << out;
    EXPECT_FALSE(fbsnap_pending());
    Picture shot;
    const uint8_t *img = fbsnap_image(0, &shot.w, &shot.h);
    ASSERT_NE(img, nullptr);
    ASSERT_EQ(shot.w, 160) << "128 columns at 640 / 512";
    ASSERT_EQ(shot.h, 240) << "120 rows at 448 / 224";
    // The slot keeps ownership of its image, so the pixels are copied before they are saved and
    // sampled.
    shot.rgba.assign(img, img + (size_t)shot.w * shot.h * 4);
    save("window-capture", shot.rgba.data(), shot.w, shot.h);
    // The colours meet at image column 64 * 1.25 = 80, so column 40 lies in the red half and
    // column 120 in the blue half.
    EXPECT_TRUE(close(shot.px(40, 120), red, 8));
    EXPECT_TRUE(close(shot.px(120, 120), blue, 8));

    // The next frame shows a 16-bit quad that samples the window; the UI-sprite path matches it
    // and appends it as snapshot triangles.
    native_scene_reset_for_tests();
    native_scene_begin_frame(++frame_);
    float su = 0, sv = 0, ou = 0, ov = 0;
    // The scale is image size over window size: 160 / 128 = 1.25 across and 240 / 120 = 2 down.
    // Page and window share the corner (640, 0), so the offsets are zero.
    const int32_t slot = fbsnap_match_quad(640, 0, 16, 0, 0, 128, 120, &su, &sv, &ou, &ov);
    ASSERT_EQ(slot, 0);
    EXPECT_FLOAT_EQ(su, 1.25f);
    EXPECT_FLOAT_EQ(sv, 2.0f);
    // A bpp of 33 marks a snapshot triangle, and tpage_x then carries the slot instead of a VRAM
    // column. Texels are in image pixels, 160 x 240 here, and the vertex colour 0x80 leaves the
    // image's own colours unchanged.
    add_quad(300, 40, 128, 120, 0xFF808080u, 33, slot, ou, ov, 128 * su, 120 * sv);
    const Picture first = one_frame("snapshot-first-frame");
    // The same scene is drawn a second time with nothing added. The quad spans columns 300 to 427
    // and its colours meet at 364, so the points at 330 and 400 test one half each.
    const Picture second = one_frame("snapshot-second-frame");
    ASSERT_FALSE(first.rgba.empty());
    ASSERT_FALSE(second.rgba.empty());
    EXPECT_TRUE(close(first.at(330, 100), black, 8)) << "not drawn before its image exists";
    EXPECT_TRUE(close(first.at(400, 100), black, 8));
    EXPECT_TRUE(close(second.at(330, 100), red, 8)) << "drawn from the captured image";
    EXPECT_TRUE(close(second.at(400, 100), blue, 8));
}

// An area with no pixel in the picture must come back as null with both sizes zeroed, and without
// a validation message from the device.
TEST_F(FbsnapRuntime, AnAreaCaptureWhollyOutsideThePictureIsNull)
{
    add_quad(0, 8, 64, 64, 0xFF0000FFu);
    int32_t w = 5, h = 5;
    uint8_t *px = nullptr;
    const std::string out = test_capture_stderr(
        [&] { px = native_capture_area((uint32_t)frame_, 2000, 2000, 16, 16, &w, &h); });
    EXPECT_EQ(out.find("[rhi/vk] validation:"), std::string::npos) << out;
    EXPECT_EQ(px, nullptr);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(native_capture_area_frame(), 0) << "the request ends with the capture";
    // The same area inside the picture comes back at the output's scale.
    px = native_capture_area((uint32_t)frame_, 0, 8, 64, 64, &w, &h);
    ASSERT_NE(px, nullptr);
    // The output scale is 1.25 across and 2 down, so 64 x 64 becomes 80 x 128.
    EXPECT_EQ(w, 80);
    EXPECT_EQ(h, 128);
    // native_capture_area hands its buffer to the caller, unlike fbsnap_image, whose pointer stays
    // with the slot.
    free(px);
}

} // namespace
