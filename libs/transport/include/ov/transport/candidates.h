// Addresses at which this host might be reached directly: every usable
// interface address paired with the endpoint's port.
#pragma once

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <cstddef>
#include <functional>
#include <vector>

#include "ov/base/error.h"

namespace ov::transport {

class QuicEndpoint;

inline constexpr std::size_t kMaxLocalCandidates = 8;

// The interface addresses of the machine; a seam so tests can supply their own.
using InterfaceLister = std::function<Result<std::vector<asio::ip::address>>()>;
Result<std::vector<asio::ip::address>> system_interface_addresses();

// IPv4 before IPv6; within a family by address bytes, then port (then, for
// IPv6, flow information and scope).
bool candidate_less(const asio::ip::udp::endpoint& a, const asio::ip::udp::endpoint& b);
// IPv4-mapped IPv6 addresses become IPv4, then sorted and de-duplicated.
void sort_candidates(std::vector<asio::ip::udp::endpoint>& candidates);
asio::ip::udp::endpoint unmap_v4(const asio::ip::udp::endpoint& ep);

// At most kMaxLocalCandidates entries; never fails (problems are logged).
std::vector<asio::ip::udp::endpoint> gather_local_candidates(const QuicEndpoint& endpoint,
                                                             const InterfaceLister& list_interfaces =
                                                                 system_interface_addresses);

// Addresses the local candidates leave out: unspecified, loopback, link-local.
bool usable_candidate_address(const asio::ip::address& address);

}  // namespace ov::transport
