// Throughput of sealing and opening records of video-frame sizes. Compare
// with `openssl speed -evp aes-256-gcm` on the same machine: the counter and
// the record layout should add next to nothing to the cipher itself.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "ov/bench_args/bench_args.h"
#include "ov/e2e_crypto/aead_key.h"

namespace {

using ov::e2e_crypto::AeadKey;

AeadKey make_key() {
    std::array<std::uint8_t, 32> raw{};
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return std::move(*AeadKey::from_raw(raw));
}

void BM_Seal(benchmark::State& state) {
    auto key = make_key();
    const std::vector<std::uint8_t> plaintext(static_cast<std::size_t>(state.range(0)), 0x5a);
    for (auto _ : state) {
        auto record = key.seal(plaintext);
        benchmark::DoNotOptimize(record->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Open(benchmark::State& state) {
    // Records are sealed up front (outside the timing) in counter order, then
    // opened in a loop; the receiving counter is rewound by opening with a
    // fresh key whenever the batch runs out.
    constexpr std::size_t kBatch = 64;
    auto sealer = make_key();
    const std::vector<std::uint8_t> plaintext(static_cast<std::size_t>(state.range(0)), 0x5a);
    std::vector<std::vector<std::uint8_t>> records;
    for (std::size_t i = 0; i < kBatch; ++i) records.push_back(*sealer.seal(plaintext));
    auto opener = make_key();
    std::size_t next = 0;
    for (auto _ : state) {
        if (next == kBatch) {
            state.PauseTiming();
            opener = make_key();
            next = 0;
            state.ResumeTiming();
        }
        auto opened = opener.open(records[next++]);
        benchmark::DoNotOptimize(opened->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// One record's whole trip: sealed by the sender, opened by the receiver.
// Bytes processed counts the payload once.
void BM_SealOpen(benchmark::State& state) {
    auto sender = make_key();
    auto receiver = make_key();
    const std::vector<std::uint8_t> plaintext(static_cast<std::size_t>(state.range(0)), 0x5a);
    for (auto _ : state) {
        auto record = sender.seal(plaintext);
        auto opened = receiver.open(*record);
        benchmark::DoNotOptimize(opened->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_Seal)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20);
BENCHMARK(BM_Open)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20);
BENCHMARK(BM_SealOpen)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    ov::bench_args::reject_leftover(argc, argv, "orvendal_e2e_crypto_bench [--benchmark_...]   (--help lists Google Benchmark's flags)");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
