#pragma once

// Writes a file so that it replaces an earlier one only whole: the bytes go to
// a temporary file beside it (the path with ".partial" appended), which is
// flushed to the disk and then renamed over the path, and the rename itself is
// made durable. A failure, or a crash at any moment, leaves the earlier file
// as it was; a crash may leave the temporary file, which the next writer of
// the same path overwrites.

#include <cstddef>
#include <string>

namespace quillow {

class ReplacingFile {
public:
    // Creates (or truncates) the temporary file. Check ok() before writing.
    explicit ReplacingFile(std::string path);
    // Without a successful commit, removes the temporary file.
    ~ReplacingFile();
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    bool ok() const { return error_.empty(); }
    // After a failure: what went wrong, with the system's reason.
    const std::string& error() const { return error_; }

    // Appends bytes; after a failure, does nothing more.
    void write(const void* bytes, std::size_t count);
    // Makes the written bytes the file at path. Returns ok().
    bool commit();

    const std::string& path() const { return path_; }
    static std::string temporary_path_for(const std::string& path);

private:
    void fail(const char* action, int error_number);

    std::string path_;
    std::string temporary_path_;
    int descriptor_ = -1;
    bool committed_ = false;
    std::string error_;
};

}  // namespace quillow
