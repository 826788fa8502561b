// Camera attributes and camera maths against hand-computed values.
#include "core/tarnelcamera.h"
#include "dataset/cameraxml.h"

#include <QDomDocument>
#include <gtest/gtest.h>

namespace {

// Wraps the given attributes in a single TarnelCamera element, parses it and passes the root to
// readCamera, forwarding the optional rotation flag. If the attributes do not form well-formed
// XML, the EXPECT fails the current test, but readCamera still runs on whatever the document
// holds.
TarnelCamera cameraFrom(const QString& attributes, bool* rotationOk = nullptr)
{
    QDomDocument doc;
    EXPECT_TRUE(doc.setContent(QStringLiteral("<TarnelCamera %1/>").arg(attributes)));
    return readCamera(doc.documentElement(), rotationOk);
}

// Sixteen numbers laid out as the rows of a 4x4 identity matrix. Each attribute case appends it so
// that the rotation is always present and only the listed fields vary.
const QString identity = QStringLiteral("1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1");

// A valid camera with deliberately uneven numbers: a 100x50 viewport, 0.1x0.2 mm pixels, a
// principal point off-centre at (30, 20) and a 10 mm focal length. Mixing up left and right, or x
// and y, therefore changes the results. Viewpoint and rotation keep their construction values.
TarnelCamera simpleCamera()
{
    TarnelCamera c;
    c.FocalMm = 10;
    c.ViewportPx = {100, 50};
    c.PixelSizeMm = {0.1f, 0.2f};
    c.CenterPx = {30, 20};
    return c;
}

} // namespace

TEST(CameraRead, AttributesAsWritten)
{
    struct Case
    {
        const char* name;
        QString attributes;
        std::array<float, 3> viewpoint;
        std::array<int, 2> viewport;
        std::array<float, 2> center;
        std::array<float, 2> pixel;
        float focal;
        std::array<float, 4> k;
    };
    // Fields split on each single blank, so "1  2 3" gives 1, empty, 2, 3. Only the first three
    // are used and then negated, which gives (-1, 0, -2). "512.5" is not read as an integer and
    // becomes 0 while 384 is kept. "x", "nan", "inf", the decimal comma of "3,5" and the float
    // overflow of "1e400" all read as 0.
    const Case cases[] = {
        {"viewpoint is minus the translation, fourth value ignored",
         QStringLiteral("TranslationVector=\"1 2 3 1\" FocalMm=\"35\" ViewportPx=\"640 480\" "
                        "CenterPx=\"320 240\" PixelSizeMm=\"0.01 0.02\" LensDistortion=\"0.5 "
                        "-0.25\""),
         {-1, -2, -3},
         {640, 480},
         {320, 240},
         {0.01f, 0.02f},
         35,
         {0.5f, -0.25f, 0, 0}},
        {"fractional principal point is not an integer",
         QStringLiteral("CenterPx=\"512.5 384\""),
         {-0.f, -0.f, -0.f},
         {0, 0},
         {0, 384},
         {0, 0},
         0,
         {0, 0, 0, 0}},
        {"two blanks make an empty field",
         QStringLiteral("TranslationVector=\"1  2 3\" ViewportPx=\"640  480\""),
         {-1, 0, -2},
         {640, 0},
         {0, 0},
         {0, 0},
         0,
         {0, 0, 0, 0}},
        {"unreadable and non-finite numbers read as 0",
         QStringLiteral("TranslationVector=\"x nan inf\" FocalMm=\"3,5\" PixelSizeMm=\"1e400 "
                        "2\""),
         {0, 0, 0},
         {0, 0},
         {0, 0},
         {0, 2},
         0,
         {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TarnelCamera cam =
            cameraFrom(c.attributes + QStringLiteral(" RotationMatrix=\"") + identity + "\"");
        for (int i = 0; i < 3; ++i)
            EXPECT_FLOAT_EQ(c.viewpoint[i], cam.viewpoint[i]);
        EXPECT_EQ(c.viewport, cam.ViewportPx);
        EXPECT_EQ(c.center, cam.CenterPx);
        EXPECT_FLOAT_EQ(c.pixel[0], cam.PixelSizeMm[0]);
        EXPECT_FLOAT_EQ(c.pixel[1], cam.PixelSizeMm[1]);
        EXPECT_FLOAT_EQ(c.focal, cam.FocalMm);
        // Exact array equality is enough here, because 0.5 and -0.25 are exactly representable and
        // absent coefficients read as 0.
        EXPECT_EQ(c.k, cam.k);
    }
}

TEST(CameraRead, RotationNeedsSixteenNumbers)
{
    bool ok = false;
    // This matrix has a doubled blank and a seventeenth number. The checks at indices 4 and 10
    // hold only if the doubled blank adds no field and the trailing 99 is ignored, unlike the
    // translation fields above.
    TarnelCamera cam = cameraFrom(QStringLiteral("RotationMatrix=\"0 1 0 0  1 0 0 0 0 0 -1 0 0 0 "
                                                 "0 1 99\""),
                                  &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(1.f, cam.rotation[1]);
    EXPECT_EQ(1.f, cam.rotation[4]);
    EXPECT_EQ(-1.f, cam.rotation[10]);

    // Fifteen numbers clear the flag and leave the rotation at identity. A camera with no
    // RotationMatrix at all clears it too.
    cam = cameraFrom(QStringLiteral("RotationMatrix=\"0 1 0 0 1 0 0 0 0 0 -1 0 0 0 0\""), &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(vistrel::identityMatrix(), cam.rotation);
    cameraFrom(QString(), &ok);
    EXPECT_FALSE(ok);
}

TEST(CameraMath, ViewMatrixPutsTheWorldInFrontOfTheCamera)
{
    // With identity rotation, a viewpoint at z = 5 puts the world origin at eye z = -5, so the
    // camera looks down negative z.
    TarnelCamera c;
    c.viewpoint = {0, 0, 5};
    const float origin[4] = {0, 0, 0, 1};
    float out[4];
    vistrel::transformPoint(c.viewMatrix(), origin, out);
    EXPECT_FLOAT_EQ(0, out[0]);
    EXPECT_FLOAT_EQ(0, out[1]);
    EXPECT_FLOAT_EQ(-5, out[2]);
    EXPECT_FLOAT_EQ(1, out[3]);

    // A rotated camera: x axis of the camera along world y. The pose matrix
    // undoes the view matrix.
    c.rotation = {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    c.viewpoint = {1, 2, 3};
    const float p[4] = {4, 7, -1, 1};
    // The rotation rows as listed give (0*3 + 1*5 + 0, -1*3 + 0 + 0, -4) = (5, -3, -4). The pose
    // matrix then has to bring that back to p.
    vistrel::transformPoint(c.viewMatrix(), p, out);
    // rotation * (p - viewpoint) = rotation * (3, 5, -4)
    EXPECT_FLOAT_EQ(5, out[0]);
    EXPECT_FLOAT_EQ(-3, out[1]);
    EXPECT_FLOAT_EQ(-4, out[2]);
    float back[4];
    vistrel::transformPoint(c.poseMatrix(), out, back);
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(p[i], back[i], 1e-5);
}

TEST(CameraMath, FrustumBoundsFollowThePrincipalPoint)
{
    const TarnelCamera c = simpleCamera();
    // Near 2 and far 100 scale the sensor by 2/10. For example, left = -70 px * 0.1 mm * 0.2 =
    // -1.4, right = 0.6, bottom = -0.8 and top = 1.2.
    const auto f = c.frustum(2, 100);
    ASSERT_TRUE(f.has_value());
    // Left from the distance to the right edge, right from the distance to
    // the left edge.
    EXPECT_NEAR(-(100 - 30) * 0.1 * 2 / 10, f->left, 1e-6);
    EXPECT_NEAR(30 * 0.1 * 2 / 10, f->right, 1e-6);
    EXPECT_NEAR(-20 * 0.2 * 2 / 10, f->bottom, 1e-6);
    EXPECT_NEAR((50 - 20) * 0.2 * 2 / 10, f->top, 1e-6);
    EXPECT_EQ(2, f->nearPlane);
    EXPECT_EQ(100, f->farPlane);

    // With the principal point at the viewport centre (50, 25), the bounds must come out symmetric
    // about zero on both axes.
    TarnelCamera centred = c;
    centred.CenterPx = {50, 25};
    const auto s = centred.frustum(1, 10);
    ASSERT_TRUE(s.has_value());
    EXPECT_DOUBLE_EQ(-s->right, s->left);
    EXPECT_DOUBLE_EQ(-s->top, s->bottom);
}

TEST(CameraMath, InvalidCamerasHaveNoFrustum)
{
    struct Case
    {
        const char* name;
        // Each case is a captureless lambda, which converts to this plain function pointer. It
        // spoils one field of the valid simple camera.
        void (*spoil)(TarnelCamera&);
    };
    const Case cases[] = {
        {"construction values", [](TarnelCamera& c) { c = TarnelCamera(); }},
        {"zero focal length", [](TarnelCamera& c) { c.FocalMm = 0; }},
        {"negative focal length", [](TarnelCamera& c) { c.FocalMm = -1; }},
        {"zero width", [](TarnelCamera& c) { c.ViewportPx[0] = 0; }},
        {"zero height", [](TarnelCamera& c) { c.ViewportPx[1] = 0; }},
        {"zero pixel width", [](TarnelCamera& c) { c.PixelSizeMm[0] = 0; }},
        {"zero pixel height", [](TarnelCamera& c) { c.PixelSizeMm[1] = 0; }},
    };
    EXPECT_TRUE(simpleCamera().isValid());
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TarnelCamera c = simpleCamera();
        k.spoil(c);
        EXPECT_FALSE(c.isValid());
        // Invalidity must reach both derived results: each returns an empty optional rather than a
        // matrix built from a zero divisor.
        EXPECT_FALSE(c.frustum(1, 1000).has_value());
        EXPECT_FALSE(c.projectionTextureMatrix(1, 1000).has_value());
    }
}

TEST(CameraMath, ProjectionTextureMatrixMapsOntoThePhoto)
{
    TarnelCamera c = simpleCamera();
    c.viewpoint = {1, 2, 3};
    const auto m = c.projectionTextureMatrix(1, 1000);
    const auto f = c.frustum(1, 1000);
    ASSERT_TRUE(m && f);

    struct Case
    {
        const char* name;
        double x, y; // point on the near plane, eye coordinates
        double s, t; // expected texture coordinates
    };
    // The expected coordinates show that texture t grows downward: the top edge maps to t = 0 and
    // the bottom edge to t = 1, while left maps to s = 0.
    const Case cases[] = {
        {"top left corner", f->left, f->top, 0, 0},
        {"bottom right corner", f->right, f->bottom, 1, 1},
        {"bottom left corner", f->left, f->bottom, 0, 1},
        {"centre of the frustum", (f->left + f->right) / 2, (f->bottom + f->top) / 2, 0.5, 0.5},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The point at depth 7 along the same ray, in world coordinates
        // (identity rotation: eye = world - viewpoint).
        const double depth = 7;
        // The near plane lies at eye z = -1, so scaling the near-plane point by 7 stays on its ray
        // at eye z = -7. Adding the viewpoint (1, 2, 3) turns eye coordinates into world
        // coordinates.
        const float p[4] = {float(k.x * depth + 1), float(k.y * depth + 2), float(-depth + 3), 1};
        float out[4];
        vistrel::transformPoint(*m, p, out);
        ASSERT_GT(out[3], 0) << "in front of the camera";
        // The result is projective, so s and t are read only after dividing by w.
        EXPECT_NEAR(k.s, out[0] / out[3], 1e-5);
        EXPECT_NEAR(k.t, out[1] / out[3], 1e-5);
    }

    // A point behind the camera has a negative w: a projector must not use
    // it.
    const float behind[4] = {1, 2, 10, 1};
    // (1, 2, 10) lies 7 units along +z from the viewpoint, which is behind a camera that looks
    // down -z.
    float out[4];
    vistrel::transformPoint(*m, behind, out);
    EXPECT_LT(out[3], 0);
}
