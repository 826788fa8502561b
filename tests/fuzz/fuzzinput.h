// The importers read the fuzz input in place, from memory: no temporary file
// stands between the bytes and the reader, so the address sanitizer sees
// every read of the input (the corpus runner hands each file over in an
// allocation of exactly its size).
#pragma once

#include "mesh/meshinput.h"

#include <cstdint>
#include <string>

// The input as a mesh named `name` (whose ending selects the importer).
inline MeshSource fuzzSource(const uint8_t* data, size_t size, const char* name)
{
    return MeshSource::memory(reinterpret_cast<const char*>(data), size, name);
}
