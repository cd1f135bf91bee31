#include "ov/transport/stream_half.h"

#include <string>

namespace ov::transport {

asio::awaitable<Status> RecvHalf::read_exact(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        auto n = co_await read_some(out.subspan(done));
        if (!n) co_return std::unexpected(std::move(n).error());
        if (*n == 0) co_return fail("stream finished early (" + std::to_string(done) + " bytes read)");
        done += *n;
    }
    co_return Status{};
}

}  // namespace ov::transport
