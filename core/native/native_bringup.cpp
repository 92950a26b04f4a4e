// core/native/native_bringup.cpp: the native renderer's bring-up (window, device, every built-in
// pipeline in its group, the fixed buffers and the VRAM image) and its shutdown.
#include "core/native/native_state.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include "core/native/fbsnap.h"
#include "core/native/native_compose.h"
#include "core/native/native_draw.h"
#include "core/native/native_hdfold.h"
#include "core/native/native_hd_cache.h"
#include "core/native/native_layout.h"
#include "core/native/native_material.h"
#include "core/native/native_mod_pipeline.h"
#include "core/native/native_mod_services.h"
#include "core/native/native_overlays.h"
#include "core/native/native_pass_helpers.h"
#include "core/native/native_postfx.h"
#include "core/native/native_screenshot.h"
#include "core/native/native_freeze.h"
#include "core/native/native_ssaa.h"
#include "core/native/native_settings.h"
#include "core/native/native_tercache.h"
#include "core/native/subtick_view.h"
#include "core/native/native_ui_services.h"
#include "core/native/native_window_fit.h"
#include "core/native/vram_mirror.h"
#include "core/platform/window.h"
#include "core/rhi/rhi_vulkan.h"
#include "refcore/refx_gpu.h"
#include <SDL.h>
#include <SDL_syswm.h>
#include <cstdio>
#include <cstring>

// Builds the Vulkan renderer's window, device, pipelines, buffers and images, mostly from tables
// of rows, and takes them down again. Bring-up fills a local NativeState, checks the required
// resources, copies it into g_native and then sets up the layout, the VRAM hooks and the caches on
// the published state. A missing optional resource is logged or left null and its feature goes
// without it; a missing required one ends bring-up with 1. Shutdown waits for the device, stops
// the helper modules, then destroys the resources, the device and the window in that order.
static const char TAG[] = "native";

// Apart from headless, bring-up writes nothing here until all required resources exist, so active
// tells whether there is a renderer to use.
NativeState g_native;

struct BringUpExtras { // main thread: what is set before bring-up
    // Owned here until take_window hands it to a bring-up.
    SDL_Window *precreated;
    // Borrowed: the pixels are not copied, so they must stay valid until bring-up has applied the
    // icon.
    const void *icon_pixels;
    int icon_w, icon_h;
};
static BringUpExtras s_pre;

// ---- the built-in pipelines ----

enum : uint8_t { GROUP_REQUIRED, GROUP_OPTIONAL, GROUP_HOLEFILL, GROUP_KEY };
// Bits for PipeRow::depth. Vulkan writes depth only while the depth test is enabled, so a row that
// must write depth regardless of what is there combines D_TEST, D_ALWAYS and D_WRITE.
enum : uint8_t { D_NONE = 0, D_TEST = 1, D_WRITE = 2, D_ALWAYS = 4, D_BIAS = 8 };
// One bit per descriptor set, bit i for set i.
enum : uint8_t { S0 = 1, S1 = 2, S2 = 4, S3 = 8, S4 = 16 };

struct PipeRow {
    const char *name;
    // A pointer to member, so the same row can fill a local NativeState during bring-up and be
    // checked or dropped through any other.
    rhi_pipeline *NativeState::*slot;
    const char *vs, *fs;
    // depth takes the D_ bits and sets the S0 to S4 bits; blend, stencil and colour_off go into
    // the pipeline description as they are.
    uint8_t blend, depth, stencil, colour_off, sets;
    uint16_t push;
    // GROUP_REQUIRED makes a failure an error and lets missing_required stop the bring-up; the
    // other groups log a warning and their fallback is chosen in native_bring_up.
    uint8_t group;
};

// Taken from the struct, so the range declared to the pipeline grows with NativeSceneMaterial; the
// shaders that read it have to change along with it.
static constexpr uint16_t PSX_SCENE_PUSH = sizeof(NativeSceneMaterial);

// Makes the log name and the slot from one word, so the two cannot drift apart.
#define P(n) #n, &NativeState::n
// Sets 2, 3 and 4 together, as bound by the rows that use the key fragment shaders.
static const uint8_t SK = S2 | S3 | S4;
// The ungrouped pipelines in creation order; pipe_overlay_resolve and pipe_occl_downsample come
// after the first buffers.
static const PipeRow PIPES_FIRST[] = {
    {P(pipe_blit), "psx_sample.vert.spv", "blit.frag.spv", 0, D_NONE, 0, 0, S0, 0, GROUP_REQUIRED},
    {P(pipe_vram_sample), "psx_sample.vert.spv", "psx_sample.frag.spv", 0, D_NONE, 0, 0, S0, 20,
     GROUP_REQUIRED},
    {P(pipe_ut_opaque), "quad.vert.spv", "quad_key.frag.spv", 0, D_TEST | D_WRITE, 0, 0, SK, 0,
     GROUP_REQUIRED},
    {P(pipe_ut_alpha), "quad.vert.spv", "quad_key.frag.spv", 1, D_TEST, 0, 0, SK, 0,
     GROUP_REQUIRED},
    {P(pipe_shadow_decal), "quad.vert.spv", "shadow_decal.frag.spv", 3, D_NONE, 0, 0, S0, 120,
     GROUP_REQUIRED},
    {P(pipe_ut_sub), "quad.vert.spv", "quad.frag.spv", 3, D_TEST | D_BIAS, 0, 0, 0, 0,
     GROUP_REQUIRED},
    {P(pipe_ut_sub_flat), "quad.vert.spv", "quad.frag.spv", 3, D_NONE, 0, 0, 0, 0,
     GROUP_REQUIRED},
    {P(pipe_prepass), "prepass.vert.spv", "terrain_prepass.frag.spv", 0, D_TEST | D_WRITE, 0, 1,
     0, 0, GROUP_REQUIRED},
    {P(pipe_ut_add), "quad.vert.spv", "quad_key.frag.spv", 2, D_TEST, 0, 0, SK, 0,
     GROUP_REQUIRED},
    {P(pipe_portal_inside), "quad.vert.spv", "quad.frag.spv", 0, D_TEST, 2, 0, 0, 0,
     GROUP_OPTIONAL},
    {P(pipe_portal_mask), "quad.vert.spv", "quad.frag.spv", 0, D_TEST | D_BIAS, 1, 1, 0, 0,
     GROUP_OPTIONAL},
    {P(pipe_tex_opaque), "psx_scene.vert.spv", "psx_scene_key.frag.spv", 0, D_TEST | D_WRITE, 0, 0,
     S0 | SK, PSX_SCENE_PUSH, GROUP_REQUIRED},
    {P(pipe_tex_alpha), "psx_scene.vert.spv", "psx_scene_key.frag.spv", 1, D_TEST, 0, 0, S0 | SK,
     PSX_SCENE_PUSH, GROUP_REQUIRED},
    {P(pipe_tex_add), "psx_scene.vert.spv", "psx_scene_key.frag.spv", 2, D_TEST, 0, 0, S0 | SK,
     PSX_SCENE_PUSH, GROUP_REQUIRED},
    {P(pipe_tex_qadd), "psx_scene.vert.spv", "psx_scene_key.frag.spv", 4, D_TEST, 0, 0, S0 | SK,
     PSX_SCENE_PUSH, GROUP_OPTIONAL},
    {P(pipe_ut_qadd), "quad.vert.spv", "quad_key.frag.spv", 4, D_TEST, 0, 0, SK, 0,
     GROUP_OPTIONAL},
    {P(pipe_tex_sub), "psx_scene.vert.spv", "psx_scene.frag.spv", 3, D_TEST | D_BIAS, 0, 0, S0,
     PSX_SCENE_PUSH, GROUP_REQUIRED},
    {P(pipe_shadow_decal_tex), "shadow_decal_tex.vert.spv", "shadow_decal_tex.frag.spv", 3, D_NONE,
     0, 0, S0 | S1, 124, GROUP_OPTIONAL},
};
// After the two variant groups.
static const PipeRow PIPES_SECOND[] = {
    {P(pipe_hd_overlay), "psx_scene.vert.spv", "hd_tex.frag.spv", 1, D_NONE, 0, 0, S0, 96,
     GROUP_OPTIONAL},
    {P(pipe_hd_cutout), "psx_scene.vert.spv", "hd_tex_cutout.frag.spv", 0, D_TEST | D_WRITE, 0, 0,
     S0 | SK, 96, GROUP_OPTIONAL},
    {P(pipe_holefill_hd), "psx_scene.vert.spv", "hd_tex_cutout.frag.spv", 0, D_TEST | D_WRITE, 1,
     0, S0 | SK, 96, GROUP_OPTIONAL},
    {P(pipe_front_ut), "quad.vert.spv", "quad_key.frag.spv", 0, D_TEST | D_ALWAYS | D_WRITE, 0, 1,
     SK, 0, GROUP_OPTIONAL},
    {P(pipe_front_tex), "psx_scene.vert.spv", "psx_scene_key.frag.spv", 0,
     D_TEST | D_ALWAYS | D_WRITE, 0, 1, S0 | SK, PSX_SCENE_PUSH, GROUP_OPTIONAL},
    {P(pipe_front_hd), "psx_scene.vert.spv", "hd_tex_cutout.frag.spv", 0,
     D_TEST | D_ALWAYS | D_WRITE, 0, 1, S0 | SK, 96, GROUP_OPTIONAL},
    {P(pipe_hd_alpha), "psx_scene.vert.spv", "hd_tex.frag.spv", 1, D_TEST, 0, 0, S0, 96,
     GROUP_OPTIONAL},
    {P(pipe_hd_add), "psx_scene.vert.spv", "hd_tex.frag.spv", 2, D_TEST, 0, 0, S0, 96,
     GROUP_OPTIONAL},
    {P(pipe_freeze_overlay), "psx_sample.vert.spv", "freeze_overlay.frag.spv", 0, D_NONE, 0, 0, S0,
     0, GROUP_REQUIRED},
    {P(pipe_freeze_blit), "psx_sample.vert.spv", "blit.frag.spv", 0, D_NONE, 0, 0, S0, 0,
     GROUP_REQUIRED},
    {P(pipe_resolve), "psx_sample.vert.spv", "resolve.frag.spv", 0, D_NONE, 0, 0, S0, 4,
     GROUP_REQUIRED},
};
static const PipeRow PIPE_OVERLAY_RESOLVE = {
    P(pipe_overlay_resolve), "psx_sample.vert.spv", "overlay_resolve.frag.spv", 1, D_NONE, 0, 0,
    S0, 4, GROUP_OPTIONAL};
static const PipeRow PIPE_OCCL_DOWNSAMPLE = {
    P(pipe_occl_downsample), "psx_sample.vert.spv", "occl_downsample.frag.spv", 0, D_NONE, 0, 0,
    S0, 16, GROUP_OPTIONAL};
// Usable just as a group: if one of the three fails, native_bring_up drops them all.
static const PipeRow PIPES_HOLEFILL[] = {
    {P(pipe_holefill_ut), "quad.vert.spv", "quad_key.frag.spv", 0, D_TEST | D_WRITE, 1, 0, SK, 0,
     GROUP_HOLEFILL},
    {P(pipe_holefill_tex), "psx_scene.vert.spv", "psx_scene_key.frag.spv", 0, D_TEST | D_WRITE, 1,
     0, S0 | SK, PSX_SCENE_PUSH, GROUP_HOLEFILL},
    {P(pipe_holefill_fill), "quad.vert.spv", "quad.frag.spv", 0, D_TEST | D_WRITE, 3, 0, 0, 0,
     GROUP_HOLEFILL},
};
// The base of the key passes: without this pipeline or key_vb, the cutout and rank pipelines below
// are not even tried.
static const PipeRow PIPE_TERRAIN_KEY = {
    P(pipe_terrain_key), "terrain_key.vert.spv", "quad.frag.spv", 0, D_TEST | D_WRITE, 0, 0, 0, 0,
    GROUP_KEY};
static const PipeRow PIPE_TERRAIN_KEY_CUTOUT = {
    P(pipe_terrain_key_cutout), "terrain_key.vert.spv", "psx_key_cutout.frag.spv", 0,
    D_TEST | D_WRITE, 0, 0, S0, 20, GROUP_KEY};
static const PipeRow PIPE_MOBY_RANK = {
    P(pipe_moby_rank), "moby_rank.vert.spv", "moby_rank.frag.spv", 0, D_TEST | D_WRITE, 0, 0, 0,
    0, GROUP_KEY};
// Made only once pipe_moby_rank exists.
static const PipeRow PIPE_MOBY_RANK_CUTOUT = {
    P(pipe_moby_rank_cutout), "moby_rank.vert.spv", "moby_rank_cutout.frag.spv", 0,
    D_TEST | D_WRITE, 0, 0, S0, 20, GROUP_KEY};
#undef P

static void desc_of(const PipeRow &r, rhi_pipeline_desc *d)
{
    memset(d, 0, sizeof *d);
    d->vertex_shader = r.vs;
    d->fragment_shader = r.fs;
    d->blend_mode = r.blend;
    d->depth_test = (r.depth & D_TEST) != 0;
    // The row bit says that depth is written while the description asks for the opposite, so the
    // test is turned round: a row without D_WRITE leaves the depth buffer untouched.
    d->depth_write_off = (r.depth & D_WRITE) == 0;
    d->depth_always = (r.depth & D_ALWAYS) != 0;
    d->depth_bias = (r.depth & D_BIAS) != 0;
    d->stencil_mode = r.stencil;
    d->color_writes_off = r.colour_off;
    // Unpacks the set mask: S0 | SK is 1 + 4 + 8 + 16 = 29, which marks sets 0, 2, 3 and 4 and
    // leaves out set 1.
    for (int i = 0; i < 5; i++) d->uses_set[i] = (r.sets >> i) & 1;
    d->push_constant_size = r.push;
}

// A failure leaves the slot null and is only logged, so one run reports all the pipelines that
// fail; the decision to give up is taken later by missing_required.
static void make_pipe(NativeState *st, const PipeRow &r)
{
    rhi_pipeline_desc d;
    desc_of(r, &d);
    st->*r.slot = rhi_create_pipeline(st->dev, &d);
    if (!(st->*r.slot))
        tindrel_logf(r.group == GROUP_REQUIRED ? TD_LOG_ERROR : TD_LOG_WARN, TAG,
                     "pipeline %s (%s + %s) could not be made", r.name, r.vs, r.fs);
}

static void drop_pipe(NativeState *st, rhi_pipeline *NativeState::*slot)
{
    rhi_destroy_pipeline(st->dev, st->*slot);
    // Nulled so that later tests see the pipeline as absent and destroy_resources does not destroy
    // it a second time.
    st->*slot = nullptr;
}

// The two variant groups: slot = STP_SELECT x 5 + blend.
static void make_variant_groups(NativeState *st)
{
    rhi_pipeline_desc d;
    memset(&d, 0, sizeof d);
    d.vertex_shader = "quad.vert.spv";
    d.fragment_shader = "quad.frag.spv";
    if (native_create_blend_variants(st->dev, &d, st->pipe_overlay_ut, 1) != 0)
        tindrel_logf(TD_LOG_ERROR, TAG, "pipeline group pipe_overlay_ut could not be made");
    // Cleared again so that nothing set for the first group carries over; this one adds descriptor
    // set 0 and the scene push constants.
    memset(&d, 0, sizeof d);
    d.vertex_shader = "psx_scene.vert.spv";
    d.fragment_shader = "psx_scene.frag.spv";
    d.uses_set[0] = 1;
    d.push_constant_size = PSX_SCENE_PUSH;
    if (native_create_blend_variants(st->dev, &d, st->pipe_overlay_tex, 3) != 0)
        tindrel_logf(TD_LOG_ERROR, TAG, "pipeline group pipe_overlay_tex could not be made");
}

// ---- buffers ----

struct BufRow {
    const char *name;
    rhi_buffer *NativeState::*slot;
    // Takes the values of the enum below and selects the creation call in make_buffer.
    uint8_t kind; // 0 vb, 1 ring (one generation), 2 single
    uint32_t bytes;
    uint8_t group;
};
enum : uint8_t { VB, RING, SINGLE };
// Room for the largest scene plus six spare triangles. The scene, prepass and key buffers share
// this size, so a limit raised in NATIVE_MAX_SCENE_TRIS grows all three.
static const uint32_t SCENE_RING_BYTES = (NATIVE_MAX_SCENE_TRIS + 6) * NATIVE_SCENE_TRI_BYTES;
#define B(n) #n, &NativeState::n
static const BufRow BUFS_FIRST[] = {
    {B(display_quad_vb), VB, 480, GROUP_REQUIRED},
    {B(scene_vb), RING, SCENE_RING_BYTES, GROUP_REQUIRED},
    {B(full_quad_vb), VB, 240, GROUP_REQUIRED},
    {B(stats_vb), SINGLE, 16384 * 40, GROUP_REQUIRED},
    {B(mod_overlay_vb), SINGLE, 16384 * 40, GROUP_OPTIONAL},
};
static const BufRow BUFS_SECOND[] = {
    {B(stats_quad_vb), VB, 240, GROUP_OPTIONAL},
    {B(menu_quad_vb), VB, 240, GROUP_OPTIONAL},
    {B(toast_vb), SINGLE, 24576 * 40, GROUP_OPTIONAL},
};
// Kept out of the lists because it is made after the occlusion target, so missing_required has to
// test its slot by hand.
static const BufRow BUF_PREPASS = {B(prepass_vb), RING, SCENE_RING_BYTES, GROUP_REQUIRED};
static const BufRow BUF_KEY = {B(key_vb), RING, SCENE_RING_BYTES, GROUP_KEY};
// Made after the state is published, straight into g_native, so a failure here costs a warning and
// cannot stop the bring-up.
static const BufRow BUFS_LATE[] = {
    {B(menu_panel_vb), SINGLE, 256 * 40, GROUP_OPTIONAL},
    {B(menu_text_vb), SINGLE, 65536 * 40, GROUP_OPTIONAL},
};
#undef B

static rhi_buffer *make_buffer(rhi_device *dev, uint8_t kind, uint32_t bytes)
{
    switch (kind) {
    case VB: return rhi_create_vertex_buffer(dev, bytes);
    case RING: return rhi_create_ring_buffer(dev, bytes, 1);
    default: return rhi_create_ring_buffer_single(dev, bytes);
    }
}

static void make_buf(NativeState *st, const BufRow &r)
{
    st->*r.slot = make_buffer(st->dev, r.kind, r.bytes);
    if (!(st->*r.slot))
        tindrel_logf(r.group == GROUP_REQUIRED ? TD_LOG_ERROR : TD_LOG_WARN, TAG,
                     "buffer %s (%u bytes) could not be made", r.name, r.bytes);
}

// Every handle of the record, for checks and teardown.
static rhi_pipeline **pipe_slots(NativeState *st, int *count)
{
    *count = (int)((reinterpret_cast<char *>(&st->display_quad_vb) -
                    reinterpret_cast<char *>(&st->pipe_blit)) /
                   sizeof(rhi_pipeline *));
    // The count comes from the distance between two members: NativeState must keep its pipeline
    // pointers in one unbroken run from pipe_blit up to display_quad_vb. A member of another type
    // placed in between would be destroyed as a pipeline, and a pipeline placed outside would not
    // be destroyed here.
    return &st->pipe_blit;
}
// The same layout rule for buffers: the run goes from display_quad_vb up to, but not including,
// occl_grid. Array members inside it count with all their elements.
static rhi_buffer **buf_slots(NativeState *st, int *count)
{
    *count = (int)((reinterpret_cast<char *>(&st->occl_grid) -
                    reinterpret_cast<char *>(&st->display_quad_vb)) /
                   sizeof(rhi_buffer *));
    return &st->display_quad_vb;
}

// Needs the device still alive and no longer using the resources. Each handle is nulled after its
// destruction, so nothing stale is left in the record.
static void destroy_resources(NativeState *st)
{
    int n;
    rhi_pipeline **p = pipe_slots(st, &n);
    for (int i = 0; i < n; i++) {
        rhi_destroy_pipeline(st->dev, p[i]);
        p[i] = nullptr;
    }
    rhi_buffer **b = buf_slots(st, &n);
    for (int i = 0; i < n; i++) {
        rhi_destroy_buffer(st->dev, b[i]);
        b[i] = nullptr;
    }
    rhi_destroy_texture(st->dev, st->occl_grid);
    rhi_destroy_texture(st->dev, st->vram_image);
    rhi_destroy_texture(st->dev, st->white_tex);
    st->occl_grid = st->vram_image = st->white_tex = nullptr;
}

// The first required resource that is missing, or null when all exist.
static const char *missing_required(const NativeState *st)
{
    // Just the two long lists are searched, so a pipeline row kept outside them would need its own
    // test here if it became required.
    const PipeRow *lists[] = {PIPES_FIRST, PIPES_SECOND};
    const size_t sizes[] = {sizeof PIPES_FIRST / sizeof PIPES_FIRST[0],
                            sizeof PIPES_SECOND / sizeof PIPES_SECOND[0]};
    for (int l = 0; l < 2; l++)
        for (size_t i = 0; i < sizes[l]; i++)
            if (lists[l][i].group == GROUP_REQUIRED && !(st->*lists[l][i].slot))
                return lists[l][i].name;
    // The variant arrays have no rows; their first element stands for the whole group.
    if (!st->pipe_overlay_ut[0]) return "pipe_overlay_ut";
    if (!st->pipe_overlay_tex[0]) return "pipe_overlay_tex";
    for (const BufRow &r : BUFS_FIRST)
        if (r.group == GROUP_REQUIRED && !(st->*r.slot)) return r.name;
    if (!st->prepass_vb) return BUF_PREPASS.name;
    if (!st->vram_image) return "VRAM image";
    if (!vram_shadow()) return "VRAM mirror";
    return nullptr;
}

// ---- the window ----

static const char *title_of(const NativeOptions *o)
{
    return o && o->window_title && *o->window_title ? o->window_title : "tindrel";
}

static SDL_Window *create_window(const NativeOptions *o, int w, int h)
{
    // SDL reads these hints when a window is shown or raised, so they have to be set before the
    // window is created. A background run then does not take the focus.
    if (o && o->background > 0) {
        SDL_SetHint("SDL_WINDOW_ACTIVATE_WHEN_SHOWN", "0");
        SDL_SetHint("SDL_WINDOW_ACTIVATE_WHEN_RAISED", "0");
    }
    // Video is started only when nobody has done so yet, which lets this run both from the early
    // window creation and from bring-up.
    if (!SDL_WasInit(SDL_INIT_VIDEO) && SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return nullptr;
    // The Vulkan flag has to be given at creation, because rhi_create later builds on this same
    // window.
    return SDL_CreateWindow(title_of(o), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                            w > 0 ? w : 1280, h > 0 ? h : 720,
                            SDL_WINDOW_VULKAN | SDL_WINDOW_RESIZABLE);
}

void native_precreate_window(const NativeOptions *opts, int width, int height)
{
    // Does nothing when a window already waits, when a splash window will be adopted instead, or
    // when the run is headless and needs none.
    if (s_pre.precreated || !opts || opts->splash_window || opts->headless) return;
    const int w = width > 0 ? width : 1280, h = height > 0 ? height : 720;
    SDL_Window *win = create_window(opts, w, h);
    if (!win) {
        // Not fatal: precreated stays null and take_window makes a window itself at bring-up.
        tindrel_logf(TD_LOG_WARN, TAG, "precreate SDL_CreateWindow failed: %s", SDL_GetError());
        return;
    }
    s_pre.precreated = win;
    tindrel_logf(TD_LOG_INFO, TAG, "window precreated on the host thread (%dx%d)", w, h);
}

void native_set_window_icon(const void *pixels, int width, int height)
{
    s_pre.icon_pixels = pixels;
    s_pre.icon_w = width;
    s_pre.icon_h = height;
}

// SDL2 has no SDL_CreateSurfaceFrom: the RGBA32 surface over the same bytes.
static void apply_icon(SDL_Window *win)
{
    if (!s_pre.icon_pixels || s_pre.icon_w <= 0 || s_pre.icon_h <= 0) {
        tindrel_logf(TD_LOG_WARN, TAG, "no window icon available (icon data not linked)");
        return;
    }
    // The row pitch is width x 4 bytes, so the pixels must be tightly packed RGBA; a 64-pixel icon
    // has rows of 256 bytes.
    SDL_Surface *s = SDL_CreateRGBSurfaceWithFormatFrom(
        const_cast<void *>(s_pre.icon_pixels), s_pre.icon_w, s_pre.icon_h, 32, s_pre.icon_w * 4,
        SDL_PIXELFORMAT_RGBA32);
    if (!s) {
        tindrel_logf(TD_LOG_WARN, TAG, "window icon: %s", SDL_GetError());
        return;
    }
    // SDL keeps its own converted copy of the icon, so the surface can be freed straight away.
    // Freeing it leaves the pixels alone, since the surface merely points at them.
    SDL_SetWindowIcon(win, s);
    SDL_FreeSurface(s);
    tindrel_logf(TD_LOG_INFO, TAG, "window icon applied (%dx%d)", s_pre.icon_w, s_pre.icon_h);
}

// The window of a windowed bring-up: the splash, the pre-created one, or a new one.
static SDL_Window *take_window(const NativeOptions *o, int w, int h)
{
    SDL_Window *win = nullptr;
    const char *kind = nullptr;
    // The splash window wins over a pre-created one.
    if (o->splash_window) {
        win = o->splash_window;
        kind = "splash";
    } else if (s_pre.precreated) {
        win = s_pre.precreated;
        kind = "precreated";
    }
    // The window now belongs to the caller. Left set, the pointer would offer a later bring-up a
    // window that shutdown has destroyed.
    s_pre.precreated = nullptr;
    if (!win) {
        win = create_window(o, w, h);
        if (!win) tindrel_logf(TD_LOG_ERROR, TAG, "SDL_CreateWindow(VULKAN) failed: %s", SDL_GetError());
        return win;
    }
    // An adopted window was made with other settings, perhaps a fixed size and another title, so
    // it is brought into the state a new one would have.
    SDL_SetWindowTitle(win, title_of(o));
    SDL_SetWindowResizable(win, SDL_TRUE);
    int cw = 0, ch = 0;
    SDL_GetWindowSize(win, &cw, &ch);
    if (cw != w || ch != h) SDL_SetWindowSize(win, w, h);
    tindrel_logf(TD_LOG_INFO, TAG, "adopted %s window (%dx%d)", kind, w, h);
    return win;
}

// Lowers the window to the bottom of the stack (X11 only; other video drivers keep it).
static void window_to_bottom(SDL_Window *win)
{
    SDL_SysWMinfo info;
    // SDL fills the structure only if its version field is set before the call.
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(win, &info) || info.subsystem != SDL_SYSWM_X11 ||
        win32_window_to_bottom(info.info.x11.display, info.info.x11.window) != 0)
        tindrel_logf(TD_LOG_WARN, TAG, "--background: the window could not be lowered (%s)",
                     SDL_GetCurrentVideoDriver() ? SDL_GetCurrentVideoDriver() : "no video driver");
}

// ---- bring-up ----

static int lead_on(EnvSwitch s)
{
    // On for a value that does not begin with '0': "1" and "yes" are on; unset, empty, "0" and
    // "01" are off.
    const char *v = env_switch_text(s);
    return v && *v && *v != '0';
}

static void write_full_quad(rhi_buffer *buf)
{
    // Two triangles, six vertices. They must fit the 240 bytes that BUFS_FIRST gives full_quad_vb,
    // 40 bytes a vertex, so a larger rhi_vertex needs a larger buffer.
    rhi_vertex q[6];
    native_quad_vertices(q, 0, 0, 1, 1, 0, 0, 1, 1, 0xFFFFFFFFu);
    // Texture coordinates 0..1 with v growing downwards: the quad helper's v runs va at the top.
    rhi_buffer_write(buf, q, sizeof q);
}

// Returns 1 when a window, device or required resource could not be made. 0 covers success as well
// as the cases where no renderer was wanted, so callers that need to know whether it is up must
// look at g_native.active.
int native_bring_up(const NativeOptions *opts, int width, int height)
{
    if (!opts) return 0;
    if (opts->headless) {
        if (opts->renderer == 0) return 0;
        // A headless run needs the renderer just for captures; without them no device is created.
        // An armed sbox still gets its line, so its output is not silently absent.
        if (!opts->wants_captures) {
            tindrel_logf(TD_LOG_WARN, TAG, "--renderer vk ignored under --headless (no screenshots requested)");
            native_sbox_configure();
            if (native_sbox()->armed)
                fprintf(stderr, "[sbox] INACTIVE: %s; tested=0 covering=0\n",
                        "native renderer not brought up (--headless without screenshots)");
            return 0;
        }
    }
    // Everything is built in this local record. An early return leaves g_native inactive, and no
    // other code sees a half-built renderer.
    NativeState st;
    memset(&st, 0, sizeof st);
    st.headless = opts->headless;
    // Set ahead of the publish, so the flag holds even if the bring-up fails further down.
    g_native.headless = opts->headless;
    native_settings_set_texpack_dir(opts->texpack_dir);
    native_mod_services()->texpack_set_dir(opts->texpack_dir);

    const int affine = opts->texture_mapping == 1;
    native_settings_init_mapping(affine, lead_on(ENV_NOTEX));
    // This and the other rhi_set_spec_ calls stand before the first make_pipe. Vulkan fixes
    // specialization values when a pipeline is created, so keep them above the tables.
    rhi_set_spec_affine_uv(affine);
    if (affine) tindrel_logf(TD_LOG_INFO, TAG, "texture-mapping: affine (PSX screen-linear)");
    rhi_set_spec_notex(native_get_notex());
    if (native_get_notex()) tindrel_logf(TD_LOG_INFO, TAG, "notex: untextured lighting view ON");

    // Zero and negative aspects both become 0, and layout later takes its value from
    // native_get_aspect.
    native_settings_init_aspect(opts->aspect > 0 ? opts->aspect : 0.0f);
    const int w = width >= 1 ? width : 1280, h = height >= 1 ? height : 720;

    if (opts->headless) {
        st.dev = rhi_create_headless("tindrel-native", (uint32_t)w, (uint32_t)h);
        if (!st.dev) {
            tindrel_logf(TD_LOG_ERROR, TAG, "rhi_create_headless failed; native capture disabled");
            return 1;
        }
    } else {
        st.window = take_window(opts, w, h);
        if (!st.window) return 1;
        apply_icon(st.window);
        st.background = opts->background > 0;
        if (opts->fullscreen) {
            if (st.background) {
                tindrel_logf(TD_LOG_WARN, TAG, "--background with --fullscreen 1: --background wins, staying windowed");
            } else {
                // SDL2: borderless desktop fullscreen is its own flag.
                SDL_SetWindowFullscreen(st.window, SDL_WINDOW_FULLSCREEN_DESKTOP);
                tindrel_logf(TD_LOG_INFO, TAG, "--fullscreen: borderless desktop at launch");
            }
        }
        // Comes after the fullscreen choice, which keeps a background window windowed, and before
        // the device is created on it.
        if (st.background) window_to_bottom(st.window);
        native_settings_set_background(st.background);
        native_window_fit_start(opts->window_from_aspect && opts->aspect > 0 && !opts->fullscreen, w, h);
        native_log_window_state(st.window, "bring-up");
        st.dev = rhi_create(st.window, "tindrel-native", opts->vsync);
        if (!st.dev) {
            tindrel_logf(TD_LOG_ERROR, TAG, "rhi_create failed; continuing without native A/B");
            // take_window passed ownership of the window to this function, so an adopted splash or
            // pre-created window is destroyed here too.
            SDL_DestroyWindow(st.window);
            return 1;
        }
    }
    // Headless runs pass a null window.
    native_ui_services()->devui_init(st.dev, st.window, opts);
    if (opts->device_lost) rhi_set_device_lost_callback(opts->device_lost);
    native_settings_init_from_options(opts);

    // Only a value beginning with '0' selects the legacy depth; unset, empty or anything else
    // keeps the default.
    const int legacy_depth = env_switch_text(ENV_DEPTH_AFFINE) &&
                             env_switch_text(ENV_DEPTH_AFFINE)[0] == '0';
    rhi_set_spec_depth_affine(legacy_depth ? 0 : 1);
    tindrel_logf(TD_LOG_INFO, TAG, "depth: %s",
                 legacy_depth ? "legacy z=vz/(vz+4096) (TINDREL_DEPTH_AFFINE=0)"
                              : "screen-affine z_ndc=1-1/vz (default)");
    rhi_set_spec_slot_contest(opts->native_option != 0);

    NativeState *s = &st;
    // Failures do not stop the sequence. The required ones are looked up together in
    // missing_required, after everything has been tried.
    for (const PipeRow &r : PIPES_FIRST) make_pipe(s, r);
    make_variant_groups(s);
    for (const PipeRow &r : PIPES_SECOND) make_pipe(s, r);
    for (const BufRow &r : BUFS_FIRST) make_buf(s, r);
    make_pipe(s, PIPE_OVERLAY_RESOLVE);
    for (const BufRow &r : BUFS_SECOND) make_buf(s, r);
    // These have no table row: a failure is not logged and leaves the element null without ending
    // the bring-up.
    for (rhi_buffer *&q : s->toast_quad_vb) q = rhi_create_ring_buffer_single(s->dev, 48 * 40);
    make_pipe(s, PIPE_OCCL_DOWNSAMPLE);

    for (const PipeRow &r : PIPES_HOLEFILL) make_pipe(s, r);
    // All or nothing: with one pipeline absent the other two are dropped as well, so testing any
    // one slot answers for the group.
    if (!s->pipe_holefill_ut || !s->pipe_holefill_tex || !s->pipe_holefill_fill) {
        for (const PipeRow &r : PIPES_HOLEFILL) drop_pipe(s, r.slot);
        tindrel_logf(TD_LOG_ERROR, TAG, "hole-fill pipelines unavailable; terrain LP hole-fill disabled");
    }

    s->occl_grid = rhi_create_render_target(s->dev, 64, 48);
    make_buf(s, BUF_PREPASS);
    make_pipe(s, PIPE_TERRAIN_KEY);
    make_buf(s, BUF_KEY);
    // The key pass needs both its pipeline and its vertex buffer. If either is absent the other is
    // released, so later code finds both null instead of half a pass.
    if (s->pipe_terrain_key && s->key_vb) {
        make_pipe(s, PIPE_TERRAIN_KEY_CUTOUT);
        // The key pass carries on without the cutout variant: textured faces then write their key
        // over their whole area, holes included.
        if (!s->pipe_terrain_key_cutout)
            tindrel_logf(TD_LOG_ERROR, TAG, "textured key cutout pipe unavailable; textured faces key full-footprint");
        make_pipe(s, PIPE_MOBY_RANK);
        if (s->pipe_moby_rank)
            make_pipe(s, PIPE_MOBY_RANK_CUTOUT);
        else
            tindrel_logf(TD_LOG_ERROR, TAG, "moby rank pass unavailable; same-moby painter select disabled");
    } else {
        drop_pipe(s, &NativeState::pipe_terrain_key);
        rhi_destroy_buffer(s->dev, s->key_vb);
        s->key_vb = nullptr;
        tindrel_logf(TD_LOG_ERROR, TAG, "terrain key pass unavailable; LP key-resolve disabled");
    }

    // 1024 x 512 is the PlayStation's whole VRAM in 16-bit pixels.
    s->vram_image = rhi_create_vram_image(s->dev, 1024, 512);

    if (const char *what = missing_required(s)) {
        tindrel_logf(TD_LOG_ERROR, TAG, "%s missing", what);
        tindrel_logf(TD_LOG_ERROR, TAG, "RHI setup failed; continuing without native renderer");
        destroy_resources(s);
        rhi_destroy(s->dev);
        if (s->window) SDL_DestroyWindow(s->window);
        return 1;
    }

    // Publish: the renderer is up from here on.
    s->owns_display = opts->renderer == 1;
    s->active = 1;
    s->window_w = w;
    s->window_h = h;
    // Copies the handles, so from here g_native owns them and st is no longer used. Changes below
    // must go to g_native; a write through s would be lost.
    g_native = st;

    g_native.white_tex = rhi_create_texture(g_native.dev, 1, 1);
    if (g_native.white_tex) {
        // One opaque white texel. Multiplied with a colour it leaves the colour unchanged. The
        // texture is made after the check for required resources, so its failure leaves a null
        // handle and the renderer still starts.
        const uint32_t white = 0xFFFFFFFFu;
        rhi_update_texture_whole(g_native.dev, g_native.white_tex, &white);
    }
    for (const BufRow &r : BUFS_LATE) make_buf(&g_native, r);

    native_layout_set_device(g_native.dev);
    // The layout takes this buffer over and frees it in its own shutdown, which is why
    // native_shutdown clears the slot afterwards.
    native_layout_set_buffer(g_native.display_quad_vb);
    native_layout_set_window_size(w, h);
    native_layout_set_owns_display(g_native.owns_display);
    native_layout_set_aspect(native_get_aspect());
    native_set_default_2d_pipeline(g_native.pipe_overlay_ut[1]); // source-alpha blend, no depth

    // The hooks go in after the publish, since a VRAM change may call into the renderer from here
    // on and has to find g_native filled.
    GR_SetVRAMChangedHook(native_on_vram_changed);
    vram_install_hooks();

    // Needs no null test: full_quad_vb is a required row and was checked above.
    write_full_quad(g_native.full_quad_vb);
    // On a CPU device the cache's passes cost more than drawing the scene's own terrain.
    if (opts->terrain_cache &&
        (env_switch_on(ENV_TERRAIN_CACHE_FORCE) || !rhi_is_software_device(g_native.dev)))
        native_tercache()->tercache_init(g_native.dev);
    if (native_hdfold_enabled()) native_hdfold_prime_atlas(g_native.dev);
    tindrel_logf(TD_LOG_INFO, TAG, "Vulkan vk window up (%dx%d, device='%s'); RefCore hidden", w, h,
                 rhi_device_name(g_native.dev));
    return 0;
}

// ---- shutdown ----


void native_shutdown(void)
{
    // The reports down to fbsnap_reset run whether or not the renderer came up, so this part must
    // not depend on a live device.
    native_sbox_configure();
    const NativeSceneBox *box = native_sbox();
    if (box->armed)
        fprintf(stderr, "[sbox] total presents_in_window=%u tested=%u covering=%u%s\n",
                g_native.sbox_presents_in_window, g_native.sbox_tested, g_native.sbox_covering,
                g_native.sbox_presents_in_window ? ""
                                                 : " (VACUOUS: no present composed in the window)");
    uint32_t spans = 0, served = 0, through = 0;
    subtick_view_counters(&spans, &served, &through);
    tindrel_logf(TD_LOG_INFO, "subtick-view",
                 "presents=%u staged_spans=%u served_reads=%u (last present); "
                 "cpu_writes_while_open=%u writes_into_staging=%u poke_dropped=%u",
                 subtick_view_present_count(), spans, served, through,
                 subtick_view_staged_writes(), subtick_view_dropped_bytes());
    subtick_view_report();
    fbsnap_reset();
    // A bring-up that failed or was never wanted leaves active at 0, as does an earlier shutdown,
    // so a repeated call ends here.
    if (!g_native.active) return;
    // A frame past its GPU budget may still read every target and buffer: none is freed.
    if (rhi_late_frames_running()) {
        tindrel_logf(TD_LOG_INFO, TAG, "a frame past its GPU budget is still in the driver: the "
                                       "renderer's resources are left to the process exit");
        return;
    }
    // The GPU may still read resources of submitted frames, so nothing may be destroyed before the
    // device is idle.
    rhi_wait_idle(g_native.dev);
    native_ui_services()->devui_shutdown();
    native_tercache()->tercache_shutdown(g_native.dev);
    native_mod_pipelines_shutdown(); // builds still in the driver are not waited for
    native_postfx_shutdown(); // with every mod post-effect and material pipeline retired
    // The targets the passes and the screenshot writer made for themselves.
    native_compose_shutdown();
    native_ssaa_shutdown();
    native_freeze_shutdown();
    native_screenshot_shutdown();
    native_hdfold_shutdown(g_native.dev);
    native_layout_shutdown(); // its targets, the reference picture and the display quad buffer
    // The layout has just destroyed this buffer. The slot lies in the run that destroy_resources
    // walks, so without the null it would be destroyed twice.
    g_native.display_quad_vb = nullptr;
    native_hd_cache_shutdown();
    native_overlays_shutdown();
    native_material_shutdown();
    native_mod_services()->texpack_shutdown();
    destroy_resources(&g_native);
    // The device goes after everything made from it and before the window, whose surface it
    // presents to.
    rhi_destroy(g_native.dev);
    if (g_native.window) SDL_DestroyWindow(g_native.window);
    // Clears active and the handles together, so later checks see no renderer.
    memset(&g_native, 0, sizeof g_native);
    const uint32_t seams = rhi_seam_violations();
    if (seams)
        tindrel_logf(TD_LOG_ERROR, TAG,
                     "display-seam fence: %u call(s) reached the device from a thread that did "
                     "not own the display (see SEAM lines; TINDREL_SEAM_GUARD_FATAL=1 aborts at "
                     "the first)",
                     seams);
    tindrel_logf(TD_LOG_INFO, TAG, "Vulkan native renderer window shut down");
}
