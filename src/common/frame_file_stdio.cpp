/*
 * Appends one process's whole frames through a C stream, whose own position marks where the next
 * frame goes. Opening either empties the file or cuts it to the kept frames and moves to its end.
 */
#include "frame_file.h"

#include <cerrno>
#include <cstdio>

#include <unistd.h>

namespace quillow {
namespace {

class AppendingFrameFile final : public FrameFile {
public:
    explicit AppendingFrameFile(std::FILE* file) : file_(file) {}
    ~AppendingFrameFile() override
    {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
    }

    FrameWritten write(const float* frame, std::size_t count) override
    {
        // An empty frame may come with a null pointer, so it skips fwrite and counts as 0 of 0.
        return {count > 0 ? std::fwrite(frame, 4, count, file_) : 0, count};
    }

    bool flush() override { return std::fflush(file_) == 0; }

    // EINVAL: a file that cannot be synced (a device or a pipe) holds what
    // was written as well as it ever will.
    bool sync() override { return std::fflush(file_) == 0 && (fsync(fileno(file_)) == 0 || errno == EINVAL); }

    bool close() override
    {
        const bool closed = std::fclose(file_) == 0;
        // fclose ends the stream even when it fails; the null keeps the destructor from closing it
        // again.
        file_ = nullptr;
        return closed;
    }

private:
    std::FILE* file_;
};

std::FILE* open_keeping(const char* path, off_t kept_bytes)
{
    std::FILE* file = std::fopen(path, "r+b");
    if (file == nullptr) {
        return nullptr;
    }
    // Cutting the file leaves the stream at offset 0, so without the seek new frames would
    // overwrite kept ones.
    if (ftruncate(fileno(file), kept_bytes) != 0 || std::fseek(file, 0, SEEK_END) != 0) {
        const int error = errno;
        std::fclose(file);
        errno = error;
        return nullptr;
    }
    return file;
}

}  // namespace

std::unique_ptr<FrameFile> open_appending_frame_file(const char* path, std::size_t frame_floats, int kept_frames)
{
    // For example, 3 kept frames of 100 floats keep 1200 bytes.
    std::FILE* file = kept_frames > 0 ?
                          open_keeping(path, static_cast<off_t>(frame_floats * sizeof(float)) * kept_frames) :
                          std::fopen(path, "wb");
    if (file == nullptr) {
        return nullptr;
    }
    return std::make_unique<AppendingFrameFile>(file);
}

}  // namespace quillow
