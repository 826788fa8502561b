// Fuzz target for the Bundler reader: the input up to the first zero byte is
// the image list, the rest the bundle file (no zero byte: a fixed list of
// three images and the whole input as the bundle file).
#include "sfm/bundlerreader.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* bytes = reinterpret_cast<const char*>(data);
    const void* zero = std::memchr(bytes, 0, size);
    QByteArray list("a.jpg\nb.jpg 0 500\nc/d.jpg\n");
    QByteArray out(bytes, qsizetype(size));
    if (zero) {
        const size_t n = size_t(static_cast<const char*>(zero) - bytes);
        list = QByteArray(bytes, qsizetype(n));
        out = QByteArray(bytes + n + 1, qsizetype(size - n - 1));
    }
    vistrel::sfm::Reconstruction r;
    QString error;
    const bool ok = vistrel::sfm::readBundler(out, QStringLiteral("b.out"), list,
                                              QStringLiteral("list.txt"), &r, &error);
    if (!ok && error.isEmpty())
        std::abort();
    if (ok) {
        if (r.images.empty() || !r.centredObservations)
            std::abort();
        for (int i = 0; i < int(r.images.size()); ++i) {
            const vistrel::sfm::Image& im = r.images[size_t(i)];
            if (im.lens < 0 || size_t(im.lens) >= r.lenses.size() ||
                !vistrel::sfm::isSafeImageName(im.name))
                std::abort();
            for (const vistrel::sfm::Observation& o : im.observations)
                if (o.point < 0 || size_t(o.point) >= r.points.size())
                    std::abort();
            r.setImageSize(i, 64, 48);
        }
    }
    return 0;
}
