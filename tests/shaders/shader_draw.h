// tests/shaders/shader_draw.h: drawing the built-in programs for the shader tests: vertices by
// pixel rectangles, pipelines with their specialization constants, one pass into a fresh
// render target, the texels read back with their alpha and saved under
// <build>/test-pictures/shaders, and a VRAM image of the console's 1024 x 512 words.
#pragma once
#include "tests/core/rhi/rhi_test_support.h"
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Saves an RGBA picture as <build>/test-pictures/shaders/NAME.png; returns its path.
std::string save(const std::string &name, const std::vector<uint8_t> &rgba, uint32_t w, uint32_t h);

struct Picture {
    std::vector<uint8_t> px; // RGBA, rows packed
    uint32_t w = 0, h = 0;
    const uint8_t *at(uint32_t x, uint32_t y) const { return &px[(y * w + x) * 4]; }
};

// A vertex of the 40-byte layout.
rhi_vertex sv(float x, float y, float z, float u, float v, uint32_t rgba, float w = 0,
              float koff = 0);

// Two triangles over the pixels [px0, px1) x [py0, py1) of a w x h target (row 0 at the top),
// texel coordinates u0..u1 across and v0..v1 down; wl and wr are the true w of the left and
// right corners.
void pixel_quad(std::vector<rhi_vertex> &out, uint32_t w, uint32_t h, float px0, float py0,
                float px1, float py1, float z, float u0, float v0, float u1, float v1,
                uint32_t rgba, float wl = 0, float wr = 0);

rhi_buffer *vertex_buffer(rhi_device *dev, const std::vector<rhi_vertex> &v);

rhi_pipeline_desc desc(const char *vs, const char *fs);

// The global specialization constants 0..2 of one pipeline.
struct Constants {
    int depth_affine = 0, affine_uv = 0, notex = 0;
};
// Builds the pipeline with these constants set for it only.
rhi_pipeline *pipeline(rhi_device *dev, const rhi_pipeline_desc &d, Constants constants = {});

// One frame with one pass on target, cleared to the colour; record draws inside it.
void target_frame(rhi_device *dev, rhi_texture *target, const float clear[4],
                  const std::function<void()> &record);

// The target's texels as RGBA with their alpha (the RHI's own read-back reports alpha 255, as
// a screenshot wants), saved as NAME.
Picture read(rhi_device *dev, rhi_texture *target, const std::string &name);

// Draws vertices with a pipeline into a fresh w x h target; bind runs after the pipeline is
// bound (textures, push constants, uniform sets).
Picture draw(rhi_device *dev, rhi_pipeline *p, const std::vector<rhi_vertex> &verts, uint32_t w,
             uint32_t h, const std::string &name, const std::function<void()> &bind,
             const float clear[4]);

extern const float CLEAR_NONE[4];

uint16_t c555(int r, int g, int b);
// A texel's 5-bit component as the target holds it: (v << 3) | (v >> 2).
int byte5(int v);

struct Vram {
    std::vector<uint16_t> words = std::vector<uint16_t>(1024 * 512, 0);
    uint16_t &at(int x, int y) { return words[(size_t)y * 1024 + x]; }
};

struct PsxMaterial {
    int32_t tpage_x, tpage_y, clut_x, clut_y, bpp;
};
static_assert(sizeof(PsxMaterial) == 20, "the material push block is 20 bytes");

// The scene programs' block: the material and one console pixel in target pixels.
struct SceneMaterial {
    PsxMaterial m;
    float pixel_w, pixel_h;
};
static_assert(sizeof(SceneMaterial) == 28, "the scene programs' push block is 28 bytes");

// The VRAM image with the words uploaded.
rhi_texture *upload_vram(rhi_device *dev, const Vram &vram);
