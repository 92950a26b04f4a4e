// psx_key_contest.glsl: the key contest of the scene draw for a material: whether the fragment
// loses against the keys the key passes left (then the stock program discards it; a material
// should too). Include after tindrel_psx_material.glsl. Bound: the key targets 1, 2 and 3 as
// sampled depth at sets 2, 4 and 5, target 4's colour (the object rank image) at set 6.
#ifndef PSX_KEY_CONTEST_GLSL
#define PSX_KEY_CONTEST_GLSL
#include "tindrel_psx_material.glsl"

layout(set = 2, binding = 0) uniform sampler2D td_key_terrain;
layout(set = 4, binding = 0) uniform sampler2D td_key_object;
layout(set = 5, binding = 0) uniform sampler2D td_key_actor;
layout(set = 6, binding = 0) uniform sampler2D td_key_rank;

#ifndef TD_MATERIAL_VERTEX
// 1 when the fragment loses the contest (discard it).
bool td_material_key_loses()
{
    return td_key_test_loses(td_key_actor, td_key_terrain, td_key_object, td_key_rank, gl_FragCoord, vKoff,
                             vRank, false, true, false);
}
#endif

#endif
