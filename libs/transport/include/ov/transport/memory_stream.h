// The stream-half seam over memory: a bounded one-way byte pipe, and a
// duplex made of two of them. For tests and for joining two parts of one
// process without a socket. Either end may run on any thread.
//
// The writer waits while `capacity_chunks` chunks (of at most kChunkSize
// bytes) are queued. finish() delivers end of stream after the bytes already
// written. Dropping the sending half without finish() is a reset: the reader
// fails with "stream reset by peer". Dropping the receiving half makes
// further writes fail with "stream stopped by peer".
#pragma once

#include <asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>
#include <vector>

#include "ov/transport/stream_half.h"

namespace ov::transport {

namespace detail {
struct MemoryPipeState;
}

class MemorySendHalf final : public SendHalf {
public:
    static constexpr std::size_t kChunkSize = 16 * 1024;

    explicit MemorySendHalf(std::shared_ptr<detail::MemoryPipeState> state) : state_(std::move(state)) {}
    ~MemorySendHalf() override;
    MemorySendHalf(const MemorySendHalf&) = delete;
    MemorySendHalf& operator=(const MemorySendHalf&) = delete;

    asio::awaitable<Status> write_all(std::span<const std::uint8_t> bytes) override;
    asio::awaitable<Status> finish() override;

private:
    std::shared_ptr<detail::MemoryPipeState> state_;
    bool finished_ = false;
};

class MemoryRecvHalf final : public RecvHalf {
public:
    explicit MemoryRecvHalf(std::shared_ptr<detail::MemoryPipeState> state) : state_(std::move(state)) {}
    ~MemoryRecvHalf() override;
    MemoryRecvHalf(const MemoryRecvHalf&) = delete;
    MemoryRecvHalf& operator=(const MemoryRecvHalf&) = delete;

    asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out) override;

private:
    std::shared_ptr<detail::MemoryPipeState> state_;
    std::vector<std::uint8_t> pending_;
    std::size_t pending_pos_ = 0;
    bool ended_ = false;
};

struct MemoryPipe {
    std::unique_ptr<MemorySendHalf> send;
    std::unique_ptr<MemoryRecvHalf> recv;
};

MemoryPipe make_memory_pipe(const asio::any_io_executor& executor, std::size_t capacity_chunks = 4);

// One end of a memory duplex: what it writes, the other end reads.
struct MemoryStreamEnd {
    std::unique_ptr<MemorySendHalf> send;
    std::unique_ptr<MemoryRecvHalf> recv;
};

struct MemoryDuplex {
    MemoryStreamEnd a;
    MemoryStreamEnd b;
};

MemoryDuplex make_memory_duplex(const asio::any_io_executor& executor, std::size_t capacity_chunks = 4);

}  // namespace ov::transport
