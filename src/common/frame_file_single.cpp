// A run of one process writes whole frames, appending.

#include "frame_file.h"

namespace quillow {

std::unique_ptr<FrameFile> open_frame_file(const char* path, FramePart part, int kept_frames)
{
    return open_appending_frame_file(path, part.frame_floats, kept_frames);
}

}  // namespace quillow
