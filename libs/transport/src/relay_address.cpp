/*
 * Turns a "host:port" text into a single UDP endpoint, IPv4 if there is one. resolve_relay()
 * checks the port itself, looks the host up on the calling coroutine's executor and takes the
 * first address after order_ipv4_first() has sorted them. Failures come back as errors that quote
 * the input.
 */
#include "ov/transport/relay_address.h"

#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "text_forms.h"

namespace ov::transport {

// Order within each family is kept: v6a, v4a, v6b, v4b becomes v4a, v4b, v6a, v6b.
void order_ipv4_first(std::vector<asio::ip::udp::endpoint>& addresses) {
    // Two passes rather than std::stable_partition: libstdc++ 12 takes that
    // one's scratch space through a call clang reports as deprecated.
    std::vector<asio::ip::udp::endpoint> ordered;
    ordered.reserve(addresses.size());
    for (const auto& a : addresses)
        if (a.address().is_v4()) ordered.push_back(a);
    for (const auto& a : addresses)
        if (!a.address().is_v4()) ordered.push_back(a);
    addresses = std::move(ordered);
}

namespace {

// A decimal port: an optional "+", then digits, at most 65535.
bool valid_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit, so the value never exceeds 655359 and a long text cannot
        // overflow it.
        if (value > 65535) return false;
    }
    return true;
}

}  // namespace

asio::awaitable<Result<asio::ip::udp::endpoint>> resolve_relay(std::string_view address) {
    // Copied before the lookup suspends; the caller's view must stay valid until the coroutine
    // starts running.
    std::string text(address);
    std::string quoted = detail::debug_str(text);
    // The last colon, since an IPv6 host has its own: "[::1]:443" splits into "[::1]" and "443",
    // and the brackets come off below.
    auto colon = text.rfind(':');
    if (colon == std::string::npos)
        co_return fail(Error("invalid socket address").context("DNS lookup for " + quoted));
    std::string host = text.substr(0, colon);
    std::string port = text.substr(colon + 1);
    // The system resolver reads "70000" as port 4464 and takes "" or " 80".
    if (!valid_port(port)) co_return fail(Error("invalid port value").context("DNS lookup for " + quoted));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    auto ex = co_await asio::this_coro::executor;
    asio::ip::udp::resolver resolver(ex);
    asio::error_code ec;
    auto results = co_await resolver.async_resolve(host, port, asio::ip::resolver_base::numeric_service,
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(Error(ec.message()).context("DNS lookup for " + quoted));
    std::vector<asio::ip::udp::endpoint> found;
    for (const auto& r : results) found.push_back(r.endpoint());
    if (found.empty()) co_return fail("no addresses resolved for " + quoted);
    order_ipv4_first(found);
    co_return found.front();
}

}  // namespace ov::transport
