// Length-prefixed stream frames, arriving in chunks of every size.
#include <cstddef>

#include "bytes_recv_half.h"
#include "fuzz_support.h"
#include "run_task.h"
#include "ov/proto/relay_handshake.h"
#include "ov/transport/stream_framing.h"

namespace {

// A few limits around the small frames the fuzzer makes, and the JSON one.
constexpr std::size_t kLimits[] = {0, 1, 16, 255, 4096, ov::transport::kMaxJsonFrame};

asio::awaitable<void> read_frames(ov::fuzz::BytesRecvHalf& stream, std::size_t max_len) {
    while (stream.left() > 0) {
        const std::size_t before = stream.left();
        auto payload = co_await ov::transport::recv_framed(stream, max_len);
        if (!payload) co_return;
        ov::fuzz::check(payload->size() <= max_len, "a payload is within the limit");
        ov::fuzz::check(before - stream.left() == payload->size() + 4, "a frame is its prefix and payload");
    }
}

asio::awaitable<void> read_documents(ov::fuzz::BytesRecvHalf& stream) {
    while (stream.left() > 0) {
        auto message = co_await ov::transport::recv_json<ov::proto::RelayHello>(stream);
        if (!message) co_return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto input = ov::fuzz::Input::split(data, size);
    if (!input) return 0;
    // Low bits: the chunk size; high bits: the limit, or JSON documents.
    ov::fuzz::BytesRecvHalf stream(input->rest, (input->selector & 0x0F) + 1);
    const std::size_t mode = (input->selector >> 4) % (std::size(kLimits) + 1);
    asio::io_context io;
    if (mode == std::size(kLimits)) {
        ov::fuzz::run(io, read_documents(stream));
    } else {
        ov::fuzz::run(io, read_frames(stream, kLimits[mode]));
    }
    return 0;
}
