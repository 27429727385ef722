/*
 * Builds the message for an allocation that gave no memory and ends the run through
 * ranks::abandon; on_gpu words the place that callers pass in for device memory.
 */
#include "allocation_failure.h"

#include "ranks.h"

namespace quillow {

void require_allocation(const void* pointer, std::size_t bytes, const char* array, const std::string& place)
{
    if (pointer != nullptr || bytes == 0) {
        return;
    }
    // ranks::where() follows place with no space between, so any separator comes from its own
    // text.
    ranks::abandon("Error: could not allocate " + std::string(array) + " (" + std::to_string(bytes) + " bytes) " +
                   place + ranks::where() +
                   ". The deck needs more memory than is available there: make the grid (nX, nY) or the point "
                   "lists smaller, or run it where there is more memory (for memory on a GPU, more GPUs also "
                   "help).");
}

std::string on_gpu(int g)
{
    return "on GPU " + std::to_string(g);
}

}  // namespace quillow
