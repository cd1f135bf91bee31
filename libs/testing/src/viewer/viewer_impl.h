// The viewer's state. Connections, streams, keys and decoders belong to the
// viewer's thread; what test code reads sits behind `mu`.
#pragma once

#include <asio/steady_timer.hpp>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../io_thread.h"
#include "media_decoders.h"
#include "ov/base/log.h"
#include "ov/e2e_crypto/aead_key.h"
#include "ov/testing/test_viewer.h"
#include "ov/transport/quic_endpoint.h"
#include "session_frame.h"

namespace ov::testing {

// The log target of the viewer's files.
inline const log::Target kViewerLog{"orvendal_testing::viewer"};

namespace detail {

// A lock for coroutines on one thread: the holder may suspend while writing
// a record, and no other writer may slip a record in between.
class AsyncLock {
public:
    asio::awaitable<void> lock();
    void unlock();

private:
    bool held_ = false;
    std::deque<std::shared_ptr<asio::steady_timer>> waiters_;
};

struct LockGuard {
    AsyncLock* lock;
    ~LockGuard() { lock->unlock(); }
};

// A frame longer than the reader allows is the sender's fault, not the end of
// a stream that closed.
bool oversized(const Error& e);

// Records read off one stream ahead of the consumer, which opens them in
// counter order across the relay and the direct stream.
struct RecordQueue {
    std::deque<std::vector<std::uint8_t>> records;
    std::optional<std::string> ended;  // why the stream ended, once it has
};

struct DirectStream {
    std::shared_ptr<transport::QuicSendStream> send;
    std::shared_ptr<transport::QuicRecvStream> recv;
};

}  // namespace detail

struct TestViewer::Impl {
    explicit Impl(Callbacks c) : callbacks(std::move(c)), io("ov-test-viewer") {}

    Callbacks callbacks;
    detail::IoThread io;
    JoinOptions options;

    // ---- viewer thread only -------------------------------------------------
    std::shared_ptr<transport::QuicEndpoint> endpoint;
    std::shared_ptr<transport::QuicConnection> relay;
    std::shared_ptr<transport::QuicSendStream> relay_send;
    std::shared_ptr<transport::QuicRecvStream> relay_recv;
    std::optional<e2e_crypto::AeadKey> primary_h2v, primary_v2h, fileop_h2v, fileop_v2h, audio_h2v, audio_direct_h2v;
    bool audio_found = false, fileop_found = false;
    std::shared_ptr<transport::QuicSendStream> fileop_send;
    std::vector<std::shared_ptr<transport::QuicConnection>> direct_conns;
    std::deque<detail::DirectStream> direct_offered;  // first streams of direct connections
    asio::steady_timer* primary_waiter = nullptr;     // the primary reader, while it waits
    std::shared_ptr<transport::QuicSendStream> input_direct;
    bool input_direct_active = false;
    detail::AsyncLock input_lock, fileop_lock;
    std::unique_ptr<detail::H264Decoder> video;
    std::unique_ptr<detail::OpusPacketDecoder> audio;
    bool joined = false;
    bool reading_paused = false;
    std::vector<asio::steady_timer*> paused_pumps;  // pumps waiting for resume_reading

    // ---- shared with test code ----------------------------------------------
    mutable std::mutex mu;
    std::condition_variable cv;
    ViewerStats stats;
    std::vector<std::string> faults;
    std::optional<std::string> primary_end;
    std::optional<std::string> relay_end;
    std::vector<std::string> direct_ends;
    std::array<std::uint8_t, 32> own_public{}, host_public{};
    std::vector<std::string> relay_messages;
    std::deque<std::shared_ptr<const Picture>> recent_pictures;  // newest last
    std::vector<VideoArrival> arrivals;
    std::optional<proto::CursorKind> cursor_kind;
    std::optional<std::pair<float, float>> cursor_position;
    std::optional<proto::CursorImage> cursor_image;
    std::optional<proto::MonitorList> monitors;
    std::optional<proto::EncoderInfo> encoder_info;
    std::optional<bool> host_locked;
    std::vector<proto::HostControlResult> results;
    std::vector<std::string> clipboard_texts;
    std::vector<std::vector<std::uint8_t>> clipboard_images;
    std::vector<proto::ClipboardFileList> clipboard_files;
    std::vector<JsonRecord> json_records;
    std::vector<std::string> file_messages;
    std::deque<float> recent_pcm;  // interleaved stereo, newest last

    template <class F>
    void update(F&& f) {
        std::lock_guard lock(mu);
        f(stats);
        cv.notify_all();
    }
    void fault(std::string text);

    // viewer_session.cpp
    asio::awaitable<Status> join(JoinOptions opts, std::chrono::milliseconds timeout);
    // viewer_primary.cpp
    asio::awaitable<void> read_primary();
    asio::awaitable<void> pump_records(std::shared_ptr<transport::QuicRecvStream> stream,
                                       std::shared_ptr<detail::RecordQueue> queue, bool direct);
    asio::awaitable<void> wait_while_paused();
    void wake_primary() {
        if (primary_waiter) primary_waiter->cancel();
    }
    // viewer_session.cpp
    asio::awaitable<void> accept_relay_streams();
    asio::awaitable<void> read_host_stream(transport::QuicStream stream);
    asio::awaitable<void> accept_direct();
    asio::awaitable<void> refuse_direct();
    asio::awaitable<void> dial_direct(asio::ip::udp::endpoint to);
    asio::awaitable<void> direct_streams(std::shared_ptr<transport::QuicConnection> conn);
    asio::awaitable<void> read_direct_audio(transport::QuicStream stream);
    // Each plaintext as one record, in order.
    asio::awaitable<Status> send_primary(std::vector<std::vector<std::uint8_t>> plaintexts);
    asio::awaitable<Status> swap_input();
    asio::awaitable<Status> send_file(std::vector<std::uint8_t> plaintext);
    void close_direct();

    // viewer_frames.cpp
    void on_primary_frame(const detail::SessionFrame& frame, bool on_direct);
    void on_audio_frame(const detail::SessionFrame& frame, bool first);
    void on_file_message(std::span<const std::uint8_t> plaintext);
    void on_video(const detail::SessionFrame& frame, bool on_direct);
};

}  // namespace ov::testing
