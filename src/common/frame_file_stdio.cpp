#include "frame_file.h"

#include <cstdio>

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
        return {count > 0 ? std::fwrite(frame, 4, count, file_) : 0, count};
    }

    bool flush() override { return std::fflush(file_) == 0; }

    bool close() override
    {
        const bool closed = std::fclose(file_) == 0;
        file_ = nullptr;
        return closed;
    }

private:
    std::FILE* file_;
};

}  // namespace

std::unique_ptr<FrameFile> open_appending_frame_file(const char* path)
{
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr) {
        return nullptr;
    }
    return std::make_unique<AppendingFrameFile>(file);
}

}  // namespace quillow
