// terrain_shade.glsl: the terrain profile of a material. A fragment shader that includes
// tindrel_psx_material.glsl is built twice: as written for the scene draw, and with
// TD_PROFILE_TERRAIN defined for the terrain passes. td_terrain_shade is the last step of a
// material's colour in either build: the terrain profile keeps the colour's alpha as the
// terrain passes blend it, the scene build returns the colour unchanged.
#ifndef TERRAIN_SHADE_GLSL
#define TERRAIN_SHADE_GLSL

#ifdef TD_PROFILE_TERRAIN
const bool TD_TERRAIN = true;
#else
const bool TD_TERRAIN = false;
#endif

vec4 td_terrain_shade(vec4 color)
{
    return TD_TERRAIN ? vec4(color.rgb, clamp(color.a, 0.0, 1.0)) : color;
}

#endif
