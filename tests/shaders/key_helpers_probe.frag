// key_helpers_probe.frag: evaluates the shared key helpers for shader_pixel_test: column i
// runs case i of the block (helper code in b[i].w) and writes its result as a 24-bit integer.
#version 450
#extension GL_GOOGLE_include_directive : require
#include "tindrel_psx_common.glsl"

layout(std140, set = 3, binding = 0) uniform probe_cases {
    vec4 a[64];
    vec4 b[64];
};

layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 outColor;

const float NO_KEY = 16777215.0;

uint as_int(float v)
{
    return uint(clamp(round(v), 0.0, NO_KEY));
}

void main()
{
    int i = int(gl_FragCoord.x);
    vec4 A = a[i];
    vec4 B = b[i];
    int helper = int(B.w);
    int flags = int(B.y);
    uint r = 0u;
    if (helper == 0)
        r = as_int(td_key_from_stored(A.x));
    else if (helper == 1)
        r = as_int(td_key_bucket(A.x));
    else if (helper == 2)
        r = td_pkey_is(A.x) ? 1u : 0u;
    else if (helper == 3)
        r = as_int(td_pkey_slot(A.x));
    else if (helper == 4)
        r = as_int(td_akey_contest(A.x));
    else if (helper == 5)
        r = td_aura_loses(A.x, A.y) ? 1u : 0u;
    else if (helper == 6)
        r = td_key_loses(A.x, A.y, A.z, A.w, B.x, (flags & 1) != 0, (flags & 2) != 0,
                         (flags & 4) != 0) ? 1u : 0u;
    else if (helper == 7)
        r = td_rank_loses(A, B.xy, B.z) ? 1u : 0u;
    outColor = vec4(float(r & 255u), float((r >> 8) & 255u), float((r >> 16) & 255u), 255.0) /
               255.0;
}
