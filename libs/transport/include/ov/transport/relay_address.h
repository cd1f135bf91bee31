// The relay's socket address from its "host:port" text.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <string_view>
#include <vector>

#include "ov/base/error.h"

namespace ov::transport {

// Resolves with the system resolver and returns the first address after
// putting every IPv4 address before every IPv6 one.
asio::awaitable<Result<asio::ip::udp::endpoint>> resolve_relay(std::string_view address);

// Stable: keeps the resolver's order within each family.
void order_ipv4_first(std::vector<asio::ip::udp::endpoint>& addresses);

}  // namespace ov::transport
