// JPEG decoding through libjpeg(-turbo) directly: at 1/1, 1/2, 1/4 or 1/8 of
// the size with the decoder's DCT scaling (a fraction of the work, not a
// decode and a resize), straight into 32-bit pixels laid out as
// QImage::Format_RGB32. Safe for untrusted bytes: a broken or truncated file
// gives a null image, never a read past the buffer or an exit.
#pragma once

#include <QImage>

#include <cstddef>
#include <functional>

// Whether bytes start like a JPEG file (SOI marker then another marker).
bool looksLikeJpeg(const unsigned char* bytes, std::size_t size);

// Decodes bytes at 1/denominator of the size, each side rounded up, where
// denominator = denominatorFor(width, height) of the file (1, 2, 4 or 8;
// other values count as 1). A null image when the bytes are not a JPEG
// libjpeg reads, on any decoding error, or for CMYK/YCCK files (which it
// cannot turn into RGB: the caller decodes those otherwise). Any thread.
QImage decodeJpeg(const unsigned char* bytes, std::size_t size,
                  const std::function<int(int, int)>& denominatorFor);
