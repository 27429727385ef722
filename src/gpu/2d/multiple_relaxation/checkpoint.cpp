#include "checkpoint.h"

#include "../../../common/content_hash.h"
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

constexpr char magic[16] = {'q', 'u', 'i', 'l', 'l', 'o', 'w', '-', 'c', 'k', 'p', 't', '-', 'v', '1', '\n'};
constexpr std::size_t name_bytes = 32;
constexpr int most_arrays = 1024;
// Arrays move between the devices and the file in pieces of whole columns of
// about this size.
constexpr std::size_t piece_bytes = std::size_t{16} << 20;

const char* const start_over =
    "Delete it, or set QUILLOW_RESTART=never, to run this deck from step 0.";

std::string refusal(const std::string& reason)
{
    return std::string("Error: ") + checkpoint_path + " cannot be resumed: " + reason + ". " + start_over;
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

template <class T>
void append(std::vector<char>& bytes, const T& value)
{
    const auto* p = reinterpret_cast<const char*>(&value);
    bytes.insert(bytes.end(), p, p + sizeof(value));
}

template <class T>
bool take(std::FILE* file, T& value, ContentHash& hash)
{
    if (std::fread(&value, sizeof(value), 1, file) != 1) {
        return false;
    }
    hash.add_value(value);
    return true;
}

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
        std::strncpy(name, array.name.c_str(), name_bytes - 1);
        bytes.insert(bytes.end(), name, name + name_bytes);
    }
    return bytes;
}

std::size_t grid_array_bytes(const DeckScalars& s)
{
    return static_cast<std::size_t>(s.nX) * static_cast<std::size_t>(s.nY) * sizeof(float);
}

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
        if (std::fread(name, 1, name_bytes, file) != name_bytes || name[name_bytes - 1] != '\0') {
            return false;
        }
        hash.add(name, name_bytes);
        header.array_names.emplace_back(name);
    }
    return true;
}

long long header_size(std::size_t arrays)
{
    return static_cast<long long>(sizeof(magic) + 2 * sizeof(std::uint64_t) + 5 * sizeof(std::int32_t) +
                                  sizeof(std::int64_t) + sizeof(std::int32_t) + arrays * name_bytes);
}

long long file_size_or_minus_one(const char* path)
{
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    return error ? -1 : static_cast<long long>(size);
}

}  // namespace

long long frames_before_step(int next_step, int modT)
{
    return next_step <= 0 ? 0 : static_cast<long long>(next_step - 1) / modT + 1;
}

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
    if (stored.next_step < 1 || stored.next_step >= s.nT ||
        stored.frames != frames_before_step(stored.next_step, s.modT) || stored.frame_layout_devices < 1 ||
        stored.frame_layout_devices != usable_gpu_count(s.nX, stored.frame_layout_devices)) {
        problems.push_back(refusal("its step (" + std::to_string(stored.next_step) + "), frame count (" +
                                   std::to_string(stored.frames) + ") and device count (" +
                                   std::to_string(stored.frame_layout_devices) + ") do not fit this deck's run of " +
                                   std::to_string(s.nT) + " steps"));
        return std::nullopt;
    }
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

bool load_checkpoint_arrays(const CheckpointHeader& header, const DeckScalars& s, const GpuDecomposition& d,
                            const std::vector<CheckpointArray>& arrays, std::string& problem)
{
    std::vector<std::string> names;
    for (const CheckpointArray& array : arrays) {
        names.push_back(array.name);
    }
    if (names != header.array_names) {
        problem = refusal("it holds other arrays than this run keeps");
        return false;
    }
    const File file(std::fopen(checkpoint_path, "rb"));
    StoredHeader stored;
    ContentHash hash;
    if (!file || !read_header(file.get(), stored, hash)) {
        problem = refusal("it changed while it was being read");
        return false;
    }
    const int columns_per_piece = piece_columns(s.nY);
    std::vector<float> piece(static_cast<std::size_t>(columns_per_piece) * static_cast<std::size_t>(s.nY));
    for (const CheckpointArray& array : arrays) {
        for (int first = 0; first < s.nX; first += columns_per_piece) {
            const int end = std::min(s.nX, first + columns_per_piece);
            const std::size_t count = static_cast<std::size_t>(end - first) * static_cast<std::size_t>(s.nY);
            if (std::fread(piece.data(), sizeof(float), count, file.get()) != count) {
                problem = refusal("it could not be read whole");
                return false;
            }
            hash.add(piece.data(), count * sizeof(float));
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
    if (std::fread(&stored_hash, sizeof(stored_hash), 1, file.get()) != 1 || stored_hash != hash.value()) {
        problem = refusal("its data do not match their checksum (the file is damaged)");
        return false;
    }
    return true;
}

CheckpointSaved save_checkpoint(const CheckpointPosition& position, const DeckScalars& s,
                                const RunFingerprint& fingerprint, const GpuDecomposition& d,
                                const std::vector<CheckpointArray>& arrays,
                                const gpu::Stream (&streams)[max_gpus], bool kill_halfway)
{
    const auto started = std::chrono::steady_clock::now();
    CheckpointSaved saved;
    ReplacingFile file(checkpoint_path);
    ContentHash hash;
    const std::vector<char> header = header_bytes(position, s, fingerprint, arrays);
    file.write(header.data(), header.size());
    hash.add(header.data(), header.size());

    const int columns_per_piece = piece_columns(s.nY);
    std::vector<float> piece(static_cast<std::size_t>(columns_per_piece) * static_cast<std::size_t>(s.nY));
    for (std::size_t k = 0; k < arrays.size() && file.ok(); ++k) {
        if (kill_halfway && k == arrays.size() / 2) {
            std::raise(SIGKILL);
        }
        for (int g = 0; g < d.num_gpus; ++g) {
            const CheckpointArray::OnDevice& held = arrays[k].on_device[g];
            gpu::set_device(g);
            for (int first = d.output_domain_start[g]; first < d.output_domain_end[g]; first += columns_per_piece) {
                const int end = std::min(d.output_domain_end[g], first + columns_per_piece);
                const std::size_t bytes = static_cast<std::size_t>(end - first) * s.nY * sizeof(float);
                gpu::memcpy_device_to_host_async(piece.data(),
                                                 held.data + static_cast<std::size_t>(first - held.first_column) * s.nY,
                                                 bytes, streams[g]);
                gpu::stream_synchronize(streams[g]);
                file.write(piece.data(), bytes);
                hash.add(piece.data(), bytes);
            }
        }
    }
    const std::uint64_t value = hash.value();
    file.write(&value, sizeof(value));
    saved.ok = file.commit();
    saved.error = file.error();
    saved.bytes = header_size(arrays.size()) + static_cast<long long>(arrays.size() * grid_array_bytes(s)) +
                  static_cast<long long>(sizeof(value));
    saved.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return saved;
}

void remove_checkpoint()
{
    std::error_code ignored;
    std::filesystem::remove(checkpoint_path, ignored);
    std::filesystem::remove(ReplacingFile::temporary_path_for(checkpoint_path), ignored);
}

}  // namespace quillow
