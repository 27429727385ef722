#pragma once

// Host arrays of the deck: one contiguous, zero-filled block each, so that a
// whole file is read with one call and a device's slab is one contiguous
// stretch, plus a table of row pointers over the block. An allocation that
// fails ends the program with exit status 1 and a message naming the array.

#include <cstddef>
#include <memory>
#include <vector>

namespace quillow {

template <class T>
class HostArray2D {
public:
    HostArray2D() = default;
    HostArray2D(int rows, int cols, const char* name);

    T* data() { return block_.get(); }
    const T* data() const { return block_.get(); }
    T* operator[](int row) { return rows_[static_cast<std::size_t>(row)]; }
    const T* operator[](int row) const { return rows_[static_cast<std::size_t>(row)]; }
    T** rows() { return rows_.data(); }
    std::size_t size() const { return size_; }

private:
    struct FreeBlock {
        void operator()(T* block) const;
    };
    std::unique_ptr<T, FreeBlock> block_;
    std::vector<T*> rows_;
    std::size_t size_ = 0;
};

template <class T>
class HostArray3D {
public:
    HostArray3D() = default;
    HostArray3D(int planes, int rows, int cols, const char* name);

    T* data() { return storage_.data(); }
    const T* data() const { return storage_.data(); }
    T** operator[](int plane) { return plane_tables_[static_cast<std::size_t>(plane)]; }
    std::size_t size() const { return storage_.size(); }

private:
    HostArray2D<T> storage_;  // planes*rows rows of cols elements
    std::vector<T**> plane_tables_;
};

HostArray2D<float> allocate_f_2d(int rows, int cols, const char* name);
HostArray2D<int> allocate_i_2d(int rows, int cols, const char* name);
HostArray3D<float> allocate_f_3d(int planes, int rows, int cols, const char* name);

}  // namespace quillow
