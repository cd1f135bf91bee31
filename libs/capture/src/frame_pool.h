// The picture buffers of one capture, reused: a moving screen at 30 pictures a
// second would otherwise map, fault in and unmap several megabytes for every
// picture. A buffer goes back to the pool when the last frame holding it is
// gone; handing one out allocates nothing once the pool has warmed up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace ov::capture {

class FramePool {
public:
    // Buffers beyond `capacity` in use at once are made, used and freed
    // outside the pool.
    explicit FramePool(std::size_t capacity) : capacity_(capacity) {}
    FramePool(const FramePool&) = delete;
    FramePool& operator=(const FramePool&) = delete;

    struct Lease {
        std::uint8_t* bytes = nullptr;                // writable until the frame is handed on
        std::shared_ptr<const std::uint8_t> handle;  // what the frame keeps
    };
    // An unused buffer of `size` bytes, its old contents undefined. Thread-safe.
    Lease take(std::size_t size);

    // How many buffers the pool has made so far.
    std::size_t buffers_made() const;

private:
    struct Buffer {
        std::unique_ptr<std::uint8_t[]> bytes;
        std::size_t size = 0;
    };
    static Lease lease_of(const std::shared_ptr<Buffer>& buffer);

    mutable std::mutex mu_;
    std::size_t capacity_;
    std::vector<std::shared_ptr<Buffer>> buffers_;
    std::size_t made_ = 0;
};

}  // namespace ov::capture
