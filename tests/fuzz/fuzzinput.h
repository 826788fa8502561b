// The importers read files by name, so fuzz inputs are written to a private
// temporary file with the ending that selects the importer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

// Writes data to $TMPDIR/vistrel-fuzz-<pid><ending> (one file per process,
// rewritten each call) and returns its path; empty on failure.
inline std::string writeFuzzInput(const uint8_t* data, size_t size, const char* ending)
{
    const char* tmp = std::getenv("TMPDIR");
    const std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/vistrel-fuzz-" +
                             std::to_string(getpid()) + ending;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return std::string();
    const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok ? path : std::string();
}
