// terrain.vert: the retained terrain's static faces (the program is terrain_vert.glsl).
#version 450
#extension GL_GOOGLE_include_directive : require
#include "terrain_vert.glsl"
