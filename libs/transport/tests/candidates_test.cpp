// Local candidates from the interface list, and the candidate order.
#include <gtest/gtest.h>

#include "ov/transport/candidates.h"
#include "quic_test_support.h"

namespace ov::transport::test {
namespace {

using asio::ip::make_address;

udp::endpoint ep(const char* addr, std::uint16_t port) { return {make_address(addr), port}; }

// The lister copies the vector but not the characters, so the strings must outlive it; literals
// do.
InterfaceLister listing(std::vector<const char*> addrs) {
    return [addrs] {
        std::vector<asio::ip::address> out;
        for (auto* a : addrs) out.push_back(make_address(a));
        return Result<std::vector<asio::ip::address>>(out);
    };
}

TEST(LocalCandidates, KeepsRoutableAddressesWithTheEndpointPort) {
    asio::io_context io;
    auto endpoint = make_endpoint(io);
    auto port = addr_of(*endpoint).port();
    auto got = gather_local_candidates(
        *endpoint, listing({"fd00::2", "127.0.0.1", "169.254.3.4", "192.168.1.20", "fe80::1", "0.0.0.0", "::",
                            "::1", "febf::9", "192.168.1.20"}));
    EXPECT_EQ(got, (std::vector<udp::endpoint>{ep("192.168.1.20", port), ep("fd00::2", port)}));
}

TEST(LocalCandidates, CapsAtEightInCandidateOrder) {
    asio::io_context io;
    auto endpoint = make_endpoint(io);
    auto port = addr_of(*endpoint).port();
    auto got = gather_local_candidates(
        *endpoint, listing({"2001:db8::2", "10.0.0.9", "2001:db8::1", "10.0.0.10", "192.168.0.1", "10.0.0.1",
                            "172.16.0.1", "2001:db8::3", "10.0.0.2", "100.64.0.1", "fd00::1", "10.0.1.0"}));
    EXPECT_EQ(got, (std::vector<udp::endpoint>{ep("10.0.0.1", port), ep("10.0.0.2", port), ep("10.0.0.9", port),
                                               ep("10.0.0.10", port), ep("10.0.1.0", port), ep("100.64.0.1", port),
                                               ep("172.16.0.1", port), ep("192.168.0.1", port)}));
}

// Both failures give an empty list and no error: first a lister that fails, then a closed endpoint
// with a working lister.
TEST(LocalCandidates, EmptyWhenInterfacesOrEndpointFail) {
    asio::io_context io;
    auto endpoint = make_endpoint(io);
    auto broken = [] { return Result<std::vector<asio::ip::address>>(fail("no netlink")); };
    EXPECT_TRUE(gather_local_candidates(*endpoint, broken).empty());
    endpoint->close();
    EXPECT_TRUE(gather_local_candidates(*endpoint, listing({"10.0.0.1"})).empty());
}

TEST(LocalCandidates, SystemListWorks) {
    auto addrs = system_interface_addresses();
    ASSERT_TRUE(addrs) << addrs.error().to_string();
    EXPECT_FALSE(addrs->empty());  // loopback at least
}

TEST(CandidateOrder, SortsIpv4FirstAndRemovesDuplicatesAfterUnmapping) {
    std::vector<udp::endpoint> list = {ep("::ffff:10.0.0.1", 9), ep("2001:db8::1", 5), ep("10.0.0.1", 9),
                                       ep("10.0.0.1", 8),        ep("9.255.255.255", 9), ep("::1", 1)};
    sort_candidates(list);
    EXPECT_EQ(list, (std::vector<udp::endpoint>{ep("9.255.255.255", 9), ep("10.0.0.1", 8), ep("10.0.0.1", 9),
                                                ep("::1", 1), ep("2001:db8::1", 5)}));
}

}  // namespace
}  // namespace ov::transport::test
