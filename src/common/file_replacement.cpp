/*
 * Replaces a file by way of a temporary beside it: create, write, fsync, close, rename, in that
 * order. Once the temporary is open, the first step to fail sets the message to return, and a set
 * message skips the rename and removes the temporary.
 */
#include "file_replacement.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace quillow {
namespace {

std::string failure(const char* what, const std::string& file)
{
    // Reads errno, so it must run before another call can change it.
    return std::string(what) + " " + file + ": " + std::strerror(errno);
}

// Writes all of data to fd; a short write that reports no error is retried
// until the disk refuses with one.
bool write_all(int fd, const char* data, std::size_t bytes)
{
    while (bytes > 0) {
        const ssize_t written = ::write(fd, data, bytes);
        if (written < 0) {
            // Interrupted before any byte was written, so the same range is tried again.
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        bytes -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

std::string replace_file(const std::string& path, const void* data, std::size_t bytes)
{
    const std::string partial = path + ".partial";
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return failure("could not create", partial);
    }
    std::string problem;
    if (!write_all(fd, static_cast<const char*>(data), bytes)) {
        problem = failure("could not write", partial);
    } else if (::fsync(fd) != 0) {
        problem = failure("could not flush", partial);
    }
    if (::close(fd) != 0 && problem.empty()) {
        problem = failure("could not close", partial);
    }
    // Renaming only after the fsync keeps a crash from leaving path with partial content.
    if (problem.empty() && std::rename(partial.c_str(), path.c_str()) != 0) {
        problem = failure(("could not rename " + partial + " to").c_str(), path);
    }
    if (!problem.empty()) {
        ::unlink(partial.c_str());
    }
    return problem;
}

}  // namespace quillow
