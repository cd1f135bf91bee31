// The bare relay client's coroutines, compiled once for the fixture's tests.
#include "relay_client.h"

namespace ov::testing::test {

asio::awaitable<Result<RelayClient>> RelayClient::dial(asio::any_io_executor ex, std::string relay_addr,
                                                  transport::Fingerprint pin) {
    RelayClient c;
    // Port 0 lets the system pick a free port, so several clients can run on loopback at once.
    auto ep = transport::peer_endpoint_pinned(ex, {asio::ip::address_v4::loopback(), 0}, pin);
    if (!ep) co_return fail(ep.error());
    c.endpoint = *ep;
    auto colon = relay_addr.rfind(':');
    asio::ip::udp::endpoint to(asio::ip::make_address(relay_addr.substr(0, colon)),
                               static_cast<std::uint16_t>(std::stoi(relay_addr.substr(colon + 1))));
    auto conn = co_await c.endpoint->connect(to, "localhost");
    if (!conn) co_return fail(conn.error());
    c.conn = *conn;
    // This is the first stream on the connection, and send() and next() both work on it, so they
    // may only be called on a client that dial() returned.
    auto stream = co_await c.conn->open_bi();
    if (!stream) co_return fail(stream.error());
    c.control.emplace(std::move(*stream));
    co_return c;
}

asio::awaitable<Status> RelayClient::send(const proto::ClientHello& hello) {
    // The span below only points into this string; as a local of the coroutine it stays alive
    // until the framed write has finished.
    const std::string text = proto::to_json(hello);
    co_return co_await transport::send_framed(
        control->send, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

asio::awaitable<Result<proto::RelayHello>> RelayClient::next() {
    co_return co_await transport::recv_json<proto::RelayHello>(control->recv);
}

}  // namespace ov::testing::test
