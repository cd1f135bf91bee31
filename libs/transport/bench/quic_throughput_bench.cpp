// Loopback QUIC between two endpoints, each on its own thread and
// io_context: bulk throughput of 64 KiB sealed frames on one stream, the same
// bulk written plain, and the round trip of a small request and response.
//
// Beside our bulk figures the same run measures the reference: a bare pair of
// the QUIC library (bare_quic_pair.h) on the same loopback with the same
// congestion controller, and prints the ratio. Throughput on a shared machine
// is noisy, so the CPU-seconds per GB of each side's thread are the figures
// to compare. OV_BENCH_BULK_MIB shrinks the bulk transfers for runs under an
// instruction counter; OV_BENCH_CC (cubic, bbr, bbr2) picks the congestion
// controller of both, the endpoint's default otherwise.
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

#include "bare_quic_pair.h"
#include "bench_congestion.h"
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

// The same library's small round trip on this machine, and the sender's CPU
// budget.
constexpr double kReferenceRttUs = 120;
// CPU seconds per 1e9 bytes, the same GB that report_bulk divides by.
constexpr double kTargetCpuSecPerGB = 1.2;

// A zero mb_per_s means the benchmark did not run, and main then prints no line for it.
struct BulkFigures {
    double mb_per_s = 0;
    double sender_cpu_per_gb = 0;
    double receiver_cpu_per_gb = 0;
};
struct Figures {
    BulkFigures sealed, plain, bare;
    double rtt_median_us = 0;
};
// Filled in by the benchmarks and read by main once they have finished, because the ratios need
// the results of several.
Figures g_figures;

// Set before main starts, so a bad OV_BENCH_CC ends the program before any flag is parsed.
const ov::transport::CongestionControl g_cc = ov::transport::bench::congestion_from_env();

// Whole MiB, 1024 by default; text that is not a positive number leaves the default. A value of 64
// gives 67108864 bytes. Whole MiB also keep the total a multiple of the 64 KiB block, which
// run_bulk's sender relies on to send exactly `total`.
std::size_t bulk_bytes() {
    std::size_t mib = 1024;
    if (const char* v = std::getenv("OV_BENCH_BULK_MIB"); v && std::atol(v) > 0) mib = static_cast<std::size_t>(std::atol(v));
    return mib << 20;
}

// Covers the calling thread alone, so run_pair takes both readings on the thread that runs the
// side's io_context.
double thread_cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Fixed bytes, so the two sides of run_bulk hold equal keys without exchanging them.
ov::e2e_crypto::AeadKey key() {
    std::array<std::uint8_t, 32> raw{};
    raw.fill(0x42);
    return std::move(*ov::e2e_crypto::AeadKey::from_raw(raw));
}

// Port 0 lets the kernel choose; run_pair asks the endpoint for the result. One settings object
// serves both roles, so the chosen controller applies whichever way the endpoint is used.
std::shared_ptr<QuicEndpoint> endpoint(asio::io_context& io) {
    EndpointConfig config;
    config.verifier = std::make_shared<const FingerprintVerifier>(std::string(kPeerServerName), Fingerprint{});
    auto settings = std::make_shared<TransportSettings>();
    settings->congestion_control = g_cc;
    config.server_transport = settings;
    config.client_transport = settings;
    return *QuicEndpoint::create(io.get_executor(), {asio::ip::address_v4::loopback(), 0}, std::move(config));
}

// `io` must stay declared before `ep`: the endpoint is built on its executor, and members are
// destroyed in reverse order, so the context outlives this reference to the endpoint.
struct Side {
    asio::io_context io;
    std::shared_ptr<QuicEndpoint> ep = endpoint(io);
    double cpu = 0;
};

// The server thread accepts one connection and one stream, then runs `serve`.
template <class Serve, class Drive>
void run_pair(Serve serve, Drive drive, double& server_cpu, double& client_cpu) {
    Side server, client;
    // Read before the server thread starts, while nothing else touches the endpoint.
    auto server_addr = *server.ep->local_addr();
    std::thread server_thread = ov::spawn_thread("ov-bench-server", [&] {
        double start = thread_cpu_seconds();
        asio::co_spawn(server.io, [&]() -> asio::awaitable<void> {
            auto conn = co_await server.ep->accept();
            if (!conn) co_return;
            auto s = co_await (*conn)->accept_bi();
            if (!s) co_return;
            co_await serve(*s);
            // Holds the server open until the client closes the connection, so what `serve` wrote
            // last can still be delivered.
            co_await (*conn)->closed();
            server.ep->close();
        }, asio::detached);
        // Returns once the context has no work left, which is why the coroutine closes the
        // endpoint at its end. The CPU reading thus covers the handshake and the shutdown too.
        server.io.run();
        server_cpu = thread_cpu_seconds() - start;
    });
    double start = thread_cpu_seconds();
    asio::co_spawn(client.io, [&]() -> asio::awaitable<void> {
        auto conn = co_await client.ep->connect(server_addr, "peer");
        // Without a connection there is nothing to measure, and the server thread would wait in
        // accept while the join below waited for it.
        if (!conn) std::abort();
        auto s = co_await (*conn)->open_bi();
        if (!s) std::abort();
        // `drive` must not return before its exchange is complete, because the connection is
        // closed right after it.
        co_await drive(*s);
        (*conn)->close(0, "done");
        client.ep->close();
    }, asio::detached);
    client.io.run();
    client_cpu = thread_cpu_seconds() - start;
    // Needed before returning: the server thread uses locals of this function by reference and
    // writes `server_cpu`.
    server_thread.join();
}

// Turns one transfer into rates, with MB and GB as powers of ten. 1 GiB is 1.074 GB; in 2 s with
// 1.5 s of sender CPU it gives 537 MB/s, 1.40 CPU-s/GB and a sender at 75 %.
BulkFigures report_bulk(benchmark::State& state, std::size_t total, double secs, double sender_cpu,
                        double receiver_cpu) {
    // The benchmarks are registered with manual time, so this is the duration they report.
    state.SetIterationTime(secs);
    const double gb = static_cast<double>(total) / 1e9;
    BulkFigures f{gb * 1e3 / secs, sender_cpu / gb, receiver_cpu / gb};
    state.counters["MB_per_s"] = f.mb_per_s;
    state.counters["sender_cpu_pct"] = 100.0 * sender_cpu / secs;
    state.counters["receiver_cpu_pct"] = 100.0 * receiver_cpu / secs;
    state.counters["sender_cpu_s_per_GB"] = f.sender_cpu_per_gb;
    state.counters["receiver_cpu_s_per_GB"] = f.receiver_cpu_per_gb;
    return f;
}

// One stream of bulk_bytes() in 64 KiB blocks, sealed frames or plain writes
// (the bare pair seals nothing either), until the receiver has it all.
BulkFigures run_bulk(benchmark::State& state, bool sealed) {
    constexpr std::size_t kBlock = 64 * 1024;
    const std::size_t total = bulk_bytes();
    double server_cpu = 0, client_cpu = 0;
    // The client sets t0 and the server t1, on one steady clock; both are read after run_pair has
    // joined the server thread.
    Clock::time_point t0, t1;
    run_pair(
        [&](QuicStream& s) -> asio::awaitable<void> {
            auto k = key();
            EncryptedReceiver rx(s.recv, k);
            std::vector<std::uint8_t> buf(kBlock);
            std::size_t got = 0;
            // Counts payload bytes, whatever sizes the reads come in. A failed read or an early
            // end of the stream aborts, since a partial transfer would give a false rate.
            while (got < total) {
                if (sealed) {
                    auto r = co_await rx.recv(kBlock);
                    if (!r) std::abort();
                    got += r->size();
                } else {
                    auto n = co_await s.recv.read_some(buf);
                    if (!n || *n == 0) std::abort();
                    got += *n;
                }
            }
            // Taken before the one-byte answer, so the answer's trip back is not part of the
            // measured time.
            t1 = Clock::now();
            (void)co_await s.send.write_all(std::vector<std::uint8_t>(1, 1));
            (void)co_await s.send.finish();
        },
        [&](QuicStream& s) -> asio::awaitable<void> {
            auto k = key();
            EncryptedSender tx(s.send, k);
            std::vector<std::uint8_t> block(kBlock, 0x5a);
            // Starts after the connection and stream are open, so the seconds leave out the
            // handshake although the CPU figures include it.
            t0 = Clock::now();
            for (std::size_t sent = 0; sent < total; sent += kBlock) {
                auto r = sealed ? co_await tx.send(block) : co_await s.send.write_all(block);
                if (!r) std::abort();
            }
            // Waits for the server's byte, which comes only after it has read everything.
            // Returning sooner would let run_pair close the connection with data still on the way.
            std::uint8_t ack[1];
            (void)co_await s.recv.read_exact(ack);
        },
        server_cpu, client_cpu);
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
    // The client sends and the server receives, hence client_cpu goes first.
    return report_bulk(state, total, std::chrono::duration<double>(t1 - t0).count(), client_cpu, server_cpu);
}

void BM_SealedBulk1GiB(benchmark::State& state) {
    for (auto _ : state) g_figures.sealed = run_bulk(state, true);
}
// One iteration, since a single transfer is already long, and manual time, so the setup in
// run_pair is not counted.
BENCHMARK(BM_SealedBulk1GiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PlainBulk1GiB(benchmark::State& state) {
    for (auto _ : state) g_figures.plain = run_bulk(state, false);
}
BENCHMARK(BM_PlainBulk1GiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Uses the same byte count and controller as the endpoint's runs, which is what makes main's
// ratios comparable.
void BM_BareReferenceBulk1GiB(benchmark::State& state) {
    const std::size_t kTotal = bulk_bytes();
    for (auto _ : state) {
        auto f = ov::transport::bench::bare_bulk(kTotal, g_cc);
        g_figures.bare = report_bulk(state, kTotal, f.seconds, f.sender_cpu_s, f.receiver_cpu_s);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(kTotal) * state.iterations());
}
BENCHMARK(BM_BareReferenceBulk1GiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Sends one request at a time and waits for its echo, so each sample is a full round trip with no
// queue of earlier requests.
void BM_SmallRequestResponse(benchmark::State& state) {
    constexpr int kRounds = 5000;
    for (auto _ : state) {
        std::vector<double> rtts;
        double server_cpu = 0, client_cpu = 0;
        run_pair(
            [&](QuicStream& s) -> asio::awaitable<void> {
                for (;;) {
                    // Ends when the client closes: the receive fails, the coroutine returns and
                    // run_pair goes on to its shutdown.
                    auto f = co_await recv_framed(s.recv, 4096);
                    if (!f) co_return;
                    auto w = co_await send_framed(s.send, *f);
                    if (!w) co_return;
                }
            },
            [&](QuicStream& s) -> asio::awaitable<void> {
                // The server sends the frame back as it came, so the response carries 200 bytes
                // too.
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
        // The percentiles below are positions in the sorted samples: with 5000 rounds, index 2500
        // for the median and 4950 for p99.
        std::sort(rtts.begin(), rtts.end());
        // The iteration time is the median trip in seconds, not the length of the whole loop.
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
    // Must follow Initialize, which takes the flags it knows out of argv; what is left is a
    // mistake by the user.
    ov::bench_args::reject_leftover(argc, argv, "orvendal_transport_bench [--benchmark_...]   (--help lists Google Benchmark's flags)");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const auto& f = g_figures;
    std::printf("congestion controller: %s\n", std::string(ov::transport::bench::congestion_name(g_cc)).c_str());
    auto print_bulk = [](const char* name, const BulkFigures& b) {
        if (b.mb_per_s > 0)
            std::printf("bulk %s: %.0f MB/s, sender %.2f CPU-s/GB, receiver %.2f CPU-s/GB\n", name, b.mb_per_s,
                        b.sender_cpu_per_gb, b.receiver_cpu_per_gb);
    };
    print_bulk("ours, sealed", f.sealed);
    print_bulk("ours, plain", f.plain);
    print_bulk("reference (bare QUIC library pair)", f.bare);
    // Prints only when both runs took place, which also avoids dividing by zero when a filter
    // skipped the reference. At 500 MB/s against 800 the throughput ratio is 0.62; a CPU ratio
    // above 1 means more cost per GB than the bare pair.
    auto print_ratio = [&](const char* name, const BulkFigures& b) {
        if (b.mb_per_s > 0 && f.bare.mb_per_s > 0)
            std::printf("bulk ratio ours %s/reference: throughput %.2f, sender CPU %.2f (1 = the library's own cost)\n",
                        name, b.mb_per_s / f.bare.mb_per_s, b.sender_cpu_per_gb / f.bare.sender_cpu_per_gb);
    };
    print_ratio("plain", f.plain);
    print_ratio("sealed", f.sealed);
    if (f.sealed.mb_per_s > 0)
        std::printf("sender budget %.2f CPU-s/GB; ours sealed %.2f of it\n", kTargetCpuSecPerGB,
                    f.sealed.sender_cpu_per_gb / kTargetCpuSecPerGB);
    if (f.rtt_median_us > 0)
        std::printf("round trip ours: %.0f us median; reference %.0f us; ratio %.2f\n", f.rtt_median_us,
                    kReferenceRttUs, f.rtt_median_us / kReferenceRttUs);
    return 0;
}
