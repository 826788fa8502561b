// JPEG decoding with libjpeg's DCT scaling, errors turned into returns.
#include "jpegdecode.h"

#include <csetjmp>
#include <cstdio> // jpeglib.h needs FILE

#include <jpeglib.h>

namespace {

struct ErrorJump
{
    jpeg_error_mgr manager; // first: libjpeg hands back a pointer to it
    std::jmp_buf jump;
};

[[noreturn]] void jumpOut(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<ErrorJump*>(info->err)->jump, 1);
}

void quiet(j_common_ptr) {}

// A decompressor whose errors come back as false from guarded(). The work
// handed to guarded() holds no object with a destructor: a longjmp out of it
// would skip that.
struct Decompressor
{
    Decompressor()
    {
        info.err = jpeg_std_error(&error.manager);
        error.manager.error_exit = jumpOut;
        error.manager.output_message = quiet;
        jpeg_create_decompress(&info);
    }
    ~Decompressor() { jpeg_destroy_decompress(&info); }
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;

    template <class Work> bool guarded(Work&& work)
    {
        if (setjmp(error.jump))
            return false;
        work();
        return true;
    }

    jpeg_decompress_struct info{};
    ErrorJump error{};
};

} // namespace

bool looksLikeJpeg(const unsigned char* bytes, std::size_t size)
{
    return size >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

QImage decodeJpeg(const unsigned char* bytes, std::size_t size,
                  const std::function<int(int, int)>& denominatorFor)
{
    if (!looksLikeJpeg(bytes, size) || size > std::size_t(~0UL))
        return QImage();
    Decompressor d;
    jpeg_decompress_struct& info = d.info;
    bool headerRead = false;
    if (!d.guarded([&] {
            jpeg_mem_src(&info, bytes, static_cast<unsigned long>(size));
            jpeg_read_header(&info, TRUE);
            headerRead = true;
        }) ||
        !headerRead)
        return QImage();
    if (info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK ||
        info.image_width == 0 || info.image_height == 0 || info.image_width > 65535 ||
        info.image_height > 65535)
        return QImage();
    int denominator = denominatorFor(int(info.image_width), int(info.image_height));
    if (denominator != 2 && denominator != 4 && denominator != 8)
        denominator = 1;
    const bool headerOk = d.guarded([&] {
        info.scale_num = 1;
        info.scale_denom = unsigned(denominator);
        if (denominator > 1) {
            // A scaled picture is a thumbnail: the quicker integer IDCT and
            // plain chroma upsampling cost nothing visible at that size.
            info.dct_method = JDCT_IFAST;
            info.do_fancy_upsampling = FALSE;
            info.do_block_smoothing = FALSE;
        }
        // Opaque 0xFF in the fourth byte, B G R A in memory: RGB32 on a
        // little-endian machine, A R G B on a big-endian one.
        info.out_color_space =
            QSysInfo::ByteOrder == QSysInfo::LittleEndian ? JCS_EXT_BGRA : JCS_EXT_ARGB;
        jpeg_calc_output_dimensions(&info);
    });
    if (!headerOk || info.output_width == 0 || info.output_height == 0)
        return QImage();
    QImage image(int(info.output_width), int(info.output_height), QImage::Format_RGB32);
    if (image.isNull())
        return QImage();
    uchar* const pixels = image.bits();
    const qsizetype stride = image.bytesPerLine();
    const bool ok = d.guarded([&] {
        jpeg_start_decompress(&info);
        while (info.output_scanline < info.output_height) {
            JSAMPROW row = pixels + stride * qsizetype(info.output_scanline);
            jpeg_read_scanlines(&info, &row, 1);
        }
        jpeg_finish_decompress(&info);
    });
    return ok ? image : QImage();
}
