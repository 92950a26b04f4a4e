// occl_downsample.frag: one occlusion-grid cell: the farthest opaque depth over its rectangle
// of the prepass, as a 24-bit number in RGB.
#version 450

layout(location = 0) in vec2 vUV;
layout(location = 1) in vec4 vColor;

layout(set = 0, binding = 0) uniform sampler2D uDepth;

layout(push_constant) uniform PC {
    int gw;   // grid size in cells
    int gh;
    int pvw;  // prepass size in texels
    int pvh;
};

layout(location = 0) out vec4 outColor;

void main()
{
    ivec2 cell = ivec2(gl_FragCoord.xy);
    int x0 = cell.x * pvw / gw, x1 = (cell.x + 1) * pvw / gw;
    int y0 = cell.y * pvh / gh, y1 = (cell.y + 1) * pvh / gh;
    float m = 0.0;
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++)
            m = max(m, texelFetch(uDepth, ivec2(x, y), 0).r);
    // In floats 16777215 + 0.5 rounds up to 2^24: held to 24 bits, a cell at depth 1 stays the
    // farthest instead of wrapping to 0.
    uint q = min(uint(clamp(m, 0.0, 1.0) * 16777215.0 + 0.5), 16777215u);
    outColor = vec4((q >> 16) & 255u, (q >> 8) & 255u, q & 255u, 255u) / 255.0;
}
