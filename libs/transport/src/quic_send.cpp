// The write loop of a connection (which stream goes next, segmented sends)
// and the stream operations the application drives.
#include <asio/post.hpp>
#include <algorithm>
#include <cstring>

#include "pacing.h"
#include "quic_core.h"

namespace ov::transport::detail {

// ---- writing ----

void ConnCore::schedule_flush() {
    // Requests made before the posted handler runs share one flush. The handler holds a weak
    // reference, so a queued flush does not keep the connection alive.
    if (flush_posted_) return;
    flush_posted_ = true;
    asio::post(ep_->executor(), [w = weak_from_this()] {
        auto s = w.lock();
        if (!s || !s->ep_) return;
        // Cleared before the flush, because flush() itself calls schedule_flush() when a pass
        // reaches its limit, and that request must post again.
        s->flush_posted_ = false;
        s->flush();
    });
}

// The lowest urgency value wins; among equals, the stream with the smallest `served` stamp, the
// one written longest ago. Urgencies 1, 1, 2 with stamps 7, 4, 0 pick the second stream. Null
// means that no stream is both willing and outside `blocked`.
StreamState* ConnCore::pick_stream(const std::vector<std::int64_t>& blocked) {
    StreamState* best = nullptr;
    for (auto& [id, s] : streams_) {
        if (!s->wants_send()) continue;
        if (std::find(blocked.begin(), blocked.end(), id) != blocked.end()) continue;
        if (!best || s->urgency < best->urgency || (s->urgency == best->urgency && s->served < best->served))
            best = s.get();
    }
    return best;
}

// `n` is the data length the library reports: negative when the stream had no part in the packet,
// zero when a FIN went without data.
void ConnCore::account_written(StreamState& s, ngtcp2_ssize n, bool fin) {
    if (n < 0) return;
    // Nothing was outstanding until now, so the wait for an answer starts here; path_figures()
    // measures from it. The test needs `written` as it was before this write.
    if (n > 0 && s.written == s.acked) s.answered_at = std::chrono::steady_clock::now();
    s.written += static_cast<std::uint64_t>(n);
    // Advance the chunk cursor past fully written chunks.
    std::uint64_t base = s.chunks_base;
    // Offsets are stream positions, counted from the first chunk kept. With a base of 1000, chunks
    // of 500 and 300 bytes and 1600 written, the cursor passes the first chunk (1500) and stays on
    // the second (1800).
    for (std::size_t i = 0; i < s.next_chunk; ++i) base += s.chunks[i].size();
    while (s.next_chunk < s.chunks.size() && base + s.chunks[s.next_chunk].size() <= s.written) {
        base += s.chunks[s.next_chunk].size();
        ++s.next_chunk;
    }
    // The library may take only part of the data offered along with the FIN; the FIN has gone out
    // only once everything queued has.
    if (fin && s.written == s.queued) s.fin_written = true;
    s.served = ++rr_counter_;
    // The level is the one drained_to() asked for. It is dropped before the wake-up, and a waiter
    // that still finds too much unsent sets it again.
    if (s.drain_watch && s.unsent() <= *s.drain_watch) {
        s.drain_watch.reset();
        s.send_waiters.notify_all();
    }
}

// Returns false while the socket refuses the batch, which then stays in pending_tx_ for the next
// flush. The library already counts those packets as sent, so they are kept rather than written
// anew.
bool ConnCore::send_pending() {
    if (pending_tx_.empty()) return true;
    auto r = ep_->send(pending_tx_);
    if (r == EndpointCore::TxResult::blocked) {
        ep_->wait_writable(shared_from_this());
        return false;
    }
    pending_tx_.clear();
    return true;
}

void ConnCore::flush() {
    if (in_flush_ || !ep_) return;
    if (phase_ != Phase::handshaking && phase_ != Phase::confirmed) return;
    in_flush_ = true;
    // Clears the flag on every way out, the early returns included; a flag left set would stop all
    // later flushes.
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{in_flush_};
    // The pass below builds its packets in pending_tx_, so a batch still held there has to leave
    // first.
    if (!send_pending()) return;

    auto now = now_ts();
    const std::size_t max_pkt = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
    std::size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
    // A quantum of 15000 with packets of 1200 bytes gives 12 segments, if the socket's segment and
    // byte limits allow that many. At least one is kept, even when the quantum is smaller than a
    // packet.
    std::size_t max_segs = std::max<std::size_t>(1, std::min(UdpSocket::kMaxSegments, quantum / max_pkt));
    max_segs = std::max<std::size_t>(1, std::min(max_segs, UdpSocket::kMaxBatchBytes / max_pkt));
    ngtcp2_conn_stat cstat;
    ngtcp2_conn_get_conn_stat(conn_, &cstat);
    const bool paced = pacing_started(cstat);
    const std::size_t pass_limit = pacing_pass_bytes(cstat, max_pkt, max_segs * max_pkt);
    std::size_t pass_bytes = 0;  // ACK-only packets included

    // Full-sized packets share one segmented send; a shorter one ends the run.
    TxBatch& batch = pending_tx_;
    if (batch.buf.size() < max_segs * max_pkt) batch.buf.resize(max_segs * max_pkt);
    batch.clear();
    std::vector<std::int64_t> blocked;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_vec vec[16];
    bool tx_blocked = false;

    // The destination comes from the path the library filled in while writing. A refused batch is
    // left uncleared, for send_pending() to retry.
    auto send_batch = [&]() {
        if (batch.empty()) return;
        std::memcpy(&batch.dest, ps.path.remote.addr, ps.path.remote.addrlen);
        batch.destlen = ps.path.remote.addrlen;
        if (ep_->send(batch) == EndpointCore::TxResult::blocked) {
            tx_blocked = true;
            ep_->wait_writable(shared_from_this());
            return;
        }
        batch.clear();
    };

    while (!tx_blocked) {
        // Without connection credit no stream is offered, but the library is still called with
        // stream -1, so acknowledgements and control frames go out.
        StreamState* s = ngtcp2_conn_get_max_data_left(conn_) > 0 ? pick_stream(blocked) : nullptr;
        std::int64_t sid = -1;
        std::size_t vcnt = 0;
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        if (s) {
            sid = s->id;
            std::uint64_t base = s->chunks_base;
            for (std::size_t i = 0; i < s->next_chunk; ++i) base += s->chunks[i].size();
            std::size_t i = s->next_chunk;
            for (; i < s->chunks.size() && vcnt < std::size(vec); ++i) {
                auto& c = s->chunks[i];
                // Only the first slice can be partly written: a 300-byte chunk at offset 1500 with
                // 1600 written is offered from byte 100, 200 bytes long.
                std::size_t skip = s->written > base ? static_cast<std::size_t>(s->written - base) : 0;
                if (skip < c.size()) {
                    vec[vcnt].base = c.data() + skip;
                    vec[vcnt].len = c.size() - skip;
                    ++vcnt;
                }
                base += c.size();
            }
            // The FIN is offered only if the slices reach the last chunk; with more chunks than
            // `vec` holds it waits for a later round.
            if (s->fin_requested && i == s->chunks.size()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        ngtcp2_ssize ndatalen = -1;
        auto nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, batch.buf.data() + batch.used, max_pkt,
                                                &ndatalen, flags, sid, vcnt ? vec : nullptr, vcnt, now);
        if (nwrite < 0) {
            if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
                // A reset made on this side ends in the same error, so only a stream without one
                // is marked as stopped by the peer.
                if (!s->send_reset) {
                    s->stopped_by_peer = true;
                    s->send_waiters.notify_all();
                }
                continue;
            }
            if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                // This stream lacks flow-control credit, but others may not. The list lasts for
                // this pass only, so the next flush tries the stream again.
                blocked.push_back(sid);
                continue;
            }
            if (nwrite == NGTCP2_ERR_WRITE_MORE) {
                // The packet has room left; fill it from the next stream
                // before any other ngtcp2 call.
                account_written(*s, ndatalen, flags & NGTCP2_WRITE_STREAM_FLAG_FIN);
                continue;
            }
            ngtcp2_connection_close_error cc;
            ngtcp2_connection_close_error_default(&cc);
            ngtcp2_connection_close_error_set_transport_error_liberr(&cc, static_cast<int>(nwrite), nullptr, 0);
            batch.clear();
            close_with(cc, ConnectionError{ConnectionError::Kind::transport_closed, cc.error_code,
                                           std::string("protocol error: ") +
                                               ngtcp2_strerror(static_cast<int>(nwrite))});
            return;
        }
        if (s && ndatalen >= 0) account_written(*s, ndatalen, flags & NGTCP2_WRITE_STREAM_FLAG_FIN);
        if (nwrite == 0) break;  // congestion or pacing limited, or nothing to send

        auto n = static_cast<std::size_t>(nwrite);
        batch.seg = max_pkt;
        batch.used += n;
        ++batch.count;
        pass_bytes += n;
        const bool pass_done = pass_bytes >= pass_limit || batch.count >= max_segs;
        if (n < max_pkt || pass_done) {
            send_batch();
            // One pacing burst per pass; the timer (pacing) or the next
            // event continues, so reads are not starved.
            if (!tx_blocked && pass_done) {
                schedule_flush();
                break;
            }
        }
    }
    // Sends what was gathered when the library had nothing more to write. A refused batch is
    // already waiting for the socket.
    if (!tx_blocked) send_batch();
    if (paced) {
        // What went in flight is what the library paces (acknowledgements
        // are not); its clock is set so that the next pass waits for this
        // one's time at the pacing rate (pacing.h).
        ngtcp2_conn_stat after;
        ngtcp2_conn_get_conn_stat(conn_, &after);
        // The subtraction stops at zero instead of wrapping: 12000 before and 30000 after count as
        // 18000 sent, 12000 before and 9000 after as none.
        auto sent = static_cast<std::size_t>(after.bytes_in_flight - std::min(after.bytes_in_flight, cstat.bytes_in_flight));
        if (sent > 0) ngtcp2_conn_update_pkt_tx_time(conn_, pacing_.after_pass(cstat, now, sent));
    }
    // Comes last, since both the writes and the new pacing time can move the library's next
    // expiry.
    rearm_timer();
}

// ---- streams ----

std::vector<std::uint8_t> ConnCore::take_chunk(std::size_t n) {
    for (auto it = spare_chunks_.rbegin(); it != spare_chunks_.rend(); ++it) {
        if (it->capacity() >= n) {
            auto chunk = std::move(*it);
            // A reverse iterator's base() is one element further on, so next() is needed to erase
            // the very element that was moved from.
            spare_chunks_.erase(std::next(it).base());
            chunk.clear();
            return chunk;
        }
    }
    std::vector<std::uint8_t> chunk;
    chunk.reserve(n);
    return chunk;
}

void ConnCore::recycle_chunk(std::vector<std::uint8_t>&& chunk) {
    constexpr std::size_t kMaxSpare = 32;
    if (chunk.capacity() < 4096 || spare_chunks_.size() >= kMaxSpare) return;
    spare_chunks_.push_back(std::move(chunk));
}

std::vector<std::uint8_t> ConnCore::take_recv_block(std::size_t n) {
    // Any spare will do, as recycle_recv_block() keeps only blocks of exactly kRecvBlock capacity.
    // Larger requests get a block of their own.
    if (n <= kRecvBlock && !spare_recv_blocks_.empty()) {
        auto block = std::move(spare_recv_blocks_.back());
        spare_recv_blocks_.pop_back();
        block.clear();
        return block;
    }
    std::vector<std::uint8_t> block;
    block.reserve(std::max(kRecvBlock, n));
    return block;
}

void ConnCore::recycle_recv_block(std::vector<std::uint8_t>&& block) {
    // Two megabytes at most; an oversized block (for data larger than a
    // block) is not worth keeping.
    constexpr std::size_t kMaxSpare = 32;
    if (block.capacity() != kRecvBlock || spare_recv_blocks_.size() >= kMaxSpare) return;
    spare_recv_blocks_.push_back(std::move(block));
}

// A null pointer in a successful result means the peer's stream limit is reached for now; it is
// not an error, and callers must check for it.
Result<std::shared_ptr<StreamState>> ConnCore::open_stream() {
    std::int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return nullptr;
    if (rv != 0) return fail(std::string("open stream: ") + ngtcp2_strerror(rv));
    auto s = std::make_shared<StreamState>(ep_->executor(), id);
    streams_.emplace(id, s);
    return s;
}

std::shared_ptr<StreamState> ConnCore::take_incoming_stream() {
    if (incoming_streams_.empty()) return nullptr;
    auto s = incoming_streams_.front();
    incoming_streams_.pop_front();
    s->awaiting_accept = false;
    // Its close held back the credit for a new stream; hand it out now.
    if (s->closed && usable()) {
        ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
        schedule_flush();
    }
    return s;
}

void ConnCore::stream_consumed(StreamState& s, std::size_t n) {
    if (!usable() || n == 0) return;
    // A closed stream has no window left to extend, but its bytes still count against the
    // connection's window and are given back there.
    if (!s.closed) ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
    ngtcp2_conn_extend_max_offset(conn_, n);
    schedule_flush();
}

void ConnCore::reset_stream(StreamState& s, std::uint64_t code) {
    if (s.send_reset) return;
    s.send_reset = true;
    if (usable() && !s.closed) {
        ngtcp2_conn_shutdown_stream_write(conn_, s.id, code);
        schedule_flush();
    }
    // Woken even if the connection is already unusable, so that waiting writers see the reset.
    s.send_waiters.notify_all();
}

void ConnCore::stop_stream(StreamState& s, std::uint64_t code) {
    if (s.recv_stopped) return;
    s.recv_stopped = true;
    // Bytes dropped here will not pass through stream_consumed(), so their connection credit is
    // returned below. The count must be taken before the buffer is cleared.
    std::size_t dropped = s.rbuf_bytes;
    s.rbuf.clear();
    s.rbuf_bytes = 0;
    s.rbuf_front_pos = 0;
    if (usable() && !s.closed) {
        // Once the peer has finished or reset its side, there is nothing left to ask it to stop.
        if (!s.fin_received && !s.reset_code) ngtcp2_conn_shutdown_stream_read(conn_, s.id, code);
        if (dropped) ngtcp2_conn_extend_max_offset(conn_, dropped);
        schedule_flush();
    }
    s.recv_waiters.notify_all();
}

}  // namespace ov::transport::detail
