// core/ui/devui_render.h: the developer overlay's draw data drawn over the RHI: one pipeline of
// the overlay's two shader programs, the font atlas as one texture, vertex and index buffers per
// frame slot grown as needed, one scissored indexed draw per command. Recording thread.
#pragma once

struct rhi_device;
struct ImDrawData;

// Builds the pipeline and uploads the current context's font atlas (outside a frame); the atlas
// becomes the fonts' texture. 1, or 0 with the reason logged and nothing left behind.
int devui_render_init(rhi_device *dev);
// Records the draw data into the open main pass of the frame being recorded; the scissor is
// reset after it. Nothing without a frame or before init.
void devui_render_draw(rhi_device *dev, const ImDrawData *data);
// Frees what init and the draws made (waits for the device). Nothing before init.
void devui_render_shutdown(rhi_device *dev);
// Tests: the vertex capacity of the frame slot's buffer (0 none).
unsigned devui_render_vertex_capacity(unsigned slot);
