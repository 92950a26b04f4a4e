// tindrel_psx_decal.glsl: the interface of a material's fragment shader in its decal variant
// (the textured shadow decals, drawn subtractively): the inputs of the decal vertex program, the
// pre-pass depth (set 0), the console's VRAM (set 1), the engine block and the instance's
// parameter block (set 3). Use it instead of tindrel_psx_material.glsl in a shader written for
// shadow-channel (7) materials.
#ifndef TINDREL_PSX_DECAL_GLSL
#define TINDREL_PSX_DECAL_GLSL
#define TD_MATERIAL 1
#include "tindrel_shader_api.glsl"

layout(location = 0) in vec2 vUV;
layout(location = 1) in vec4 vColor;

layout(set = 0, binding = 0) uniform sampler2D td_opaque_depth;
layout(set = 1, binding = 0) uniform usampler2D td_vram;
layout(set = 3, binding = 1, std140) uniform TdInstance {
    vec4 td_instance[16];
};

// Float i (0..63) of the instance's parameters.
float td_material_param(int i)
{
    return td_instance[i >> 2][i & 3];
}

#endif
