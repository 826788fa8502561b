// Attribute signatures of a vtn file and the sizes they give to a raw patch:
// shared by the index reader, the patch decoder and the writer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vor {

// One attribute descriptor as stored in the file: a type code that only fixes
// the size of a component, and a component count. Type code 0 = absent.
struct AttributeDesc
{
    uint8_t type = 0;
    uint8_t count = 0;
};

// Bytes per component for type codes 0..8; 0 for unknown codes, so an
// unknown type takes no space instead of indexing past the table.
inline uint32_t attributeTypeSize(uint8_t type)
{
    static const uint8_t sizes[9] = {0, 1, 1, 2, 2, 4, 4, 4, 8};
    return type < 9 ? sizes[type] : 0;
}

// Eight descriptors (16 bytes in the file). Vertex signature: 0 position
// (3 x float, must be present), 1 normal (3 x int16), 2 colour (4 x uint8),
// 3..7 other data. Face signature: 0 triangle (3 x uint16), 1..7 other data.
struct Signature
{
    AttributeDesc attributes[8];

    // Element size of attribute i (0 when absent); at most 8 x 255 bytes.
    uint32_t elementSize(int i) const
    {
        return attributeTypeSize(attributes[i].type) * attributes[i].count;
    }
    bool has(int i) const { return elementSize(i) > 0; }
    // Sum of the eight element sizes: at most 8 x 8 x 255 = 16,320 bytes.
    uint32_t size() const
    {
        uint32_t s = 0;
        for (int i = 0; i < 8; ++i)
            s += elementSize(i);
        return s;
    }
};

// Bytes a patch of nvert vertices and nface faces occupies in the raw layout:
// 4 + nvert x vertex size + nface x face size. Never overflows: with 16-bit
// counts the result stays below 2^31.
inline uint32_t rawPatchSize(const Signature& vertexSignature, const Signature& faceSignature,
                             uint16_t nvert, uint16_t nface)
{
    return 4u + uint32_t(nvert) * vertexSignature.size() + uint32_t(nface) * faceSignature.size();
}

} // namespace vor
