#pragma once

// What a check finds wrong before the run goes on: one message per problem,
// each printed as one line on standard error.

#include <string>
#include <vector>

namespace quillow {

using Problems = std::vector<std::string>;

// Prints each problem as a line on standard error, after what is pending on
// standard output. Returns whether there was any. In a run of several
// processes every one calls it with what it found; the first prints them all,
// each distinct line once, and all return whether any process found one.
bool report_problems(const Problems& problems);

// printf into a string, for composing messages.
__attribute__((format(printf, 1, 2))) std::string formatted(const char* format, ...);

}  // namespace quillow
