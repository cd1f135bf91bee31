// The endpoint's UDP socket with Linux segmentation offload: one sendmsg
// carries a run of equal-sized datagrams (UDP_SEGMENT) and one recvmsg
// returns several coalesced ones (UDP_GRO). Where the kernel refuses either,
// plain datagrams are used.
#pragma once

#include <sys/socket.h>

#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ov/base/error.h"

namespace ov::transport::detail {

// Datagrams of one connection waiting to go out: `count` segments of `seg`
// bytes each (the last may be shorter), all to `dest`.
struct TxBatch {
    sockaddr_storage dest{};
    socklen_t destlen = 0;
    std::vector<std::uint8_t> buf;
    std::size_t used = 0;
    std::size_t seg = 0;
    std::size_t count = 0;
    std::size_t sent = 0;  // bytes already on the wire (plain-datagram fallback)

    bool empty() const { return used == 0; }
    void clear() { used = seg = count = sent = 0; }
};

class UdpSocket {
public:
    explicit UdpSocket(const asio::any_io_executor& ex) : sock_(ex) {}

    Status open(const asio::ip::udp::endpoint& bind);
    void close();
    bool is_open() const { return sock_.is_open(); }
    asio::ip::udp::socket& asio_socket() { return sock_; }
    Result<asio::ip::udp::endpoint> local_endpoint() const;
    bool gso() const { return gso_; }

    // One recvmsg. Returns the byte count, or -errno (-EAGAIN when empty);
    // `seg` is the size of the coalesced datagrams (the count when not coalesced).
    long receive(std::uint8_t* buf, std::size_t cap, sockaddr_storage& from, std::size_t& seg);
    // 0 when all sent, EAGAIN when the socket is full (batch.sent says how
    // far it got), another errno on failure.
    int send(TxBatch& batch);

    // Largest run of segments one send may carry. The byte bound is the one
    // that binds: the kernel takes up to 64 segments, and a count sized for
    // 1452-byte packets (44) cut runs of 1200-byte ones short at 52,800 bytes.
    static constexpr std::size_t kMaxBatchBytes = 63 * 1024;
    static constexpr std::size_t kMaxSegments = 64;

private:
    int send_plain(TxBatch& batch);

    asio::ip::udp::socket sock_;
    bool gso_ = false;
    bool gro_ = false;
};

}  // namespace ov::transport::detail
