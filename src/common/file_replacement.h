#pragma once

#include <cstddef>
#include <string>

namespace quillow {

// Writes bytes from data to the file at path so that path ends up holding
// either its earlier content or the whole new content, never a part of it:
// the bytes go to a temporary file beside it (path + ".partial"), which takes
// path's place only once it is complete and on the disk. Returns an empty
// string on success; otherwise a description of what failed, with the
// temporary file removed and path untouched.
std::string replace_file(const std::string& path, const void* data, std::size_t bytes);

}  // namespace quillow
