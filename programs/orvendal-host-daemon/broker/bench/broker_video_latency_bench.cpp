// Per-frame latency and daemon-side CPU of video through a brokered session,
// against bare sealed sends of the same bytes.
//
// Video frames of 100 KB (a 1080p30 H.264 stream's size) go from a fake
// agent on a socket pair through a real run_session, the test relay and
// loopback QUIC to the test viewer; the latency of one frame runs from the
// moment the agent starts writing it on the socket to the moment the viewer
// has opened its session frame. Two references carry the same session frames
// with a bare EncryptedSender and nothing of the broker:
//   - "bare, through the relay": a host made of the engine's relay calls
//     only (connect, register, pair, derive keys), sending on its control
//     stream through the same relay to a test viewer: the broker's own cost
//     is the difference to this one;
//   - "bare, direct stream": one loopback QUIC stream to a receiver that
//     opens the records, as in the engine's benchmark, without the relay.
//
// Frames are sent at 30 a second, as the agent sends them: each frame then
// finds the road idle, so the figure is the latency of a frame and not the
// queueing of a flood. 900 frames (30 s) per road by default.
//
// CPU per frame is the thread CPU time of the host side only: the one thread
// running the host's io_context (run_session and all its tasks, the host's
// QUIC endpoint, for the broker road; the sender's io_context for the
// references), read with pthread_getcpuclockid around the measured frames.
// The agent, the relay and the viewer run on threads of their own and are not
// counted. The host runs on one thread because its QUIC endpoint and streams
// must stay on one thread or strand.
//
// Usage: orvendal_broker_bench [frames]   (run pinned: taskset -c 2-7)
#include <malloc.h>
#include <pthread.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "ov/base/process_runner.h"
#include "ov/bench_args/bench_args.h"
#include "ov/e2e_crypto/aead_key.h"
#include "ov/e2e_crypto/ephemeral_keypair.h"
#include "ov/host_daemon/broker/run_session.h"
#include "ov/host_engine/pairing.h"
#include "ov/host_engine/registration.h"
#include "ov/host_engine/relay_connection.h"
#include "ov/host_engine/session_frame.h"
#include "ov/host_engine/session_subkeys.h"
#include "ov/host_ipc/agent_bound.h"
#include "ov/host_ipc/framing.h"
#include "ov/testing/test_relay.h"
#include "ov/testing/test_viewer.h"
#include "ov/transport/encrypted_stream.h"
#include "ov/transport/quic_endpoint.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace broker = ov::host_daemon::broker;

constexpr std::size_t kFrameBytes = 100 * 1024;
constexpr auto kFramePeriod = std::chrono::microseconds(33333);
constexpr int kWarmUpFrames = 30;
constexpr std::uint64_t kPtsStep = 33333;

[[noreturn]] void die(const char* what, const ov::Error& e) {
    std::fprintf(stderr, "%s: %s\n", what, e.to_string().c_str());
    std::exit(1);
}

// An access unit of the right size. Only the first frame is a key frame; it
// opens with an IDR slice's NAL header, which is all the viewer checks.
std::vector<std::uint8_t> access_unit(bool keyframe) {
    std::vector<std::uint8_t> out(kFrameBytes);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 131 + 7);
    const std::uint8_t nal[] = {0, 0, 0, 1, static_cast<std::uint8_t>(keyframe ? 0x65 : 0x41)};
    std::copy(std::begin(nal), std::end(nal), out.begin());
    return out;
}

double thread_cpu_seconds(pthread_t thread) {
    clockid_t id;
    if (pthread_getcpuclockid(thread, &id) != 0) return 0;
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// What one road measured: a latency per frame and the host's CPU.
struct RoadResult {
    std::vector<double> latency_us;
    double cpu_us_per_frame = 0;
    int lost = 0;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

void print_road(const char* name, const RoadResult& r) {
    std::printf("%-28s n=%zu lost=%d median=%7.0f us p99=%7.0f us min=%7.0f us max=%7.0f us cpu=%6.0f us/frame\n",
                name, r.latency_us.size(), r.lost, percentile(r.latency_us, 0.5), percentile(r.latency_us, 0.99),
                percentile(r.latency_us, 0.0), percentile(r.latency_us, 1.0), r.cpu_us_per_frame);
}

// Runs an io_context on a thread of its own until stop().
struct IoThread {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread thread{[this] { io.run(); }};

    ~IoThread() { stop(); }
    void stop() {
        work.reset();
        io.stop();
        if (thread.joinable()) thread.join();
    }
    double cpu() { return thread_cpu_seconds(thread.native_handle()); }
};

// Sends frames `first` .. `first + count - 1` at 30 a second through `send`
// (a callable that gives the awaitable send of a frame index), keeping when
// each send started.
template <class Send>
asio::awaitable<void> paced(int first, int count, std::vector<Clock::time_point>& started, Send send) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = Clock::now();
    for (int i = first; i < first + count; ++i) {
        timer.expires_at(next);
        std::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        started[static_cast<std::size_t>(i)] = Clock::now();
        co_await send(i);
        next += kFramePeriod;
    }
}

// Latencies of frames [first, end) from the viewer's arrivals, keyed by pts.
RoadResult latencies(const std::vector<ov::testing::VideoArrival>& arrivals,
                     const std::vector<Clock::time_point>& started, int first, int end) {
    RoadResult r;
    std::vector<bool> seen(started.size(), false);
    for (const auto& a : arrivals) {
        const auto i = static_cast<int>(a.pts_us / kPtsStep);
        if (i < first || i >= end || seen[static_cast<std::size_t>(i)]) continue;
        seen[static_cast<std::size_t>(i)] = true;
        r.latency_us.push_back(
            std::chrono::duration<double, std::micro>(a.arrived - started[static_cast<std::size_t>(i)]).count());
    }
    r.lost = (end - first) - static_cast<int>(r.latency_us.size());
    return r;
}

ov::testing::TestViewer::JoinOptions join_options(const ov::testing::TestRelay& relay, std::string code,
                                                  std::string password) {
    ov::testing::TestViewer::JoinOptions join;
    join.relay_addr = relay.address();
    join.fingerprint_hex = relay.fingerprint_hex();
    join.code = std::move(code);
    join.password = std::move(password);
    // The relay is the road under test; the direct path would move the
    // stream in the middle of the measurement.
    join.direct = false;
    join.decode_video = false;
    return join;
}

// Waits until the viewer has frames up to index `end` (exclusive), or 20 s.
void await_frames(ov::testing::TestViewer& viewer, std::uint64_t count) {
    auto done = viewer.wait_for([count](const ov::testing::ViewerStats& s) { return s.frames >= count; }, 20s,
                                "frames at the viewer");
    if (!done) std::fprintf(stderr, "%s\n", done.error().to_string().c_str());
}

// The warm-up frames, then the measured ones, sent at 30 a second on
// `sender`'s io_context through `send` and timed at the viewer; the CPU of
// `host`'s thread over the measured frames is the host's cost.
template <class Send>
RoadResult measure_at_viewer(ov::testing::TestViewer& viewer, IoThread& sender, IoThread& host, int frames, Send send) {
    std::vector<Clock::time_point> started(static_cast<std::size_t>(kWarmUpFrames + frames));
    auto feed = [&](int first, int count) {
        asio::co_spawn(sender.io, paced(first, count, started, send), asio::use_future).get();
    };
    feed(0, kWarmUpFrames);
    await_frames(viewer, kWarmUpFrames);
    const double cpu0 = host.cpu();
    feed(kWarmUpFrames, frames);
    await_frames(viewer, static_cast<std::uint64_t>(kWarmUpFrames + frames));
    const double cpu1 = host.cpu();

    auto result = latencies(viewer.video_arrivals(), started, kWarmUpFrames, kWarmUpFrames + frames);
    result.cpu_us_per_frame = (cpu1 - cpu0) * 1e6 / frames;
    for (const auto& f : viewer.faults()) std::fprintf(stderr, "viewer fault: %s\n", f.c_str());
    return result;
}

// ---- the broker's road --------------------------------------------------

asio::awaitable<void> write_agent_frame(ov::host_ipc::UnixSocket& socket, int i, const std::vector<std::uint8_t>& data) {
    auto written = co_await ov::host_ipc::write_video_frame(socket, static_cast<std::uint64_t>(i) * kPtsStep, i == 0, data);
    if (!written) die("agent write", written.error());
}

RoadResult broker_road(ov::testing::TestRelay& relay, int frames) {
    IoThread host, agent;
    ov::host_ipc::UnixSocket daemon_side(asio::make_strand(host.io)), agent_side(agent.io);
    asio::local::connect_pair(daemon_side, agent_side);
    auto conn = ov::host_daemon::agent_link::split(std::move(daemon_side), 501);

    ov::RecordingProcessRunner runner;
    auto system = ov::platform::system::make_macos_system_actions(runner);
    auto status = std::make_shared<ov::host_daemon::StatusPublisher>();
    auto shutdown = ov::async::watch<bool>(false);
    ov::host_daemon::selfinit::SessionPlan plan;
    plan.relay_addr = relay.address();
    plan.relay_tls_fingerprint = relay.fingerprint_hex();
    plan.password = "bench-pw";
    plan.desired_code = "111222333";
    broker::BrokerEnv env{system.get(), "Bench Host", std::string(64, 'b'), {}, broker::kRootActionLimit};
    ov::host_daemon::imp::PhaseCallback phase(plan.desired_code, plan.password, status);
    auto run = asio::co_spawn(host.io, broker::run_session(plan, std::move(conn), shutdown.rx, phase, env),
                              asio::use_future);

    auto reg = relay.wait_for_registration(10s);
    if (!reg || !reg->assigned_code) die("broker registration", reg ? ov::Error("no code assigned") : reg.error());
    ov::testing::TestViewer viewer;
    if (auto j = viewer.join(join_options(relay, reg->assigned_code->display(), "bench-pw"), 10s); !j)
        die("viewer join", j.error());

    // The fake agent reads and drops the daemon's commands; the first is the
    // un-pause that says the session's tasks run.
    std::promise<void> unpaused;
    asio::co_spawn(agent.io, [](ov::host_ipc::UnixSocket& s, std::promise<void>& first) -> asio::awaitable<void> {
        bool told = false;
        for (;;) {
            auto command = co_await ov::host_ipc::read_framed<ov::host_ipc::AgentBound>(s);
            if (!command) break;
            if (!told) first.set_value();
            told = true;
        }
    }(agent_side, unpaused), asio::detached);
    if (unpaused.get_future().wait_for(10s) != std::future_status::ready) {
        std::fprintf(stderr, "the broker never un-paused the agent\n");
        std::exit(1);
    }

    const auto key = access_unit(true), delta = access_unit(false);
    auto result = measure_at_viewer(viewer, agent, host, frames,
                                    [&](int i) { return write_agent_frame(agent_side, i, i == 0 ? key : delta); });

    shutdown.tx.send(true);
    if (run.wait_for(10s) != std::future_status::ready) std::fprintf(stderr, "the session did not end\n");
    viewer.close();
    std::error_code ignored;
    agent_side.shutdown(ov::host_ipc::UnixSocket::shutdown_both, ignored);
    agent_side.close(ignored);
    return result;
}

// ---- bare sealed sends through the relay ---------------------------------

// The session frames a bare sender sends: the key frame first, then the
// delta frame again and again, each given its frame's pts just before it
// goes. Built before they are timed; one buffer each, as warm in the cache as
// the buffer the broker has just read from the agent socket.
struct SessionFrames {
    std::vector<std::uint8_t> key, delta;

    SessionFrames() {
        key = *ov::host_engine::build_frame(0, ov::host_engine::VIDEO_FLAG_KEYFRAME, access_unit(true));
        delta = *ov::host_engine::build_frame(0, ov::host_engine::VIDEO_FLAG_DELTA, access_unit(false));
    }
    const std::vector<std::uint8_t>& frame(int i) {
        auto& f = i == 0 ? key : delta;
        const std::uint64_t pts = static_cast<std::uint64_t>(i) * kPtsStep;
        for (int b = 0; b < 8; ++b) f[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(pts >> (8 * b));
        return f;
    }
};

asio::awaitable<void> send_sealed(ov::transport::EncryptedSender& sender, const std::vector<std::uint8_t>& frame) {
    auto sent = co_await sender.send(frame);
    if (!sent) die("bare send", sent.error());
}

struct BareHost {
    ov::host_engine::RelayConnection relay;
    std::optional<ov::e2e_crypto::AeadKey> primary_h2v;
};

asio::awaitable<ov::Result<BareHost>> bare_host(std::string relay_addr, std::string fingerprint,
                                                ov::host_engine::ShutdownSignal shutdown) {
    auto keypair = ov::e2e_crypto::EphemeralKeypair::generate();
    if (!keypair) co_return ov::fail("key pair");
    const auto host_public = keypair->public_key();
    auto connected = co_await ov::host_engine::connect_to_relay(std::move(relay_addr), std::move(fingerprint));
    if (!connected) co_return std::unexpected(std::move(connected).error());
    BareHost h{std::move(*connected), std::nullopt};
    ov::host_engine::Registration reg;
    reg.password = "bare-pw";
    reg.desired_code = "444555666";
    reg.display_name = "Bare Host";
    if (auto r = co_await ov::host_engine::register_host(h.relay, reg, host_public); !r)
        co_return std::unexpected(std::move(r).error());
    auto outcome = co_await ov::host_engine::wait_for_pair(*h.relay.control_recv, shutdown,
                                                           [](const ov::host_engine::PairProgress&) {});
    if (!outcome) co_return std::unexpected(std::move(outcome).error());
    auto* paired = std::get_if<ov::host_engine::Paired>(&*outcome);
    if (!paired) co_return ov::fail("no viewer");
    auto keys = ov::host_engine::derive_session_subkeys(std::move(*keypair), paired->viewer_public, host_public);
    if (!keys) co_return std::unexpected(std::move(keys).error());
    h.primary_h2v.emplace(std::move(keys->primary_h2v));
    co_return h;
}

RoadResult bare_relay_road(ov::testing::TestRelay& relay, int frames) {
    IoThread host;
    auto shutdown = ov::async::watch<bool>(false);
    auto hosted = asio::co_spawn(host.io, bare_host(relay.address(), relay.fingerprint_hex(), shutdown.rx),
                                 asio::use_future);
    auto reg = relay.wait_for_registration(10s);
    if (!reg || !reg->assigned_code) die("bare registration", reg ? ov::Error("no code") : reg.error());
    ov::testing::TestViewer viewer;
    if (auto j = viewer.join(join_options(relay, reg->assigned_code->display(), "bare-pw"), 10s); !j)
        die("viewer join", j.error());
    auto got = hosted.get();
    if (!got) die("bare host", got.error());
    std::optional<BareHost> h(std::move(*got));

    SessionFrames frames_to_send;
    ov::transport::EncryptedSender sender(*h->relay.control_send, *h->primary_h2v);
    auto result = measure_at_viewer(viewer, host, host, frames,
                                    [&](int i) { return send_sealed(sender, frames_to_send.frame(i)); });
    viewer.close();
    asio::post(host.io, [&h] {
        h->relay.connection->close(0, "bench done");
        h->relay.endpoint->close();
    });
    std::this_thread::sleep_for(100ms);
    asio::post(host.io, [&h] { h.reset(); });
    std::this_thread::sleep_for(50ms);
    return result;
}

// ---- bare sealed sends on one direct loopback stream ----------------------

std::shared_ptr<ov::transport::QuicEndpoint> loopback_endpoint(asio::io_context& io) {
    ov::transport::EndpointConfig config;
    config.verifier = std::make_shared<const ov::transport::FingerprintVerifier>(
        std::string(ov::transport::kPeerServerName), ov::transport::Fingerprint{});
    auto ep = ov::transport::QuicEndpoint::create(io.get_executor(), {asio::ip::address_v4::loopback(), 0},
                                                  std::move(config));
    if (!ep) die("endpoint", ep.error());
    return *ep;
}

ov::e2e_crypto::AeadKey bench_key() {
    std::array<std::uint8_t, 32> raw{};
    raw.fill(0x42);
    return std::move(*ov::e2e_crypto::AeadKey::from_raw(raw));
}

// What the receiver opened: the pts and the time of each record.
struct Opened {
    std::mutex mu;
    std::vector<ov::testing::VideoArrival> arrivals;
    std::atomic<std::uint64_t> count{0};
};

RoadResult bare_direct_road(int frames) {
    IoThread receiver_thread, sender_thread;
    auto server = loopback_endpoint(receiver_thread.io);
    auto client = loopback_endpoint(sender_thread.io);
    auto receiver_key = bench_key(), sender_key = bench_key();
    Opened opened;
    asio::co_spawn(receiver_thread.io,
                   [](std::shared_ptr<ov::transport::QuicEndpoint> ep, ov::e2e_crypto::AeadKey& key,
                      Opened& out) -> asio::awaitable<void> {
                       auto c = co_await ep->accept();
                       if (!c) co_return;
                       auto s = co_await (*c)->accept_bi();
                       if (!s) co_return;
                       ov::transport::EncryptedReceiver receiver(s->recv, key);
                       for (;;) {
                           auto record = co_await receiver.recv(kFrameBytes + 64);
                           if (!record) break;
                           const auto now = Clock::now();
                           auto frame = ov::host_engine::parse_frame(*record);
                           if (!frame) break;
                           {
                               std::lock_guard lock(out.mu);
                               out.arrivals.push_back({frame->header.pts_us, false, frame->payload.size(), false, now});
                           }
                           out.count.fetch_add(1, std::memory_order_release);
                       }
                   }(server, receiver_key, opened),
                   asio::detached);

    const auto to = server->local_addr();
    if (!to) die("server address", to.error());
    // The connection closes when its last handle goes: keep one.
    std::shared_ptr<ov::transport::QuicConnection> connection;
    std::optional<ov::transport::QuicStream> streamed;
    auto opened_stream = asio::co_spawn(sender_thread.io,
                                        [](std::shared_ptr<ov::transport::QuicEndpoint> ep, asio::ip::udp::endpoint addr,
                                           std::shared_ptr<ov::transport::QuicConnection>& conn,
                                           std::optional<ov::transport::QuicStream>& out) -> asio::awaitable<ov::Status> {
                                            auto c = co_await ep->connect(addr, "peer");
                                            if (!c) co_return std::unexpected(std::move(c).error());
                                            conn = *c;
                                            auto s = co_await conn->open_bi();
                                            if (!s) co_return std::unexpected(std::move(s).error());
                                            out.emplace(std::move(*s));
                                            co_return ov::Status{};
                                        }(client, *to, connection, streamed),
                                        asio::use_future)
                             .get();
    if (!opened_stream) die("open stream", opened_stream.error());

    SessionFrames frames_to_send;
    std::vector<Clock::time_point> started(static_cast<std::size_t>(kWarmUpFrames + frames));
    ov::transport::EncryptedSender sender(streamed->send, sender_key);
    auto feed = [&](int first, int count) {
        auto send = [&](int i) { return send_sealed(sender, frames_to_send.frame(i)); };
        asio::co_spawn(sender_thread.io, paced(first, count, started, send), asio::use_future).get();
    };
    auto await_opened = [&](std::uint64_t n) {
        const auto limit = Clock::now() + 20s;
        while (opened.count.load(std::memory_order_acquire) < n && Clock::now() < limit)
            std::this_thread::sleep_for(1ms);
    };
    feed(0, kWarmUpFrames);
    await_opened(kWarmUpFrames);
    const double cpu0 = sender_thread.cpu();
    feed(kWarmUpFrames, frames);
    await_opened(static_cast<std::uint64_t>(kWarmUpFrames + frames));
    const double cpu1 = sender_thread.cpu();

    RoadResult result;
    {
        std::lock_guard lock(opened.mu);
        result = latencies(opened.arrivals, started, kWarmUpFrames, kWarmUpFrames + frames);
    }
    result.cpu_us_per_frame = (cpu1 - cpu0) * 1e6 / frames;
    asio::post(sender_thread.io, [&] {
        streamed.reset();
        connection.reset();
        client->close();
    });
    std::this_thread::sleep_for(50ms);
    asio::post(receiver_thread.io, [&] { server->close(); });
    std::this_thread::sleep_for(50ms);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = ov::bench_args::count_or_exit(argc, argv, 900, 10,
                                                     "orvendal_broker_bench [frames]   (default 900, at least 10)");
    // As in the engine's benchmark: keep glibc from returning and re-faulting
    // the 100 KB buffers on every frame, as a long-running daemon's steady
    // state does not either. Every road runs with it.
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_MMAP_THRESHOLD, 64 << 20);

    std::printf("video frames of %zu bytes at 30/s, %d measured per road after %d warm-up; load %s\n", kFrameBytes,
                frames, kWarmUpFrames, load_average().c_str());
    ov::testing::TestRelay::Options options;
    options.viewer_info = std::nullopt;
    // No address for the host to probe: no direct-path upgrade runs beside
    // the measured frames, and the host stays on the relay.
    options.viewer_addr_for_host = "no direct path";
    auto relay = ov::testing::TestRelay::start(options);
    if (!relay) die("relay", relay.error());

    const auto brokered = broker_road(**relay, frames);
    const auto bare_relay = bare_relay_road(**relay, frames);
    const auto bare_direct = bare_direct_road(frames);

    print_road("broker, through the relay", brokered);
    print_road("bare, through the relay", bare_relay);
    print_road("bare, direct stream", bare_direct);
    auto diff = [](const char* name, const RoadResult& a, const RoadResult& b) {
        std::printf("%-28s median %+7.0f us  p99 %+7.0f us  cpu %+6.0f us/frame\n", name,
                    percentile(a.latency_us, 0.5) - percentile(b.latency_us, 0.5),
                    percentile(a.latency_us, 0.99) - percentile(b.latency_us, 0.99),
                    a.cpu_us_per_frame - b.cpu_us_per_frame);
    };
    diff("broker - bare (relay)", brokered, bare_relay);
    diff("broker - bare (direct)", brokered, bare_direct);
    std::printf("load at the end %s\n", load_average().c_str());
    std::fflush(stdout);
    // The relay's and the sessions' remaining tasks are left as they are.
    std::_Exit(0);
}
