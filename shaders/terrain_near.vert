// terrain_near.vert: the retained terrain's near-plane sectors, each triangle clipped at the
// near plane (the program is terrain_vert.glsl).
#version 450
#extension GL_GOOGLE_include_directive : require
#define TERRAIN_NEAR
#include "terrain_vert.glsl"
