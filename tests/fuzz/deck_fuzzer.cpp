// libFuzzer target: deck files of any content, missing or short, go through
// the deck reader and its checks, and the field records' request, exactly as
// the solver reads them, in a
// scratch working directory. Under the sanitizers of the fuzz build, any
// out-of-bounds access or undefined arithmetic in the reader or the checks is
// a finding; so is a deck that passes the scalar checks and then overflows a
// count.
//
// An input is a list of records: one byte choosing the file (its value modulo
// the number of deck files, in reading order), two bytes of length (little
// endian), then that many bytes of content. A file named again replaces the
// earlier one; files never named are missing.

#include "decomposition.h"
#include "deck.h"
#include "deck_validation.h"
#include "field_record_request.h"
#include "run_needs.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace {

using namespace quillow;

// In reading order; the optional field_records.dat last, so that the seeds
// written before it name the same files.
constexpr std::size_t deck_file_count = std::size(deck_file_names);

// Decks whose host arrays would take more than this are checked up to their
// scalars only: the reader allocates before it reads, and the fuzzer's memory
// limit is not what is being tested.
constexpr std::uint64_t host_array_budget = 64u << 20;

std::filesystem::path scratch_directory;

void remove_scratch_directory()
{
    std::error_code ignored;
    std::filesystem::remove_all(scratch_directory, ignored);
}

std::map<std::size_t, std::string> files_of(const std::uint8_t* data, std::size_t size)
{
    std::map<std::size_t, std::string> files;
    std::size_t at = 0;
    while (at + 3 <= size) {
        const std::size_t file = data[at] % deck_file_count;
        const std::size_t length = data[at + 1] | static_cast<std::size_t>(data[at + 2]) << 8;
        at += 3;
        const std::size_t available = length < size - at ? length : size - at;
        files[file].assign(reinterpret_cast<const char*>(data + at), available);
        at += available;
    }
    return files;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "quillow-deck-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr || chdir(pattern.c_str()) != 0) {
        std::perror("deck_fuzzer: scratch directory");
        std::exit(1);
    }
    scratch_directory = pattern;
    std::atexit(remove_scratch_directory);
    // The reader's messages are not under test; libFuzzer reports on stderr.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::perror("deck_fuzzer: /dev/null");
        std::exit(1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    for (const char* name : deck_file_names) {
        std::filesystem::remove(name);
    }
    for (const auto& [file, content] : files_of(data, size)) {
        std::ofstream(deck_file_names[file], std::ios::binary) << content;
    }
    check_deck_file_kinds();

    DeckReadLog log;
    const DeckScalars scalars = read_deck_scalars(log);
    if (!check_deck_scalars(scalars, log).empty()) {
        return 0;
    }
    Problems record_problems;
    const FieldRecordRequest records = read_field_record_request(scalars, record_problems);
    for (int devices = 1; devices <= max_gpus; ++devices) {
        check_device_slabs(scalars, decompose_grid(scalars.nX, usable_gpu_count(scalars.nX, devices)));
    }
    // Short files are read on even when the size check refuses them: the
    // reader and the checks after it must hold up to a file that shrinks
    // between the two.
    check_deck_file_sizes(scalars, log);
    if (estimate_run_needs(scalars, decompose_grid(scalars.nX, 1), records).host_bytes > host_array_budget) {
        return 0;
    }
    const HostDeck deck = read_deck_arrays(scalars, log, {0, scalars.nX});
    check_deck_arrays(scalars, deck, log);
    return 0;
}
