/*
 * Passes a process's problems on to the agreement among all processes, and composes message text
 * with printf formatting.
 */
#include "problems.h"

#include "../../../common/ranks.h"

#include <cstdarg>
#include <cstdio>

namespace quillow {

bool report_problems(const Problems& problems)
{
    return ranks::agree_on_problems(problems);
}

std::string formatted(const char* format, ...)
{
    std::va_list arguments;
    va_start(arguments, format);
    std::va_list measuring;
    // The measuring pass uses up the list it reads, so it gets a copy.
    va_copy(measuring, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, measuring);
    va_end(measuring);
    std::string text(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, arguments);
    va_end(arguments);
    return text;
}

}  // namespace quillow
