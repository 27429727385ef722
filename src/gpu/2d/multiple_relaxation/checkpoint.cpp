/*
 * Saves the state of a running simulation to one file and brings it back, so that an interrupted
 * run can go on from a later step. The file is a header, then each array whole in column order,
 * then a hash over all that precedes it. A resume goes in two stages: the header is first checked
 * against the deck, the build and the output file, and only then are the arrays read into device
 * memory and the hash compared. Saving funnels every process's columns through the first process,
 * so the layout does not depend on how the grid was divided.
 */
#include "checkpoint.h"

#include "../../../common/content_hash.h"
#include "../../../common/ranks.h"
#include "../../../common/replacing_file.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

namespace quillow {
namespace {

// Exactly 16 characters with no terminator, compared with memcmp. A change to the header's layout
// needs a new value here, or files in the earlier layout would be misread.
constexpr char magic[16] = {'q', 'u', 'i', 'l', 'l', 'o', 'w', '-', 'c', 'k', 'p', 't', '-', 'v', '1', '\n'};
constexpr std::size_t name_bytes = 32;
// Bounds the name loop in read_header, where a damaged count has not yet been caught by any
// checksum.
constexpr int most_arrays = 1024;
// Arrays move between the devices and the file in pieces of whole columns of
// about this size.
constexpr std::size_t piece_bytes = std::size_t{16} << 20;

const char* const start_over =
    "Delete it, or set QUILLOW_RESTART=never, to run this deck from step 0.";

// Adds the full stop and the advice itself, so reasons are passed without closing punctuation.
std::string refusal(const std::string& reason)
{
    return std::string("Error: ") + checkpoint_path + " cannot be resumed: " + reason + ". " + start_over;
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Copies the value's raw bytes in the machine's own byte order, so it suits only plain types
// without pointers. Adding fields one at a time keeps struct padding out of the file.
template <class T>
void append(std::vector<char>& bytes, const T& value)
{
    const auto* p = reinterpret_cast<const char*>(&value);
    bytes.insert(bytes.end(), p, p + sizeof(value));
}

// Reads one field and feeds it to the hash. Saving hashes the header in one call and reading does
// it field by field, so the two agree only while the hash depends on the bytes and not on how they
// are split.
template <class T>
bool take(std::FILE* file, T& value, ContentHash& hash)
{
    if (std::fread(&value, sizeof(value), 1, file) != 1) {
        return false;
    }
    hash.add_value(value);
    return true;
}

// The order and widths here must match read_header and the sum in header_size; a field added to
// one has to be added to all three.
std::vector<char> header_bytes(const CheckpointPosition& position, const DeckScalars& s,
                               const RunFingerprint& fingerprint, const std::vector<CheckpointArray>& arrays)
{
    std::vector<char> bytes(std::begin(magic), std::end(magic));
    append(bytes, fingerprint.deck);
    append(bytes, fingerprint.build);
    for (const std::int32_t value : {s.nX, s.nY, s.nT, position.next_step, position.frame_layout_devices}) {
        append(bytes, value);
    }
    append(bytes, static_cast<std::int64_t>(position.frames));
    append(bytes, static_cast<std::int32_t>(arrays.size()));
    for (const CheckpointArray& array : arrays) {
        char name[name_bytes] = {};
        // Copies at most 31 characters into a zeroed buffer, so a terminator always remains. Array
        // names must stay within that length: a longer one would be stored cut and then fail the
        // comparison on loading.
        std::strncpy(name, array.name.c_str(), name_bytes - 1);
        bytes.insert(bytes.end(), name, name + name_bytes);
    }
    return bytes;
}

std::size_t grid_array_bytes(const DeckScalars& s)
{
    return static_cast<std::size_t>(s.nX) * static_cast<std::size_t>(s.nY) * sizeof(float);
}

// Whole columns per piece, at least one. With nY = 1000, 4194304 floats make 4194 columns; with nY
// = 5000000 the division gives 0 and the piece is a single column larger than piece_bytes.
int piece_columns(int nY)
{
    return std::max(1, static_cast<int>(piece_bytes / sizeof(float) / static_cast<std::size_t>(std::max(nY, 1))));
}

// The header read back: everything a resume checks before any device is set up.
struct StoredHeader {
    std::uint64_t deck = 0;
    std::uint64_t build = 0;
    std::int32_t nX = 0;
    std::int32_t nY = 0;
    std::int32_t nT = 0;
    std::int32_t next_step = 0;
    std::int32_t frame_layout_devices = 0;
    std::int64_t frames = 0;
    std::vector<std::string> array_names;
};

// Leaves the file positioned at the first array's data, with every header byte in the hash. False
// covers a short file, a wrong start, a count out of range and an unterminated name; the header
// may then be partly filled and must not be used.
bool read_header(std::FILE* file, StoredHeader& header, ContentHash& hash)
{
    char start[sizeof(magic)] = {};
    if (std::fread(start, 1, sizeof(start), file) != sizeof(start) || std::memcmp(start, magic, sizeof(magic)) != 0) {
        return false;
    }
    hash.add(start, sizeof(start));
    std::int32_t count = 0;
    if (!take(file, header.deck, hash) || !take(file, header.build, hash) || !take(file, header.nX, hash) ||
        !take(file, header.nY, hash) || !take(file, header.nT, hash) || !take(file, header.next_step, hash) ||
        !take(file, header.frame_layout_devices, hash) || !take(file, header.frames, hash) || !take(file, count, hash) || count < 0 || count > most_arrays) {
        return false;
    }
    for (int k = 0; k < count; ++k) {
        char name[name_bytes] = {};
        // The last byte must be zero, or building the string from name would run past the buffer.
        if (std::fread(name, 1, name_bytes, file) != name_bytes || name[name_bytes - 1] != '\0') {
            return false;
        }
        hash.add(name, name_bytes);
        header.array_names.emplace_back(name);
    }
    return true;
}

// Fixed part 16 + 16 + 20 + 8 + 4 = 64 bytes, plus 32 for each array name: two arrays give 128.
long long header_size(std::size_t arrays)
{
    return static_cast<long long>(sizeof(magic) + 2 * sizeof(std::uint64_t) + 5 * sizeof(std::int32_t) +
                                  sizeof(std::int64_t) + sizeof(std::int32_t) + arrays * name_bytes);
}

// Columns [first, end) of one array, from the devices of this process that
// own them, into host memory at dest.
void copy_owned_columns(const CheckpointArray& array, const GpuDecomposition& d, int nY, int first, int end,
                        float* dest, const gpu::Stream (&streams)[max_gpus])
{
    // Uses the owned ranges, not the held ones, so that a column kept on two devices is taken from
    // its owner. Columns are numbered over the whole grid: held.first_column turns them into
    // offsets on the device and first into offsets in dest. With first = 100, from = 150 and nY =
    // 10, the copy lands 500 floats into dest.
    for (int g = 0; g < d.num_gpus; ++g) {
        const int from = std::max(first, d.output_domain_start[g]);
        const int to = std::min(end, d.output_domain_end[g]);
        if (from >= to) {
            continue;
        }
        const CheckpointArray::OnDevice& held = array.on_device[g];
        gpu::set_device(g);
        gpu::memcpy_device_to_host_async(dest + static_cast<std::size_t>(from - first) * nY,
                                         held.data + static_cast<std::size_t>(from - held.first_column) * nY,
                                         static_cast<std::size_t>(to - from) * nY * sizeof(float), streams[g]);
        // The copy is asynchronous; dest is complete on return only because each stream is waited
        // for.
        gpu::stream_synchronize(streams[g]);
    }
}

// Tests the held ranges, the same ones load_checkpoint_arrays fills, so a piece is skipped only
// when no device here needs any of its columns.
bool overlaps_a_slab(const CheckpointArray& array, const GpuDecomposition& d, int first, int end)
{
    for (int g = 0; g < d.num_gpus; ++g) {
        const CheckpointArray::OnDevice& held = array.on_device[g];
        if (std::max(first, held.first_column) < std::min(end, held.first_column + held.columns)) {
            return true;
        }
    }
    return false;
}

// The tag of the pieces other processes send to the first for a checkpoint;
// halo strips use small numbers.
constexpr int checkpoint_piece_tag = 1 << 16;

long long file_size_or_minus_one(const char* path)
{
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    return error ? -1 : static_cast<long long>(size);
}

// The first process's outcome of a save, on every process.
CheckpointSaved agreed_outcome(const std::string& error, const DeckScalars& s, std::size_t arrays,
                               std::chrono::steady_clock::time_point started)
{
    CheckpointSaved saved;
    saved.error = ranks::from(0, error);
    saved.ok = saved.error.empty();
    saved.bytes = header_size(arrays) + static_cast<long long>(arrays * grid_array_bytes(s)) +
                  static_cast<long long>(sizeof(std::uint64_t));
    saved.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return saved;
}

}  // namespace

// Counts the steps 0, modT, 2 * modT and so on that lie below next_step. With modT = 10, next_step
// 10 gives 9 / 10 + 1 = 1 and next_step 11 gives 10 / 10 + 1 = 2. modT must not be zero.
long long frames_before_step(int next_step, int modT)
{
    return next_step <= 0 ? 0 : static_cast<long long>(next_step - 1) / modT + 1;
}

// An empty result has two meanings: with nothing added to problems, there is no checkpoint to use
// and the run starts at step 0; with a message added, a checkpoint exists but was refused. The
// caller has to look at problems to tell them apart. The checks read only the header and file
// sizes, so they cost little even for a large grid.
std::optional<CheckpointHeader> find_checkpoint_to_resume(const CheckpointSettings& settings,
                                                          const DeckScalars& s, const RunFingerprint& fingerprint,
                                                          std::vector<std::string>& problems)
{
    std::error_code error;
    if (!settings.resume || !std::filesystem::exists(checkpoint_path, error)) {
        return std::nullopt;
    }
    const File file(std::fopen(checkpoint_path, "rb"));
    if (!file) {
        problems.push_back(refusal(std::string("it cannot be opened (") + std::strerror(errno) + ")"));
        return std::nullopt;
    }
    StoredHeader stored;
    // The header's hash is dropped here, because the stored one covers the whole file and can only
    // be compared once the arrays have been read.
    ContentHash ignored;
    if (!read_header(file.get(), stored, ignored)) {
        problems.push_back(refusal("it is not a checkpoint this solver can read (its header is damaged or of "
                                   "another kind)"));
        return std::nullopt;
    }
    if (stored.build != fingerprint.build) {
        problems.push_back(std::string("Error: ") + checkpoint_path +
                           " was saved by a different build of the solver; resuming it with this one could mix "
                           "two programs' results. Resume it with the build that saved it, or delete it (or set "
                           "QUILLOW_RESTART=never) to run this deck from step 0.");
        return std::nullopt;
    }
    if (stored.deck != fingerprint.deck || stored.nX != s.nX || stored.nY != s.nY || stored.nT != s.nT) {
        problems.push_back(std::string("Error: ") + checkpoint_path +
                           " was saved for a different deck: the files in this directory have changed since. "
                           "Restore them to resume, or delete the checkpoint (or set QUILLOW_RESTART=never) to "
                           "run this deck from step 0.");
        return std::nullopt;
    }
    // At least one step must be done and one left, so next_step lies in 1 to nT - 1. The frame
    // count is derived again from the step and has to agree exactly. The device count may not
    // exceed what leaves 2 * halo_width columns for each device, though one is accepted on any
    // grid.
    if (stored.next_step < 1 || stored.next_step >= s.nT ||
        stored.frames != frames_before_step(stored.next_step, s.modT) || stored.frame_layout_devices < 1 ||
        stored.frame_layout_devices > std::max(1, s.nX / (2 * halo_width))) {
        problems.push_back(refusal("its step (" + std::to_string(stored.next_step) + "), frame count (" +
                                   std::to_string(stored.frames) + ") and device count (" +
                                   std::to_string(stored.frame_layout_devices) + ") do not fit this deck's run of " +
                                   std::to_string(s.nT) + " steps"));
        return std::nullopt;
    }
    // Checked before the arrays are read, so a cut file is refused early. Two arrays on a 100 by
    // 50 grid need 128 + 2 * 20000 + 8 = 40136 bytes.
    const long long expected_size = header_size(stored.array_names.size()) +
                                    static_cast<long long>(stored.array_names.size() * grid_array_bytes(s)) +
                                    static_cast<long long>(sizeof(std::uint64_t));
    const long long size = file_size_or_minus_one(checkpoint_path);
    if (size != expected_size) {
        problems.push_back(refusal("it holds " + std::to_string(size) + " bytes where its header calls for " +
                                   std::to_string(expected_size) + " (cut short or damaged)"));
        return std::nullopt;
    }
    const long long frame_bytes = static_cast<long long>(std::max(s.ncoordsout, 0)) * 4;
    const long long covered = stored.frames * frame_bytes;
    const long long output_size = file_size_or_minus_one("genout.dat");
    // Only a shorter output file is refused; a longer one may hold frames written after the save.
    // For 100 output points, 3 frames cover 1200 bytes. A missing file has size -1 and so is
    // refused even when the frames cover 0 bytes.
    if (output_size < covered) {
        const std::string held = output_size < 0 ? "genout.dat is missing" :
                                                   "genout.dat holds " + std::to_string(output_size) + " bytes";
        problems.push_back("Error: " + held + ", but " + checkpoint_path + " covers " +
                           std::to_string(stored.frames) + " frames of it (" + std::to_string(covered) +
                           " bytes): it was replaced or cut short after the checkpoint was saved. Delete the "
                           "checkpoint, or set QUILLOW_RESTART=never, to run this deck from step 0.");
        return std::nullopt;
    }
    CheckpointHeader header;
    header.position = {stored.next_step, stored.frames, stored.frame_layout_devices};
    header.array_names = stored.array_names;
    return header;
}

// Data go to the devices piece by piece before the hash at the end is known, so after a false
// result the device arrays may be partly overwritten and must not be used. The result is this
// process's own: the checksum is compared on process 0 alone, and the caller has to combine the
// outcomes.
bool load_checkpoint_arrays(const CheckpointHeader& header, const DeckScalars& s, const GpuDecomposition& d,
                            const std::vector<CheckpointArray>& arrays, std::string& problem)
{
    std::vector<std::string> names;
    for (const CheckpointArray& array : arrays) {
        names.push_back(array.name);
    }
    // Order counts as well as names, since the data follow one another in the header's order with
    // nothing between them.
    if (names != header.array_names) {
        problem = refusal("it holds other arrays than this run keeps");
        return false;
    }
    const File file(std::fopen(checkpoint_path, "rb"));
    StoredHeader stored;
    ContentHash hash;
    // Reading the header again brings the file to the first array and starts the hash with the
    // header's bytes.
    if (!file || !read_header(file.get(), stored, hash)) {
        problem = refusal("it changed while it was being read");
        return false;
    }
    // The first process reads every byte, to check the hash; the others read
    // only the pieces their slabs need.
    const bool checks = ranks::rank() == 0;
    const int columns_per_piece = piece_columns(s.nY);
    std::vector<float> piece(static_cast<std::size_t>(columns_per_piece) * static_cast<std::size_t>(s.nY));
    for (const CheckpointArray& array : arrays) {
        // Pieces are cut from column 0 here and from each process's first column when saving. That
        // makes no difference to the file, where an array's columns simply follow one another, so
        // a checkpoint can be loaded under another division of the grid.
        for (int first = 0; first < s.nX; first += columns_per_piece) {
            const int end = std::min(s.nX, first + columns_per_piece);
            const std::size_t count = static_cast<std::size_t>(end - first) * static_cast<std::size_t>(s.nY);
            if (!checks && !overlaps_a_slab(array, d, first, end)) {
                // Skipped pieces never reach the hash, which is why its value means something only
                // on the process that checks.
                if (fseeko(file.get(), static_cast<off_t>(count * sizeof(float)), SEEK_CUR) != 0) {
                    problem = refusal("it could not be read whole");
                    return false;
                }
                continue;
            }
            if (std::fread(piece.data(), sizeof(float), count, file.get()) != count) {
                problem = refusal("it could not be read whole");
                return false;
            }
            hash.add(piece.data(), count * sizeof(float));
            // A piece can go to several devices: each gets every column it holds, including those
            // that another device owns.
            for (int g = 0; g < d.num_gpus; ++g) {
                const CheckpointArray::OnDevice& held = array.on_device[g];
                const int from = std::max(first, held.first_column);
                const int to = std::min(end, held.first_column + held.columns);
                if (from >= to) {
                    continue;
                }
                gpu::set_device(g);
                gpu::memcpy_host_to_device(held.data + static_cast<std::size_t>(from - held.first_column) * s.nY,
                                           piece.data() + static_cast<std::size_t>(from - first) * s.nY,
                                           static_cast<std::size_t>(to - from) * s.nY * sizeof(float));
            }
        }
    }
    std::uint64_t stored_hash = 0;
    if (checks && (std::fread(&stored_hash, sizeof(stored_hash), 1, file.get()) != 1 || stored_hash != hash.value())) {
        problem = refusal("its data do not match their checksum (the file is damaged)");
        return false;
    }
    return true;
}

// One file, replaced whole and with one hash over it, whatever the number of
// processes: the first process writes it, the others send it their columns,
// piece by piece in the file's order.
CheckpointSaved save_checkpoint(const CheckpointPosition& position, const DeckScalars& s,
                                const RunFingerprint& fingerprint, const GpuDecomposition& d,
                                const std::vector<CheckpointArray>& arrays,
                                const gpu::Stream (&streams)[max_gpus], bool kill_halfway)
{
    const auto started = std::chrono::steady_clock::now();
    // Process r owns columns [starts[r], starts[r + 1]), the last one up to nX.
    const std::vector<long long> starts = ranks::all_gather(d.output_domain_start[0]);
    const auto owned_end = [&](std::size_t r) { return r + 1 < starts.size() ? static_cast<int>(starts[r + 1]) : s.nX; };
    const int columns_per_piece = piece_columns(s.nY);
    std::vector<float> piece(static_cast<std::size_t>(columns_per_piece) * static_cast<std::size_t>(s.nY));
    const auto piece_bytes_of = [&](int first, int end) {
        return static_cast<std::size_t>(end - first) * static_cast<std::size_t>(s.nY) * sizeof(float);
    };
    ranks::Messages messages;
    const std::size_t me = static_cast<std::size_t>(ranks::rank());
    if (me != 0) {
        for (std::size_t k = 0; k < arrays.size(); ++k) {
            // Halfway is counted in arrays: with 9, the kill comes once 4 are done. No destructor
            // runs after SIGKILL, so the temporary file is left behind, while an earlier
            // checkpoint stays in place because the rename has not happened.
            if (kill_halfway && k == arrays.size() / 2) {
                std::raise(SIGKILL);
            }
            for (int first = static_cast<int>(starts[me]); first < owned_end(me); first += columns_per_piece) {
                const int end = std::min(owned_end(me), first + columns_per_piece);
                copy_owned_columns(arrays[k], d, s.nY, first, end, piece.data(), streams);
                messages.send(piece.data(), piece_bytes_of(first, end), 0, checkpoint_piece_tag);
                // The next round refills the same buffer, so the send has to finish first.
                messages.wait_all();
            }
        }
    } else {
        ReplacingFile file(checkpoint_path);
        ContentHash hash;
        const std::vector<char> header = header_bytes(position, s, fingerprint, arrays);
        file.write(header.data(), header.size());
        hash.add(header.data(), header.size());
        // Pieces keep coming after a failed write: the senders wait for them
        // to be taken.
        for (std::size_t k = 0; k < arrays.size(); ++k) {
            if (kill_halfway && k == arrays.size() / 2) {
                std::raise(SIGKILL);
            }
            for (std::size_t r = 0; r < starts.size(); ++r) {
                // These bounds and the piece size must equal the sender's, so that each receive
                // asks for exactly the bytes sent.
                for (int first = static_cast<int>(starts[r]); first < owned_end(r); first += columns_per_piece) {
                    const int end = std::min(owned_end(r), first + columns_per_piece);
                    const std::size_t bytes = piece_bytes_of(first, end);
                    if (r == 0) {
                        copy_owned_columns(arrays[k], d, s.nY, first, end, piece.data(), streams);
                    } else {
                        messages.receive(piece.data(), bytes, static_cast<int>(r), checkpoint_piece_tag);
                        // The piece has fully arrived only after this wait; writing or hashing it
                        // earlier would use old contents.
                        messages.wait_all();
                    }
                    if (file.ok()) {
                        file.write(piece.data(), bytes);
                        hash.add(piece.data(), bytes);
                    }
                }
            }
        }
        const std::uint64_t value = hash.value();
        // The hash goes last and does not cover itself. After an earlier failure, this write and
        // the commit do nothing, and error() still holds the first reason, which is why commit's
        // result is not needed.
        file.write(&value, sizeof(value));
        file.commit();
        return agreed_outcome(file.error(), s, arrays.size(), started);
    }
    // Waits for process 0's verdict, so this process also learns whether the file was put in
    // place.
    return agreed_outcome({}, s, arrays.size(), started);
}

// Process 0 alone deletes, as it alone writes. The temporary file goes too, since a run killed
// during a save leaves one. Errors are ignored, so a file that is already gone is no problem.
void remove_checkpoint()
{
    if (ranks::rank() != 0) {
        return;
    }
    std::error_code ignored;
    std::filesystem::remove(checkpoint_path, ignored);
    std::filesystem::remove(ReplacingFile::temporary_path_for(checkpoint_path), ignored);
}

}  // namespace quillow
