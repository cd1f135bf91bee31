#include "stream_pump.h"

#include <charconv>
#include <string_view>
#include <vector>

namespace ov::testing::detail {

namespace {

// The application code of a reset, when the read error says the peer reset
// the stream; 0 otherwise (the connection went away under it).
std::uint64_t reset_code_of(std::string_view text) {
    constexpr std::string_view kPrefix = "error code ";
    auto at = text.rfind(kPrefix);
    if (at == std::string_view::npos) return 0;
    std::uint64_t code = 0;
    auto digits = text.substr(at + kPrefix.size());
    std::from_chars(digits.data(), digits.data() + digits.size(), code);
    return code;
}

}  // namespace

asio::awaitable<void> pump_stream(std::shared_ptr<transport::QuicRecvStream> from,
                                  std::shared_ptr<transport::QuicSendStream> to, PumpReport report) {
    std::vector<std::uint8_t> buffer(64 * 1024);
    for (;;) {
        auto n = co_await from->read_some(buffer);
        if (!n) {
            const std::string text = n.error().to_string();
            to->reset(reset_code_of(text));
            report.ended(text);
            co_return;
        }
        if (*n == 0) {
            auto finished = co_await to->finish();
            report.ended(finished ? std::string("finished") : "finish: " + finished.error().to_string());
            co_return;
        }
        auto written = co_await to->write_all(std::span(buffer.data(), *n));
        if (!written) {
            // The receiving side stopped reading: tell the sender to stop too.
            from->stop(0);
            report.ended("write: " + written.error().to_string());
            co_return;
        }
        report.copied(*n);
    }
}

}  // namespace ov::testing::detail
