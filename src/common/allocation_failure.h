#pragma once

#include <cstddef>
#include <string>

namespace quillow {

// Ends the program with exit status 1 when an allocation of bytes > 0 gave no
// memory, naming the array, its size and the memory it was meant for (place:
// "in host memory", "on GPU 2", ...), so that the user sees which part of the
// deck does not fit, and in a run of several processes which process met it
// (the others end too, ranks.h). A null pointer for 0 bytes is a valid empty
// array.
void require_allocation(const void* pointer, std::size_t bytes, const char* array, const std::string& place);

// The place of a device allocation, "on GPU g".
std::string on_gpu(int g);

}  // namespace quillow
