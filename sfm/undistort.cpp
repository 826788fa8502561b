// Photo undistortion by inverse mapping.
#include "undistort.h"

#include <algorithm>
#include <cmath>

namespace vistrel::sfm {

QImage undistortImage(const QImage& src, const Lens& lens, double cx, double cy)
{
    if (src.isNull() || src.width() != lens.width || src.height() != lens.height)
        return QImage();
    const QImage in = src.convertToFormat(QImage::Format_ARGB32);
    QImage out(in.size(), QImage::Format_ARGB32);
    const int w = in.width(), h = in.height();
    for (int j = 0; j < h; ++j) {
        QRgb* row = reinterpret_cast<QRgb*>(out.scanLine(j));
        for (int i = 0; i < w; ++i) {
            // Pixel centres sit at half-integer coordinates.
            const double nx = (i + 0.5 - cx) / lens.fx, ny = (j + 0.5 - cy) / lens.fy;
            double dx = 0, dy = 0;
            // Opaque black unless a source sample is found below; the pixel keeps it when distort
            // fails or the sample falls outside src.
            row[i] = qRgba(0, 0, 0, 255);
            if (!lens.distort(nx, ny, &dx, &dy))
                continue;
            // Back to src pixel coordinates with the lens's own principal point; the -0.5 turns
            // pixel-centre positions into sample indices, e.g. a point at centre 10.5 gives u =
            // 10.
            const double u = dx * lens.fx + lens.cx - 0.5, v = dy * lens.fy + lens.cy - 0.5;
            // u in (-1, w) keeps at least one of the four neighbours inside src; the negated form
            // also turns away NaN.
            if (!(u > -1 && v > -1 && u < w && v < h))
                continue;
            const int x0 = int(std::floor(u)), y0 = int(std::floor(v));
            const double fu = u - x0, fv = v - y0;
            double acc[4] = {0, 0, 0, 0};
            // k's low bit picks the right neighbour and its high bit the lower one. Clamping
            // repeats edge pixels for taps past the border. The weights sum to 1: fu = 0.25 and fv
            // = 0.5 give 0.375, 0.125, 0.375 and 0.125.
            for (int k = 0; k < 4; ++k) {
                const int x = std::clamp(x0 + (k & 1), 0, w - 1);
                const int y = std::clamp(y0 + (k >> 1), 0, h - 1);
                const double wt = ((k & 1) ? fu : 1 - fu) * ((k >> 1) ? fv : 1 - fv);
                const QRgb p = reinterpret_cast<const QRgb*>(in.constScanLine(y))[x];
                acc[0] += wt * qRed(p);
                acc[1] += wt * qGreen(p);
                acc[2] += wt * qBlue(p);
                acc[3] += wt * qAlpha(p);
            }
            // Adding 0.5 before truncating rounds to the nearest value; the sums stay within
            // 0..255 because the weights sum to 1.
            row[i] =
                qRgba(int(acc[0] + 0.5), int(acc[1] + 0.5), int(acc[2] + 0.5), int(acc[3] + 0.5));
        }
    }
    return out;
}

} // namespace vistrel::sfm
