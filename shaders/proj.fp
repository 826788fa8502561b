// Projection program, fragment stage: the incoming colour, lit by a light
// that follows the viewer when lightingEnabled is non-zero, with the active
// photo blended over it by texAlpha where the fragment projects inside the
// photo and lies in front of the photo's camera.
#version 120

uniform sampler2D color_tex;
uniform float texAlpha;
uniform int lightingEnabled;
// Set to 1.0 while the background plane is drawn. The plane is a surface
// like any other here (same projection, unlit), so it changes nothing.
uniform float scale;

varying vec3 photoCoord;
varying vec3 eyeNormal;

// Light that reaches a surface facing away from the light.
const float ambient = 0.25;

void main()
{
    vec4 color = gl_Color;
    if (lightingEnabled != 0) {
        float len = length(eyeNormal);
        // A vertex without a normal (a point cloud from a file without
        // normals) has nothing to shade by: it keeps its colour.
        if (len > 0.0) {
            // Directional light along the view axis, so flat faces stay flat;
            // both sides lit, as meshes with mixed winding are common.
            float diffuse = abs(eyeNormal.z) / len;
            color.rgb *= ambient + (1.0 - ambient) * diffuse;
        }
    }

    // Sampled outside any branch so that mipmap selection has derivatives.
    vec4 texel = texture2DProj(color_tex, photoCoord);
    // q <= 0 is at or behind the photo's camera, where the division would
    // mirror the photo onto geometry it never saw.
    float weight = 0.0;
    if (photoCoord.z > 0.0) {
        vec2 uv = photoCoord.xy / photoCoord.z;
        if (all(greaterThanEqual(uv, vec2(0.0))) && all(lessThanEqual(uv, vec2(1.0))))
            weight = clamp(texAlpha, 0.0, 1.0);
    }
    // Selected rather than mixed with weight 0: behind the camera the texel
    // may come from a non-finite coordinate.
    vec3 rgb = weight > 0.0 ? mix(color.rgb, texel.rgb, weight) : color.rgb;
    gl_FragColor = vec4(rgb, color.a);
}
