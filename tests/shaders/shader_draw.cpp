/*
 * Takes a shader test from pixel rectangles to a picture it can compare. Vertices go into a
 * buffer, a pipeline is built under temporary global constants, one pass is drawn into a render
 * target, and the texels are read back in RGBA order and saved as PNG. draw runs that path in one
 * call; a test that needs several draws in a pass calls the same steps itself and then owns the
 * buffer, target and pipeline.
 */
#include "tests/shaders/shader_draw.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <stb/stb_image_write.h>
#include <filesystem>
#include <utility>

std::string save(const std::string &name, const std::vector<uint8_t> &rgba, uint32_t w, uint32_t h)
{
    const std::string dir = test_binary_dir() + "/test-pictures/shaders";
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/" + name + ".png";
    // A failed write marks the test as failed but does not stop it, and the path is returned
    // either way.
    EXPECT_NE(stbi_write_png(path.c_str(), (int)w, (int)h, 4, rgba.data(), (int)w * 4), 0) << path;
    return path;
}

rhi_vertex sv(float x, float y, float z, float u, float v, uint32_t rgba, float w, float koff)
{
    rhi_vertex r = vertex(x, y, z, rgba);
    r.uv[0] = u;
    r.uv[1] = v;
    r.w = w;
    r.koff = koff;
    return r;
}

void pixel_quad(std::vector<rhi_vertex> &out, uint32_t w, uint32_t h, float px0, float py0,
                float px1, float py1, float z, float u0, float v0, float u1, float v1,
                uint32_t rgba, float wl, float wr)
{
    // Pixel edges become clip coordinates, with y flipped so row 0 lies at +1. Pixels 16 to 32 of
    // a 48-wide target give x from -1/3 to 1/3.
    const float x0 = -1 + 2 * px0 / w, x1 = -1 + 2 * px1 / w;
    const float y0 = 1 - 2 * py0 / h, y1 = 1 - 2 * py1 / h;
    const rhi_vertex a = sv(x0, y0, z, u0, v0, rgba, wl), b = sv(x1, y0, z, u1, v0, rgba, wr),
                     c = sv(x1, y1, z, u1, v1, rgba, wr), d = sv(x0, y1, z, u0, v1, rgba, wl);
    // Six vertices per quad, so the quad appended k-th starts at vertex 6 * k.
    out.insert(out.end(), {a, b, c, a, c, d});
}

rhi_buffer *vertex_buffer(rhi_device *dev, const std::vector<rhi_vertex> &v)
{
    rhi_buffer *b = rhi_create_vertex_buffer(dev, v.size() * sizeof(rhi_vertex));
    EXPECT_NE(b, nullptr);
    rhi_buffer_write(b, v.data(), v.size() * sizeof(rhi_vertex));
    return b;
}

rhi_pipeline_desc desc(const char *vs, const char *fs)
{
    rhi_pipeline_desc d = {};
    d.vertex_shader = vs;
    d.fragment_shader = fs;
    return d;
}

rhi_pipeline *pipeline(rhi_device *dev, const rhi_pipeline_desc &d, Constants constants)
{
    rhi_set_spec_depth_affine(constants.depth_affine);
    rhi_set_spec_affine_uv(constants.affine_uv);
    rhi_set_spec_notex(constants.notex);
    rhi_pipeline *p = rhi_create_pipeline(dev, &d);
    // The constants are global, so they go back to 0 or the next pipeline would be built with them
    // too.
    rhi_set_spec_depth_affine(0);
    rhi_set_spec_affine_uv(0);
    rhi_set_spec_notex(0);
    EXPECT_NE(p, nullptr) << d.vertex_shader << " + " << d.fragment_shader;
    return p;
}

void target_frame(rhi_device *dev, rhi_texture *target, const float clear[4],
                  const std::function<void()> &record)
{
    // A failure here leaves only this function: record does not run and the caller carries on.
    ASSERT_EQ(rhi_begin_frame(dev), 1);
    rhi_begin_target_pass(dev, target, clear[0], clear[1], clear[2], clear[3]);
    record();
    rhi_end_target_pass(dev, target);
    rhi_end_frame(dev);
}

Picture read(rhi_device *dev, rhi_texture *target, const std::string &name)
{
    Picture p;
    rhi_texture_size(target, &p.w, &p.h);
    p.px = read_image(dev, target);
    // These formats store blue first, so bytes 0 and 2 of each texel are swapped to get RGBA.
    if (dev->color_format == VK_FORMAT_B8G8R8A8_UNORM ||
        dev->color_format == VK_FORMAT_B8G8R8A8_SRGB)
        for (size_t i = 0; i + 3 < p.px.size(); i += 4)
            std::swap(p.px[i], p.px[i + 2]);
    save(name, p.px, p.w, p.h);
    return p;
}

Picture draw(rhi_device *dev, rhi_pipeline *p, const std::vector<rhi_vertex> &verts, uint32_t w,
             uint32_t h, const std::string &name, const std::function<void()> &bind,
             const float clear[4])
{
    rhi_texture *rt = rhi_create_render_target(dev, w, h);
    rhi_buffer *vb = vertex_buffer(dev, verts);
    Picture pic;
    if (!rt || !vb || !p) {
        ADD_FAILURE() << "no target, buffer or pipeline for " << name;
    } else {
        target_frame(dev, rt, clear, [&] {
            rhi_bind_pipeline(dev, p);
            rhi_bind_vertex_buffer(dev, vb);
            bind();
            rhi_draw(dev, (uint32_t)verts.size(), 0);
        });
        pic = read(dev, rt, name);
    }
    // The GPU must be done with the buffer and target before they are destroyed. The pipeline
    // stays with the caller.
    rhi_wait_idle(dev);
    rhi_destroy_buffer(dev, vb);
    rhi_destroy_texture(dev, rt);
    return pic;
}

const float CLEAR_NONE[4] = {0, 0, 0, 0};

// ---- VRAM: the console's 1024 x 512 words ----

uint16_t c555(int r, int g, int b)
{
    // Red takes the low bits and bit 15 stays clear: c555(0, 0, 31) is 0x7C00. A component of 32
    // wraps to 0.
    return (uint16_t)((r & 31) | (g & 31) << 5 | (b & 31) << 10);
}

int byte5(int v)
{
    // Repeating the top bits spreads 0..31 over the full byte: 16 gives 132 and 31 gives 255.
    return (v << 3) | (v >> 2);
}

rhi_texture *upload_vram(rhi_device *dev, const Vram &vram)
{
    rhi_texture *t = rhi_create_vram_image(dev, 1024, 512);
    EXPECT_NE(t, nullptr);
    if (t) rhi_update_texture(dev, t, vram.words.data());
    return t;
}
