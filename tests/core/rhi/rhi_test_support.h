// tests/core/rhi/rhi_test_support.h: RHI tests run on lavapipe with the validation layer (and
// synchronisation validation) on; every line the RHI prints is captured and any
// "[rhi/vk] validation:" line fails the test.
#pragma once
#include "core/rhi/rhi_vulkan_internal.h"
#include <functional>
#include <string>
#include <vector>

// Sets (value) or unsets (nullptr) an environment switch and drops the switch table's cache,
// so the RHI reads the new value.
void set_switch(const char *name, const char *value);

// Runs fn with stderr captured; fails the test on a validation line; returns the text.
std::string rhi_capture(const std::function<void()> &fn);

// Creates a headless device of width x height, runs fn with it, destroys it, all captured as
// above; fails the test when no device comes up. Returns the text.
std::string with_device(uint32_t width, uint32_t height,
                        const std::function<void(rhi_device *)> &fn);

// Lines of text that contain needle.
int count_lines(const std::string &text, const std::string &needle);

// The texels of a sampled image or render target (in SHADER_READ_ONLY) copied out through a
// one-shot of the test's own: width x height x texel size bytes, rows packed.
std::vector<uint8_t> read_image(rhi_device *dev, rhi_texture *tex);

// Records the main (clear) pass on the offscreen target with the colour (0..1 each) into the
// frame being recorded, leaving it ready to be read.
void clear_offscreen(rhi_device *dev, float r, float g, float b, float a);

// Saves an RGBA picture as <build>/test-pictures/rhi/NAME.png for people to look at; returns
// its path.
std::string save_picture(const std::string &name, const std::vector<uint8_t> &rgba, uint32_t w,
                         uint32_t h);

// A vertex of the default layout at clip-space (x, y) with stored depth z and an RGBA8 colour.
rhi_vertex vertex(float x, float y, float z, uint32_t rgba);
// Two triangles covering clip-space [x0, x1] x [y0, y1] at depth z.
std::vector<rhi_vertex> rect(float x0, float y0, float x1, float y1, float z, uint32_t rgba);
// RGBA8 colour word from bytes (R in the low byte).
uint32_t rgba8(uint8_t r, uint8_t g, uint8_t b, uint8_t a);
