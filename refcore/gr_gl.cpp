// refcore/gr_gl.cpp: resolves the GL entry points of gr_gl.h through SDL.
#include "refcore/gr_gl.h"
#include <SDL.h>
#include <cstring>

// Fills the global table of GL function pointers from SDL for the current context, all or nothing
// for the required ones, and clears it again on unload.
GR_GLTable GR_GL;

int GR_GL_Load(const char **missing)
{
    // Names resolve into a local table first, so GR_GL is never left half filled: it receives the
    // complete copy or is zeroed.
    GR_GLTable t;
    memset(&t, 0, sizeof t);
#define GR_GL_RESOLVE(name, type)                                                          \
    t.name = (type)SDL_GL_GetProcAddress("gl" #name);                                      \
    if (!t.name) {                                                                         \
        if (missing) *missing = "gl" #name;                                                \
        memset(&GR_GL, 0, sizeof GR_GL);                                                   \
        return 0;                                                                          \
    }
    GR_GL_REQUIRED(GR_GL_RESOLVE)
#undef GR_GL_RESOLVE
#define GR_GL_RESOLVE_OPT(name, type) t.name = (type)SDL_GL_GetProcAddress("gl" #name);
    GR_GL_OPTIONAL(GR_GL_RESOLVE_OPT)
#undef GR_GL_RESOLVE_OPT
    GR_GL = t;
    return 1;
}

void GR_GL_Unload(void) { memset(&GR_GL, 0, sizeof GR_GL); }
