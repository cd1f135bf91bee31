// Reading and writing typical session messages, against nlohmann/json
// parsing and dumping the same documents (a tree, no typed mapping) as the
// yardstick.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "ov/bench_args/bench_args.h"
#include "ov/proto/input_event.h"
#include "ov/proto/json.h"
#include "ov/proto/monitor_list.h"
#include "ov/proto/relay_handshake.h"

namespace {

using namespace ov::proto;

InputEvent mouse_move() {
    return InputEvent::MouseMove{0.4321f, 0.8765f};
}

ClientHello register_host() {
    ClientHello::RegisterHost reg;
    reg.desired_code = SessionCode::parse("123-456-789");
    reg.password = "k3v9-x2qp";
    reg.owner_device_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // Fills the key with a fixed pattern, so every run encodes the same bytes: 11, 48, 85 and so
    // on, cut to eight bits. As 37 is odd, no value repeats within the first 256 bytes.
    for (std::size_t i = 0; i < reg.e2e_pubkey.size(); ++i)
        reg.e2e_pubkey[i] = static_cast<std::uint8_t>(i * 37 + 11);
    reg.code_mode_access = "anyone";
    reg.display_name = "Studio Mac mini";
    reg.local_addrs = {"192.168.1.20:50123", "10.8.0.3:50123", "[fe80::1c2a:3bff:fe4d:5e6f]:50123"};
    reg.host_fingerprint = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    return reg;
}

MonitorList four_monitors() {
    const DisplayMode modes[] = {{3840, 2160}, {3008, 1692}, {2560, 1440}, {2048, 1152},
                                 {1920, 1080}, {1600, 900},  {1280, 720},  {1024, 576}};
    MonitorList list;
    for (int i = 0; i < 4; ++i) {
        MonitorInfo m;
        m.id = std::to_string(i + 1);
        m.name = "Display " + std::to_string(i + 1);
        m.width = i == 0 ? 3840 : 2560;
        m.height = i == 0 ? 2160 : 1440;
        m.is_primary = i == 0;
        m.is_selected = i == 0;
        // The first monitor gets all eight modes. The others skip the two that are larger than
        // their own 2560 by 1440 and get six, so the message holds 8 + 3 * 6 = 26 modes.
        m.available_modes.assign(std::begin(modes) + (i == 0 ? 0 : 2), std::end(modes));
        list.monitors.push_back(std::move(m));
    }
    return list;
}

// The text is made once before the loop, so only the reading is timed.
template <class T>
void ours_read(benchmark::State& state, const T& value) {
    const std::string text = to_json(value);
    for (auto _ : state) {
        auto read = from_json<T>(text);
        // A failed read would be timed as if it were a fast one, so the program ends instead of
        // reporting a misleading number.
        if (!read) std::abort();
        benchmark::DoNotOptimize(read);
    }
    // Makes the library report a byte rate beside the time. The nlohmann parse does the same with
    // the same text, so the two rates can be compared directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

template <class T>
void ours_write(benchmark::State& state, const T& value) {
    for (auto _ : state) {
        std::string text = to_json(value);
        benchmark::DoNotOptimize(text);
    }
}

// Writes the value just read and not the original, so each pass is a full round trip through the
// typed message.
template <class T>
void ours_read_write(benchmark::State& state, const T& value) {
    const std::string text = to_json(value);
    for (auto _ : state) {
        auto read = from_json<T>(text);
        if (!read) std::abort();
        std::string again = to_json(*read);
        benchmark::DoNotOptimize(again);
    }
}

// No check of the result is needed here: parse() throws on malformed text by default.
template <class T>
void nlohmann_parse(benchmark::State& state, const T& value) {
    const std::string text = to_json(value);
    for (auto _ : state) {
        auto doc = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

template <class T>
void nlohmann_dump(benchmark::State& state, const T& value) {
    // The tree is built before the loop, so only dump() is timed, just as ours_write starts from a
    // finished value.
    const auto doc = nlohmann::json::parse(to_json(value));
    for (auto _ : state) {
        std::string text = doc.dump();
        benchmark::DoNotOptimize(text);
    }
}

template <class T>
void nlohmann_parse_dump(benchmark::State& state, const T& value) {
    const std::string text = to_json(value);
    for (auto _ : state) {
        std::string again = nlohmann::json::parse(text).dump();
        benchmark::DoNotOptimize(again);
    }
}

// Registers each of our benchmarks next to its nlohmann counterpart, so that the pairs stand
// together in the output. make is the bare name of a function, which the macro calls itself. The
// last line has no semicolon because the places of use supply it.
#define OV_MESSAGE_BENCH(name, make)                  \
    BENCHMARK_CAPTURE(ours_read, name, make());       \
    BENCHMARK_CAPTURE(nlohmann_parse, name, make());  \
    BENCHMARK_CAPTURE(ours_write, name, make());      \
    BENCHMARK_CAPTURE(nlohmann_dump, name, make());   \
    BENCHMARK_CAPTURE(ours_read_write, name, make()); \
    BENCHMARK_CAPTURE(nlohmann_parse_dump, name, make())

OV_MESSAGE_BENCH(InputEvent_MouseMove, mouse_move);
OV_MESSAGE_BENCH(ClientHello_RegisterHost, register_host);
OV_MESSAGE_BENCH(MonitorList_4, four_monitors);

}  // namespace

int main(int argc, char** argv) {
    // Must run before the check below: it removes the flags it recognises from argc and argv, so
    // that what remains is what the library did not understand.
    benchmark::Initialize(&argc, argv);
    ov::bench_args::reject_leftover(argc, argv, "orvendal_proto_bench [--benchmark_...]   (--help lists Google Benchmark's flags)");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
