// tools/gp0-dump: prints the draw splits that RefCore's parser makes of a file of GP0 packets.
//   gp0-dump [--display X,Y,W,H] FILE
//   gp0-dump --scene FILE      the native scene triangles the packets become
// Exit codes: 0 parsed (malformed chains are reported in the output), 2 usage, 1 unreadable input.
#include "refcore/refx.h"
#include "refcore/refx_gpu.h"
#include "refcore/refx_parser.h"
#include "tools/gp0-dump/gp0_scene.h"
#include "tools/gp0-dump/gp0_text.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Loads a packet text file into a chain and prints it in one of two forms. By default it sets up
// the environments, lets RefCore's parser turn the chain into splits and lists these with their
// vertices; with --scene it converts the chain to triangles and leaves the parser out. The splits
// are global state in RefCore, cleared before the parse and again after printing. main owns both
// the text and the chain and frees them on its way out.
static const char USAGE[] = "usage: gp0-dump [--display X,Y,W,H] FILE\n"
                            "       gp0-dump --scene FILE\n";

static void print_splits(void)
{
    const GrVertex *v = RefX_Vertices();
    printf("splits %d vertices %d\n", RefX_SplitCount(), RefX_VertexCount());
    // Splits are numbered from 1 here, so the last valid index is the count itself.
    for (int i = 1; i <= RefX_SplitCount(); i++) {
        const DrawSplit *s = RefX_GetSplit(i);
        const RECT &c = s->draw_env.clip;
        // The first vertex speaks for the whole split; the count is tested first so that an empty
        // split never reads a vertex.
        const int textured = s->vertex_count > 0 && v[s->first_vertex].mul == 2;
        printf("split %d: blend %d format %d %s draw_twice %d single %d dfe %d clip %d,%d,%d,%d "
               "first %u count %u\n",
               i, s->blend_mode, s->texture_format,
               s->texture_format == TEXFMT_HOST ? "host" : textured ? "vram" : "untextured",
               s->draw_twice, s->single, s->draw_env.dfe, c.x, c.y, c.w, c.h, s->first_vertex,
               s->vertex_count);
        for (uint32_t k = 0; k < s->vertex_count; k++) {
            const GrVertex &g = v[s->first_vertex + k];
            printf("  v%u pos %.6f %.6f rgb %u %u %u uv %u %u page %u clut %u mul %u dither %u "
                   "ofs %d %d\n",
                   k, g.x, g.y, g.r, g.g, g.b, g.u, g.v, (unsigned)g.page, (unsigned)g.clut, g.mul,
                   g.dither, g.ofs_x, g.ofs_y);
        }
    }
}

// One line per scene triangle of the chain, from a zero drawing environment.
static void print_scene(const Gp0Chain &chain)
{
    // Lines and packets cut by the drawing area give more than two triangles: count first.
    SceneTri none;
    Gp0SceneStats count;
    // A pass with room for 0 triangles still counts them all in count.triangles. It needs a real
    // pointer in none, because a null output makes the walk count packets without building
    // triangles. Both passes start from the same zero environment, so the second one fills exactly
    // the room the first one measured.
    gp0_scene_build(chain.first, (size_t)chain.packets + 1, nullptr, &none, 0, &count);
    const int cap = count.triangles;
    // At least one element is requested, since calloc may return null for a size of zero and that
    // would pass for running out of memory.
    SceneTri *tris = (SceneTri *)calloc(cap > 0 ? (size_t)cap : 1, sizeof(SceneTri));
    if (!tris) {
        fprintf(stderr, "gp0-dump: out of memory for %d triangles\n", cap);
        return;
    }
    Gp0SceneStats st;
    const int n = gp0_scene_build(chain.first, (size_t)chain.packets + 1, nullptr, tris, cap, &st);
    printf("scene packets %d triangles %d lines %d skipped %d\n", st.packets, n, st.lines,
           st.skipped);
    for (int i = 0; i < n; i++) {
        const SceneTri &t = tris[i];
        printf("tri %d cat=%d blend=%d tex=%d tpage=%d,%d clut=%d,%d bpp=%d z=%.6f "
               "v=(%.1f,%.1f)(%.1f,%.1f)(%.1f,%.1f)\n",
               i, t.category, t.blend, t.textured, t.tpage_x, t.tpage_y, t.clut_x, t.clut_y, t.bpp,
               t.v[0].z, t.v[0].x, t.v[0].y, t.v[1].x, t.v[1].y, t.v[2].x, t.v[2].y);
    }
    free(tris);
}

int main(int argc, char **argv)
{
    int scene = 0;
    int display[4] = {0, 0, 320, 240};
    int display_given = 0;
    const char *path = nullptr;
    for (int i = 1; i < argc; i++) {
        // A --display with nothing after it fails this test and drops to the dash case below,
        // which prints the usage.
        if (!strcmp(argv[i], "--display") && i + 1 < argc) {
            if (!gp0_parse_rect(argv[++i], display)) {
                fprintf(stderr, "gp0-dump: bad --display '%s' (X,Y,W,H inside VRAM)\n", argv[i]);
                return 2;
            }
            display_given = 1;
        } else if (!strcmp(argv[i], "--scene")) {
            // A lone "-" has no second character, so it is not taken for an option and becomes the
            // file path.
            scene = 1;
        } else if (argv[i][0] == '-' && argv[i][1]) {
            fputs(USAGE, stderr);
            return 2;
        } else if (!path) {
            path = argv[i];
        } else {
            fputs(USAGE, stderr);
            return 2;
        }
    }
    if (!path) {
        fputs(USAGE, stderr);
        return 2;
    }
    char err[512];
    char *text = nullptr;
    size_t n = 0;
    Gp0Chain chain;
    // The parse runs only if the read worked. When either fails the chain owns no buffer, so only
    // the text is freed, and that is still null if the read failed.
    if (gp0_read_file(path, &text, &n, err, sizeof err) != 0 ||
        gp0_text_parse(text, n, &chain, err, sizeof err) != 0) {
        fprintf(stderr, "gp0-dump: %s\n", err);
        free(text);
        return 1;
    }
    // The parser copied the words into the chain's own buffer, so the text is no longer needed.
    free(text);
    if (scene) {
        if (display_given) {
            fputs(USAGE, stderr);
            gp0_chain_free(&chain);
            return 2;
        }
        print_scene(chain);
        gp0_chain_free(&chain);
        return 0;
    }
    // An explicit --display wins over the drawing area found in the file, and 320x240 at the
    // origin is the last resort. Testing the width alone is enough because the parser zeroes width
    // and height together.
    if (!display_given && chain.clip[2] > 0) memcpy(display, chain.clip, sizeof display);

    gp0_set_environments(display, 0);
    printf("display %d,%d,%d,%d packets %d\n", display[0], display[1], display[2], display[3],
           chain.packets);
    ClearSplits();
    const int walk = ParsePrimitivesLinkedListIn(chain.first, 0, chain.buf, chain.bytes);
    print_splits();
    // A bad record is part of the report, not a failure of the tool: the splits made so far are
    // printed and the exit code stays 0.
    if (walk != 0) printf("walk stopped at a bad record\n");
    ClearSplits();
    gp0_chain_free(&chain);
    return 0;
}
