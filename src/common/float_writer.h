#pragma once

// Frame writer: the stepping thread hands frames over through two page-locked
// slots; a writer thread appends them, in the order they were handed over, to
// the output file. Slots are filled and written strictly alternately.

#include "frame_file.h"

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace quillow {

struct FloatBuffer {
    float* data = nullptr;  // page-locked, capacity floats
    std::size_t count = 0;
    std::size_t capacity = 0;
    int ready = 0;  // 1 from fill until written
    int is_last = 0;
};

struct FloatWriterContext {
    FloatBuffer buffers[2];
    int write_index = 0;
    int fill_index = 0;
    std::mutex mutex;  // guards every other field
    std::condition_variable data_ready;
    std::condition_variable buffer_free;
    std::unique_ptr<FrameFile> file;
    int done = 0;
    int frames_filled = 0;
    // Frames that reached the file whole, counted until the first failure:
    // the file's intact beginning.
    int frames_written = 0;
    int output_failed = 0;  // 1 after a short write, a failed flush or a failed close; warned about once
};

// Opens path for writing (truncating it) and sets up two slots of bytes/4
// floats. Returns 0, or -1 with nothing left allocated or open.
int init_float_writer(FloatWriterContext* ctx, const char* path, std::size_t bytes);
// The same for this process's part of every frame, in a run of several
// processes that write the frames together (frame_file.h); every process
// gets the same result.
int init_float_writer(FloatWriterContext* ctx, const char* path, FramePart part);

// For a run that carries on from a checkpoint: opens the existing file at path,
// keeps its first kept_frames frames of bytes/4 floats, drops the rest, and
// counts the kept frames as handed over and written. Returns 0, or -1 with
// nothing left allocated or open.
int init_float_writer_keeping(FloatWriterContext* ctx, const char* path, std::size_t bytes, int kept_frames);
// The same for this process's part of every frame (frame_file.h).
int init_float_writer_keeping(FloatWriterContext* ctx, const char* path, FramePart part, int kept_frames);

// Hands over one frame of n floats; waits while the slot to fill still holds
// an unwritten frame. Called by the stepping thread only. Returns 0.
int fill_float_buffer(FloatWriterContext* ctx, const float* src, std::size_t n, int is_last);

// Body of the writer thread; arg is the context. Returns after writing a frame
// marked last, or when it finds no frame waiting and a stop was requested.
void* float_writer_thread(void* arg);

// Waits until every frame handed over is written, then flushes the file to
// the disk. Returns 0 when all of them reached it intact, else -1 (after
// printing why, when the flush to disk failed). Called by the stepping thread.
int sync_float_writer(FloatWriterContext* ctx);

// Asks the writer thread to stop once every frame handed over is written.
void request_float_writer_stop(FloatWriterContext* ctx);

// Closes the file and releases the slots; only after the thread has ended.
void cleanup_float_writer(FloatWriterContext* ctx);

// After cleanup: 0 when every frame handed over reached the file. Otherwise
// prints on standard error that the file at path is incomplete, with the
// number of frames it holds, and returns 1: the run's exit status.
int float_writer_exit_status(const FloatWriterContext* ctx, const char* path);

}  // namespace quillow
