// core/ui/devui_render.cpp: the developer overlay's renderer over the RHI.
#include "core/ui/devui_render.h"
#include "core/host/base/log.h"
#include "core/rhi/rhi_vulkan.h"
#include <imgui.h>
#include <cstddef>
#include <cstring>

// Turns ImGui's finished draw data into RHI draws inside the frame being recorded. Init builds the
// pipeline and the font texture from the current ImGui context, so that context must exist first.
// Each draw joins ImGui's lists end to end in the frame slot's vertex and index buffers, then
// replays the commands with offsets into them. All state sits in one static struct whose device
// pointer is set only when init has succeeded, and draw and shutdown do nothing while it is null
// or names another device.
static const char TAG[] = "devui";

// FIRST_VERTICES is the starting capacity of the index buffers too.
enum { SLOTS = 2, FIRST_VERTICES = 4096 };

// These layout checks let the draw memcpy ImGui's vertices into the buffer without converting
// them.
static_assert(sizeof(ImDrawVert) == sizeof(rhi_ui_vertex),
              "ImGui's vertex is the RHI's overlay vertex");
static_assert(offsetof(ImDrawVert, uv) == offsetof(rhi_ui_vertex, uv) &&
                  offsetof(ImDrawVert, col) == offsetof(rhi_ui_vertex, color),
              "ImGui's vertex fields match the overlay layout");
static_assert(sizeof(ImDrawIdx) == 2 || sizeof(ImDrawIdx) == 4, "16- or 32-bit indices");

struct Slot {
    rhi_buffer *vertices, *indices;
    unsigned vertex_capacity, index_capacity; // in vertices and indices
};

static struct {
    rhi_device *dev;
    rhi_pipeline *pipeline;
    rhi_texture *atlas;
    Slot slots[SLOTS];
} s_r;

// Clearing the whole struct also nulls the device, so init can run again afterwards.
static void release(rhi_device *dev)
{
    for (Slot &s : s_r.slots) {
        rhi_destroy_buffer(dev, s.vertices);
        rhi_destroy_buffer(dev, s.indices);
        s = Slot{};
    }
    rhi_destroy_texture(dev, s_r.atlas);
    rhi_destroy_pipeline(dev, s_r.pipeline);
    s_r = {};
}

int devui_render_init(rhi_device *dev)
{
    if (!dev) return 0;
    // One device at a time: a repeated init succeeds for the same device, and another is refused
    // until shutdown.
    if (s_r.dev) return s_r.dev == dev;
    rhi_pipeline_desc d = {};
    d.vertex_shader = "devui.vert.spv";
    d.fragment_shader = "devui.frag.spv";
    d.ui_vertex = 1;
    d.uses_set[0] = 1;
    // Room for the draw's four-float transform.
    d.push_constant_size = 16;
    d.blend_mode = 5;
    s_r.pipeline = rhi_create_pipeline(dev, &d);
    if (!s_r.pipeline) {
        tindrel_logf(TD_LOG_ERROR, TAG, "renderer: the overlay pipeline could not be built");
        return 0;
    }
    ImGuiIO &io = ImGui::GetIO();
    unsigned char *px = nullptr;
    int w = 0, h = 0;
    // Builds the atlas if that has not happened yet; the pixels stay owned by the atlas, so they
    // are not freed here.
    io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
    s_r.atlas = px && w > 0 && h > 0 ? rhi_create_texture(dev, (uint32_t)w, (uint32_t)h) : nullptr;
    if (!s_r.atlas) {
        tindrel_logf(TD_LOG_ERROR, TAG, "renderer: no font atlas texture (%dx%d)", w, h);
        rhi_destroy_pipeline(dev, s_r.pipeline);
        s_r = {};
        return 0;
    }
    rhi_update_texture(dev, s_r.atlas, px);
    rhi_set_texture_linear(dev, s_r.atlas);
    io.Fonts->SetTexID((ImTextureID)s_r.atlas);
    io.BackendRendererName = "tindrel_rhi";
    // Permits ImGui to emit commands with a vertex offset, so a list can pass 65536 vertices with
    // 16-bit indices; the draw must therefore add VtxOffset.
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    // Set last, because a non-null device is what marks the renderer as ready.
    s_r.dev = dev;
    return 1;
}

// Room for the frame's data in the slot's buffers; the slot's last reader was the frame two
// frames ago, which the frame's begin has waited for, so an outgrown buffer can go now.
static int reserve(Slot &s, unsigned vertices, unsigned indices)
{
    // Doubles until the need fits: 10000 from nothing goes 4096, 8192, 16384.
    auto grow = [](unsigned have, unsigned need) {
        unsigned n = have ? have : (unsigned)FIRST_VERTICES;
        while (n < need)
            n *= 2;
        return n;
    };
    if (vertices > s.vertex_capacity) {
        // The old contents are not carried over, since each draw rewrites the data from the start.
        rhi_destroy_buffer(s_r.dev, s.vertices);
        s.vertex_capacity = grow(s.vertex_capacity, vertices);
        s.vertices =
            rhi_create_vertex_buffer(s_r.dev, (size_t)s.vertex_capacity * sizeof(ImDrawVert));
        // A zero capacity makes the next frame try again; keeping the new figure would skip
        // creation and leave the buffer null.
        if (!s.vertices) s.vertex_capacity = 0;
    }
    if (indices > s.index_capacity) {
        rhi_destroy_buffer(s_r.dev, s.indices);
        s.index_capacity = grow(s.index_capacity, indices);
        s.indices = rhi_create_index_buffer(s_r.dev, (size_t)s.index_capacity * sizeof(ImDrawIdx));
        if (!s.indices) s.index_capacity = 0;
    }
    return s.vertices && s.indices;
}

void devui_render_draw(rhi_device *dev, const ImDrawData *data)
{
    if (!s_r.dev || dev != s_r.dev || !data || !rhi_frame_active(dev)) return;
    // The display size is a divisor below, so a zero-sized display must stop here.
    if (data->TotalVtxCount <= 0 || data->DisplaySize.x <= 0 || data->DisplaySize.y <= 0) return;
    Slot &s = s_r.slots[rhi_frame_slot(dev) % SLOTS];
    if (!reserve(s, (unsigned)data->TotalVtxCount, (unsigned)data->TotalIdxCount)) {
        tindrel_logf(TD_LOG_ERROR, TAG, "renderer: no buffers for %d vertices; frame not drawn",
                     data->TotalVtxCount);
        return;
    }
    ImDrawVert *vtx = (ImDrawVert *)rhi_buffer_map_write(s.vertices, (size_t)data->TotalVtxCount *
                                                                         sizeof(ImDrawVert));
    ImDrawIdx *idx = (ImDrawIdx *)rhi_buffer_map_write(s.indices, (size_t)data->TotalIdxCount *
                                                                      sizeof(ImDrawIdx));
    if (!vtx || !idx) return;
    // Lists are packed in order, and the command loop below must step its bases in the same order
    // to find them.
    for (int i = 0; i < data->CmdListsCount; i++) {
        const ImDrawList *list = data->CmdLists[i];
        memcpy(vtx, list->VtxBuffer.Data, (size_t)list->VtxBuffer.Size * sizeof(ImDrawVert));
        memcpy(idx, list->IdxBuffer.Data, (size_t)list->IdxBuffer.Size * sizeof(ImDrawIdx));
        vtx += list->VtxBuffer.Size;
        idx += list->IdxBuffer.Size;
    }

    uint32_t tw = 0, th = 0, sw = 0, sh = 0;
    rhi_target_size(dev, &tw, &th);
    rhi_swapchain_size(dev, &sw, &sh);
    if (!sw || !sh) {
        sw = tw;
        sh = th;
    }
    const ImVec2 pos = data->DisplayPos, size = data->DisplaySize;
    // Scale x, scale y, then offset x, offset y, from display units to clip space with y up. With
    // a 1280x720 display at the origin, x 640 gives 0, y 0 gives 1 and y 720 gives -1.
    const float transform[4] = {2.0f / size.x, -2.0f / size.y, -1.0f - pos.x * 2.0f / size.x,
                                1.0f + pos.y * 2.0f / size.y};
    // Clip rectangles are in display units; the scissor takes swapchain pixels.
    const float kx = (float)sw / size.x, ky = (float)sh / size.y;
    rhi_set_viewport(dev, tw, th);
    rhi_bind_pipeline(dev, s_r.pipeline);
    rhi_push_constants(dev, transform, sizeof transform);
    rhi_bind_vertex_buffer(dev, s.vertices);
    rhi_bind_index_buffer(dev, s.indices, (uint32_t)sizeof(ImDrawIdx));
    rhi_texture *bound = nullptr;
    int vtx_base = 0, idx_base = 0;
    for (int i = 0; i < data->CmdListsCount; i++) {
        const ImDrawList *list = data->CmdLists[i];
        for (int c = 0; c < list->CmdBuffer.Size; c++) {
            const ImDrawCmd &cmd = list->CmdBuffer[c];
            if (cmd.UserCallback || cmd.ElemCount == 0) continue;
            const float x0 = (cmd.ClipRect.x - pos.x) * kx, y0 = (cmd.ClipRect.y - pos.y) * ky;
            const float x1 = (cmd.ClipRect.z - pos.x) * kx, y1 = (cmd.ClipRect.w - pos.y) * ky;
            // Drops empty rectangles and those wholly left of or above the target.
            if (x1 <= x0 || y1 <= y0 || x1 <= 0 || y1 <= 0) continue;
            rhi_texture *tex = cmd.TextureId ? (rhi_texture *)cmd.TextureId : s_r.atlas;
            if (tex != bound) {
                rhi_bind_texture(dev, tex, 0);
                bound = tex;
            }
            // Left and top are clamped to 0 and cut down, right and bottom rounded to nearest:
            // 10.6 to 20.6 starts at 10 and is 11 wide.
            const int32_t sx = x0 > 0 ? (int32_t)x0 : 0, sy = y0 > 0 ? (int32_t)y0 : 0;
            rhi_set_scissor(dev, sx, sy, (int32_t)(x1 + 0.5f) - sx, (int32_t)(y1 + 0.5f) - sy);
            // Indices count from their own list's start, so the base vertex shifts them: after a
            // first list of 100 vertices, index 5 of the second reads vertex 105.
            rhi_draw_indexed(dev, cmd.ElemCount, (uint32_t)idx_base + cmd.IdxOffset,
                             vtx_base + (int32_t)cmd.VtxOffset);
        }
        vtx_base += list->VtxBuffer.Size;
        idx_base += list->IdxBuffer.Size;
    }
    rhi_reset_scissor(dev);
}

void devui_render_shutdown(rhi_device *dev)
{
    if (!s_r.dev || dev != s_r.dev) return;
    // Frames still in flight may be reading either slot's buffers.
    rhi_wait_idle(dev);
    // The fonts would otherwise keep a pointer to the destroyed texture; the context may already
    // be gone by now.
    if (ImGui::GetCurrentContext()) ImGui::GetIO().Fonts->SetTexID(nullptr);
    release(dev);
}

unsigned devui_render_vertex_capacity(unsigned slot)
{
    return slot < SLOTS ? s_r.slots[slot].vertex_capacity : 0;
}
