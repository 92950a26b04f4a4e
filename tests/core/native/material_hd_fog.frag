// material_hd_fog.frag: a mod material of the texture-selection tests, built against the SDK's
// material include: the centre of the HD image at set 1 under the sub-run's fog fit and grade.
#version 450
#extension GL_GOOGLE_include_directive : require
#include "tindrel_psx_material.glsl"

layout(location = 0) out vec4 outColor;

void main()
{
    outColor = vec4(td_hd_fog(texture(td_image, vec2(0.5)).rgb), 1.0);
}
