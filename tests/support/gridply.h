// Writes a large binary PLY in a test's temporary folder: a flat grid of
// n x n cells, two triangles each, for tests that need a model that takes a
// while to load (n = 1582 gives 5 005 448 triangles, about 95 MB).
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstdint>
#include <cstring>
#include <vector>

// Returns false when the file cannot be written whole. The grid spans
// [origin x, origin x + size x] by [origin y, origin y + size y] at height
// origin z; the default is the unit square at z = 0.
inline bool writeGridPly(const QString& path, int n, const float origin[3] = nullptr,
                         const float size[2] = nullptr)
{
    const float zero[3] = {0, 0, 0}, unit[2] = {1, 1};
    const float* o = origin ? origin : zero;
    const float* s = size ? size : unit;
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const int side = n + 1;
    const QByteArray header =
        "ply\nformat binary_little_endian 1.0\nelement vertex " + QByteArray::number(side * side) +
        "\nproperty float x\nproperty float y\nproperty float z\n"
        "element face " +
        QByteArray::number(2 * n * n) + "\nproperty list uchar int vertex_indices\nend_header\n";
    if (f.write(header) != header.size())
        return false;
    std::vector<char> block;
    const auto flush = [&] {
        const bool ok = f.write(block.data(), qint64(block.size())) == qint64(block.size());
        block.clear();
        return ok;
    };
    const auto put = [&](const void* p, size_t bytes) {
        const char* c = static_cast<const char*>(p);
        block.insert(block.end(), c, c + bytes);
    };
    for (int j = 0; j < side; ++j) {
        for (int i = 0; i < side; ++i) {
            const float v[3] = {o[0] + s[0] * float(i) / float(n),
                                o[1] + s[1] * float(j) / float(n), o[2]};
            put(v, sizeof v);
        }
        if (!flush())
            return false;
    }
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            const int32_t a = j * side + i, b = a + 1, c = a + side, d = c + 1;
            const uint8_t three = 3;
            const int32_t t1[3] = {a, b, d}, t2[3] = {a, d, c};
            put(&three, 1);
            put(t1, sizeof t1);
            put(&three, 1);
            put(t2, sizeof t2);
        }
        if (!flush())
            return false;
    }
    return f.flush();
}
