#include "frame_pool.h"

#include <atomic>

namespace ov::capture {

FramePool::Lease FramePool::lease_of(const std::shared_ptr<Buffer>& buffer) {
    // The frame shares the buffer's own count: no allocation per picture.
    return Lease{buffer->bytes.get(), std::shared_ptr<const std::uint8_t>(buffer, buffer->bytes.get())};
}

FramePool::Lease FramePool::take(std::size_t size) {
    std::lock_guard lock(mu_);
    for (auto& buffer : buffers_) {
        // Only the pool holds it: no frame reads it any more. The fence pairs
        // with the release of the last frame's reference, so its readers are
        // done before this buffer is written again.
        if (buffer.use_count() != 1) continue;
        std::atomic_thread_fence(std::memory_order_acquire);
        if (buffer->size != size) {
            // A new display size: the old buffers will not fit again.
            buffer->bytes = std::make_unique_for_overwrite<std::uint8_t[]>(size);
            buffer->size = size;
            ++made_;
        }
        return lease_of(buffer);
    }
    auto buffer = std::make_shared<Buffer>(Buffer{std::make_unique_for_overwrite<std::uint8_t[]>(size), size});
    ++made_;
    if (buffers_.size() < capacity_) buffers_.push_back(buffer);
    return lease_of(buffer);
}

std::size_t FramePool::buffers_made() const {
    std::lock_guard lock(mu_);
    return made_;
}

}  // namespace ov::capture
