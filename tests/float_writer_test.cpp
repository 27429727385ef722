// The frame writer's hand-over protocol, driven directly: a stepping thread
// fills slots, a writer thread appends them to the file.

#include "deck_files.h"
#include "float_writer.h"
#include "support/run_program.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace quillow {
namespace {

using testing::read_floats;
using testing::ScratchDirectory;

// Drives the frame writer against a scratch file: the test thread hands over frames through the
// shared context_, thread_ appends them to the file, and the file is read back and compared. The
// context must be initialised before thread_ starts, because the thread works on it. The writer
// ends either on a frame flagged as last or on a stop request, and is joined before cleanup. A
// std::thread still joinable when the fixture is destroyed would terminate the program.
class FloatWriter : public ::testing::Test {
protected:
    void open(std::size_t floats_per_frame)
    {
        // The initialiser takes the frame size in bytes while fill_float_buffer counts floats, so
        // open(3) passes 12.
        ASSERT_EQ(init_float_writer(&context_, path().c_str(), floats_per_frame * sizeof(float)), 0);
    }
    void start() { thread_ = std::thread(float_writer_thread, &context_); }
    void stop_and_close()
    {
        request_float_writer_stop(&context_);
        // Joining a thread that was never started or is already joined would throw.
        if (thread_.joinable()) {
            thread_.join();
        }
        cleanup_float_writer(&context_);
    }
    std::filesystem::path path() const { return dir_ / "genout.dat"; }

    ScratchDirectory dir_;
    FloatWriterContext context_;
    std::thread thread_;
};

TEST_F(FloatWriter, FramesReachTheFileInTheOrderHandedOver)
{
    open(3);
    start();
    std::vector<float> expected;
    for (int frame = 0; frame < 7; ++frame) {
        // Frame 2 is {2.5, -2, 2e-40}. The third value is subnormal, so the comparison also shows
        // that tiny floats come through unchanged.
        const std::vector<float> values = {frame + 0.5f, -static_cast<float>(frame), 1.0e-40f * frame};
        fill_float_buffer(&context_, values.data(), values.size(), frame == 6 ? 1 : 0);
        expected.insert(expected.end(), values.begin(), values.end());
    }
    // The last frame ends the thread on its own; joining needs no stop request.
    thread_.join();
    cleanup_float_writer(&context_);
    EXPECT_EQ(read_floats(path()), expected);
}

TEST_F(FloatWriter, StopWithoutFramesLeavesAnEmptyFile)
{
    open(4);
    start();
    // No frame carried the last flag here, so the stop request is what ends the writer.
    stop_and_close();
    ASSERT_TRUE(std::filesystem::exists(path()));
    EXPECT_EQ(std::filesystem::file_size(path()), 0u);
}

TEST_F(FloatWriter, FrameOfNoFloatsWritesNothingAndCanEndTheThread)
{
    open(0);
    start();
    fill_float_buffer(&context_, nullptr, 0, 0);
    fill_float_buffer(&context_, nullptr, 0, 1);
    thread_.join();
    cleanup_float_writer(&context_);
    // An empty frame still counts as handed over, and the counter keeps its value through cleanup.
    EXPECT_EQ(context_.frames_filled, 2);
    EXPECT_EQ(std::filesystem::file_size(path()), 0u);
}

TEST_F(FloatWriter, OversizedFrameIsTruncatedWithAWarning)
{
    open(2);
    start();
    const std::vector<float> values = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
    ::testing::internal::CaptureStdout();
    fill_float_buffer(&context_, values.data(), values.size(), 1);
    // Capture ends before the join, so the warning has to be printed by the time the hand-over
    // returns.
    const std::string warning = ::testing::internal::GetCapturedStdout();
    thread_.join();
    cleanup_float_writer(&context_);
    EXPECT_EQ(warning, "Warning: Float array size (5) exceeds buffer capacity (2), truncating\n");
    EXPECT_EQ(read_floats(path()), (std::vector<float>{1.0f, 2.0f}));
}

TEST_F(FloatWriter, ThirdFrameWaitsUntilTheFirstIsWritten)
{
    open(1);
    const float frames[3] = {10.0f, 20.0f, 30.0f};
    fill_float_buffer(&context_, &frames[0], 1, 0);
    fill_float_buffer(&context_, &frames[1], 1, 0);
    // This call blocks until a slot is free, so it needs its own thread; made here directly, it
    // would never reach start().
    std::thread third([&] { fill_float_buffer(&context_, &frames[2], 1, 1); });
    // With no writer running both slots stay full, so the third hand-over cannot complete.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        // The third hand-over may be using the counter at the same moment.
        const std::lock_guard<std::mutex> lock(context_.mutex);
        EXPECT_EQ(context_.frames_filled, 2);
    }
    start();
    third.join();
    thread_.join();
    cleanup_float_writer(&context_);
    EXPECT_EQ(read_floats(path()), (std::vector<float>{10.0f, 20.0f, 30.0f}));
}

// A run carried on from a checkpoint keeps the frames it covers, drops those
// written after it, and counts on from there.
TEST_F(FloatWriter, KeepingFramesDropsTheRestAndAppendsAfterThem)
{
    tools::write_raw_file(path(), std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f, 9.0f, 10.0f});
    // Keeps 3 frames of 2 floats: 1 to 6 stay, 7 to 10 are dropped.
    ASSERT_EQ(init_float_writer_keeping(&context_, path().c_str(), 2 * sizeof(float), 3), 0);
    start();
    const float frame[2] = {-1.0f, -2.0f};
    fill_float_buffer(&context_, frame, 2, 0);
    EXPECT_EQ(sync_float_writer(&context_), 0);
    // Every frame handed over is in the file once the sync returns.
    EXPECT_EQ(read_floats(path()), (std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, -1.0f, -2.0f}));
    fill_float_buffer(&context_, frame, 2, 1);
    thread_.join();
    cleanup_float_writer(&context_);
    // The 3 kept frames count too: 3 + 2 new ones make 5, or 10 floats.
    EXPECT_EQ(context_.frames_filled, 5);
    EXPECT_EQ(context_.frames_written, 5);
    EXPECT_EQ(read_floats(path()).size(), 10u);
}

TEST_F(FloatWriter, UnwritableFileFailsWithNothingLeftOpen)
{
    // A local context suffices, since no thread is started on it.
    FloatWriterContext context;
    EXPECT_EQ(init_float_writer(&context, (dir_ / "no-such-dir" / "genout.dat").c_str(), 16), -1);
    EXPECT_EQ(context.buffers[0].data, nullptr);
    EXPECT_EQ(context.buffers[1].data, nullptr);
}

}  // namespace
}  // namespace quillow
