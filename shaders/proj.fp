// Projection program, fragment stage: the incoming colour, lit by a light
// that follows the viewer when lightingEnabled is non-zero, with the active
// photo blended over it by texAlpha where the fragment projects inside the
// photo and lies in front of the photo's camera. With occlusion non-zero the
// photo also stays off fragments its camera could not see: those hidden
// behind nearer surfaces in the depth map of the model seen from that camera.
#version 120

uniform sampler2D color_tex;
uniform float texAlpha;
uniform int lightingEnabled;
// Set to 1.0 while the background plane is drawn. The plane is a surface
// like any other here (same projection, unlit), so it changes nothing.
uniform float scale;

// The model's depth seen from the photo's camera (a depth texture compared
// by the sampler, filtered over its 2 x 2 nearest texels: window depth of a
// frustum from occlusionNear to occlusionFar, rows bottom-up), and the size
// of one of its texels in texture coordinates.
uniform sampler2DShadow shadow_tex;
uniform int occlusion;
uniform float occlusionNear;
uniform float occlusionFar;
uniform vec2 occlusionTexel;

varying vec3 photoCoord;
varying vec3 eyeNormal;
varying vec3 eyePosition;
varying vec2 modelCoord;

// A textured model's faces: their colour is modulated by the model's texture
// (the model sets both while it draws them).
uniform int modelTextured;
uniform sampler2D modelTexture;

// Light that reaches a surface facing away from the light.
const float ambient = 0.25;

// Share of the fragment's neighbourhood, in [0, 1], that the photo's camera
// saw: the map's four texels around uv compared (and mixed by the sampler's
// filter, so the edge of a shadow is not jagged) against the fragment's
// depth less a margin. slope is the fragment's depth per unit of uv.
float photoVisibility(vec2 uv, float depth, vec2 slope)
{
    // The map holds the depth at texel centres, up to a texel of slope away
    // from the fragment (the depth pass's polygon offset covers about one
    // more). Surfaces the camera saw edge-on give huge slopes and held no
    // photo pixels anyway; a bounded margin keeps them hidden behind the
    // surface in front of them.
    float margin = depth * 0.002 + min(dot(abs(slope), occlusionTexel), depth * 0.01);
    float d = max(depth - margin, 1e-30);
    float n = occlusionNear, f = occlusionFar;
    // To window depth; beyond the far plane only an empty texel (1.0)
    // passes, so the background shows the photo where no model hides it.
    float w = 0.5 + 0.5 * ((f + n) - 2.0 * f * n / d) / (f - n);
    return shadow2D(shadow_tex, vec3(uv, clamp(w, 0.0, 0.9999999))).r;
}

void main()
{
    vec4 color = gl_Color;
    if (modelTextured != 0)
        color *= texture2D(modelTexture, modelCoord);
    // The plane of the face being drawn (taken outside any branch): triangles
    // whose vertices carry no normal are lit by it, which is their face
    // normal up to the sign. Over a point it is zero.
    vec3 plane = cross(dFdx(eyePosition), dFdy(eyePosition));
    if (lightingEnabled != 0) {
        vec3 normal = dot(eyeNormal, eyeNormal) > 0.0 ? eyeNormal : plane;
        float len = length(normal);
        // A point without a normal (a point cloud from a file without
        // normals) has nothing to shade by: it keeps its colour.
        if (len > 0.0) {
            // Directional light along the view axis, so flat faces stay flat;
            // both sides lit, as meshes with mixed winding are common.
            float diffuse = abs(normal.z) / len;
            color.rgb *= ambient + (1.0 - ambient) * diffuse;
        }
    }

    // Sampled outside any branch so that mipmap selection has derivatives.
    vec4 texel = texture2DProj(color_tex, photoCoord);
    // The photo's t runs top-down, the map's rows bottom-up; q is the
    // distance from the photo's camera along its axis.
    float q = max(photoCoord.z, 1e-30);
    vec2 mapUv = vec2(photoCoord.x / q, 1.0 - photoCoord.y / q);
    // The fragment's depth as a function of the map's coordinates, from the
    // screen-space derivatives of both (taken outside any branch).
    vec2 ux = dFdx(mapUv), uy = dFdy(mapUv);
    float dx = dFdx(photoCoord.z), dy = dFdy(photoCoord.z);
    float det = ux.x * uy.y - ux.y * uy.x;
    vec2 slope = abs(det) > 1e-20 ? vec2(uy.y * dx - ux.y * dy, ux.x * dy - uy.x * dx) / det
                                  : vec2(0.0);
    // q <= 0 is at or behind the photo's camera, where the division would
    // mirror the photo onto geometry it never saw.
    float weight = 0.0;
    if (photoCoord.z > 0.0) {
        vec2 uv = photoCoord.xy / photoCoord.z;
        if (all(greaterThanEqual(uv, vec2(0.0))) && all(lessThanEqual(uv, vec2(1.0))))
            weight = clamp(texAlpha, 0.0, 1.0);
    }
    // Only fragments that would show the photo ask the map.
    if (weight > 0.0 && occlusion != 0)
        weight *= photoVisibility(mapUv, photoCoord.z, slope);
    // Selected rather than mixed with weight 0: behind the camera the texel
    // may come from a non-finite coordinate.
    vec3 rgb = weight > 0.0 ? mix(color.rgb, texel.rgb, weight) : color.rgb;
    gl_FragColor = vec4(rgb, color.a);
}
