#pragma once

// The file the frame writer appends frames to. In a run of one process the
// process writes whole frames. In a run of several, each process holds the
// samples of its own devices, which are one stretch of every frame, and the
// processes write their stretches of each frame together, each at its place
// in the file: no frame passes through one process. Chosen by the build:
// frame_file_single.cpp or frame_file_mpi.cpp.

#include <cstddef>
#include <memory>

namespace quillow {

// This process's stretch of every frame: floats [first, first + count) of
// frames of frame_floats floats.
struct FramePart {
    std::size_t frame_floats = 0;
    std::size_t first = 0;
    std::size_t count = 0;
};

// Floats of a frame that reached the file, of those handed over, counted
// over every process of the run.
struct FrameWritten {
    std::size_t written = 0;
    std::size_t expected = 0;
};

class FrameFile {
public:
    virtual ~FrameFile() = default;
    // Writes count floats, this process's stretch of the next frame; in a
    // run of several processes every one calls it for every frame.
    virtual FrameWritten write(const float* part, std::size_t count) = 0;
    // Hands what was written to the system; false when that fails.
    virtual bool flush() = 0;
    // Puts what was written on the disk; false (errno set) when that fails.
    // In a run of several processes every one calls it, and all agree.
    virtual bool sync() = 0;
    // false when closing shows that earlier writes failed.
    virtual bool close() = 0;
};

// Opens path for writing: created or truncated, or, for a run that carries
// on, keeping its first kept_frames frames and dropping the rest. nullptr
// (with errno set) when it cannot be opened on any process of the run: all of
// them agree.
std::unique_ptr<FrameFile> open_frame_file(const char* path, FramePart part, int kept_frames);

// The whole-frame file of one process, on the C library's streams.
std::unique_ptr<FrameFile> open_appending_frame_file(const char* path, std::size_t frame_floats, int kept_frames);

}  // namespace quillow
