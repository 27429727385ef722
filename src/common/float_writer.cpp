#include "float_writer.h"

#include "gpu_runtime.h"
#include "ranks.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quillow {
namespace {

// A writer for frames of no floats needs no slot memory; page-locked
// allocations of zero bytes are not guaranteed to give a usable pointer.
bool allocate_slot(FloatBuffer& slot, std::size_t bytes)
{
    slot = FloatBuffer{};
    slot.capacity = bytes / 4;
    if (bytes == 0) {
        return true;
    }
    slot.data = static_cast<float*>(gpu::malloc_host(bytes));
    return slot.data != nullptr;
}

void release_slot(FloatBuffer& slot)
{
    if (slot.data != nullptr) {
        gpu::free_host(slot.data);
    }
    slot = FloatBuffer{};
}

// The file is opened last, so that a failure before it leaves the file as it
// was. In a run of several processes all of them get the same result.
int init_slots_and_open(FloatWriterContext* ctx, const char* path, FramePart part, int frames_before)
{
    const std::size_t bytes = part.count * sizeof(float);
    const bool slots = allocate_slot(ctx->buffers[0], bytes) && allocate_slot(ctx->buffers[1], bytes);
    if (!ranks::all(slots)) {
        release_slot(ctx->buffers[0]);
        release_slot(ctx->buffers[1]);
        errno = ENOMEM;
        return -1;
    }
    ctx->write_index = 0;
    ctx->fill_index = 0;
    ctx->done = 0;
    ctx->frames_filled = frames_before;
    ctx->frames_written = frames_before;
    ctx->output_failed = 0;
    ctx->file = open_frame_file(path, part, frames_before);
    if (ctx->file == nullptr) {
        release_slot(ctx->buffers[0]);
        release_slot(ctx->buffers[1]);
        return -1;
    }
    return 0;
}

FramePart whole_frames(std::size_t bytes)
{
    return {bytes / 4, 0, bytes / 4};
}

}  // namespace

int init_float_writer(FloatWriterContext* ctx, const char* path, std::size_t bytes)
{
    return init_slots_and_open(ctx, path, whole_frames(bytes), 0);
}

int init_float_writer(FloatWriterContext* ctx, const char* path, FramePart part)
{
    return init_slots_and_open(ctx, path, part, 0);
}

int init_float_writer_keeping(FloatWriterContext* ctx, const char* path, std::size_t bytes, int kept_frames)
{
    return init_slots_and_open(ctx, path, whole_frames(bytes), kept_frames);
}

int init_float_writer_keeping(FloatWriterContext* ctx, const char* path, FramePart part, int kept_frames)
{
    return init_slots_and_open(ctx, path, part, kept_frames);
}

int fill_float_buffer(FloatWriterContext* ctx, const float* src, std::size_t n, int is_last)
{
    std::unique_lock<std::mutex> lock(ctx->mutex);
    FloatBuffer& slot = ctx->buffers[ctx->fill_index];
    ctx->buffer_free.wait(lock, [&slot] { return slot.ready == 0; });
    if (n > slot.capacity) {
        std::printf("Warning: Float array size (%zu) exceeds buffer capacity (%zu), truncating\n", n, slot.capacity);
        n = slot.capacity;
    }
    if (n > 0) {
        std::memcpy(slot.data, src, n * sizeof(float));
    }
    slot.count = n;
    slot.ready = 1;
    slot.is_last = is_last;
    ++ctx->frames_filled;
    ctx->fill_index = (ctx->fill_index + 1) % 2;
    ctx->data_ready.notify_one();
    return 0;
}

void* float_writer_thread(void* arg)
{
    auto* ctx = static_cast<FloatWriterContext*>(arg);
    for (;;) {
        std::unique_lock<std::mutex> lock(ctx->mutex);
        FloatBuffer& slot = ctx->buffers[ctx->write_index];
        while (slot.ready == 0) {
            if (ctx->done == 1) {
                return nullptr;
            }
            ctx->data_ready.wait(lock);
        }
        // Every process of a run writes its part of every frame, even an
        // empty one: the processes write each frame together. Each learns
        // whether the whole frame reached the file; the first one says so.
        bool frame_written = true;
        // A full disk fails every later frame alike: the first failure is
        // worth a warning, the count of intact frames at the end says the rest.
        const bool warn = ctx->output_failed == 0 && ranks::rank() == 0;
        const FrameWritten written = ctx->file->write(slot.data, slot.count);
        if (written.written < written.expected) {
            if (warn) {
                std::fprintf(stderr, "Warning: Only wrote %zu of %zu floats\n", written.written, written.expected);
            }
            frame_written = false;
        }
        // A frame that fits the stream's buffer fails only here.
        if (written.expected > 0 && !ctx->file->flush() && frame_written) {
            if (warn) {
                std::fprintf(stderr, "Warning: Could not flush the output file: %s\n", std::strerror(errno));
            }
            frame_written = false;
        }
        if (!frame_written) {
            ctx->output_failed = 1;
        } else if (ctx->output_failed == 0) {
            ++ctx->frames_written;
        }
        const int was_last = slot.is_last;
        slot.count = 0;
        slot.ready = 0;
        slot.is_last = 0;
        ctx->write_index = (ctx->write_index + 1) % 2;
        ctx->buffer_free.notify_one();
        lock.unlock();
        if (was_last == 1) {
            return nullptr;
        }
    }
}

int sync_float_writer(FloatWriterContext* ctx)
{
    std::unique_lock<std::mutex> lock(ctx->mutex);
    ctx->buffer_free.wait(lock, [ctx] { return ctx->buffers[0].ready == 0 && ctx->buffers[1].ready == 0; });
    if (ctx->output_failed != 0) {
        return -1;
    }
    if (!ctx->file->sync()) {
        if (ranks::rank() == 0) {
            std::fprintf(stderr, "Warning: Could not flush the output file to disk: %s\n", std::strerror(errno));
        }
        ctx->output_failed = 1;
        return -1;
    }
    return 0;
}

void request_float_writer_stop(FloatWriterContext* ctx)
{
    const std::lock_guard<std::mutex> lock(ctx->mutex);
    ctx->done = 1;
    ctx->data_ready.notify_one();
}

void cleanup_float_writer(FloatWriterContext* ctx)
{
    if (ctx->file != nullptr) {
        if (!ctx->file->close()) {
            if (ctx->output_failed == 0 && ranks::rank() == 0) {
                std::fprintf(stderr, "Warning: Could not close the output file: %s\n", std::strerror(errno));
            }
            ctx->output_failed = 1;
        }
        ctx->file.reset();
    }
    release_slot(ctx->buffers[0]);
    release_slot(ctx->buffers[1]);
}

int float_writer_exit_status(const FloatWriterContext* ctx, const char* path)
{
    if (ctx->output_failed == 0) {
        return 0;
    }
    if (ranks::rank() != 0) {
        return 1;
    }
    std::fflush(stdout);
    std::fprintf(stderr, "Error: %s is incomplete: only %d of the %d frames reached it intact.\n", path,
                 ctx->frames_written, ctx->frames_filled);
    return 1;
}

}  // namespace quillow
