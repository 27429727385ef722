#include "replacing_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

namespace quillow {
namespace {

// The directory entry made by the rename is durable only once the directory
// itself is synced. Should that fail, a crash may bring back the earlier
// file, which is whole too; so it is not an error.
void sync_directory_of(const std::string& path)
{
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    const std::filesystem::path directory = parent.empty() ? std::filesystem::path(".") : parent;
    const int descriptor = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor >= 0) {
        fsync(descriptor);
        close(descriptor);
    }
}

}  // namespace

ReplacingFile::ReplacingFile(std::string path) : path_(std::move(path)), temporary_path_(temporary_path_for(path_))
{
    descriptor_ = open(temporary_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (descriptor_ < 0) {
        fail("could not create", errno);
    }
}

ReplacingFile::~ReplacingFile()
{
    if (descriptor_ >= 0) {
        close(descriptor_);
    }
    if (!committed_) {
        unlink(temporary_path_.c_str());
    }
}

std::string ReplacingFile::temporary_path_for(const std::string& path)
{
    return path + ".partial";
}

void ReplacingFile::write(const void* bytes, std::size_t count)
{
    const auto* p = static_cast<const char*>(bytes);
    while (ok() && count > 0) {
        const ssize_t written = ::write(descriptor_, p, count);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            // A write that makes no progress on a regular file means the disk is full.
            fail("could not write", written < 0 ? errno : ENOSPC);
            return;
        }
        p += written;
        count -= static_cast<std::size_t>(written);
    }
}

bool ReplacingFile::commit()
{
    if (!ok()) {
        return false;
    }
    if (fsync(descriptor_) != 0) {
        fail("could not flush to disk", errno);
        return false;
    }
    const int closed = close(descriptor_);
    descriptor_ = -1;
    if (closed != 0) {
        fail("could not close", errno);
        return false;
    }
    if (std::rename(temporary_path_.c_str(), path_.c_str()) != 0) {
        fail("could not rename into place", errno);
        return false;
    }
    committed_ = true;
    sync_directory_of(path_);
    return true;
}

void ReplacingFile::fail(const char* action, int error_number)
{
    if (ok()) {
        error_ = std::string(action) + " " + temporary_path_ + ": " + std::strerror(error_number);
    }
}

}  // namespace quillow
