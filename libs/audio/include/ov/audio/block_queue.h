// The bounded hand-over between the capture thread (producer) and the encoding
// thread (consumer). The producer never waits: a block that does not fit, or
// that comes after the consumer is gone, is discarded. The consumer sees the
// queue closed once the producer's end is gone and nothing is left.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>

#include "ov/audio/audio_source.h"

namespace ov::audio {

inline constexpr std::size_t kBlockQueueCapacity = 16;

namespace detail {
struct BlockQueueState;
}

class BlockSender {
public:
    explicit BlockSender(std::shared_ptr<detail::BlockQueueState> state) : state_(std::move(state)) {}
    ~BlockSender();
    BlockSender(BlockSender&&) noexcept = default;
    BlockSender& operator=(BlockSender&&) noexcept;
    BlockSender(const BlockSender&) = delete;
    BlockSender& operator=(const BlockSender&) = delete;

    // Queues the block unless the queue is full or its consumer is gone;
    // returns whether it was queued.
    bool try_send(SampleBlock block);

private:
    void close();
    std::shared_ptr<detail::BlockQueueState> state_;
};

class BlockReceiver {
public:
    enum class Outcome { block, timed_out, closed };
    struct Received {
        Outcome outcome;
        SampleBlock block;  // set for Outcome::block
    };

    explicit BlockReceiver(std::shared_ptr<detail::BlockQueueState> state) : state_(std::move(state)) {}
    ~BlockReceiver();
    BlockReceiver(BlockReceiver&&) noexcept = default;
    BlockReceiver& operator=(BlockReceiver&&) noexcept;
    BlockReceiver(const BlockReceiver&) = delete;
    BlockReceiver& operator=(const BlockReceiver&) = delete;

    // Waits for a block until the deadline. Blocks still queued are handed
    // out after the sender is gone; only then does the queue count as closed.
    Received receive_until(std::chrono::steady_clock::time_point deadline);

private:
    void close();
    std::shared_ptr<detail::BlockQueueState> state_;
};

std::pair<BlockSender, BlockReceiver> make_block_queue(std::size_t capacity = kBlockQueueCapacity);

}  // namespace ov::audio
