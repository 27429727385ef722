// A run of one process writes whole frames, appending.

#include "frame_file.h"

namespace quillow {

std::unique_ptr<FrameFile> open_frame_file(const char* path, FramePart)
{
    return open_appending_frame_file(path);
}

}  // namespace quillow
