// core/mods/mod_postfx.h: the mods' post-effect passes (full-screen fragment shaders the renderer
// runs over its picture at COMPOSITE or SCENE, with up to 1 KiB of parameters each) and their
// hand-over to the renderer in running order. Services on the simulation thread under the mod
// graphics lock; the collection on the rendering thread inside its frame hold.
#pragma once
#include <cstdint>

struct ModRecord;

enum {
    MOD_POSTFX_COMPOSITE = 0,
    MOD_POSTFX_SCENE = 1,
    MOD_POSTFX_PARAMS_MAX = 1024,
};

// One pass as the renderer receives it: the fragment module (null, count 0, when the shader is
// gone), the parameters, the pass's pipeline slot (0 not built, 1 failed, else the renderer's
// pipeline) and the owner's id.
struct PostFxDraw {
    const uint32_t *spirv;
    uint32_t spirv_words;
    const uint8_t *params;
    uint32_t param_size;
    uintptr_t *pipeline_slot;
    const char *owner;
};

// Host services 19-21. A pass handle or -1; 0 or -1.
int32_t postfx_register(ModRecord *mod, int32_t shader, int32_t point, int32_t order);
int32_t postfx_set_enabled(ModRecord *mod, int32_t pass, int32_t enabled);
int32_t postfx_set_params(ModRecord *mod, int32_t pass, const void *data, uint32_t size);
// The live, enabled passes of enabled mods at a point, ordered by the owner's load order, the
// order value and registration; at most capacity (a warning the first time a point has more).
int32_t postfx_collect_passes(uint32_t point, PostFxDraw *out, int32_t capacity);
// Every live pass's pipeline retired and its slot cleared (renderer shutdown).
void postfx_retire_all(void);
// The mod stopped: its passes' pipelines retired, the passes dead.
void postfx_remove_mod(const char *mod_id);
// Forgets every pass and the warnings (tests).
void postfx_reset(void);
