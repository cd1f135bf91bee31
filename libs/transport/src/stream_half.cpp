#include "ov/transport/stream_half.h"

#include <string>
#include <string_view>

namespace ov::transport {

asio::awaitable<void> SendHalf::drained_to(std::uint64_t) { co_return; }

asio::awaitable<Status> RecvHalf::read_exact(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        auto n = co_await read_some(out.subspan(done));
        if (!n) co_return std::unexpected(std::move(n).error());
        if (*n == 0)
            co_return fail(Error("stream finished early (" + std::to_string(done) + " bytes read)")
                               .set_kind(std::string(kStreamFinishedKind)));
        done += *n;
    }
    co_return Status{};
}

bool ended_in_good_order(const Error& read_error) {
    // The innermost text is the carrier's own (read_exact above, the QUIC
    // stream and connection); the framing and sealing layers only add context.
    const std::string& cause = read_error.cause();
    constexpr std::string_view kGoodOrder[] = {
        "stream finished early (0 bytes read)",  // the peer finished between records
        "connection closed by peer: code 0",     // the peer's close without an error
        "connection closed locally:",            // this side ended the connection
        "stream stopped locally",
        "endpoint closed",
        "operation cancelled",
    };
    for (std::string_view text : kGoodOrder) {
        if (!cause.starts_with(text)) continue;
        // "code 0" must not match "code 07"; a reason may follow in brackets.
        const std::string_view rest = std::string_view(cause).substr(text.size());
        if (text.ends_with("code 0") && !rest.empty() && !rest.starts_with(" (")) return false;
        return true;
    }
    return false;
}

}  // namespace ov::transport
