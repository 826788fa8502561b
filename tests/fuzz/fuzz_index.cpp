// Fuzz target: any bytes as a dataset index (or Plenar project), through the
// reader the viewer uses.
#include "dataset/vistrelindexread.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 20)
        return 0;
    // The reader owns a new[] buffer of exactly the input's size.
    char* copy = new char[size > 0 ? size : 1];
    if (size > 0)
        std::memcpy(copy, data, size);
    VistrelIndexRead reader;
    int errors = 0;
    QObject::connect(&reader, &VistrelIndexRead::error, [&errors] { ++errors; });
    const bool ok = reader.parse(copy, int(size), QStringLiteral("/data/set"));
    // A failed read always says why.
    if (!ok && errors == 0)
        std::abort();
    // Every image of a read index resolves to a shot element.
    if (ok)
        for (int i = 0; i < reader.collectionCount(); ++i) {
            const IndexCollection& c = reader.collection(i);
            for (int k = 0; k < c.imageCount(); ++k)
                if (c.colormap(k).isNull() || !(c.depth(k) == c.depth(k)))
                    std::abort();
        }
    return 0;
}
