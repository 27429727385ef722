/*
 * Turns the optional request file into a checked FieldRecordRequest. The file's length decides
 * which values it holds, and those left out are filled with defaults from the scalars. The range
 * checks run only once the values are read, and each failure is appended to the caller's problem
 * list rather than thrown. The request is echoed only if its own checks added nothing to that
 * list.
 */
#include "field_record_request.h"

#include "../../../common/raw_array_reader.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace quillow {
namespace {

// The file's values in their order; which of them a file holds follows from
// its length.
constexpr int records_only = 1;
constexpr int with_start_step = 2;
constexpr int with_region = 6;

std::string range_text(int begin, int end)
{
    char text[32];
    std::snprintf(text, sizeof text, "[%d, %d)", begin, end);
    return text;
}

const std::string what_the_file_holds =
    "1, 2 or 6 int32 values: the records to keep (the sum of 1 maximum pressure, 2 minimum pressure, 4 RMS "
    "pressure, 8 final pressure, 16 final particle velocity), then optionally the first step of the maximum, "
    "minimum and RMS, then optionally the region x_begin, x_end, y_begin, y_end";

void check_request(const FieldRecordRequest& r, const DeckScalars& s, Problems& problems)
{
    const std::string file = field_records_file;
    // The five record bits sum to 31, so the range alone rules out unknown bits: 32 fails, 24
    // passes. 0 fails too, since it is the value that stands for a deck without the file.
    if (r.records < 1 || r.records > all_field_record_bits) {
        problems.push_back("Error: " + file + " asks for records " + std::to_string(r.records) +
                           ", which names none or unknown ones: give the sum of the records to keep, 1 to " +
                           std::to_string(all_field_record_bits) +
                           " (1 maximum pressure, 2 minimum pressure, 4 RMS pressure, 8 final pressure, 16 final "
                           "particle velocity).");
    }
    // The start step matters only to the accumulated maps, so records 8 passes with any start
    // step. With nT = 0 even step 0 fails.
    if (r.accumulates() && (r.start_step < 0 || r.start_step >= s.nT)) {
        const std::string valid = s.nT > 0 ? "a step of the run, 0 to nT - 1 = " + std::to_string(s.nT - 1)
                                           : "a step of the run, but the run has none (nT = " +
                                                 std::to_string(s.nT) + ")";
        problems.push_back("Error: " + file + " starts the maximum, minimum and RMS pressure at step " +
                           std::to_string(r.start_step) + "; it must be " + valid + ".");
    }
    // The chained bounds leave at least one column and one row. With nX = 100, x [0, 100) passes
    // and the empty [40, 40) fails.
    if (r.x_begin < 0 || r.x_begin >= r.x_end || r.x_end > s.nX || r.y_begin < 0 || r.y_begin >= r.y_end ||
        r.y_end > s.nY) {
        problems.push_back("Error: " + file + " asks for the region x " + range_text(r.x_begin, r.x_end) + ", y " +
                           range_text(r.y_begin, r.y_end) +
                           ", which is no part of the grid: it needs 0 <= x_begin < x_end <= nX = " +
                           std::to_string(s.nX) + " and 0 <= y_begin < y_end <= nY = " + std::to_string(s.nY) +
                           ".");
    }
}

void print_request(const FieldRecordRequest& r)
{
    std::printf("Field records:");
    // Bit 16 matches two table entries, so records 24 prints p_final, ux_final and uy_final.
    for (const FieldRecordMap& map : field_record_maps) {
        if (r.has(map.bit)) {
            std::printf(" %s", map.name);
        }
    }
    std::printf(" over x [%d, %d), y [%d, %d)", r.x_begin, r.x_end, r.y_begin, r.y_end);
    if (r.accumulates()) {
        std::printf(", maximum, minimum and RMS from step %d", r.start_step);
    }
    std::printf("\n");
}

}  // namespace

FieldRecordRequest read_field_record_request(const DeckScalars& s, Problems& problems)
{
    FieldRecordRequest request;
    std::error_code missing;
    // With an error code exists does not throw; a failed lookup returns false and so counts as no
    // file.
    if (!std::filesystem::exists(field_records_file, missing)) {
        return request;
    }
    const std::string file = field_records_file;
    std::error_code unreadable;
    const std::uintmax_t bytes = std::filesystem::file_size(field_records_file, unreadable);
    const int count = unreadable ? 0 : static_cast<int>(bytes / 4);
    // The remainder is tested as well because the division drops it: 9 bytes would otherwise pass
    // as 2 values.
    if (unreadable || bytes % 4 != 0 || (count != records_only && count != with_start_step && count != with_region)) {
        const std::string found = unreadable ? "is no file whose size can be read"
                                             : "holds " + std::to_string(bytes) + " bytes";
        problems.push_back("Error: " + file + " " + found + "; it must hold " + what_the_file_holds + ".");
        // Still the default request, with records 0, so the caller learns of the failure only from
        // problems.
        return request;
    }
    int values[with_region] = {};
    const int obtained = import_float_data(field_records_file, values, count);
    if (obtained != count) {
        problems.push_back("Error: " + file + " could not be read; it must hold " + what_the_file_holds + ".");
        return request;
    }
    request.records = values[0];
    request.start_step = count >= with_start_step ? values[1] : 0;
    if (count == with_region) {
        request.x_begin = values[2];
        request.x_end = values[3];
        request.y_begin = values[4];
        request.y_end = values[5];
    } else {
        // x_begin and y_begin keep their default 0, which makes this the whole grid.
        request.x_end = s.nX;
        request.y_end = s.nY;
    }
    // The list may already hold problems from elsewhere, so growth is compared, not emptiness.
    const std::size_t known = problems.size();
    check_request(request, s, problems);
    if (problems.size() == known) {
        print_request(request);
    }
    return request;
}

}  // namespace quillow
