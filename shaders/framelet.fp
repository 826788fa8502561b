// Shot-frame program, fragment stage. Red, green and blue pass unchanged: the
// pick pass encodes frame ids in them. Alpha fades frames that face away from
// the viewer, and the highlighted frame is opaque.
#version 120

uniform vec3 viewDir;  // viewer's backward direction, unit length
uniform vec3 shotDir;  // drawn shot's backward direction, unit length
uniform int highlighted;
// Non-zero when many frames are drawn in one call: each takes its direction
// from its vertices instead of shotDir.
uniform int batched;

varying vec3 frameDir;

void main()
{
    vec3 dir = batched != 0 ? normalize(frameDir) : shotDir;
    float facing = clamp(dot(viewDir, dir), 0.0, 1.0);
    float alpha = highlighted != 0 ? 1.0 : mix(0.35, 0.9, facing);
    gl_FragColor = vec4(gl_Color.rgb, gl_Color.a * alpha);
}
