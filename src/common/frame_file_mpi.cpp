// Frames written by all processes of a run together with MPI-IO: each writes
// its stretch of every frame at its offset in one collective write, which
// lets the MPI library combine the stretches into large requests on a
// parallel file system. A run of one process appends whole frames, exactly
// as the build without MPI does.

#include "frame_file.h"
#include "ranks.h"

#include <mpi.h>

#include <cerrno>
#include <cstdio>

#include <unistd.h>

namespace quillow {
namespace {

class SharedFrameFile final : public FrameFile {
public:
    SharedFrameFile(MPI_Comm comm, MPI_File file, FramePart part, int kept_frames)
        : comm_(comm), file_(file), part_(part), frames_(static_cast<std::size_t>(kept_frames))
    {
    }
    ~SharedFrameFile() override
    {
        if (file_ != MPI_FILE_NULL) {
            close();
        }
    }

    FrameWritten write(const float* part, std::size_t count) override
    {
        const MPI_Offset offset =
            static_cast<MPI_Offset>((frames_ * part_.frame_floats + part_.first) * sizeof(float));
        MPI_Status status;
        int written = 0;
        if (MPI_File_write_at_all(file_, offset, part, static_cast<int>(count), MPI_FLOAT, &status) ==
            MPI_SUCCESS) {
            MPI_Get_count(&status, MPI_FLOAT, &written);
        }
        ++frames_;
        long long mine[2] = {written, static_cast<long long>(count)};
        long long frame[2] = {0, 0};
        MPI_Allreduce(mine, frame, 2, MPI_LONG_LONG, MPI_SUM, comm_);
        return {static_cast<std::size_t>(frame[0]), static_cast<std::size_t>(frame[1])};
    }

    // Each write has reached the system when it returns.
    bool flush() override { return true; }

    bool sync() override
    {
        int synced = MPI_File_sync(file_) == MPI_SUCCESS ? 1 : 0;
        int everywhere = 0;
        MPI_Allreduce(&synced, &everywhere, 1, MPI_INT, MPI_MIN, comm_);
        if (everywhere == 0) {
            errno = EIO;
        }
        return everywhere != 0;
    }

    bool close() override
    {
        int closed = MPI_File_close(&file_) == MPI_SUCCESS ? 1 : 0;
        file_ = MPI_FILE_NULL;
        int everywhere = 0;
        MPI_Allreduce(&closed, &everywhere, 1, MPI_INT, MPI_MIN, comm_);
        MPI_Comm_free(&comm_);
        return everywhere != 0;
    }

private:
    MPI_Comm comm_;
    MPI_File file_;
    FramePart part_;
    std::size_t frames_;
};

// What a run of one process does on opening: "wb" creates or truncates; a
// run that carries on keeps the frames before it.
int prepare(const char* path, FramePart part, int kept_frames)
{
    if (kept_frames > 0) {
        const auto kept_bytes = static_cast<off_t>(part.frame_floats * sizeof(float)) * kept_frames;
        return truncate(path, kept_bytes) == 0 ? 0 : errno;
    }
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr) {
        return errno;
    }
    std::fclose(file);
    return 0;
}

}  // namespace

std::unique_ptr<FrameFile> open_frame_file(const char* path, FramePart part, int kept_frames)
{
    if (ranks::count() == 1) {
        return open_appending_frame_file(path, part.frame_floats, kept_frames);
    }
    MPI_Comm comm = MPI_COMM_NULL;
    MPI_Comm_dup(MPI_COMM_WORLD, &comm);
    // The first process prepares the file as a run of one would; the others
    // must not open it before that.
    int error = ranks::rank() == 0 ? prepare(path, part, kept_frames) : 0;
    MPI_Bcast(&error, 1, MPI_INT, 0, comm);
    MPI_File file = MPI_FILE_NULL;
    int opened = 0;
    if (error == 0) {
        opened = MPI_File_open(comm, path, MPI_MODE_WRONLY, MPI_INFO_NULL, &file) == MPI_SUCCESS ? 1 : 0;
        int everywhere = 0;
        MPI_Allreduce(&opened, &everywhere, 1, MPI_INT, MPI_MIN, comm);
        // Closing is collective too, so a file that some opened is left to
        // the end of the process.
        if (everywhere == 0) {
            error = EIO;
        }
    }
    if (error != 0) {
        MPI_Comm_free(&comm);
        errno = error;
        return nullptr;
    }
    return std::make_unique<SharedFrameFile>(comm, file, part, kept_frames);
}

}  // namespace quillow
