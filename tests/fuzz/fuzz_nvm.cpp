// Fuzz target for the NVM v3 reader: any bytes give an error or a
// consistent reconstruction.
#include "sfm/nvmreader.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    vistrel::sfm::Reconstruction r;
    QString error;
    const bool ok = vistrel::sfm::readNvm(bytes, QStringLiteral("m.nvm"), &r, &error);
    if (!ok && error.isEmpty())
        std::abort();
    if (ok) {
        for (int i = 0; i < int(r.images.size()); ++i) {
            const vistrel::sfm::Image& im = r.images[size_t(i)];
            if (im.lens < 0 || size_t(im.lens) >= r.lenses.size() ||
                !vistrel::sfm::isSafeImageName(im.name))
                std::abort();
            for (const vistrel::sfm::Observation& o : im.observations)
                if (o.point < 0 || size_t(o.point) >= r.points.size())
                    std::abort();
            r.setImageSize(i, 64, 48);
            // The lens's inverse must hold up wherever the photo is.
            const vistrel::sfm::Lens& l = r.lenses[size_t(im.lens)];
            double x = 0, y = 0;
            l.distort(0.5, -0.4, &x, &y);
        }
    }
    return 0;
}
