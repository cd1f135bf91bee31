// A stream receive half over the fuzzer's bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "ov/base/error.h"
#include "ov/transport/stream_half.h"

namespace ov::fuzz {

// A receive half over fixed bytes, handing out at most `chunk` bytes per
// read so that readers see frames split at every possible place; then a
// clean end of stream.
class BytesRecvHalf final : public transport::RecvHalf {
public:
    BytesRecvHalf(std::span<const std::uint8_t> bytes, std::size_t chunk) : bytes_(bytes), chunk_(chunk ? chunk : 1) {}

    asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out) override {
        const std::size_t n = std::min({out.size(), chunk_, bytes_.size() - pos_});
        std::copy_n(bytes_.data() + pos_, n, out.data());
        pos_ += n;
        co_return n;
    }

    std::size_t left() const { return bytes_.size() - pos_; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t chunk_;
    std::size_t pos_ = 0;
};

}  // namespace ov::fuzz
