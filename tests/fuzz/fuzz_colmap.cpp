// Fuzz target for the COLMAP model readers. The first byte picks the form
// (bit 0: binary) and the file the rest of the input stands for (cameras,
// images or points); the other two files are small valid ones, so that the
// later stages and the linking of ids are reached too.
#include "sfm/colmapreader.h"

#include <cstdlib>

namespace {

const char* const textFiles[3] = {"1 SIMPLE_RADIAL 640 480 500 320 240 0.01\n2 OPENCV 64 48 50 "
                                  "51 32 24 0.1 0.01 0.001 0.002\n",
                                  "1 1 0 0 0 0 0 0 1 a.jpg\n100 200 7 300 400 -1\n2 0.7 0.7 0 0 1 "
                                  "2 3 2 b/c.jpg\n10 20 7\n",
                                  "7 1 2 3 10 20 30 0.5 1 0 2 0\n"};

// The binary forms of the same three files.
QByteArray binaryFile(int which)
{
    QByteArray b;
    auto put = [&](const auto& v) { b.append(reinterpret_cast<const char*>(&v), sizeof v); };
    if (which == 0) {
        put(uint64_t(1));
        put(uint32_t(1));
        put(int32_t(2));
        put(uint64_t(640));
        put(uint64_t(480));
        for (double v : {500.0, 320.0, 240.0, 0.01})
            put(v);
    } else if (which == 1) {
        put(uint64_t(1));
        put(uint32_t(1));
        for (double v : {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0})
            put(v);
        put(uint32_t(1));
        b.append("a.jpg", 6);
        put(uint64_t(1));
        put(100.0);
        put(200.0);
        put(int64_t(7));
    } else {
        put(uint64_t(1));
        put(uint64_t(7));
        for (double v : {1.0, 2.0, 3.0})
            put(v);
        b.append("\x0a\x14\x1e", 3);
        put(0.5);
        put(uint64_t(1));
        put(uint32_t(1));
        put(uint32_t(0));
    }
    return b;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const bool binary = data[0] & 1;
    const int which = (data[0] >> 1) % 3;
    const QByteArray input(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    QByteArray files[3];
    for (int i = 0; i < 3; ++i)
        files[i] = i == which ? input : binary ? binaryFile(i) : QByteArray(textFiles[i]);

    vistrel::sfm::ColmapReader r;
    const bool ok = r.readCameras(files[0], binary, QStringLiteral("cameras")) &&
                    r.readImages(files[1], binary, QStringLiteral("images")) &&
                    r.readPoints(files[2], binary, QStringLiteral("points3D")) && r.finish();
    // A failure always says why; a success is internally consistent.
    if (!ok && r.error().isEmpty())
        std::abort();
    if (ok) {
        const vistrel::sfm::Reconstruction& m = r.result();
        for (const vistrel::sfm::Image& im : m.images) {
            if (im.lens < 0 || size_t(im.lens) >= m.lenses.size() ||
                !vistrel::sfm::isSafeImageName(im.name))
                std::abort();
            for (const vistrel::sfm::Observation& o : im.observations)
                if (o.point < 0 || size_t(o.point) >= m.points.size())
                    std::abort();
        }
        for (const vistrel::sfm::Lens& l : m.lenses)
            if (!(l.fx > 0) || !(l.fy > 0) || l.width <= 0 || l.height <= 0)
                std::abort();
    }
    return 0;
}
