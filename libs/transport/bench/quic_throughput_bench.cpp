// Loopback QUIC between two endpoints, each on its own thread and
// io_context: bulk throughput of 64 KiB sealed frames on one stream, and the
// round trip of a small request and response.
//
// Each run ends with ours beside the reference figures of the same QUIC
// library on this machine (ngtcp2 0.12 with GSO and GRO on loopback) and the
// ratio. Throughput on a shared machine is noisy, so the CPU-seconds per GB
// of each side's thread are the figures to compare. OV_BENCH_BULK_MIB shrinks
// the bulk transfer for runs under an instruction counter.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "ov/base/thread.h"
#include "ov/bench_args/bench_args.h"
#include "ov/e2e_crypto/aead_key.h"
#include "ov/transport/encrypted_stream.h"
#include "ov/transport/quic_endpoint.h"
#include "ov/transport/stream_framing.h"

namespace {

using namespace ov::transport;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

// The same library's figures on this machine (one stream with GSO and GRO, and
// a small round trip), and the sender's CPU budget.
constexpr double kReferenceMBps = 700;
constexpr double kReferenceRttUs = 120;
constexpr double kTargetCpuSecPerGB = 1.2;

struct Figures {
    double mb_per_s = 0;
    double sender_cpu_per_gb = 0;
    double receiver_cpu_per_gb = 0;
    double rtt_median_us = 0;
};
Figures g_figures;

std::size_t bulk_bytes() {
    std::size_t mib = 1024;
    if (const char* v = std::getenv("OV_BENCH_BULK_MIB"); v && std::atol(v) > 0) mib = static_cast<std::size_t>(std::atol(v));
    return mib << 20;
}

double thread_cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

ov::e2e_crypto::AeadKey key() {
    std::array<std::uint8_t, 32> raw{};
    raw.fill(0x42);
    return std::move(*ov::e2e_crypto::AeadKey::from_raw(raw));
}

std::shared_ptr<QuicEndpoint> endpoint(asio::io_context& io) {
    EndpointConfig config;
    config.verifier = std::make_shared<const FingerprintVerifier>(std::string(kPeerServerName), Fingerprint{});
    auto settings = std::make_shared<TransportSettings>();
    config.server_transport = settings;
    config.client_transport = settings;
    return *QuicEndpoint::create(io.get_executor(), {asio::ip::address_v4::loopback(), 0}, std::move(config));
}

struct Side {
    asio::io_context io;
    std::shared_ptr<QuicEndpoint> ep = endpoint(io);
    double cpu = 0;
};

// The server thread accepts one connection and one stream, then runs `serve`.
template <class Serve, class Drive>
void run_pair(Serve serve, Drive drive, double& server_cpu, double& client_cpu) {
    Side server, client;
    auto server_addr = *server.ep->local_addr();
    std::thread server_thread = ov::spawn_thread("ov-bench-server", [&] {
        double start = thread_cpu_seconds();
        asio::co_spawn(server.io, [&]() -> asio::awaitable<void> {
            auto conn = co_await server.ep->accept();
            if (!conn) co_return;
            auto s = co_await (*conn)->accept_bi();
            if (!s) co_return;
            co_await serve(*s);
            co_await (*conn)->closed();
            server.ep->close();
        }, asio::detached);
        server.io.run();
        server_cpu = thread_cpu_seconds() - start;
    });
    double start = thread_cpu_seconds();
    asio::co_spawn(client.io, [&]() -> asio::awaitable<void> {
        auto conn = co_await client.ep->connect(server_addr, "peer");
        if (!conn) std::abort();
        auto s = co_await (*conn)->open_bi();
        if (!s) std::abort();
        co_await drive(*s);
        (*conn)->close(0, "done");
        client.ep->close();
    }, asio::detached);
    client.io.run();
    client_cpu = thread_cpu_seconds() - start;
    server_thread.join();
}

void BM_SealedBulk1GiB(benchmark::State& state) {
    constexpr std::size_t kFrame = 64 * 1024;
    const std::size_t kTotal = bulk_bytes();
    for (auto _ : state) {
        double server_cpu = 0, client_cpu = 0;
        Clock::time_point t0, t1;
        run_pair(
            [&](QuicStream& s) -> asio::awaitable<void> {
                auto k = key();
                EncryptedReceiver rx(s.recv, k);
                std::size_t got = 0;
                while (got < kTotal) {
                    auto r = co_await rx.recv(kFrame);
                    if (!r) std::abort();
                    got += r->size();
                }
                t1 = Clock::now();
                (void)co_await s.send.write_all(std::vector<std::uint8_t>(1, 1));
                (void)co_await s.send.finish();
            },
            [&](QuicStream& s) -> asio::awaitable<void> {
                auto k = key();
                EncryptedSender tx(s.send, k);
                std::vector<std::uint8_t> frame(kFrame, 0x5a);
                t0 = Clock::now();
                for (std::size_t sent = 0; sent < kTotal; sent += kFrame) {
                    auto r = co_await tx.send(frame);
                    if (!r) std::abort();
                }
                std::uint8_t ack[1];
                (void)co_await s.recv.read_exact(ack);
            },
            server_cpu, client_cpu);
        double secs = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(secs);
        state.counters["MB_per_s"] = static_cast<double>(kTotal) / 1e6 / secs;
        state.counters["sender_cpu_pct"] = 100.0 * client_cpu / secs;
        state.counters["receiver_cpu_pct"] = 100.0 * server_cpu / secs;
        const double gb = static_cast<double>(kTotal) / 1e9;
        state.counters["sender_cpu_s_per_GB"] = client_cpu / gb;
        state.counters["receiver_cpu_s_per_GB"] = server_cpu / gb;
        g_figures.mb_per_s = static_cast<double>(kTotal) / 1e6 / secs;
        g_figures.sender_cpu_per_gb = client_cpu / gb;
        g_figures.receiver_cpu_per_gb = server_cpu / gb;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(kTotal) * state.iterations());
}
BENCHMARK(BM_SealedBulk1GiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SmallRequestResponse(benchmark::State& state) {
    constexpr int kRounds = 5000;
    for (auto _ : state) {
        std::vector<double> rtts;
        double server_cpu = 0, client_cpu = 0;
        run_pair(
            [&](QuicStream& s) -> asio::awaitable<void> {
                for (;;) {
                    auto f = co_await recv_framed(s.recv, 4096);
                    if (!f) co_return;
                    auto w = co_await send_framed(s.send, *f);
                    if (!w) co_return;
                }
            },
            [&](QuicStream& s) -> asio::awaitable<void> {
                std::vector<std::uint8_t> req(200, 7);
                for (int i = 0; i < kRounds; ++i) {
                    auto t = Clock::now();
                    auto w = co_await send_framed(s.send, req);
                    if (!w) std::abort();
                    auto r = co_await recv_framed(s.recv, 4096);
                    if (!r) std::abort();
                    rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
                }
            },
            server_cpu, client_cpu);
        std::sort(rtts.begin(), rtts.end());
        state.SetIterationTime(rtts[rtts.size() / 2] / 1e6);
        state.counters["median_us"] = rtts[rtts.size() / 2];
        state.counters["p99_us"] = rtts[rtts.size() * 99 / 100];
        g_figures.rtt_median_us = rtts[rtts.size() / 2];
    }
}
BENCHMARK(BM_SmallRequestResponse)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    ov::bench_args::reject_leftover(argc, argv, "orvendal_transport_bench [--benchmark_...]   (--help lists Google Benchmark's flags)");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const auto& f = g_figures;
    if (f.mb_per_s > 0) {
        std::printf("bulk ours: %.0f MB/s, sender %.2f CPU-s/GB, receiver %.2f CPU-s/GB\n", f.mb_per_s,
                    f.sender_cpu_per_gb, f.receiver_cpu_per_gb);
        std::printf("bulk reference: %.0f MB/s; sender budget %.2f CPU-s/GB\n", kReferenceMBps, kTargetCpuSecPerGB);
        std::printf("bulk ratio ours/reference: throughput %.2f (target >= 1), sender CPU %.2f (target <= 1)\n",
                    f.mb_per_s / kReferenceMBps, f.sender_cpu_per_gb / kTargetCpuSecPerGB);
    }
    if (f.rtt_median_us > 0)
        std::printf("round trip ours: %.0f us median; reference %.0f us; ratio %.2f\n", f.rtt_median_us,
                    kReferenceRttUs, f.rtt_median_us / kReferenceRttUs);
    return 0;
}
