/*
 * Owns a non-blocking UDP socket that moves runs of datagrams with few system calls. Opening it
 * probes the kernel for segmentation and coalescing, and the segmentation answer steers every
 * later send. A batch goes out as one segmented message when possible, otherwise datagram by
 * datagram, with its sent offset recording progress. When the socket is full the batch keeps its
 * contents, and the caller passes the same batch again to resume.
 */
#include "udp_io.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace ov::transport::detail {

Status UdpSocket::open(const asio::ip::udp::endpoint& bind) {
    asio::error_code ec;
    sock_.open(bind.protocol(), ec);
    if (!ec) sock_.bind(bind, ec);
    if (ec) {
        asio::error_code ignored;
        // Closes with a separate error code so that the cause in ec survives for the message.
        sock_.close(ignored);
        return fail(Error(ec.message()).context("bind UDP socket"));
    }
    sock_.non_blocking(true, ec);
    int fd = sock_.native_handle();
    // Large buffers absorb bursts at high rates; beyond the system limit the
    // kernel caps them, and the privileged variants are only a first try.
    int size = 4 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    // QUIC sizes its own packets and probes the path MTU: never fragment.
    if (bind.protocol() == asio::ip::udp::v4()) {
        int val = IP_PMTUDISC_DO;
        setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &val, sizeof val);
    } else {
        int val = IPV6_PMTUDISC_DO;
        setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &val, sizeof val);
    }
    int one = 1;
    gro_ = setsockopt(fd, IPPROTO_UDP, UDP_GRO, &one, sizeof one) == 0;
    int seg = 1200;
    // A nonzero size tests whether the kernel knows the option. It must be reset afterwards, or it
    // would also split sends that carry no control message.
    gso_ = setsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &seg, sizeof seg) == 0;
    if (gso_) {
        seg = 0;  // per-send control messages set it
        setsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &seg, sizeof seg);
    }
    return {};
}

void UdpSocket::close() {
    asio::error_code ec;
    sock_.close(ec);
}

Result<asio::ip::udp::endpoint> UdpSocket::local_endpoint() const {
    asio::error_code ec;
    auto ep = sock_.local_endpoint(ec);
    if (ec) return fail(ec.message());
    return ep;
}

long UdpSocket::receive(std::uint8_t* buf, std::size_t cap, sockaddr_storage& from, std::size_t& seg) {
    iovec iov{buf, cap};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    long n = ::recvmsg(sock_.native_handle(), &msg, MSG_DONTWAIT);
    // Interruptions and an empty socket come back the same way, as a negative errno; seg is then
    // left untouched.
    if (n < 0) return -errno;
    // Without a coalescing message the read is a single datagram. With n = 3000 and a reported
    // size of 1200, the buffer holds datagrams of 1200, 1200 and 600 bytes.
    seg = static_cast<std::size_t>(n);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
            int s = 0;
            std::memcpy(&s, CMSG_DATA(c), sizeof s);
            if (s > 0) seg = static_cast<std::size_t>(s);
        }
    }
    return n;
}

int UdpSocket::send(TxBatch& batch) {
    if (batch.empty()) return 0;
    // A batch that is partly out must continue in plain form, because the segmented path sends
    // from the start of the buffer and would repeat datagrams.
    if (!gso_ || batch.count <= 1 || batch.sent > 0) return send_plain(batch);
    iovec iov{batch.buf.data(), batch.used};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))]{};
    msghdr msg{};
    msg.msg_name = &batch.dest;
    msg.msg_namelen = batch.destlen;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    auto seg = static_cast<std::uint16_t>(batch.seg);
    std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
    for (;;) {
        long n = ::sendmsg(sock_.native_handle(), &msg, MSG_DONTWAIT);
        if (n >= 0) {
            batch.clear();
            return 0;
        }
        int err = errno;
        if (err == EINTR) continue;
        // The batch is unchanged and its sent offset still 0, so a retry can use segmentation
        // again.
        if (err == EAGAIN || err == EWOULDBLOCK) return EAGAIN;
        // Sending one by one lets the loop below skip just the datagrams that are too large;
        // segmentation stays enabled for later batches.
        if (err == EMSGSIZE) return send_plain(batch);
        if (err == EIO || err == EINVAL || err == EOPNOTSUPP) {
            // The device cannot segment (no checksum offload): plain from now on.
            gso_ = false;
            return send_plain(batch);
        }
        return err;
    }
}

// Sends from batch.sent onwards: 3000 bytes with seg 1200 go out as 1200, 1200 and 600. A zero seg
// means one datagram of the whole buffer.
int UdpSocket::send_plain(TxBatch& batch) {
    std::size_t seg = batch.seg ? batch.seg : batch.used;
    while (batch.sent < batch.used) {
        std::size_t len = std::min(seg, batch.used - batch.sent);
        long n = ::sendto(sock_.native_handle(), batch.buf.data() + batch.sent, len, MSG_DONTWAIT,
                          reinterpret_cast<const sockaddr*>(&batch.dest), batch.destlen);
        if (n < 0) {
            int err = errno;
            if (err == EINTR) continue;
            if (err == EAGAIN || err == EWOULDBLOCK) return EAGAIN;
            // A datagram the path refuses (EMSGSIZE for an MTU probe) is lost
            // like any other; QUIC recovers it.
            if (err != EMSGSIZE) {
                // The unsent rest is dropped, so a later call does not meet the same failing
                // batch.
                batch.clear();
                return err;
            }
        }
        // Also reached after EMSGSIZE, which steps over the refused datagram.
        batch.sent += len;
    }
    batch.clear();
    return 0;
}

}  // namespace ov::transport::detail
