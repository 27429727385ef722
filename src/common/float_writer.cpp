#include "float_writer.h"

#include "gpu_runtime.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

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
// was.
template <class OpenFile>
int init_slots_and_open(FloatWriterContext* ctx, std::size_t bytes, int frames_before, OpenFile open_file)
{
    if (!allocate_slot(ctx->buffers[0], bytes)) {
        return -1;
    }
    if (!allocate_slot(ctx->buffers[1], bytes)) {
        release_slot(ctx->buffers[0]);
        return -1;
    }
    ctx->write_index = 0;
    ctx->fill_index = 0;
    ctx->done = 0;
    ctx->frames_filled = frames_before;
    ctx->frames_written = frames_before;
    ctx->output_failed = 0;
    ctx->file = open_file();
    if (ctx->file == nullptr) {
        release_slot(ctx->buffers[0]);
        release_slot(ctx->buffers[1]);
        return -1;
    }
    return 0;
}

std::FILE* open_keeping(const char* path, off_t kept_bytes)
{
    std::FILE* file = std::fopen(path, "r+b");
    if (file == nullptr) {
        return nullptr;
    }
    if (ftruncate(fileno(file), kept_bytes) != 0 || std::fseek(file, 0, SEEK_END) != 0) {
        const int error = errno;
        std::fclose(file);
        errno = error;
        return nullptr;
    }
    return file;
}

}  // namespace

int init_float_writer(FloatWriterContext* ctx, const char* path, std::size_t bytes)
{
    return init_slots_and_open(ctx, bytes, 0, [path] { return std::fopen(path, "wb"); });
}

int init_float_writer_keeping(FloatWriterContext* ctx, const char* path, std::size_t bytes, int kept_frames)
{
    const auto kept_bytes = static_cast<off_t>(bytes) * kept_frames;
    return init_slots_and_open(ctx, bytes, kept_frames, [path, kept_bytes] { return open_keeping(path, kept_bytes); });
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
        bool frame_written = true;
        // A full disk fails every later frame alike: the first failure is
        // worth a warning, the count of intact frames at the end says the rest.
        const bool warn = ctx->output_failed == 0;
        if (slot.count > 0) {
            const std::size_t written = std::fwrite(slot.data, 4, slot.count, ctx->file);
            if (written < slot.count) {
                if (warn) {
                    std::fprintf(stderr, "Warning: Only wrote %zu of %zu floats\n", written, slot.count);
                }
                frame_written = false;
            }
            // A frame that fits the stream's buffer fails only here.
            if (std::fflush(ctx->file) != 0 && frame_written) {
                if (warn) {
                    std::fprintf(stderr, "Warning: Could not flush the output file: %s\n", std::strerror(errno));
                }
                frame_written = false;
            }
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
    // EINVAL: a file that cannot be synced (a device or a pipe) holds what
    // was written as well as it ever will.
    if (std::fflush(ctx->file) != 0 || (fsync(fileno(ctx->file)) != 0 && errno != EINVAL)) {
        std::fprintf(stderr, "Warning: Could not flush the output file to disk: %s\n", std::strerror(errno));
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
        if (std::fclose(ctx->file) != 0) {
            if (ctx->output_failed == 0) {
                std::fprintf(stderr, "Warning: Could not close the output file: %s\n", std::strerror(errno));
            }
            ctx->output_failed = 1;
        }
        ctx->file = nullptr;
    }
    release_slot(ctx->buffers[0]);
    release_slot(ctx->buffers[1]);
}

int float_writer_exit_status(const FloatWriterContext* ctx, const char* path)
{
    if (ctx->output_failed == 0) {
        return 0;
    }
    std::fflush(stdout);
    std::fprintf(stderr, "Error: %s is incomplete: only %d of the %d frames reached it intact.\n", path,
                 ctx->frames_written, ctx->frames_filled);
    return 1;
}

}  // namespace quillow
