#include "allocation_failure.h"

#include <cstdio>
#include <cstdlib>

namespace quillow {

void require_allocation(const void* pointer, std::size_t bytes, const char* array, const std::string& place)
{
    if (pointer != nullptr || bytes == 0) {
        return;
    }
    std::fflush(stdout);
    std::fprintf(stderr,
                 "Error: could not allocate %s (%zu bytes) %s. The deck needs more memory than is available there: "
                 "make the grid (nX, nY) or the point lists smaller, or run it where there is more memory (for "
                 "memory on a GPU, more GPUs also help).\n",
                 array, bytes, place.c_str());
    std::exit(1);
}

std::string on_gpu(int g)
{
    return "on GPU " + std::to_string(g);
}

}  // namespace quillow
