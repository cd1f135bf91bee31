// An agent video event of 100 KB becoming a sealed session frame on a
// loopback QUIC stream, against a bare EncryptedSender send of the same
// bytes on the same kind of stream. The timed part is the call itself
// (framing, sealing, handing the bytes to the stream); the transmission
// that follows is pumped untimed until the receiver, on its own thread, has
// the whole frame, so every call starts with an empty stream buffer.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <thread>

#include "ov/base/thread.h"
#include "ov/bench_args/bench_args.h"
#include "ov/e2e_crypto/aead_key.h"
#include "ov/host_engine/event_forwarding.h"
#include "ov/transport/encrypted_stream.h"
#include "ov/transport/quic_endpoint.h"

namespace {

using namespace ov::transport;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFrameBytes = 100 * 1024;

ov::e2e_crypto::AeadKey key() {
    std::array<std::uint8_t, 32> raw{};
    raw.fill(0x42);
    return std::move(*ov::e2e_crypto::AeadKey::from_raw(raw));
}

std::shared_ptr<QuicEndpoint> endpoint(asio::io_context& io) {
    EndpointConfig config;
    config.verifier = std::make_shared<const FingerprintVerifier>(std::string(kPeerServerName), Fingerprint{});
    return *QuicEndpoint::create(io.get_executor(), {asio::ip::address_v4::loopback(), 0}, std::move(config));
}

// A receiver thread that counts what arrives on the one stream it accepts.
struct Loopback {
    asio::io_context server_io;
    asio::io_context client_io;
    std::shared_ptr<QuicEndpoint> server = endpoint(server_io);
    std::shared_ptr<QuicEndpoint> client = endpoint(client_io);
    std::shared_ptr<QuicConnection> conn;
    std::optional<QuicStream> stream;
    std::atomic<std::uint64_t> received{0};
    std::uint64_t sent = 0;
    std::thread server_thread;

    Loopback() {
        asio::co_spawn(server_io, [](std::shared_ptr<QuicEndpoint> ep, std::atomic<std::uint64_t>& n) -> asio::awaitable<void> {
            auto c = co_await ep->accept();
            if (!c) co_return;
            auto s = co_await (*c)->accept_bi();
            if (!s) co_return;
            std::vector<std::uint8_t> buf(256 * 1024);
            for (;;) {
                auto got = co_await s->recv.read_some(buf);
                if (!got || *got == 0) break;
                n.fetch_add(*got, std::memory_order_relaxed);
            }
            ep->close();
        }(server, received), asio::detached);
        server_thread = ov::spawn_thread("ov-bench-recv", [this] { server_io.run(); });
        const auto addr = *server->local_addr();
        bool ready = false;
        asio::co_spawn(client_io, [](Loopback& self, asio::ip::udp::endpoint to, bool& done) -> asio::awaitable<void> {
            auto c = co_await self.client->connect(to, "peer");
            if (!c) std::abort();
            self.conn = *c;
            auto s = co_await self.conn->open_bi();
            if (!s) std::abort();
            self.stream.emplace(std::move(*s));
            done = true;
        }(*this, addr, ready), asio::detached);
        while (!ready) client_io.run_one();
    }
    ~Loopback() {
        stream.reset();
        conn.reset();
        client->close();
        for (int i = 0; i < 50; ++i) client_io.poll();
        server_io.stop();
        server_thread.join();
    }

    // Runs one send to completion and returns how long the call took. The
    // clock is read inside the coroutine, right after the call returns:
    // the stream's flush is posted by the call and would otherwise run
    // before the completion handler.
    template <class MakeSend>
    double timed_send(MakeSend make_send, std::uint64_t bytes_on_stream) {
        double seconds = -1;
        asio::co_spawn(client_io, [](MakeSend make, double& out) -> asio::awaitable<void> {
            const auto t0 = Clock::now();
            auto status = co_await make();
            const auto t1 = Clock::now();
            if (!status) std::abort();
            out = std::chrono::duration<double>(t1 - t0).count();
        }(std::move(make_send), seconds), asio::detached);
        while (seconds < 0) client_io.run_one();
        sent += bytes_on_stream;
        while (received.load(std::memory_order_relaxed) < sent) client_io.run_one_for(std::chrono::milliseconds(1));
        return seconds;
    }
};

const std::vector<std::uint8_t>& video_bytes() {
    static const std::vector<std::uint8_t> v = [] {
        std::vector<std::uint8_t> out(kFrameBytes);
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 131 + 7);
        return out;
    }();
    return v;
}

// What reaches the stream: the 4-byte length, the tag, the ciphertext.
constexpr std::uint64_t record_bytes(std::size_t plaintext) { return 4 + 16 + plaintext; }

void BM_ForwardAgentVideoEvent100KB(benchmark::State& state) {
    Loopback lb;
    auto k = key();
    ov::transport::SealBuffer sealing;  // kept by the writer from frame to frame
    for (auto _ : state) {
        // The agent reader hands the event over by move; building it is not
        // part of the forwarding.
        ov::host_ipc::AgentEvent event{ov::host_ipc::AgentEvent::Frame{123456, true, video_bytes()}};
        state.SetIterationTime(lb.timed_send(
            [&] {
                return ov::host_engine::forward_agent_event(std::move(event), lb.stream->send, k, sealing,
                                                            {});
            },
            record_bytes(kFrameBytes + 16)));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}

void BM_BareEncryptedSend100KB(benchmark::State& state) {
    Loopback lb;
    auto k = key();
    const auto& bytes = video_bytes();
    for (auto _ : state) {
        state.SetIterationTime(lb.timed_send(
            [&]() -> asio::awaitable<ov::Status> {
                EncryptedSender sender(lb.stream->send, k);
                co_return co_await sender.send(bytes);
            },
            record_bytes(kFrameBytes)));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}

BENCHMARK(BM_ForwardAgentVideoEvent100KB)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_BareEncryptedSend100KB)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    // As in the transport benchmark: keep glibc from returning and
    // re-faulting the 100 KB buffers on every frame, which a long-running
    // program's steady state does not see either. Both cases run with it.
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    benchmark::Initialize(&argc, argv);
    ov::bench_args::reject_leftover(argc, argv, "orvendal_host_engine_bench [--benchmark_...]   (--help lists Google Benchmark's flags)");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
