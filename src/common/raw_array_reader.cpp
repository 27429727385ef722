#include "raw_array_reader.h"

#include <cstdio>

namespace quillow {

void import_float_data(const char* path, void* dest, int count)
{
    std::printf("Reading data from file %s (size: %d bytes)...\n", path, count * 4);
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        std::printf("Error: Could not open file: %s\n.", path);
        return;
    }
    const std::size_t wanted = count > 0 ? static_cast<std::size_t>(count) : 0;
    const std::size_t read = wanted > 0 ? std::fread(dest, 4, wanted, file) : 0;
    if (read < wanted) {
        std::printf("Error: Only read %d of %d data elements.", static_cast<int>(read), count);
    }
    std::fclose(file);
    std::printf("Closing file %s...\n", path);
}

}  // namespace quillow
