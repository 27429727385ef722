// Files replaced only whole: the earlier file stays until the new one is
// complete, and nothing is left beside it either way.

#include "replacing_file.h"
#include "support/run_program.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace quillow {
namespace {

using testing::ScratchDirectory;

std::string contents(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

class Replacing : public ::testing::Test {
protected:
    void SetUp() override { std::ofstream(path_) << "earlier"; }

    ScratchDirectory dir_;
    const std::filesystem::path path_ = dir_ / "state.bin";
    const std::filesystem::path partial_ = dir_ / "state.bin.partial";
};

TEST_F(Replacing, CommitPutsTheNewFileInPlace)
{
    {
        ReplacingFile file(path_.string());
        file.write("new ", 4);
        // Until the commit, readers still see the earlier file.
        EXPECT_EQ(contents(path_), "earlier");
        file.write("contents", 8);
        EXPECT_TRUE(file.commit()) << file.error();
    }
    EXPECT_EQ(contents(path_), "new contents");
    EXPECT_FALSE(std::filesystem::exists(partial_));
}

TEST_F(Replacing, WithoutCommitTheEarlierFileStays)
{
    {
        ReplacingFile file(path_.string());
        file.write("abandoned", 9);
    }
    EXPECT_EQ(contents(path_), "earlier");
    EXPECT_FALSE(std::filesystem::exists(partial_));
}

TEST_F(Replacing, AFailureNamesTheFileAndTheReason)
{
    const std::string missing = (dir_ / "no-such-directory" / "state.bin").string();
    ReplacingFile file(missing);
    file.write("lost", 4);
    EXPECT_FALSE(file.commit());
    EXPECT_EQ(file.error(), "could not create " + missing + ".partial: No such file or directory");
}

}  // namespace
}  // namespace quillow
