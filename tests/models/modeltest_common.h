// Meshes and a drawing fixture shared by the polygon model tests.
#pragma once

#include <GL/glew.h>

#include "glsupport.h"
#include "models/polymodel3d.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>

namespace modeltest {

inline CVertex vertex(float x, float y, float z, std::array<uint8_t, 4> c = {255, 255, 255, 255})
{
    CVertex v;
    v.p = {x, y, z};
    v.c = c;
    return v;
}

inline CFace face(int a, int b, int c)
{
    CFace f;
    f.v = {a, b, c};
    return f;
}

// A wavy height field of k x k cells facing +z, two triangles per cell,
// shared corners with random colours; no face normals (as importers leave
// them). Spans [-1, 1] in x and y.
inline CMesh wavyGrid(int k, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    CMesh m;
    for (int j = 0; j <= k; ++j) {
        for (int i = 0; i <= k; ++i) {
            const float x = -1 + 2.0f * i / k, y = -1 + 2.0f * j / k;
            m.vert.push_back(
                vertex(x, y, 0.3f * std::sin(3 * x) * std::cos(2 * y),
                       {uint8_t(byte(rng)), uint8_t(byte(rng)), uint8_t(byte(rng)), 255}));
        }
    }
    for (int j = 0; j < k; ++j) {
        for (int i = 0; i < k; ++i) {
            const int a = j * (k + 1) + i, b = a + 1, c = a + k + 1, d = c + 1;
            m.face.push_back(face(a, b, d));
            m.face.push_back(face(a, d, c));
        }
    }
    m.updateCounts();
    return m;
}

// n random points in [-1, 1]^3 with random colours and unit normals.
inline CMesh cloud(int n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> coord(-1, 1);
    std::uniform_int_distribution<int> byte(0, 255);
    CMesh m;
    for (int i = 0; i < n; ++i) {
        CVertex v = vertex(coord(rng), coord(rng), coord(rng),
                           {uint8_t(byte(rng)), uint8_t(byte(rng)), uint8_t(byte(rng)), 255});
        const float nx = coord(rng), ny = coord(rng), nz = 1.0f;
        const float len = std::sqrt(nx * nx + ny * ny + nz * nz);
        v.n = {nx / len, ny / len, nz / len};
        m.vert.push_back(v);
    }
    m.updateCounts();
    return m;
}

// A 128 x 128 render target with a perspective camera at the origin looking
// down -z, the model translated to z = -4; black background.
class DrawingTest : public ::testing::Test
{
protected:
    static constexpr int kSize = 128;

    void SetUp() override
    {
        _target = std::make_unique<glsupport::RenderTarget>(kSize, kSize);
        ASSERT_TRUE(_target->complete());
        setUpView();
        ASSERT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    }
    // The camera and clear state, in the current context.
    void setUpView()
    {
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        glFrustum(-0.5, 0.5, -0.5, 0.5, 1, 20);
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        glTranslatef(0, 0, -4);
        glEnable(GL_DEPTH_TEST);
        glClearColor(0, 0, 0, 1);
        clear();
    }
    void TearDown() override
    {
        glUseProgram(0);
        glDisable(GL_DEPTH_TEST);
        glDisable(GL_LIGHTING);
        glDisable(GL_LIGHT0);
        glDisable(GL_COLOR_MATERIAL);
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        _target.reset();
        PolyModel3D::setMaxVerticesPerBuffer(size_t(1) << 22);
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    }
    void clear() { glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT); }
    QImage picture() { return _target->read(); }

    // Fixed-function lighting: one white light shining along the view axis,
    // colours as material.
    void fixedLighting()
    {
        glPushMatrix();
        glLoadIdentity();
        const GLfloat dir[4] = {0, 0, 1, 0};
        glLightfv(GL_LIGHT0, GL_POSITION, dir);
        glPopMatrix();
        glEnable(GL_LIGHTING);
        glEnable(GL_LIGHT0);
        glEnable(GL_COLOR_MATERIAL);
    }

    std::unique_ptr<glsupport::RenderTarget> _target;
};

} // namespace modeltest
