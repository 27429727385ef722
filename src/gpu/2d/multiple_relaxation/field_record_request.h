#pragma once

// Whole-field records: the deck may ask, in the optional file
// field_records.dat, for maps of the whole field (or of a region of it)
// instead of, or besides, the pressure at listed points: the largest, the
// smallest and the root-mean-square pressure over the steps from a chosen one
// on, and the pressure and particle velocity at the end of the run.
//
// field_records.dat holds 1, 2 or 6 int32 values:
//   records                 sum of the record bits below
//   start_step              first step whose pressure enters the maximum,
//                           minimum and RMS (default 0)
//   x_begin x_end y_begin y_end
//                           the region, half-open grid ranges (default: the
//                           whole grid)

#include "deck.h"
#include "deck_validation.h"

namespace quillow {

constexpr const char* field_records_file = "field_records.dat";

enum FieldRecordBit : int {
    record_p_max = 1,
    record_p_min = 2,
    record_p_rms = 4,
    record_p_final = 8,
    record_u_final = 16,
};

constexpr int all_field_record_bits = 31;

enum class FieldMap { p_max, p_min, p_rms, p_final, ux_final, uy_final };

// One map written at the end of a run, named after its file (without .dat).
// Final particle velocity gives two maps.
struct FieldRecordMap {
    FieldRecordBit bit;
    FieldMap map;
    const char* name;
};

constexpr FieldRecordMap field_record_maps[] = {
    {record_p_max, FieldMap::p_max, "p_max"},          {record_p_min, FieldMap::p_min, "p_min"},
    {record_p_rms, FieldMap::p_rms, "p_rms"},          {record_p_final, FieldMap::p_final, "p_final"},
    {record_u_final, FieldMap::ux_final, "ux_final"}, {record_u_final, FieldMap::uy_final, "uy_final"},
};

struct FieldRecordRequest {
    int records = 0;  // FieldRecordBit values; 0 when the deck has no field_records.dat
    int start_step = 0;
    int x_begin = 0;
    int x_end = 0;
    int y_begin = 0;
    int y_end = 0;

    bool any() const { return records != 0; }
    bool has(FieldRecordBit bit) const { return (records & bit) != 0; }
    // Whether any record accumulates over the steps (maximum, minimum, RMS).
    bool accumulates() const { return has(record_p_max) || has(record_p_min) || has(record_p_rms); }
    int columns() const { return x_end - x_begin; }
    int rows() const { return y_end - y_begin; }
};

// Reads field_records.dat from the working directory when the deck has one,
// with the reader's messages, and checks it against the scalars, which must
// have passed their own checks. Each problem is added to problems; a request
// without problems is echoed on standard output. Without the file: no
// records, no output at all.
FieldRecordRequest read_field_record_request(const DeckScalars& scalars, Problems& problems);

}  // namespace quillow
