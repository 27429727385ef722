/*
 * Turns environment variables into CheckpointSettings. Each reader writes its field only when the
 * variable is set and valid; otherwise the field keeps the default from the struct. A bad value
 * also adds a message to problems and reading goes on, so one call gathers the complaints about
 * all the variables, and the caller must look at problems before relying on the settings.
 */
#include "checkpoint_settings.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace quillow {
namespace {

// The whole of text as an int of at least minimum, or false.
bool parse_int(const char* text, int minimum, int& value)
{
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a stale error would
    // otherwise reject a good number.
    errno = 0;
    const long parsed = std::strtol(text, &end, 10);
    // No digits leaves end at text, and trailing characters, as in "10k", leave it short of the
    // terminator. The INT_MAX test matters where long is wider than int, since the cast below
    // would then change the value.
    if (errno != 0 || end == text || *end != '\0' || parsed < minimum || parsed > INT_MAX) {
        return false;
    }
    value = static_cast<int>(parsed);
    return true;
}

void read_int(const char* name, int minimum, const char* meaning, int& value, std::vector<std::string>& problems)
{
    const char* text = std::getenv(name);
    if (text != nullptr && !parse_int(text, minimum, value)) {
        problems.push_back(std::string("Error: ") + name + "=\"" + text + "\" is not " + meaning +
                           ". Set it to a whole number of at least " + std::to_string(minimum) + ", or unset it.");
    }
}

void read_minutes(const char* name, double& value, std::vector<std::string>& problems)
{
    const char* text = std::getenv(name);
    if (text == nullptr) {
        return;
    }
    char* end = nullptr;
    errno = 0;
    const double parsed = std::strtod(text, &end);
    // strtod accepts "inf" and "nan" as numbers, so isfinite has to refuse them; "1e999" is caught
    // by errno.
    if (errno != 0 || end == text || *end != '\0' || !std::isfinite(parsed) || parsed <= 0.0) {
        problems.push_back(std::string("Error: ") + name + "=\"" + text +
                           "\" is not a number of minutes. Set it to a number above 0 (for example 30 or 0.5), "
                           "or unset it.");
        return;
    }
    value = parsed;
}

void read_restart(const char* name, bool& resume, std::vector<std::string>& problems)
{
    const char* text = std::getenv(name);
    // The comparison is exact, so "Auto" falls through to the message below.
    if (text == nullptr || std::strcmp(text, "auto") == 0) {
        return;
    }
    if (std::strcmp(text, "never") == 0) {
        resume = false;
        return;
    }
    problems.push_back(std::string("Error: ") + name + "=\"" + text +
                       "\" is not a choice. Set it to never (run from step 0 even where a checkpoint is) or auto "
                       "(resume from a checkpoint; the default), or unset it.");
}

}  // namespace

CheckpointSettings read_checkpoint_settings(std::vector<std::string>& problems)
{
    CheckpointSettings settings;
    read_int("QUILLOW_CHECKPOINT_STEPS", 1, "a number of steps", settings.every_steps, problems);
    read_minutes("QUILLOW_CHECKPOINT_MINUTES", settings.every_minutes, problems);
    read_restart("QUILLOW_RESTART", settings.resume, problems);
    // Step 0 is a valid choice here, which is why -1 stands for none; the save count below starts
    // at 1, leaving 0 free for that.
    read_int("QUILLOW_TEST_SIGNAL_AT_STEP", 0, "a step number", settings.signal_at_step, problems);
    read_int("QUILLOW_TEST_KILL_DURING_SAVE", 1, "a count of checkpoints", settings.kill_during_save, problems);
    return settings;
}

}  // namespace quillow
