// tools/gp0-render: draws a file of GP0 packets with RefCore's OpenGL renderer, headless, and
// writes the resulting VRAM image (1024 x 512) as a PNG; or, with --renderer vk, turns the
// packets into a native scene and writes the native renderer's picture of it (with the texture
// pack of --texpack-dir DIR when given).
//   gp0-render [--renderer refcore|vk] [--display X,Y,W,H] [--probe X,Y]... [--texpack-dir DIR]
//              FILE OUT.png
// The display area (default: the packets' own draw area, else 0,0,320,240) is what the picture
// covers; the present size follows it, and enough scenes run for the read-back of the picture
// to land in VRAM. Each --probe prints "probe X Y 0xPPPP r g b" (5-bit components) of the
// final VRAM image (OpenGL only). Without X, SDL's offscreen driver (EGL) is used.
// The Vulkan picture comes from a headless device: the file's VRAM loads go through RefCore's
// LIBGPU into the native VRAM mirror, the packets through the scene producer into the scene,
// the display area is the game's display and draw clip, and OUT.png is the screenshot picture.
// Exit codes: 0 written, 1 failure (input, GL or Vulkan start-up, PNG), 2 usage.
#include "refcore/refgpu.h"
#include "refcore/refx.h"
#include "refcore/refx_gpu.h"
#include "refcore/refx_parser.h"
#include "core/native/native_frame.h"
#include "core/native/native_layout.h"
#include "core/native/native_scene.h"
#include "core/native/native_screenshot.h"
#include "core/native/native_settings.h"
#include "core/native/native_state.h"
#include "core/native/native_mod_services.h"
#include "core/native/vram_mirror.h"
#include "core/packs/pack_host.h"
#include "core/packs/texpack.h"
#include "tools/gp0-dump/gp0_scene.h"
#include "tools/gp0-dump/gp0_text.h"
#include <SDL.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

static const char USAGE[] =
    "usage: gp0-render [--renderer refcore|vk] [--display X,Y,W,H] [--probe X,Y]... [--texpack-dir DIR] FILE "
    "OUT.png\n";

// Scenes after the drawn one: the display read-back ring is two buffers deep.
enum { SETTLE_SCENES = 2 };

static int write_vram_png(const char *path)
{
    std::vector<uint8_t> rgba((size_t)VRAM_WIDTH * VRAM_HEIGHT * 4);
    for (int i = 0; i < VRAM_WIDTH * VRAM_HEIGHT; i++) {
        const uint16_t p = RefX_VRAM[i];
        const int c[3] = {p & 31, (p >> 5) & 31, (p >> 10) & 31};
        for (int k = 0; k < 3; k++) rgba[(size_t)i * 4 + k] = (uint8_t)(c[k] << 3 | c[k] >> 2);
        rgba[(size_t)i * 4 + 3] = 255;
    }
    return png_write_rgba(path, rgba.data(), VRAM_WIDTH, VRAM_HEIGHT);
}

// The texture packs as the program registers them, with the pack folder given.
static void install_texpack(void)
{
    PackHostOps host = {};
    host.vram_mirror = [] { return (const uint16_t *)vram_shadow(); };
    packs_set_host_ops(&host);
    NativeModServices ops = {};
    ops.hd_image_generation = [](int32_t owner) { return owner == NATIVE_HD_OWNER_PACK ? texpack_image_generation() : 0u; };
    ops.texpack_active = texpack_active;
    ops.texpack_set_dir = texpack_set_dir;
    ops.texpack_shutdown = texpack_shutdown;
    ops.texpack_init = texpack_init;
    ops.texpack_on_load_locked = texpack_on_load_locked;
    ops.texpack_on_move_locked = texpack_on_move_locked;
    ops.texpack_on_clear_locked = texpack_on_clear_locked;
    ops.texpack_resolve_draw = texpack_resolve_draw;
    ops.texpack_lookup_image = texpack_lookup_image;
    ops.texpack_generation = texpack_generation;
    ops.texpack_annotate = texpack_annotate;
    ops.texpack_has_replacement = texpack_has_replacement;
    native_mod_services_set_ops(&ops);
}

// The native renderer's picture of the packets: 0 written, 1 failure.
static int render_vk(const Gp0Chain &chain, const int display[4], const char *out, const char *texpack_dir)
{
    g_RefX_NullGPU = 1;
    if (!RefX_Initialise("gp0-render", display[2], display[3], 0, 1)) {
        fprintf(stderr, "gp0-render: RefCore start-up failed: %s\n", SDL_GetError());
        return 1;
    }
    NativeOptions opts;
    memset(&opts, 0, sizeof opts);
    opts.renderer = 1;
    opts.headless = 1;
    opts.wants_captures = 1;
    opts.raster_quantize = -1;
    if (texpack_dir) {
        install_texpack();
        opts.texpack_dir = texpack_dir;
    }
    // The device's own picture has the output size, so the layout keeps the 4:3 picture whole.
    int32_t ow = 0, oh = 0;
    native_output_size(display[3], display[3], &ow, &oh);
    if (native_bring_up(&opts, ow, oh) != 0 || !g_native.active) {
        fprintf(stderr, "gp0-render: the native renderer did not come up\n");
        RefX_Shutdown();
        return 1;
    }
    // The loads and moves through LIBGPU: the VRAM hooks keep the mirror in step.
    ParsePrimitivesLinkedListIn(chain.first, 0, chain.buf, chain.bytes);
    ClearSplits();
    // One frame is drawn: the prefetched images must be there for it.
    if (texpack_dir) texpack_decode_wait_idle();
    native_scene_begin_frame(1);
    std::vector<SceneTri> tris((size_t)MAX_SCENE_TRIS);
    Gp0SceneStats st;
    // Positions on the display, whatever drawing areas the packets set.
    Gp0SceneEnv start;
    memset(&start, 0, sizeof start);
    start.has_screen = 1;
    start.screen_x = display[0];
    start.screen_y = display[1];
    const int n = gp0_scene_build(chain.first, (size_t)chain.packets + 1, &start, tris.data(),
                                  MAX_SCENE_TRIS, &st);
    for (int i = 0; i < n; i++) native_scene_add_tri(&tris[i], SCENE_CAT_WORLD, SCENE_KIND_DEFAULT);
    native_note_display_env(display[0], display[1], display[2], display[3]);
    native_note_draw_env(display[0], display[1], display[2], display[3]);
    native_layout_select();
    uint8_t *px = nullptr;
    int32_t w = 0, h = 0;
    int rc = native_screenshot_write(out, &px, &w, &h) == 0 && px ? 0 : 1;
    if (rc == 0 && png_write_rgba(out, px, w, h) != 0) {
        fprintf(stderr, "gp0-render: cannot write %s\n", out);
        rc = 1;
    } else if (rc != 0) {
        fprintf(stderr, "gp0-render: the native picture could not be rendered\n");
    }
    free(px);
    native_shutdown();
    RefX_Shutdown();
    return rc;
}

int main(int argc, char **argv)
{
    int vk = 0;
    const char *texpack_dir = nullptr;
    int display[4] = {0, 0, 320, 240};
    int display_given = 0;
    std::vector<int> probes;
    const char *paths[2] = {nullptr, nullptr};
    int npaths = 0;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--renderer") && i + 1 < argc) {
            const char *r = argv[++i];
            if (strcmp(r, "vk") != 0 && strcmp(r, "refcore") != 0) {
                fprintf(stderr, "gp0-render: bad --renderer '%s' (refcore or vk)\n", r);
                return 2;
            }
            vk = !strcmp(r, "vk");
        } else if (!strcmp(argv[i], "--texpack-dir") && i + 1 < argc) {
            texpack_dir = argv[++i];
        } else if (!strcmp(argv[i], "--display") && i + 1 < argc) {
            if (!gp0_parse_rect(argv[++i], display)) {
                fprintf(stderr, "gp0-render: bad --display '%s' (X,Y,W,H inside VRAM)\n", argv[i]);
                return 2;
            }
            display_given = 1;
        } else if (!strcmp(argv[i], "--probe") && i + 1 < argc) {
            int x, y;
            char tail;
            if (sscanf(argv[++i], "%d,%d%c", &x, &y, &tail) != 2 || x < 0 || y < 0 ||
                x >= VRAM_WIDTH || y >= VRAM_HEIGHT) {
                fprintf(stderr, "gp0-render: bad --probe '%s' (X,Y inside VRAM)\n", argv[i]);
                return 2;
            }
            probes.push_back(x);
            probes.push_back(y);
        } else if ((argv[i][0] == '-' && argv[i][1]) || npaths == 2) {
            fputs(USAGE, stderr);
            return 2;
        } else {
            paths[npaths++] = argv[i];
        }
    }
    if (npaths != 2) {
        fputs(USAGE, stderr);
        return 2;
    }
    if (texpack_dir && !vk) {
        fprintf(stderr, "gp0-render: --texpack-dir needs --renderer vk\n");
        return 2;
    }
    char err[512];
    char *text = nullptr;
    size_t n = 0;
    Gp0Chain chain;
    if (gp0_read_file(paths[0], &text, &n, err, sizeof err) != 0 ||
        gp0_text_parse(text, n, &chain, err, sizeof err) != 0) {
        fprintf(stderr, "gp0-render: %s\n", err);
        free(text);
        return 1;
    }
    free(text);
    if (!display_given && chain.clip[2] > 0) memcpy(display, chain.clip, sizeof display);
    if (vk) {
        const int rc = render_vk(chain, display, paths[1], texpack_dir);
        gp0_chain_free(&chain);
        return rc;
    }

    if (!SDL_getenv("DISPLAY") && !SDL_getenv("SDL_VIDEODRIVER"))
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "offscreen");
    g_RefX_PresentSizeOverride = 1;
    if (!RefX_Initialise("gp0-render", display[2], display[3], 0, 1)) {
        fprintf(stderr, "gp0-render: RefCore start-up failed: %s\n", SDL_GetError());
        gp0_chain_free(&chain);
        return 1;
    }
    // First pass: the packets' VRAM loads and moves, without drawing, so that the textured
    // primitives of the drawing pass sample what the file loaded.
    gp0_set_environments(display, 0);
    ClearSplits();
    ParsePrimitivesLinkedListIn(chain.first, 0, chain.buf, chain.bytes);
    ClearSplits();
    // One frame is drawn: the prefetched images must be there for it.
    if (texpack_dir) texpack_decode_wait_idle();
    DrawSync(0);

    gp0_set_environments(display, 1);
    RefX_BeginScene();
    ClearSplits();
    const int walk = ParsePrimitivesLinkedListIn(chain.first, 0, chain.buf, chain.bytes);
    DrawAllSplits();
    RefX_EndScene();
    RefX_CurrentDrawEnv()->isbg = 0;
    for (int i = 0; i < SETTLE_SCENES; i++) {
        RefX_BeginScene();
        RefX_EndScene();
    }
    gp0_chain_free(&chain);
    if (walk != 0) fprintf(stderr, "gp0-render: the walk stopped at a bad record\n");
    for (size_t i = 0; i < probes.size(); i += 2) {
        const uint16_t p = RefX_VRAM[probes[i + 1] * VRAM_WIDTH + probes[i]];
        printf("probe %d %d 0x%04X %d %d %d\n", probes[i], probes[i + 1], p, p & 31,
               (p >> 5) & 31, (p >> 10) & 31);
    }
    const int rc = write_vram_png(paths[1]);
    RefX_Shutdown();
    if (rc != 0) {
        fprintf(stderr, "gp0-render: cannot write %s\n", paths[1]);
        return 1;
    }
    return 0;
}
