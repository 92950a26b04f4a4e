// core/native/native_screenshot.h: captures of the native picture: the Vulkan screenshot
// (widescreen when the layout widens the 4:3 picture), the identity audit's RGBA capture, the
// crops of the framebuffer snapshots and the PNG of the current frame. Each renders the selected scene off-screen in a frame of its own.
// Display-owner thread, outside a recording frame. Results 0 success, 1 failure, no log line of
// their own beyond the written file's.
#pragma once
#include <cstdint>

// The host's screenshot of the native picture: path with "-vk" before its extension.
int native_screenshot(const char *path);
// Renders the scene into the native render target (or the widescreen target) and writes it as
// PNG to path with "-vk" inserted, or, with out_pixels, hands back a malloc'ed RGBA image (the
// caller frees it) and its size instead of writing.
int native_screenshot_write(const char *path, uint8_t **out_pixels, int32_t *out_w,
                            int32_t *out_h);
// The identity audit's capture: 0 with a malloc'ed RGBA image, 1 (pixels null) on failure.
int native_capture_rgba(uint8_t **out_pixels, int32_t *out_w, int32_t *out_h);
// The frame whose scene an area capture asks the scene selection for; 0 when none is asked.
int32_t native_capture_area_frame(void);
// The native picture of frame's scene cropped to the PSX screen rectangle (x, y, w, h): a
// malloc'ed RGBA crop (the caller frees it) and its size, or null when nothing was captured or
// the rectangle lies outside the picture.
uint8_t *native_capture_area(uint32_t frame, int32_t x, int32_t y, int32_t w, int32_t h,
                             int32_t *out_w, int32_t *out_h);
// Per host frame, after the canonical present: captures what the framebuffer snapshots asked
// for and hands the crops back to them.
void native_fbsnap_frame(void);
// The current offscreen image as PNG (label default "offscreen"); 1 when the renderer is not
// active or no path is given. The outputs are zeroed first.
int native_write_frame_png_ex(const char *path, const char *label, int32_t *out_w, int32_t *out_h);
int native_write_frame_png(const char *path, const char *label);

// Destroys the widescreen target (device idle first). Renderer shutdown, before the device goes.
void native_screenshot_shutdown(void);
