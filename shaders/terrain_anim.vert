// terrain_anim.vert: the retained terrain's vertex-animated faces, blended from the previous
// frame's corners and positions (the program is terrain_vert.glsl).
#version 450
#extension GL_GOOGLE_include_directive : require
#define TERRAIN_ANIM
#include "terrain_vert.glsl"
