/*
 * An in-memory byte stream made of a bounded channel that a sending and a receiving half share.
 * Writes are cut into chunks and queued; reads take a chunk and hand it out in pieces as small as
 * the caller asks for. A clean end travels through the queue as an eof message, while destroying a
 * half early closes the channel and gives the other side an error.
 */
#include "ov/transport/memory_stream.h"

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>

namespace ov::transport {
namespace detail {

// A chunk travels with an error code: none for data, eof for a clean end.
// Closing the channel is the reset (it also drops what was still queued,
// as a reset stream does).
struct MemoryPipeState {
    // The capacity counts chunks, not bytes: a one-byte write takes up as much of it as a full
    // chunk.
    MemoryPipeState(const asio::any_io_executor& executor, std::size_t capacity)
        : channel(executor, capacity) {}
    asio::experimental::concurrent_channel<void(asio::error_code, std::vector<std::uint8_t>)> channel;
};

}  // namespace detail

// After finish the channel must stay open, since the eof may still be queued for the reader.
MemorySendHalf::~MemorySendHalf() {
    if (!finished_) state_->channel.close();
}

asio::awaitable<Status> MemorySendHalf::write_all(std::span<const std::uint8_t> bytes) {
    if (finished_) co_return fail("stream already finished");
    while (!bytes.empty()) {
        const std::size_t n = std::min(bytes.size(), kChunkSize);
        asio::error_code ec;
        // Each chunk owns a copy of its bytes, and the send waits while the channel is full. If a
        // later chunk fails, earlier ones may already have been read.
        co_await state_->channel.async_send(asio::error_code{}, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + n),
                                            asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return fail(Error("stream stopped by peer").set_kind(std::string(kStreamStoppedKind)));
        bytes = bytes.subspan(n);
    }
    co_return Status{};
}

asio::awaitable<Status> MemorySendHalf::finish() {
    if (finished_) co_return Status{};
    asio::error_code ec;
    // Queued behind the data, the eof reaches the reader only after every byte written before it;
    // like data, it waits for room.
    co_await state_->channel.async_send(asio::error::eof, std::vector<std::uint8_t>{},
                                        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(Error("stream stopped by peer").set_kind(std::string(kStreamStoppedKind)));
    finished_ = true;
    co_return Status{};
}

MemoryRecvHalf::~MemoryRecvHalf() { state_->channel.close(); }

asio::awaitable<Result<std::size_t>> MemoryRecvHalf::read_some(std::span<std::uint8_t> out) {
    if (out.empty()) co_return 0;
    // A new chunk is fetched only when the last is used up: a 10-byte chunk read with a 4-byte
    // buffer gives 4, 4 and 2.
    while (pending_pos_ == pending_.size()) {
        // The eof arrives only once, so it is remembered; another receive would wait for a message
        // that never comes.
        if (ended_) co_return 0;
        asio::error_code ec;
        auto chunk = co_await state_->channel.async_receive(asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::eof) {
            ended_ = true;
            co_return 0;
        }
        if (ec) co_return fail(Error("stream reset by peer").set_kind(std::string(kStreamResetKind)));
        pending_ = std::move(chunk);
        pending_pos_ = 0;
    }
    const std::size_t n = std::min(out.size(), pending_.size() - pending_pos_);
    std::memcpy(out.data(), pending_.data() + pending_pos_, n);
    pending_pos_ += n;
    co_return n;
}

MemoryPipe make_memory_pipe(const asio::any_io_executor& executor, std::size_t capacity_chunks) {
    auto state = std::make_shared<detail::MemoryPipeState>(executor, capacity_chunks);
    return {std::make_unique<MemorySendHalf>(state), std::make_unique<MemoryRecvHalf>(state)};
}

MemoryDuplex make_memory_duplex(const asio::any_io_executor& executor, std::size_t capacity_chunks) {
    auto a_to_b = make_memory_pipe(executor, capacity_chunks);
    auto b_to_a = make_memory_pipe(executor, capacity_chunks);
    // Each side gets the sending half of one pipe and the receiving half of the other, so the
    // directions fill and end independently.
    return {{std::move(a_to_b.send), std::move(b_to_a.recv)}, {std::move(b_to_a.send), std::move(a_to_b.recv)}};
}

}  // namespace ov::transport
