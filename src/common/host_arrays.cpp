/*
 * Builds the host arrays, each a zeroed heap block with pointer tables over it. The 2D constructor
 * allocates the block, then points one table entry at each row. The 3D one keeps its data in a 2D
 * array of planes*rows rows and adds a table pointing into that array's row table.
 */
#include "host_arrays.h"

#include "allocation_failure.h"

#include <cstdlib>
#include <new>

namespace quillow {
namespace {

std::size_t element_count(int rows, int cols)
{
    // Widened before multiplying: 50000 by 50000 gives 2500000000, which an int could not hold.
    return rows > 0 && cols > 0 ? static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols) : 0;
}

}  // namespace

template <class T>
void HostArray2D<T>::FreeBlock::operator()(T* block) const
{
    std::free(block);
}

template <class T>
HostArray2D<T>::HostArray2D(int rows, int cols, const char* name) : size_(element_count(rows, cols))
{
    // calloc: nothing the solver reads is ever uninitialised, even where a deck file is missing or short.
    block_.reset(static_cast<T*>(std::calloc(size_ > 0 ? size_ : 1, sizeof(T))));
    require_allocation(block_.get(), size_ * sizeof(T), name, "in host memory");
    const int row_count = rows > 0 ? rows : 0;
    try {
        rows_.resize(static_cast<std::size_t>(row_count));
    } catch (const std::bad_alloc&) {
        require_allocation(nullptr, static_cast<std::size_t>(row_count) * sizeof(T*), name,
                           "in host memory for its table of rows");
    }
    // With no columns the stride is 0 and every row points at the start of the block.
    const std::size_t stride = cols > 0 ? static_cast<std::size_t>(cols) : 0;
    for (int r = 0; r < row_count; ++r) {
        rows_[static_cast<std::size_t>(r)] = block_.get() + static_cast<std::size_t>(r) * stride;
    }
}

template <class T>
HostArray3D<T>::HostArray3D(int planes, int rows, int cols, const char* name)
    : storage_(planes > 0 && rows > 0 ? planes * rows : 0, cols, name)
{
    const int plane_count = planes > 0 ? planes : 0;
    plane_tables_.resize(static_cast<std::size_t>(plane_count));
    for (int p = 0; p < plane_count; ++p) {
        // With rows = 3, plane 2 starts at row pointer 6, so [2][1] is row 7 of storage_.
        plane_tables_[static_cast<std::size_t>(p)] = storage_.rows() + static_cast<std::size_t>(p) * rows;
    }
}

// The member definitions are visible only here, so another element type needs its own line or
// fails to link.
template class HostArray2D<float>;
template class HostArray2D<int>;
template class HostArray3D<float>;

HostArray2D<float> allocate_f_2d(int rows, int cols, const char* name)
{
    return HostArray2D<float>(rows, cols, name);
}

HostArray2D<int> allocate_i_2d(int rows, int cols, const char* name)
{
    return HostArray2D<int>(rows, cols, name);
}

HostArray3D<float> allocate_f_3d(int planes, int rows, int cols, const char* name)
{
    return HostArray3D<float>(planes, rows, cols, name);
}

}  // namespace quillow
