/*
 * Builds the lists of UDP endpoints through which a peer may be reached directly, and puts them in
 * one agreed order. For the local side, addresses from the interface lister are filtered, joined
 * to the endpoint's own port, sorted, stripped of duplicates and capped. Lists from elsewhere go
 * through sort_candidates, which first turns IPv4-mapped IPv6 addresses into plain IPv4. Both
 * paths sort with candidate_less, which puts IPv4 first and leaves duplicates side by side for
 * std::unique.
 */
#include "ov/transport/candidates.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ov/base/log.h"
#include "ov/transport/quic_endpoint.h"

namespace ov::transport {

namespace {
const ov::log::Target kCandidateLog{"orvendal_transport::p2p_probe"};
}

Result<std::vector<asio::ip::address>> system_interface_addresses() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return fail(Error::from_errno("getifaddrs", errno));
    std::vector<asio::ip::address> out;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        // getifaddrs reports an interface without an address as an entry with a null ifa_addr.
        if (!it->ifa_addr) continue;
        if (it->ifa_addr->sa_family == AF_INET) {
            auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
            asio::ip::address_v4::bytes_type b;
            // The kernel's bytes and asio's are both in network order, so they are copied without
            // a swap.
            std::memcpy(b.data(), &sin->sin_addr, 4);
            out.emplace_back(asio::ip::address_v4(b));
        } else if (it->ifa_addr->sa_family == AF_INET6) {
            auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
            asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &sin6->sin6_addr, 16);
            out.emplace_back(asio::ip::address_v6(b));
        }
    }
    freeifaddrs(list);
    return out;
}

asio::ip::udp::endpoint unmap_v4(const asio::ip::udp::endpoint& ep) {
    if (ep.address().is_v6() && ep.address().to_v6().is_v4_mapped())
        return {asio::ip::make_address_v4(asio::ip::v4_mapped, ep.address().to_v6()), ep.port()};
    return ep;
}

// Compares family, then address bytes, then port, so a last byte of 2 sorts before 10, which text
// order would reverse. IPv6 ties go on to flow info and scope, so two endpoints rank equal only
// when all of these match.
bool candidate_less(const asio::ip::udp::endpoint& a, const asio::ip::udp::endpoint& b) {
    bool a4 = a.address().is_v4(), b4 = b.address().is_v4();
    if (a4 != b4) return a4;
    if (a4) {
        auto ab = a.address().to_v4().to_bytes(), bb = b.address().to_v4().to_bytes();
        if (ab != bb) return ab < bb;
        return a.port() < b.port();
    }
    auto av = a.address().to_v6(), bv = b.address().to_v6();
    auto ab = av.to_bytes(), bb = bv.to_bytes();
    if (ab != bb) return ab < bb;
    if (a.port() != b.port()) return a.port() < b.port();
    // asio has no accessor for the flow info, so it is read from the raw socket address, in
    // network order; hence the ntohl before comparing.
    auto flow = [](const asio::ip::udp::endpoint& e) {
        return reinterpret_cast<const sockaddr_in6*>(e.data())->sin6_flowinfo;
    };
    if (flow(a) != flow(b)) return ntohl(flow(a)) < ntohl(flow(b));
    return av.scope_id() < bv.scope_id();
}

void sort_candidates(std::vector<asio::ip::udp::endpoint>& candidates) {
    // Unmapping must come before the sort: otherwise the mapped and the plain form of one address
    // would both stay in the list.
    for (auto& c : candidates) c = unmap_v4(c);
    std::sort(candidates.begin(), candidates.end(), candidate_less);
    candidates.erase(std::unique(candidates.begin(), candidates.end(),
                                 [](const auto& a, const auto& b) { return !candidate_less(a, b) && !candidate_less(b, a); }),
                     candidates.end());
}

bool usable_candidate_address(const asio::ip::address& address) {
    if (address.is_v4()) {
        auto b = address.to_v4().to_bytes();
        if (address.to_v4().is_unspecified()) return false;
        if (b[0] == 127) return false;
        if (b[0] == 169 && b[1] == 254) return false;
        return true;
    }
    auto v6 = address.to_v6();
    if (v6.is_unspecified() || v6.is_loopback()) return false;
    auto b = v6.to_bytes();
    // The mask keeps the top two bits of the second byte, so 0x80 to 0xbf match and 0xc0 does not.
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // fe80::/10
    return true;
}

// A failure is logged and gives an empty list, which a caller cannot tell from a host with no
// usable address.
std::vector<asio::ip::udp::endpoint> gather_local_candidates(const QuicEndpoint& endpoint,
                                                             const InterfaceLister& list_interfaces) {
    auto local = endpoint.local_addr();
    if (!local) {
        kCandidateLog.warn("gather_local_candidates: endpoint.local_addr failed", "error", local.error());
        return {};
    }
    auto addresses = list_interfaces();
    if (!addresses) {
        kCandidateLog.warn("gather_local_candidates: listing network interfaces failed", "error", addresses.error());
        return {};
    }
    std::vector<asio::ip::udp::endpoint> out;
    for (const auto& a : *addresses) {
        auto addr = a;
        if (!usable_candidate_address(addr)) continue;
        // A scope id means something only on this host; with it zeroed, one address seen under two
        // scopes also becomes a single entry.
        if (addr.is_v6()) addr = asio::ip::address_v6(addr.to_v6().to_bytes(), 0);
        out.emplace_back(addr, local->port());
    }
    std::sort(out.begin(), out.end(), candidate_less);
    out.erase(std::unique(out.begin(), out.end()), out.end());
    // The cap comes after the sort, so IPv6 entries are cut before any IPv4 one.
    if (out.size() > kMaxLocalCandidates) {
        kCandidateLog.debug("gather_local_candidates: capping local candidate list", "total", out.size(), "cap",
                   kMaxLocalCandidates);
        out.resize(kMaxLocalCandidates);
    }
    return out;
}

}  // namespace ov::transport
