// The portal cover check of the scene draw's diagnostics on small scenes: a square portal 1000
// units away (the plane 1/z = 1/1000 everywhere), its 400 pixel centres, and what the scene's
// triangles leave of it: a hole where nothing covers it, terrain behind the plane where the
// opening is missing, opaque terrain in front of it; a blended triangle hides nothing.
#include "core/native/native_draw_diag.h"
#include "core/native/native_scene.h"
#include "core/native/native_settings.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

const float MARGIN = 128.0f;

NativeAuxPortal square_portal(void)
{
    NativeAuxPortal p = {};
    p.a = p.b = 0.0;
    p.c = 1.0 / 1000.0;
    const float xs[4] = {10, 30, 30, 10}, ys[4] = {10, 10, 30, 30};
    for (int k = 0; k < 4; k++) p.x[k] = xs[k], p.y[k] = ys[k];
    p.n = 4;
    return p;
}

// A quad x0..x1, y0..y1 as two triangles at view depth d.
void quad(std::vector<SceneTri> *out, float x0, float x1, float y0, float y1, double d, int category,
          uint32_t tag, int blend = 0)
{
    const float z = (float)(d / (d + 4096.0));
    const float xs[2][3] = {{x0, x1, x1}, {x0, x1, x0}}, ys[2][3] = {{y0, y0, y1}, {y0, y1, y1}};
    for (int t = 0; t < 2; t++) {
        SceneTri tri = {};
        for (int k = 0; k < 3; k++) tri.v[k] = {xs[t][k], ys[t][k], z, 0, 0, 0xFF000000u, 1};
        tri.category = category;
        tri.tag = tag;
        tri.blend = blend;
        out->push_back(tri);
    }
}

std::string cover_line(const std::vector<SceneTri> &tris)
{
    const NativeAuxPortal p = square_portal();
    std::string err = test_capture_stderr(
        [&] { native_draw_diag_portal_cover(tris.data(), (int32_t)tris.size(), &p, 1, MARGIN, 7); });
    while (!err.empty() && err.back() == '\n') err.pop_back();
    return err;
}

TEST(NativeDrawDiag, PortalCoverCountsWhatCoversTheOpening)
{
    const uint32_t TERRAIN = 0x20000000u, PORTAL = 0x90000000u;
    struct Case {
        const char *what;
        std::vector<SceneTri> tris;
        const char *line;
    };
    std::vector<Case> cases(6);
    cases[0].what = "the opening's content over it all";
    quad(&cases[0].tris, 10, 30, 10, 30, 900, SCENE_CAT_CYCLORAMA, PORTAL);
    cases[0].line = "preview=400 front=0 empty=0 VIOL=0 first=(-1.0,-1.0) TVIOL=0 tfirst=(-1.0,-1.0)";
    cases[1].what = "the content over the left half: a hole";
    quad(&cases[1].tris, 10, 20, 10, 30, 900, SCENE_CAT_CYCLORAMA, PORTAL);
    cases[1].line = "preview=200 front=0 empty=200 VIOL=200 first=(20.5,10.5) TVIOL=0 tfirst=(-1.0,-1.0)";
    cases[2].what = "terrain behind the plane where the content is missing";
    quad(&cases[2].tris, 0, 40, 0, 40, 2000, SCENE_CAT_WORLD, TERRAIN);
    quad(&cases[2].tris, 10, 20, 10, 30, 900, SCENE_CAT_CYCLORAMA, PORTAL);
    cases[2].line = "preview=200 front=0 empty=200 VIOL=0 first=(-1.0,-1.0) TVIOL=200 tfirst=(20.5,10.5)";
    cases[3].what = "opaque terrain in front of the top half";
    quad(&cases[3].tris, 10, 30, 10, 30, 900, SCENE_CAT_CYCLORAMA, PORTAL);
    quad(&cases[3].tris, 0, 40, 0, 20, 500, SCENE_CAT_WORLD, TERRAIN);
    cases[3].line = "preview=200 front=200 empty=0 VIOL=0 first=(-1.0,-1.0) TVIOL=0 tfirst=(-1.0,-1.0)";
    cases[4].what = "terrain within the margin before the plane counts as behind it";
    quad(&cases[4].tris, 0, 40, 0, 40, 1000 - MARGIN + 20, SCENE_CAT_WORLD, TERRAIN);
    cases[4].line = "preview=0 front=0 empty=400 VIOL=0 first=(-1.0,-1.0) TVIOL=400 tfirst=(10.5,10.5)";
    cases[5].what = "a blended triangle in front hides nothing";
    quad(&cases[5].tris, 0, 40, 0, 40, 500, SCENE_CAT_WORLD, TERRAIN, 1);
    cases[5].line = "preview=0 front=0 empty=400 VIOL=400 first=(10.5,10.5) TVIOL=0 tfirst=(-1.0,-1.0)";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(cover_line(c.tris), std::string("[pcover f=7] pi=0 pn=4 M=128 in=400 ") + c.line);
    }
}

// The mask, the 2D layers and a marked triangle cover nothing.
TEST(NativeDrawDiag, PortalCoverIgnoresMasksAndTheTwoDLayers)
{
    std::vector<SceneTri> tris;
    for (int cat : {SCENE_CAT_PORTALMASK, SCENE_CAT_HUD, SCENE_CAT_OVERLAY, SCENE_CAT_HUDPANEL, SCENE_CAT_HUD3D})
        quad(&tris, 0, 40, 0, 40, 500, cat, 0);
    quad(&tris, 0, 40, 0, 40, 500, SCENE_CAT_WORLD, 0x20000000u);
    tris.back().mark = tris[tris.size() - 2].mark = 1;
    EXPECT_EQ(cover_line(tris), "[pcover f=7] pi=0 pn=4 M=128 in=400 preview=0 front=0 empty=400 VIOL=400 "
                                "first=(10.5,10.5) TVIOL=0 tfirst=(-1.0,-1.0)");
}

} // namespace
