#include "raw_array_reader.h"

#include <cstdio>

namespace quillow {

int import_float_data(const char* path, void* dest, int count)
{
    // Shown as an int: a size of 2^31 bytes or more wraps around as count * 4
    // does in 32 bits, without the undefined signed overflow.
    const int bytes = static_cast<int>(static_cast<unsigned int>(count) * 4u);
    std::printf("Reading data from file %s (size: %d bytes)...\n", path, bytes);
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        std::printf("Error: Could not open file: %s\n.", path);
        return -1;
    }
    const std::size_t wanted = count > 0 ? static_cast<std::size_t>(count) : 0;
    const std::size_t read = wanted > 0 ? std::fread(dest, 4, wanted, file) : 0;
    if (read < wanted) {
        std::printf("Error: Only read %d of %d data elements.", static_cast<int>(read), count);
    }
    std::fclose(file);
    std::printf("Closing file %s...\n", path);
    return static_cast<int>(read);
}

}  // namespace quillow
